// The service's log writer.
#include "logging.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace brensvc {

namespace {

bool gToJournal = false;
// --debug or the configuration's debug key; read by whatever thread logs
std::atomic<bool> gDebug{false};

bool IsDebugLevel(GLogLevelFlags level) {
  return (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0 &&
         (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                   G_LOG_LEVEL_MESSAGE)) == 0;
}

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

thread_local ThreadLogCapture *tCapture = nullptr;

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
  if (tCapture != nullptr) {
    std::string line = text != nullptr ? text : "";
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    tCapture->Add({level, domain != nullptr ? domain : "", std::move(line)});
  }
  // G_MESSAGES_DEBUG as GLib reads it; debug mode for our own domains only,
  // so that --debug does not bring GLib's own chatter along
  if (g_log_writer_default_would_drop(level, domain) &&
      !(IsDebugLevel(level) && gDebug.load() && IsOwnLogDomain(domain))) {
    return G_LOG_WRITER_HANDLED;
  }
  if (gToJournal && WriteToJournal(level, fields, nFields, g_log_writer_journald) ==
                        G_LOG_WRITER_HANDLED) {
    return G_LOG_WRITER_HANDLED;
  }
  g_autofree char *stamp = FormatLogTime(g_get_real_time());
  g_autofree char *line = FormatLogLine(level, domain, text);
  // one write per line, so lines of two threads do not mix
  g_autofree char *all = g_strconcat(stamp, " ", line, nullptr);
  fputs(all, stderr);
  fflush(stderr);
  return G_LOG_WRITER_HANDLED;
}

} // namespace

ThreadLogCapture::ThreadLogCapture() : previous_(tCapture) { tCapture = this; }

ThreadLogCapture::~ThreadLogCapture() { tCapture = previous_; }

GLogWriterOutput WriteToJournal(GLogLevelFlags level, const GLogField *fields, gsize nFields,
                                GLogWriterFunc write) {
  // the journal keeps a field as given; our lines end in "\n", which would
  // show as an empty line after each in journalctl -o cat
  std::vector<GLogField> trimmed(fields, fields + nFields);
  for (GLogField &field : trimmed) {
    if (strcmp(field.key, "MESSAGE") != 0 || field.value == nullptr) {
      continue;
    }
    const char *text = static_cast<const char *>(field.value);
    gssize length = field.length < 0 ? static_cast<gssize>(strlen(text)) : field.length;
    if (length > 0 && text[length - 1] == '\n') {
      length--;
    }
    field.length = length;
  }
  return write(level, trimmed.data(), trimmed.size(), nullptr);
}

char *FormatLogLine(int level, const char *domain, const char *text) {
  const char *t = text != nullptr ? text : "";
  size_t len = strlen(t);
  if (len > 0 && t[len - 1] == '\n') {
    len--;
  }
  return g_strdup_printf("%s %s: %.*s\n", LevelName(level), domain != nullptr ? domain : "(none)",
                         static_cast<int>(len), t);
}

bool IsOwnLogDomain(const char *domain) {
  if (domain == nullptr) {
    return true;
  }
  for (const char *prefix : {"GLib", "GModule", "GThread", "libsoup"}) {
    if (g_str_has_prefix(domain, prefix)) {
      return false;
    }
  }
  return true;
}

char *FormatLogTime(gint64 realTimeUs) {
  // the local time zone is looked up anew (three file checks) for each
  // second, not for each of the many lines a run logs within one
  thread_local gint64 cachedSecond = G_MININT64;
  thread_local std::string cachedText;
  const gint64 second = realTimeUs / G_USEC_PER_SEC;
  if (second != cachedSecond) {
    g_autoptr(GDateTime) t = g_date_time_new_from_unix_local(second);
    if (t == nullptr) {
      return g_strdup("0000-00-00 00:00:00.000");
    }
    g_autofree char *text = g_date_time_format(t, "%Y-%m-%d %H:%M:%S");
    cachedText = text != nullptr ? text : "0000-00-00 00:00:00";
    cachedSecond = second;
  }
  return g_strdup_printf("%s.%03d", cachedText.c_str(),
                         static_cast<int>((realTimeUs % G_USEC_PER_SEC) / 1000));
}

void InstallLogWriter(bool debug) {
  gToJournal = g_log_writer_is_journald(STDERR_FILENO);
  gDebug = debug;
  g_log_set_writer_func(Writer, nullptr, nullptr);
}

void SetDebugLogging(bool debug) {
  gDebug = debug;
}

} // namespace brensvc
