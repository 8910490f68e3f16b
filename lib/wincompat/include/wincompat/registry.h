/* Registry keys under HKEY_LOCAL_MACHINE: a folder per key, persistent keys
 * under the state root (HKLM/...), volatile keys under the runtime root, so
 * that a volatile key vanishes when the system restarts. */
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
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

/* Results are Windows error codes (ERROR_SUCCESS on success). */
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES *attributes, PHKEY result,
                     LPDWORD disposition);
LONG RegCloseKey(HKEY key);

#ifdef __cplusplus
}
#endif
