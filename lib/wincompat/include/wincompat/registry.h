/* Registry keys under HKEY_LOCAL_MACHINE: a folder per key, persistent keys
 * under the state root (HKLM/...), volatile keys under the runtime root, so
 * that a volatile key vanishes when the system restarts.
 *
 * "A\B\C" is the folder <state root>/HKLM/A/B/C when persistent, and
 * <runtime root>/HKLM/A/B/C when volatile; a volatile key under a persistent
 * one lives under the runtime root too (the folders of its persistent
 * ancestors are mirrored there only as the way to it, each marked by a file
 * "\persistent-key"; a path is a key of the runtime root only where the state
 * root has no key of that path).  Names keep their blanks and commas.  Keys
 * hold no values here; nothing deletes them. */
#pragma once

#include "security.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef DWORD REGSAM;

#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u

#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

/* registry error codes beyond those of wintypes.h */
#ifndef ERROR_BAD_PATHNAME
#define ERROR_BAD_PATHNAME 161u
#endif
#ifndef ERROR_BADKEY
#define ERROR_BADKEY 1010u
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018u
#endif
#ifndef ERROR_CHILD_MUST_BE_VOLATILE
#define ERROR_CHILD_MUST_BE_VOLATILE 1021u
#endif

/* Results are Windows error codes (ERROR_SUCCESS on success); as on
 * Windows, these functions do not report through GetLastError().
 *
 * RegCreateKeyExW opens subKey below key (HKEY_LOCAL_MACHINE or a key it
 * returned), creating it and every missing key on the way with the given
 * options; *disposition (may be NULL) tells REG_CREATED_NEW_KEY or
 * REG_OPENED_EXISTING_KEY.  A key that exists is opened as it is, whatever
 * the options (they apply at creation only).  Errors:
 *   ERROR_INVALID_HANDLE          key is neither HKEY_LOCAL_MACHINE nor open
 *   ERROR_INVALID_PARAMETER       result NULL, reserved not 0, options other
 *                                 than REG_OPTION_VOLATILE, subKey NULL, a
 *                                 name longer than 255 characters or a path
 *                                 deeper than 512 keys
 *   ERROR_BAD_PATHNAME            subKey empty, or with an empty name in it
 *                                 (a leading, trailing or doubled '\')
 *   ERROR_INVALID_NAME            a name "." or "..", or one holding '/' (a
 *                                 deviation: Windows allows '/' in key names,
 *                                 but here it would lead out of the key's
 *                                 folder), or text that is not valid UTF-16
 *   ERROR_CHILD_MUST_BE_VOLATILE  a persistent key under a volatile one
 *   ERROR_ACCESS_DENIED           the folder cannot be made or written (a
 *                                 caller without rights on the root, a
 *                                 read-only root), write access asked of a
 *                                 key the caller cannot write, or a key to be
 *                                 created under a handle without
 *                                 KEY_CREATE_SUB_KEY
 *   ERROR_BADKEY                  the name at a key's place is held by
 *                                 something other than a folder (a symbolic
 *                                 link, which is never followed, or a file)
 *   ERROR_KEY_DELETED             key's own folder is gone
 * Names are compared byte for byte (Windows ignores case; the plug-in always
 * uses the same spelling).  The class and the security attributes are
 * accepted and not kept; folders are made 0755, owned by the caller. */
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES *attributes, PHKEY result,
                     LPDWORD disposition);
/* Releases a key RegCreateKeyExW returned; HKEY_LOCAL_MACHINE closes as a
 * no-op success; anything else is ERROR_INVALID_HANDLE. */
LONG RegCloseKey(HKEY key);

#ifdef __cplusplus
}
#endif
