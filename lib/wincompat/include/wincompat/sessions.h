/* Interactive sessions and access tokens, over systemd-logind (sd-login).
 *
 * Sessions.  WTSEnumerateSessionsW lists the logind sessions of class "user"
 * (and "greeter"/"lock-screen"); sessions of the service manager and of
 * background jobs are not interactive and are left out.  Sessions on a seat
 * come first, then by session number.  State: logind "active" is WTSActive,
 * "online" WTSConnected, "closing" WTSDisconnected, "opening" WTSInit; a
 * greeter or lock screen is WTSConnected (a console nobody is logged on at);
 * anything else WTSDown.  pWinStationName is the seat ("seat0") or, for a
 * session without a seat, its logind id.
 *
 * Session numbers.  A logind id in canonical decimal below 0x80000000 ("3")
 * is its own number.  Any other id ("c1", "2147483648") gets a number from
 * 0x80000000 up, assigned at first sight and kept for the life of the process
 * (so the same id has the same number in every call).  The logind id itself
 * is what a token keeps and what a started process is given (XDG_SESSION_ID).
 *
 * Test seam (only in a build with the tests, PT_TEST_SEAMS): when
 * BRENTOOLS_SESSIONS_FILE is set (read at every call) the
 * sessions are the lines of that file instead of logind's, in file order:
 *
 *     # comment; blank lines are ignored
 *     ID STATE [SEAT] [UID]
 *     3  active seat0 1000
 *     c1 online -     1001
 *     7  closing
 *
 * ID: the logind id (1..63 characters of [A-Za-z0-9_-]); STATE: active,
 * online, closing or opening; SEAT: a seat name or "-" for none; UID: the
 * session's user, decimal.  Fields are separated by blanks or tabs.  An empty
 * file is an empty list.  A missing or unreadable file, a malformed line, an
 * unknown state or an id listed twice make WTSEnumerateSessionsW fail
 * (ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED for the file,
 * ERROR_INVALID_DATA for its text), so that a test pointing at a wrong file
 * notices it.  Under the seam the calling process itself is in no session.
 *
 * Tokens.  A token is a handle of this layer (closed with CloseHandle) that
 * holds an identity, the effective uid, gid and supplementary groups of the
 * process when OpenProcessToken was called, and a session: its number, and
 * the logind id and seat it stands for.  The process token's session is the
 * logind session the process belongs to (sd_pid_get_session), or 0 (none,
 * the services session of Windows).  Each token object is independent:
 * SetTokenInformation changes the token behind that handle only (never the
 * process).  Session 0 is always accepted and means "no session".  The
 * privilege Windows asks for to set a session (SeTcbPrivilege) is not
 * checked here; starting a process with another identity needs root anyway.
 *
 * Access rights are checked as Windows checks them: DuplicateTokenEx needs
 * TOKEN_DUPLICATE on the source, GetTokenInformation and the WinCompat_
 * accessors TOKEN_QUERY, SetTokenInformation(TokenSessionId)
 * TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID (ERROR_ACCESS_DENIED).
 * A handle that is not a token fails with ERROR_INVALID_HANDLE. */
#pragma once

#include "security.h"

#ifdef __cplusplus
extern "C" {
#endif

/* STATUS_INFO_LENGTH_MISMATCH as a Windows error code */
#ifndef ERROR_BAD_LENGTH
#define ERROR_BAD_LENGTH 24u
#endif
#ifndef ERROR_BAD_IMPERSONATION_LEVEL
#define ERROR_BAD_IMPERSONATION_LEVEL 1346u
#endif

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)0)

typedef enum _WTS_CONNECTSTATE_CLASS {
  WTSActive = 0,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef struct _WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

/* server must be WTS_CURRENT_SERVER_HANDLE (else ERROR_INVALID_HANDLE),
 * reserved 0 and version 1 (else ERROR_INVALID_PARAMETER).  *sessions is one
 * allocation (the array and the names behind it), also for an empty list;
 * release it with WTSFreeMemory. */
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                           PWTS_SESSION_INFOW *sessions, DWORD *count);
void WTSFreeMemory(PVOID memory);

/* token access rights */
#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ADJUST_SESSIONID 0x0100u
#define TOKEN_ALL_ACCESS 0x000F01FFu
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif

typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3
} SECURITY_IMPERSONATION_LEVEL;

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 } TOKEN_TYPE;

/* the classes this layer knows; others fail with ERROR_INVALID_PARAMETER */
typedef enum _TOKEN_INFORMATION_CLASS {
  TokenType = 8,               /* TOKEN_TYPE, query only */
  TokenImpersonationLevel = 9, /* SECURITY_IMPERSONATION_LEVEL, query only,
                                  impersonation tokens only */
  TokenSessionId = 12          /* DWORD, query and set */
} TOKEN_INFORMATION_CLASS;

/* A pseudo handle of the calling process, (HANDLE)-1 as on Windows; it needs
 * no closing. */
HANDLE GetCurrentProcess(void);
/* process: GetCurrentProcess() only.  desiredAccess: the rights the token
 * handle grants; generic rights map as on Windows (GENERIC_ALL and
 * MAXIMUM_ALLOWED: TOKEN_ALL_ACCESS, GENERIC_READ: READ_CONTROL|TOKEN_QUERY,
 * ...), other bits are dropped.  The token is a primary token. */
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
/* A new, independent token with the identity and session of existing.
 * desiredAccess 0: the access of existing; attributes may be NULL (security
 * descriptors of tokens are not kept).  type must be TokenPrimary or
 * TokenImpersonation (ERROR_INVALID_PARAMETER).  level (0..3, else
 * ERROR_INVALID_PARAMETER) may not exceed that of an impersonation token
 * duplicated, and a primary token needs at least SecurityImpersonation from
 * an impersonation token (ERROR_BAD_IMPERSONATION_LEVEL). */
BOOL DuplicateTokenEx(HANDLE existing, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken);
/* TokenSessionId only: info points to a DWORD and length is 4 (another length
 * fails with ERROR_BAD_LENGTH, a NULL info with ERROR_INVALID_PARAMETER).  The
 * number must be 0 or that of a session listed now (see above), else
 * ERROR_INVALID_PARAMETER. */
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                         DWORD length);
/* *returnLength (required) gets the size the class needs; a smaller length
 * fails with ERROR_INSUFFICIENT_BUFFER. */
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         DWORD *returnLength);

/* Our own extensions, for the service's library (the process start reads the
 * identity and session it is to give a child).  Both need TOKEN_QUERY. */
#define WINCOMPAT_SESSION_TEXT_MAX 64
typedef struct WINCOMPAT_TOKEN_IDENTITY {
  uint32_t uid; /* effective uid */
  uint32_t gid; /* effective gid */
  TOKEN_TYPE type;
  DWORD access;                                   /* rights of this handle */
  DWORD sessionId;                                /* 0: no session */
  char logindSession[WINCOMPAT_SESSION_TEXT_MAX]; /* "" when none */
  char seat[WINCOMPAT_SESSION_TEXT_MAX];          /* "" when none */
} WINCOMPAT_TOKEN_IDENTITY;

BOOL WinCompat_GetTokenIdentity(HANDLE token, WINCOMPAT_TOKEN_IDENTITY *identity);
/* The supplementary groups; *count (required) gets their number.  groups may
 * be NULL when capacity is 0; too small a capacity fails with
 * ERROR_INSUFFICIENT_BUFFER. */
BOOL WinCompat_GetTokenGroups(HANDLE token, uint32_t *groups, DWORD capacity, DWORD *count);

/* Our own extension: TRUE when the machine runs systemd (sd_booted) and the
 * calling process belongs to a unit of its system manager
 * (sd_pid_get_unit); unit (may be NULL when size is 0) gets its name.  FALSE
 * with ERROR_NOT_SUPPORTED when systemd does not run, ERROR_NOT_FOUND when the
 * process is in no unit, ERROR_INSUFFICIENT_BUFFER when the name does not
 * fit. */
BOOL WinCompat_GetSystemdUnit(char *unit, size_t size);

#ifdef __cplusplus
}
#endif
