/* Starting a process without waiting for it (the tools installer).
 *
 * The command line is split into words with shell rules
 * (g_shell_parse_argv: blanks separate, quotes and backslashes group); no
 * shell runs.  A first word without a '/' is looked up on PATH.  The child
 * gets /dev/null as stdin and the service's stderr as stdout and stderr (so
 * its output lands where the service's log goes and stays valid when the
 * child outlives the service; a pipe to the service would break then); every
 * other descriptor is closed, signal dispositions and the signal mask are
 * reset.  A child that ends is always reaped (by a thread of this library,
 * main loop or not) and its end logged at debug level, domain "brentools":
 *   "ProcMgr: process PID (PROGRAM) exited with status N\n"
 *   "ProcMgr: process PID (PROGRAM) was killed by signal N\n"
 * and then at message level:
 *   "ProcMgr: PROGRAM (process PID) exited with status N\n"
 *   "ProcMgr: PROGRAM (process PID) was killed by signal N\n"
 * Starts and ends also go to the service's status sink (runStatus.h).
 *
 * The child outlives the service:
 * - Under systemd (the machine runs systemd, the service runs as root, and it
 *   sits in a unit of the system manager or INVOCATION_ID is set) the
 *   program runs as a transient service unit of its own, outside the
 *   service's cgroup and sandbox, through the first systemd-run on PATH:
 *     systemd-run --collect --quiet --unit=brentools-installer-<16 hex>
 *                 --service-type=exec [--uid=U --gid=G
 *                 [--property=SupplementaryGroups=G1 G2 ...]]
 *                 [--setenv=XDG_SESSION_ID=ID [--setenv=XDG_SEAT=SEAT]]
 *                 [--setenv=BRENTOOLS_STATE_ROOT=...] (likewise
 *                 BRENTOOLS_RUNTIME_ROOT, BRENTOOLS_TMP_ROOT when set)
 *                 -- /absolute/program args...
 *   --uid/--gid appear when the identity (the token's, else the service's)
 *   is not root's.  The unit's output goes to the journal under its own
 *   name; systemd-run itself gets the service's stderr, like a direct
 *   child.  ProcMgr_ExecAsync waits for systemd-run (which returns
 *   once the program was executed, Type=exec), at most 30 seconds; a
 *   failing systemd-run gives NULL.  Nothing here can wait for the unit:
 *   "ProcMgr: PROGRAM started as unit UNIT; its end is in that unit's
 *   journal\n" at message level says where its end goes.
 * - Elsewhere the program is started directly, in a new session of its own
 *   (setsid), so signals to the service's process group do not reach it.
 * Test seam (only in a build with the tests, PT_TEST_SEAMS):
 * BRENTOOLS_FORCE_SYSTEMD_RUN=1 takes the systemd path, =0 the
 * direct one, whatever the machine runs.
 *
 * With a token the child gets the token's identity (setgroups, setgid,
 * setuid when it differs from the service's effective one; USER, LOGNAME and
 * HOME then follow the passwd entry) and its session: XDG_SESSION_ID is the
 * token's logind session id and XDG_SEAT its seat, each removed from the
 * environment when the token has none.  Without a token the child keeps the
 * service's identity and environment.
 *
 * Failures give NULL with a warning (domain "brentools") naming the cause:
 * a NULL or empty command line, one that does not split (an unbalanced
 * quote), nonzero reserved members, a token that is not a readable primary
 * token with TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY access, a
 * program that cannot be executed (the errno text, e.g. "No such file or
 * directory", reported back from the child before it would exec), an
 * identity change the service may not make. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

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

/* Starts cmd as above; the child's handle, or NULL when it could not be
 * started (logged).  args may be NULL.  Callable from any thread. */
ProcMgr_AsyncProc *ProcMgr_ExecAsync(const char *cmd, const ProcMgr_ProcArgs *args);
/* Lets go of the handle; the process keeps running and is still reaped.
 * NULL is ignored. */
void ProcMgr_Free(ProcMgr_AsyncProc *proc);

/* For logs and tests: the pid of the process started (on the systemd path
 * the systemd-run client, already ended), and the transient unit's name or
 * NULL (valid as long as the handle). */
pid_t ProcMgr_GetPid(const ProcMgr_AsyncProc *proc);
const char *ProcMgr_GetUnit(const ProcMgr_AsyncProc *proc);

#ifdef __cplusplus
}
#endif
