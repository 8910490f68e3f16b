// Formatting, encoding conversion and searching of text.
#include <brentools/brentools.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "textPrintf.h"

extern "C" char *Str_Asprintf(size_t *length, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, args);
  va_end(args);
  if (n < 0) {
    return nullptr;
  }
  if (length != nullptr) {
    *length = static_cast<size_t>(n);
  }
  return text;
}

extern "C" int Str_Snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    return -1;
  }
  return n;
}

// A NUL inside sizeIn is refused: the result is a NUL-terminated text, and a
// name cut short there would name something else.
extern "C" gboolean CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut,
                                          size_t *sizeOut) {
  if (bufIn == nullptr || bufOut == nullptr || sizeIn > G_MAXSSIZE ||
      !g_utf8_validate_len(bufIn, sizeIn, nullptr)) {
    errno = EINVAL;
    return FALSE;
  }
  glong units = 0;
  gunichar2 *wide = g_utf8_to_utf16(bufIn, static_cast<glong>(sizeIn), nullptr, &units, nullptr);
  if (wide == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  size_t bytes = static_cast<size_t>(units) * 2;
  auto *out = static_cast<unsigned char *>(malloc(bytes + 2));
  if (out == nullptr) {
    g_free(wide);
    errno = ENOMEM;
    return FALSE;
  }
  for (glong i = 0; i <= units; i++) { // the terminating unit too
    out[2 * i] = static_cast<unsigned char>(wide[i] & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>(wide[i] >> 8);
  }
  g_free(wide);
  *bufOut = reinterpret_cast<char *>(out);
  if (sizeOut != nullptr) {
    *sizeOut = bytes;
  }
  return TRUE;
}

// U+0000 is a valid character (RFC 3629), so a NUL inside the length is valid
// here; a reader that stops at NUL has to see to that itself.  Only UTF-8 is
// known; any other encoding yields FALSE.
extern "C" gboolean Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes,
                                          int encoding) {
  if (buffer == nullptr || encoding != STRING_ENCODING_UTF8) {
    return FALSE;
  }
  const auto *p = static_cast<const char *>(buffer);
  if (lengthInBytes < 0) {
    return g_utf8_validate(p, -1, nullptr);
  }
  // no sequence holds a zero byte, so the stretches between NULs validate alone
  size_t left = static_cast<size_t>(lengthInBytes);
  while (left > 0) {
    const void *nul = memchr(p, '\0', left);
    size_t stretch = nul == nullptr ? left : static_cast<size_t>(static_cast<const char *>(nul) - p);
    if (!g_utf8_validate_len(p, stretch, nullptr)) {
      return FALSE;
    }
    if (nul == nullptr) {
      break;
    }
    p += stretch + 1;
    left -= stretch + 1;
  }
  return TRUE;
}

extern "C" const char *StrUtil_CaselessStrstr(const char *text, const char *needle) {
  if (text == nullptr || needle == nullptr) {
    return nullptr;
  }
  size_t needleLen = strlen(needle);
  for (const char *p = text;; p++) {
    if (g_ascii_strncasecmp(p, needle, needleLen) == 0) {
      return p;
    }
    if (*p == '\0') {
      return nullptr;
    }
  }
}

// g_strescape stops at a NUL, so each stretch between NULs goes on its own.
extern "C" gchar *Str_EscapeForLog(const char *text, gssize length, gboolean asciiOnly) {
  if (text == nullptr) {
    return nullptr;
  }
  // what g_strescape would escape but a log line can hold as it is
  static const std::string kKeptText = [] {
    std::string kept = "\"";
    for (int byte = 0x80; byte <= 0xFF; byte++) {
      kept += static_cast<char>(byte);
    }
    return kept;
  }();
  const char *keep = asciiOnly ? nullptr : kKeptText.c_str();
  size_t size = length < 0 ? strlen(text) : static_cast<size_t>(length);
  GString *out = g_string_sized_new(size);
  for (size_t pos = 0;;) {
    const void *nul = memchr(text + pos, '\0', size - pos);
    size_t end = nul == nullptr ? size : static_cast<size_t>(static_cast<const char *>(nul) - text);
    gchar *stretch = g_strndup(text + pos, end - pos);
    gchar *escaped = g_strescape(stretch, keep);
    g_string_append(out, escaped);
    g_free(escaped);
    g_free(stretch);
    if (end == size) {
      break;
    }
    g_string_append(out, "\\000");
    pos = end + 1;
  }
  return g_string_free(out, FALSE);
}

std::string brentools::Printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  gchar *text = g_strdup_vprintf(fmt, args);
  va_end(args);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}
