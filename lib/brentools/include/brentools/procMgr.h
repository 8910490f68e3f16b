/* Starting a process without waiting for it. */
#pragma once

#include <stdint.h>

#include <glib.h>

#include <wincompat/wintypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Options of ProcMgr_ExecAsync.  token: a primary token of wincompat
 * (identity and session) the child runs with, or NULL; the other members
 * are reserved and must be zero. */
typedef struct ProcMgr_ProcArgs {
  HANDLE token;
  uint32_t reserved[8];
} ProcMgr_ProcArgs;

typedef struct ProcMgr_AsyncProc ProcMgr_AsyncProc;

/* Splits cmd into words with shell rules (no shell runs) and starts it;
 * the child's handle, or NULL when it could not be started (logged).
 * args may be NULL. */
ProcMgr_AsyncProc *ProcMgr_ExecAsync(const char *cmd, const ProcMgr_ProcArgs *args);
/* Lets go of the handle; the process keeps running and is still reaped. */
void ProcMgr_Free(ProcMgr_AsyncProc *proc);

#ifdef __cplusplus
}
#endif
