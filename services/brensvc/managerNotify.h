// What the service tells the system's service manager: systemd's notify
// protocol on Linux ("READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=..."),
// the service control manager's states on Windows.
#pragma once

#include <glib.h>

namespace brensvc {

// Tells the manager how the service stands; nothing when no manager runs it.
void NotifyManager(const char *state);

// Waits (up to 5 s) until the manager has read what was sent, for a
// process that ends right after.
void WaitManagerHeard();

// How often the main loop feeds the manager's watchdog, in milliseconds
// (half its interval); 0 when none watches.
guint ManagerWatchdogMs();

} // namespace brensvc
