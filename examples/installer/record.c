/* The record's text, as both installers write it. */
#include "record.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void TextAppend(Text *t, const char *bytes, size_t n) {
  if (t->failed) {
    return;
  }
  if (t->length + n + 1 > t->capacity) {
    size_t capacity = t->capacity == 0 ? 256 : t->capacity;
    while (t->length + n + 1 > capacity) {
      capacity *= 2;
    }
    char *grown = realloc(t->data, capacity);
    if (grown == NULL) {
      t->failed = true;
      return;
    }
    t->data = grown;
    t->capacity = capacity;
  }
  memcpy(t->data + t->length, bytes, n);
  t->length += n;
  t->data[t->length] = '\0';
}

void TextAdd(Text *t, const char *s) { TextAppend(t, s, strlen(s)); }

void TextPrintf(Text *t, const char *fmt, ...) {
  char buf[128];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n < 0 || (size_t)n >= sizeof buf) {
    t->failed = true;
    return;
  }
  TextAppend(t, buf, (size_t)n);
}

void TextAddJsonAscii(Text *t, unsigned c) {
  switch (c) {
  case '"':
    TextAdd(t, "\\\"");
    break;
  case '\\':
    TextAdd(t, "\\\\");
    break;
  case '\n':
    TextAdd(t, "\\n");
    break;
  case '\r':
    TextAdd(t, "\\r");
    break;
  case '\t':
    TextAdd(t, "\\t");
    break;
  default:
    if (c < 0x20 || c == 0x7f) {
      TextPrintf(t, "\\u%04x", c);
    } else {
      char ch = (char)c;
      TextAppend(t, &ch, 1);
    }
  }
}

void RecordStart(Text *line) {
  TextAdd(line, "{\"installer\":\"" INSTALLER_NAME "\",\"version\":\"" INSTALLER_VERSION "\"");
  TextAdd(line, ",\"path\":");
}

bool RecordFinish(Text *line, const char *time, int status) {
  TextPrintf(line, ",\"time\":\"%sZ\",\"exit\":%d}\n", time, status);
  if (line->failed) {
    fprintf(stderr, "%s: out of memory\n", INSTALLER_NAME);
    free(line->data);
    line->data = NULL;
    return false;
  }
  return true;
}
