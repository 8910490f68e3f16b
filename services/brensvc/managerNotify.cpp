// systemd's notify protocol (Type=notify, WatchdogSec=).
#include "managerNotify.h"

#include <systemd/sd-daemon.h>

#include "logging.h"

namespace brensvc {

// nothing without NOTIFY_SOCKET
void NotifyManager(const char *state) {
  int rc = sd_notify(0, state);
  if (rc < 0) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "cannot tell systemd %s: %s\n", state,
          g_strerror(-rc));
  }
}

void WaitManagerHeard() {
  sd_notify_barrier(0, 5 * 1000 * 1000);
}

guint ManagerWatchdogMs() {
  uint64_t watchdogUs = 0;
  if (sd_watchdog_enabled(0, &watchdogUs) > 0 && watchdogUs > 0) {
    // Half the interval and the step from microseconds to milliseconds in one division: 30 s is
    // 30000000 us and gives 15000. An interval under 2 ms would divide to 0, which callers read as
    // no watchdog, hence the floor of 1.
    return static_cast<guint>(MAX(watchdogUs / 2000, 1));
  }
  return 0;
}

} // namespace brensvc
