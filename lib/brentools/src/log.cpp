// Logging: the guest's own log through GLib, and the host's log over the
// default channel.
#include <brentools/brentools.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal.h"

namespace {

struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};
using FormattedText = std::unique_ptr<char, FreeDeleter>;

FormattedText Format(const char *fmt, va_list args) {
  char *text = nullptr;
  if (vasprintf(&text, fmt, args) < 0) {
    return nullptr;
  }
  return FormattedText(text);
}

} // namespace

extern "C" void Log(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  g_logv(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, fmt, args);
  va_end(args);
}

// Destination 1 sends "log " and the text, exactly as formatted, and logs
// nothing locally; only a line the host could not take is kept in the
// guest's log (domain "brentools", debug level), so that it is not lost.
extern "C" void BrenTools_Log(int destination, GLogLevelFlags level, const char *domain,
                              const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  FormattedText text = Format(fmt, args);
  va_end(args);
  if (!text) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "BrenTools_Log: cannot format a line\n");
    return;
  }
  if (destination != BRENTOOLS_LOG_HOST) {
    if (destination != BRENTOOLS_LOG_GUEST) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "BrenTools_Log: unknown destination %d, using the guest's log\n", destination);
    }
    g_log(domain, level, "%s", text.get());
    return;
  }
  std::string message = std::string(BRENTOOLS_HOST_LOG_COMMAND " ") + text.get();
  bool sent = brentools::WithDefaultChannel(
      [&](RpcChannel *chan) { return chan->Send(message).ok; });
  if (!sent) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "host log line not delivered: %s",
          text.get());
  }
}

extern "C" void Panic(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  g_logv(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, fmt, args);
  va_end(args);
  abort();
}
