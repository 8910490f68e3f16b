// The service control manager hears the service's readiness and its stop;
// status texts and watchdog keep-alives have no place there.
#include "../managerNotify.h"

#include <cstring>
#include <mutex>

#include "serviceControl.h"

namespace brensvc {

namespace {

std::mutex gMutex;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
DWORD gCheckPoint = 0;

} // namespace

void SetServiceStatusHandle(SERVICE_STATUS_HANDLE handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  gStatusHandle = handle;
}

void ReportServiceState(DWORD state, DWORD serviceExit) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gStatusHandle == nullptr) {
    return;
  }
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = serviceExit == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = serviceExit;
  // a start or stop that takes a while tells the manager it is alive
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? ++gCheckPoint : 0;
  status.dwWaitHint = pending ? 30000 : 0;
  SetServiceStatus(gStatusHandle, &status);
}

void NotifyManager(const char *state) {
  if (strcmp(state, "READY=1") == 0) {
    ReportServiceState(SERVICE_RUNNING);
  } else if (strcmp(state, "STOPPING=1") == 0) {
    ReportServiceState(SERVICE_STOP_PENDING);
  }
}

// the service control manager takes each state at once
void WaitManagerHeard() {}

guint ManagerWatchdogMs() {
  return 0;
}

} // namespace brensvc
