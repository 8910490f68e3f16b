/* Base types, handles and error codes of the Windows calls the plug-in makes.
 * Results follow Windows conventions: BOOL results, DWORD error codes kept per
 * thread and read with GetLastError(). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint8_t BOOLEAN;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG_PTR;
typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef void *PVOID;
typedef DWORD *LPDWORD;
typedef BYTE *PBYTE;
typedef ULONG *PULONG;
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef HANDLE HLOCAL;
typedef HANDLE HMODULE;
typedef HMODULE HINSTANCE;
typedef LONG NTSTATUS;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* What code built both here and against the Windows SDK writes to suit
 * either: WSTR("text") is a WCHAR literal (char16_t here, wchar_t there),
 * PT_DWORD_U and PT_DWORD_X are a DWORD's whole conversion in a format
 * (unsigned int here, unsigned long there: "%u" and "%lu"), CALLBACK marks the calling convention of a callback the system
 * calls (stdcall on 32-bit Windows), WINCOMPAT_EXPORT a module's export. */
#define WINCOMPAT_WSTR_(s) u##s
#define WSTR(s) WINCOMPAT_WSTR_(s)
#define PT_DWORD_U "%u"
#define PT_DWORD_X "%X"
#define CALLBACK
#define WINCOMPAT_EXPORT __attribute__((visibility("default")))

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

/* error codes */
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_EOF 38u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_NOT_FOUND 1168u
#define ERROR_UNKNOWN_REVISION 1305u
#define ERROR_INVALID_SID 1337u
#define ERROR_INVALID_ACL 1336u
#define ERROR_INVALID_SECURITY_DESCR 1338u
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#define ERROR_CANT_ACCESS_FILE 1920u

DWORD GetLastError(void);
void SetLastError(DWORD code);
/* The Windows error code a caller would see for an errno value. */
DWORD WinCompat_ErrorFromErrno(int err);

/* Closes any handle this layer hands out (files, events, tokens). */
BOOL CloseHandle(HANDLE handle);

/* LocalAlloc flags */
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(UINT flags, size_t bytes);
HLOCAL LocalFree(HLOCAL mem);

/* The library attach entry of a DLL asks for no per-thread notifications;
 * there are none here, so this only reports success. */
BOOL DisableThreadLibraryCalls(HMODULE module);

/* Roots under which machine-wide objects live (events, registry keys).  Each
 * can be moved with an environment variable so that tests and unprivileged
 * runs keep to their own folders:
 *   BRENTOOLS_STATE_ROOT    persistent state   (default /var/lib/brentools)
 *   BRENTOOLS_RUNTIME_ROOT  emptied at boot    (default /run/brentools)
 * The variables are read at every call. Returned strings are static per
 * thread until the next call on that thread. */
const char *WinCompat_StateRoot(void);
const char *WinCompat_RuntimeRoot(void);

#ifdef __cplusplus
}
#endif
