/*
 * Replaces GLib's log writer with one that keeps lines in a single process-wide list. Nothing is
 * recorded until Install has run; from then on GLib calls Writer, and the query methods read the
 * same list under the same mutex. Clear empties the list but leaves the writer in place.
 */
#include "logCapture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

LogCapture &LogCapture::Get() {
  static LogCapture *capture = new LogCapture; // lives as long as GLib may log
  return *capture;
}

void LogCapture::Install() {
  std::lock_guard<std::mutex> lock(mutex_);
  // GLib accepts a writer function only once per process, so later calls return here.
  if (installed_) {
    return;
  }
  installed_ = true;
  echo_ = getenv("PT_TEST_LOG_ECHO") != nullptr;
  g_log_set_writer_func(&LogCapture::Writer, this, nullptr);
}

GLogWriterOutput LogCapture::Writer(GLogLevelFlags level, const GLogField *fields, gsize nFields,
                                    gpointer data) {
  auto *self = static_cast<LogCapture *>(data);
  // The mask drops flag bits such as the fatal one, so levels compare equal to the plain
  // constants.
  LogLine line{"", static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), ""};
  for (gsize i = 0; i < nFields; i++) {
    const GLogField &f = fields[i];
    // A negative length marks a null-terminated value; otherwise it is the size in bytes.
    std::string value = f.length < 0 ? std::string(static_cast<const char *>(f.value))
                                     : std::string(static_cast<const char *>(f.value), f.length);
    if (strcmp(f.key, "GLIB_DOMAIN") == 0) {
      line.domain = value;
    } else if (strcmp(f.key, "MESSAGE") == 0) {
      line.text = value;
    }
  }
  if (self->echo_) {
    fprintf(stderr, "[%s %d] %s%s", line.domain.c_str(), line.level, line.text.c_str(),
            line.text.empty() || line.text.back() != '\n' ? "\n" : "");
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back(std::move(line));
  return G_LOG_WRITER_HANDLED;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers can loop over it while logging goes on.
  return lines_;
}

std::vector<std::string> LogCapture::Texts(const std::string &domain) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto &l : lines_) {
    if (l.domain == domain) {
      out.push_back(l.text);
    }
  }
  return out;
}

size_t LogCapture::Count(const std::string &domain, const std::string &text, int level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto &l : lines_) {
    if (l.domain == domain && l.text == text && (level < 0 || l.level == level)) {
      n++;
    }
  }
  return n;
}

} // namespace testsupport
