/* The Pantrel transfer: one store file copied into one local file over
 * libcurl.  The store's address is [brentools] pantrel-url of the
 * configuration given to BrenTools_SetConfig (http://, https:// or file://);
 * the store path is joined to it.
 *
 * Settings, all in the group [brentools], read at every call (an invalid
 * value is logged and its default used):
 *   pantrel-url         the store's base URL; no default
 *   transfer-max-bytes  the largest file taken, bytes (209715200)
 *   connect-timeout     seconds to get a connection (30)
 *   low-speed-limit     bytes per second below which a transfer is slow (1024)
 *   low-speed-time      seconds a transfer may stay slow before it fails (60)
 *   ca-path             https:// only: a CA file or a folder of hashed CA
 *                       certificates trusted instead of the system's;
 *                       empty: the system's (peer and host names are always
 *                       verified) */
#pragma once

#include <stdint.h>

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called during a transfer with the total size (0 while unknown) and the
 * bytes received so far; FALSE aborts the transfer.  received only grows;
 * after the last byte the callback sees received equal to the total (when
 * the total is known). */
typedef gboolean (*TransferCallback)(int64_t total, int64_t received, void *data);

/* Result codes of PantrelClient_GetContent: 0 means the whole file is on
 * disk at localPath.  Every other result is one of the PANTREL_E_* codes
 * below; each failure is also logged once, at warning level under the
 * domain "brentools", with the URL and the cause.  On every failure the
 * local file is gone (or was never touched, when it was refused). */
#define PANTREL_OK 0

/* storePath or localPath is NULL or empty. */
#define PANTREL_E_INVALID_ARG 1
/* No store address: [brentools] pantrel-url is absent or empty, or no
 * configuration was given to BrenTools_SetConfig. */
#define PANTREL_E_NO_URL 2
/* The configured URL does not parse, or the store path cannot be joined to
 * it (a ".." segment in the store path is refused). */
#define PANTREL_E_BAD_URL 3
/* The URL's scheme is none of http, https and file. */
#define PANTREL_E_UNSUPPORTED_SCHEME 4
/* A setting that cannot fall back to a default: ca-path names something that
 * is neither a file nor a folder (an https:// transfer would otherwise trust
 * other authorities than configured). */
#define PANTREL_E_CONFIG 5
/* The local path is refused without being written: it exists and is not a
 * regular file (a symbolic link, a FIFO, a device, a folder), is owned by
 * another user, or has other hard links.  It is left as it was. */
#define PANTREL_E_LOCAL_FILE 6
/* The local file cannot be created, written or closed (a read-only or
 * missing folder, a file-size limit, an I/O error); errno's text is logged. */
#define PANTREL_E_WRITE 7
/* The local file system is full (ENOSPC or EDQUOT while writing). */
#define PANTREL_E_DISK_FULL 8
/* No connection: the host name does not resolve or the connection is
 * refused or unreachable. */
#define PANTREL_E_CONNECT 9
/* No connection within connect-timeout seconds. */
#define PANTREL_E_CONNECT_TIMEOUT 10
/* Connected, but the transfer went slower than low-speed-limit bytes per
 * second for low-speed-time seconds. */
#define PANTREL_E_STALLED 11
/* The TLS handshake failed: the server's certificate does not verify
 * against the trusted authorities, or does not name the host. */
#define PANTREL_E_TLS 12
/* The server answered with a status other than 200 (404, 500, an unfollowed
 * redirect, ...); the status is in the log line. */
#define PANTREL_E_HTTP_STATUS 13
/* The body ended before the length that the response announced. */
#define PANTREL_E_SHORT_BODY 14
/* The file is larger than transfer-max-bytes: announced so (refused before
 * any byte is written) or found so while receiving it. */
#define PANTREL_E_TOO_LARGE 15
/* The callback returned FALSE. */
#define PANTREL_E_ABORTED 16
/* file:// only: the store file does not exist or cannot be read. */
#define PANTREL_E_STORE_READ 17
/* Any other failure of the transfer; libcurl's code and text are logged. */
#define PANTREL_E_TRANSFER 18
/* libcurl could not be initialised or a handle could not be made. */
#define PANTREL_E_INIT 19

/* Copies storePath of the configured store to localPath; 0 when complete,
 * a PANTREL_E_* code otherwise (logged).
 *
 * storePath is a path below the store ("/brennic/x/metadata.json"): it is
 * joined to the URL with exactly one "/" between them, and each of its
 * characters other than "/" and the URL-unreserved ones is percent-encoded.
 * Redirects are not followed.
 *
 * localPath (each "\" read as "/", as the other file operations of this
 * library do) is created with mode 0600, owned by the calling user, without
 * following a symbolic link, or, when it is already a regular file of that
 * user, truncated and written from byte 0.  Until the call returns 0 the
 * file is not complete; on failure it is removed (only when it still is the
 * file this call opened).
 *
 * callback may be NULL.  Safe to call from several threads at once; each
 * call uses its own libcurl handle and connection, and blocks until the
 * transfer ends. */
int PantrelClient_GetContent(const char *storePath, const char *localPath,
                             TransferCallback callback, void *data);

/* PantrelClient_GetContent for a file the caller takes only up to maxBytes
 * (0: no cap beyond transfer-max-bytes): the smaller of the two caps holds,
 * and a larger file gives PANTREL_E_TOO_LARGE, refused before any byte is
 * written when its length is announced, cut off at the cap otherwise.  The
 * failure line names the cap that refused it. */
int PantrelClient_GetContentCapped(const char *storePath, const char *localPath,
                                   uint64_t maxBytes, TransferCallback callback, void *data);

/* A session: the transfers made through it share one libcurl handle, so
 * that they go over one kept-alive connection to the store (HTTP and HTTPS
 * alike: one TLS handshake) for as long as the server keeps it open; when
 * the server has closed it (after a response with "Connection: close", at
 * its limit of requests or idle time), or a transfer failed midway, the next
 * transfer connects anew.  Each transfer still reads its settings, and has
 * its own caps, timeouts and callback, exactly as PantrelClient_GetContent.
 *
 * A session serves one transfer at a time: one thread uses it (a check run
 * on its pool thread).  Free it with PantrelClient_SessionFree, which closes
 * its connection.  NULL only when out of memory; a NULL session gives each
 * transfer a connection of its own. */
typedef struct PantrelSession PantrelSession;
PantrelSession *PantrelClient_SessionNew(void);
/* session may be NULL */
void PantrelClient_SessionFree(PantrelSession *session);
/* PantrelClient_GetContentCapped over session's connection (NULL: one of
 * its own); the same results, log lines and local file rules. */
int PantrelClient_SessionGetContent(PantrelSession *session, const char *storePath,
                                    const char *localPath, uint64_t maxBytes,
                                    TransferCallback callback, void *data);

/* What the last failed transfer on the calling thread said in its warning
 * line (the URL and the cause, e.g. "http://s/x: HTTP status 404"); NULL
 * when its last transfer succeeded or there was none.  g_free. */
gchar *PantrelClient_LastFailure(void);

/* the group and key of the store's address */
#define BRENTOOLS_PANTREL_GROUP "brentools"
#define BRENTOOLS_PANTREL_URL_KEY "pantrel-url"

/* Judges [brentools] pantrel-url of config (may be NULL) as a transfer would
 * parse it, without any transfer: TRUE when it is absent or empty (no store
 * configured yet) or parses with a supported scheme; otherwise FALSE and
 * *reason (may be NULL; g_free) says why, e.g. "unsupported scheme \"ftp\"
 * (http, https or file only)".  Logs nothing. */
gboolean PantrelClient_CheckConfig(GKeyFile *config, gchar **reason);

#ifdef __cplusplus
}
#endif
