// The service's log writer.
#include "logging.h"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace brensvc {

namespace {

bool gToJournal = false;

const char *LevelName(int level) {
  switch (level & G_LOG_LEVEL_MASK) {
  case G_LOG_LEVEL_ERROR:
    return "ERROR";
  case G_LOG_LEVEL_CRITICAL:
    return "CRITICAL";
  case G_LOG_LEVEL_WARNING:
    return "WARNING";
  case G_LOG_LEVEL_MESSAGE:
    return "MESSAGE";
  case G_LOG_LEVEL_INFO:
    return "INFO";
  default:
    return "DEBUG";
  }
}

GLogWriterOutput Writer(GLogLevelFlags level, const GLogField *fields, gsize nFields, gpointer) {
  const char *domain = nullptr;
  const char *text = nullptr;
  for (gsize i = 0; i < nFields; i++) {
    // both fields are NUL-terminated strings when g_log() made them
    if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = static_cast<const char *>(fields[i].value);
    } else if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
      text = static_cast<const char *>(fields[i].value);
    }
  }
  // honours G_MESSAGES_DEBUG and g_log_set_debug_enabled()
  if (g_log_writer_default_would_drop(level, domain)) {
    return G_LOG_WRITER_HANDLED;
  }
  if (gToJournal && g_log_writer_journald(level, fields, nFields, nullptr) == G_LOG_WRITER_HANDLED) {
    return G_LOG_WRITER_HANDLED;
  }
  g_autofree char *line = FormatLogLine(level, domain, text);
  fputs(line, stderr);
  fflush(stderr);
  return G_LOG_WRITER_HANDLED;
}

} // namespace

char *FormatLogLine(int level, const char *domain, const char *text) {
  const char *t = text != nullptr ? text : "";
  size_t len = strlen(t);
  if (len > 0 && t[len - 1] == '\n') {
    len--;
  }
  return g_strdup_printf("%s %s: %.*s\n", LevelName(level), domain != nullptr ? domain : "(none)",
                         static_cast<int>(len), t);
}

void InstallLogWriter(bool debug) {
  gToJournal = g_log_writer_is_journald(STDERR_FILENO);
  if (debug) {
    g_log_set_debug_enabled(TRUE);
  }
  g_log_set_writer_func(Writer, nullptr, nullptr);
}

void SetDebugLogging(bool debug) {
  g_log_set_debug_enabled(debug ? TRUE : FALSE);
}

} // namespace brensvc
