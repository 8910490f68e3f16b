// The Windows side of the service's stop and state: what the console's
// control handler and the service manager's handler raise, and the status
// handle the manager gave (none in the console form).
#pragma once

#include <windows.h>

namespace brensvc {

// Asks the running service to stop, as SIGTERM does on Linux; callable from
// any thread (the console's control handler runs on a thread of its own).
void RaiseStop();

// Set in the service form, before the service object runs; the manager
// then hears "running", "stop pending" and, from main, "stopped".
void SetServiceStatusHandle(SERVICE_STATUS_HANDLE handle);
// serviceExit: the service's own exit status, told as
// ERROR_SERVICE_SPECIFIC_ERROR when it is not 0
void ReportServiceState(DWORD state, DWORD serviceExit = 0);

// Installs the console's Ctrl-C, Ctrl-Break and close handler.
void HandleConsoleStops();
// The service object has stopped and released everything: a console's
// close, which ends the process once its handler returns, may go on.
void MarkStopped();

} // namespace brensvc
