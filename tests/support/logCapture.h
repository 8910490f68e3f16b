// Captures every GLib log line of the process (domain, level, exact text) so
// tests can compare them.  GLib allows one writer per process: Install() once,
// then Clear() between tests.
#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct LogLine {
  std::string domain;
  GLogLevelFlags level;
  std::string text;
};

class LogCapture {
public:
  static LogCapture &Get();

  void Install();
  void Clear();
  std::vector<LogLine> Lines() const;
  // lines of one domain, texts only, in order
  std::vector<std::string> Texts(const std::string &domain) const;
  // how many lines of the domain have exactly this text (and level when given)
  size_t Count(const std::string &domain, const std::string &text, int level = -1) const;
  bool Contains(const std::string &domain, const std::string &text, int level = -1) const {
    return Count(domain, text, level) > 0;
  }
  // when set, lines are also printed to stderr (handy while debugging a test)
  void SetEcho(bool echo) { echo_ = echo; }

private:
  static GLogWriterOutput Writer(GLogLevelFlags level, const GLogField *fields, gsize nFields,
                                 gpointer data);
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  bool installed_ = false;
  bool echo_ = false;
};

} // namespace testsupport
