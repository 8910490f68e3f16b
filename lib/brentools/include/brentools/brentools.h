/* Operations of the tools service's library that plug-ins call. */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <glib.h>

#include "pantrelClient.h"
#include "plugin.h"
#include "procMgr.h"
#include "trust.h"
#include <wincompat/wintypes.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRENTOOLS_LOG_DOMAIN "brentools"

/* memory handed out by this library (replies, Str_Asprintf) */
void bren_free(void *ptr);
/* zeroed memory, freed with free(); aborts when memory is exhausted */
void *UtilSafeMalloc0(size_t size);

/* RPC: Send hands the bytes to the host and waits for its reply; TRUE when the
 * host answered with success.  *reply (bren_free) is the reply text,
 * NUL-terminated, or NULL when no reply came back. */
gboolean RpcChannel_Send(RpcChannel *chan, const char *data, size_t dataLen, char **reply,
                         size_t *replyLen);
/* Records the handler's answer in the request; returns retVal. */
gboolean RpcChannel_SetRetVals(RpcRequest *request, const char *result, gboolean retVal);
/* Formats and sends one message on the default channel (see
 * BrenTools_SetDefaultChannel); TRUE when the host answered with success. */
gboolean RpcOut_sendOne(char **reply, size_t *replyLen, const char *fmt, ...)
    G_GNUC_PRINTF(3, 4);
/* The channel that RpcOut_sendOne, BrenTools_Log(1, ...) and
 * BrenCheck_GetVersion use.  The service sets it once its channel exists. */
void BrenTools_SetDefaultChannel(RpcChannel *chan);
RpcChannel *BrenTools_GetDefaultChannel(void);

/* The service's configuration, which this library's own operations read at
 * each use (the store address and transfer limits, the trust anchors).  The
 * service sets it once loaded and keeps it alive; NULL clears it. */
void BrenTools_SetConfig(GKeyFile *config);
GKeyFile *BrenTools_GetConfig(void);

/* configuration over a GLib key file; an absent key gives the default
 * (for strings a copy, or NULL for a NULL default) */
gchar *BrenTools_ConfigGetString(GKeyFile *config, const char *group, const char *key,
                                 const char *defValue);
gint BrenTools_ConfigGetInteger(GKeyFile *config, const char *group, const char *key,
                                gint defValue);
gboolean BrenTools_ConfigGetBoolean(GKeyFile *config, const char *group, const char *key,
                                    gboolean defValue);

/* a new GArray holding a copy of count elements of elemSize bytes */
GArray *BrenTools_WrapArray(gconstpointer data, guint elemSize, guint count);

/* A source that fires (callback(data), a GSourceFunc) when the event handle
 * is signalled; checked at its first dispatch and then on every change,
 * without polling. */
GSource *BrenTools_NewHandleSource(HANDLE handle);

/* Asks the host for its version and type over the default channel; TRUE
 * when it answered.  Type 2 is a Tarsk host. */
gboolean BrenCheck_GetVersion(uint32_t *version, int *hostType);
#define BRENCHECK_HOST_TYPE_TARSK 2
/* the host command that answers "VERSION TYPE" */
#define BRENCHECK_VERSION_COMMAND "brencheck.host_version"
/* the host command that answers "1" while the host offers its Pantrel, else "0" */
#define BRENTOOLS_PANTREL_QUERY_COMMAND "pantrel.query_state"

/* files */
/* The private folder (mode 0700, owned by the caller's user) below the base
 * for downloads: BRENTOOLS_TMP_ROOT (when useConf), else TMPDIR, else the
 * service's cache folder /var/cache/brentools (made 0700 when missing).  The
 * base and every folder above it, from "/" down, must be owned by root or
 * the caller's user, writable by no one else unless sticky, and no symbolic
 * link; otherwise NULL after one warning naming the folder, its owner and
 * its mode.  The same folder is handed out again, also to later starts,
 * while it stays private.  Freed with free(); NULL on failure with the cause
 * in errno.  Whether an installer could be started from it is
 * File_CanLaunchFrom's to say. */
char *File_GetSafeRandomTmpDir(gboolean useConf);
/* TRUE when a program downloaded into dir could be started: its file system
 * is not mounted noexec; else FALSE after one warning.  Runs that would
 * launch ask before they fetch anything. */
gboolean File_CanLaunchFrom(const char *dir);
gboolean File_CreateDirectory(const char *path);
/* Removes a folder and all it holds; never follows a symbolic link out of the tree. */
gboolean File_DeleteDirectoryTree(const char *path);
/* Records path, with the id of this boot, for removal at the first service
 * start of a later boot; 0 when recorded. */
int File_UnlinkDelayed(const char *path);
/* Removes what File_UnlinkDelayed recorded in an earlier boot (or before
 * entries carried their boot), unless a running process still uses it; the
 * rest waits.  The service calls this at start. */
void File_RunDelayedUnlinks(void);
/* Removes what earlier runs left in the private folder of the base (a
 * service killed during a download leaves its run folder): every entry that
 * no waiting delayed removal names and no running process uses.  The
 * service calls this at start, after File_RunDelayedUnlinks. */
void File_RemoveTmpLeftovers(void);
/* TRUE when the installer at path may be started by that path: it lies
 * below the base for downloads, and every folder from "/" down to it and
 * the file itself are owned by root or the caller's user, writable by no
 * one else (folders: unless sticky) and no symbolic link, checked one
 * descriptor at a time; so no one else can exchange any of them before the
 * start.  Else FALSE, the last error set and *reason (may be NULL; freed
 * with free()) saying why, as "/a/b is a symbolic link".  Logs nothing. */
gboolean File_CheckLaunchPath(const char *path, char **reason);
/* File_CheckLaunchPath with one warning naming the path and the reason. */
gboolean File_IsSafeToLaunch(const char *path);

/* strings */
/* printf into a new string freed with bren_free; *length (may be NULL) is its length */
char *Str_Asprintf(size_t *length, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
/* printf into buf; the count written, or -1 when it did not fit (buf is then
 * still NUL-terminated) */
int Str_Snprintf(char *buf, size_t size, const char *fmt, ...) G_GNUC_PRINTF(3, 4);
/* UTF-8 to UTF-16LE; *bufOut freed with free(), NUL-terminated */
gboolean CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
#define STRING_ENCODING_UTF8 0
gboolean Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes, int encoding);
/* first match of needle ignoring ASCII case, or NULL */
const char *StrUtil_CaselessStrstr(const char *text, const char *needle);
/* A copy of text (length bytes, NULs included; -1: up to its NUL) that cannot
 * break or colour a log line, freed with g_free; NULL for NULL.  Escaped as
 * g_strescape does (\n, \r, \t, \b, \f, \v, \\ and three octal digits for
 * the other control bytes and NUL).  With asciiOnly, quotes and bytes beyond
 * ASCII are escaped too (g_strescape's own choice); without it they stay, so
 * ordinary text, UTF-8 names and quoted arguments read unchanged. */
gchar *Str_EscapeForLog(const char *text, gssize length, gboolean asciiOnly);

/* A worker thread calls it once its task has ended: the thread-local state
 * of the libraries the task used (the crypto library's caches, its random
 * generators) is released on that thread, which may end at any moment after,
 * also while the process exits.  Whatever the thread uses later is set up
 * again on demand. */
void BrenTools_ThreadTaskDone(void);

/* logging */
/* a general line of this library's own, domain "brentools", message level */
void Log(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
/* destination 0: the guest's log; 1: the host's log, sent over the default channel */
#define BRENTOOLS_LOG_GUEST 0
#define BRENTOOLS_LOG_HOST 1
void BrenTools_Log(int destination, GLogLevelFlags level, const char *domain, const char *fmt,
                   ...) G_GNUC_PRINTF(4, 5);
/* the host command that carries a line for the host's log */
#define BRENTOOLS_HOST_LOG_COMMAND "log"
/* logs at critical level, domain "brentools", and aborts */
G_NORETURN void Panic(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

#ifdef __cplusplus
}
#endif
