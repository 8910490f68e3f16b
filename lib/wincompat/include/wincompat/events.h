/* Named, machine-wide, manual-reset events.
 * An event named "Global\NAME" is a file under <runtime root>/events/ holding
 * its state; the DACL given at creation maps to the file's owner and mode
 * (Everyone SYNCHRONIZE: anyone may open it to wait; Administrators
 * EVENT_ALL_ACCESS: only root may set or reset it). */
#pragma once

#include "security.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu

/* A name without the "Global\" prefix, or no name, makes a process-local event. */
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
/* Fails with ERROR_FILE_NOT_FOUND while no event of that name exists. */
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

/* What a main-loop watch needs: a descriptor that becomes readable whenever
 * the event's state may have changed (inotify; no polling), which the caller
 * drains with WinCompat_HandleWatchDrain, and the current state.  The
 * descriptor belongs to the caller, who closes it with close(). */
int WinCompat_HandleWatchOpen(HANDLE handle);
void WinCompat_HandleWatchDrain(int fd);
BOOL WinCompat_HandleIsSignalled(HANDLE handle);

#ifdef __cplusplus
}
#endif
