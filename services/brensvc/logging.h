// The service's log: GLib's structured log, written to the journal when
// systemd runs the service with its stderr on the journal, else to stderr.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#define BRENSVC_LOG_DOMAIN "brensvc"

namespace brensvc {

// Installs the writer for the whole process.  Debug and info lines pass when
// debug is set (those of our own domains: GLib's own stay out) or when
// G_MESSAGES_DEBUG names their domain (or "all").
void InstallLogWriter(bool debug);

// The lines logged on the creating thread while the object lives, at every
// level (also those the level threshold drops): what a plug-in said while it
// loaded.  One at a time per thread.
struct LoggedLine {
  GLogLevelFlags level;
  std::string domain;
  std::string text; // its final newline dropped
};
class ThreadLogCapture {
public:
  ThreadLogCapture();
  ~ThreadLogCapture();
  ThreadLogCapture(const ThreadLogCapture &) = delete;
  ThreadLogCapture &operator=(const ThreadLogCapture &) = delete;
  const std::vector<LoggedLine> &Lines() const { return lines_; }
  void Add(LoggedLine line) { lines_.push_back(std::move(line)); }

private:
  ThreadLogCapture *previous_;
  std::vector<LoggedLine> lines_;
};

// Debug output on or off at run time (the configuration can ask for it).
void SetDebugLogging(bool debug);

// Whether --debug lets a domain's debug and info lines through: every domain
// but GLib's own and its libraries'.
bool IsOwnLogDomain(const char *domain);

// One stderr line: "LEVEL domain: text", the text's own final newline dropped.
// Exposed for tests.
char *FormatLogLine(int level, const char *domain, const char *text);

// Hands the fields of one line to write (the journal's writer), MESSAGE
// without its one final newline, the text otherwise exact; the result is
// write's.  Exposed for tests, which pass a writer that keeps the fields.
GLogWriterOutput WriteToJournal(GLogLevelFlags level, const GLogField *fields, gsize nFields,
                                GLogWriterFunc write);

// "YYYY-MM-DD HH:MM:SS.mmm", local time, of a g_get_real_time() value; what
// every stderr line starts with.
char *FormatLogTime(gint64 realTimeUs);

} // namespace brensvc
