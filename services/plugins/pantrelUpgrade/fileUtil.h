/* File helpers of the plug-in: the verified open of downloaded files, their
 * SHA-256 digest check, their version resource and the installer launch. */
#pragma once

#include <cstddef>
#include <cstdint>

#include <glib.h>

#include <wincompat/files.h>
#include <wincompat/security.h>

/* the largest installer taken (a store document's limit is
 * JSON_RESOURCE_MAX_BYTES, jsonResource.h) */
#define PT_INSTALLER_MAX_BYTES 209715200u /* bytes */

/* verified open */

/* A read-only handle that shares nothing, only for a plain file of 1 to
 * sizeLimit bytes owned by the Administrators group, unchanged between the
 * checks by path and by handle; *outSize then holds its size.  Otherwise
 * INVALID_HANDLE_VALUE, *outSize untouched and nothing left open. */
HANDLE PTUtil_FileVerifyOpen(const char *path, uint32_t sizeLimit, uint32_t *outSize);
/* A new copy of the Administrators group SID (g_free), or NULL. */
PSID PTUtilGroupAdminSid(void);

/* file digest */

/* TRUE only when the file passes the verified open (200 MiB limit) and its
 * SHA-256 equals expectedHex, 64 hex digits of either case. */
gboolean PTUtil_FileComputeSha256(const char *path, const char *expectedHex);
/* The strlen(text) / 2 bytes that the hex text spells (freed with free()),
 * or NULL for an odd length or a character that is not a hex digit. */
uint8_t *CTHexToBytes(const char *text);
/* Two debug lines: the label, then up to 63 bytes in lower-case hex. */
void PTUtilLogHexBytes(const char *label, const uint8_t *bytes, size_t count);

/* version resource */

/* TRUE with *version set to the encoded product version of the file's
 * version resource, (major * 32 + minor) * 32 + patch, components not
 * limited to five bits. */
gboolean PTUtil_GetFileVersion(const char *path, uint32_t *version);
/* The same, also giving the product version's major, minor and patch as
 * read (each up to 65535), for a caller that must tell 12.3.39 from 12.4.7:
 * both encode to the same number. */
gboolean PTUtilGetFileVersionComponents(const char *path, uint32_t *version,
                                        uint32_t components[3]);

/* installer launch */

/* Makes the trusted installer at path startable: on Linux only what may be
 * executed starts, and the download, written 0600, gets its owner's execute
 * bit only now that its signature is trusted; Windows has no such bit.
 * FALSE with *why (a static text) when it could not. */
gboolean PTUtil_MakeStartable(const char *path, const char **why);
/* The default installer switches: silent, reboot suppressed. */
#define PT_INSTALLER_DEFAULT_ARGS "/s /v\"/qn REBOOT=R\""
/* Starts "'path' args" (the path shell-quoted, as it comes from the store;
 * args NULL: the default switches) in the active session when there is
 * one; TRUE once the process exists. */
gboolean PTUtil_ExecApp(const char *path, const char *args);
/* A primary token of this process moved to the first active session, or NULL. */
HANDLE PTUtil_FindUserToken(void);
