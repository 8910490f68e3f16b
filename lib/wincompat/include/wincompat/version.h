/* Version resources: the fixed version record of a PE32/PE32+ image's
 * VS_VERSIONINFO resource, or of an ELF image's packaging-metadata note
 * (.note.package, "version": "a.b.c"), offered the same way. */
#pragma once

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ERROR_BAD_EXE_FORMAT 193u

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature; /* 0xFEEF04BD */
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

/* The bytes GetFileVersionInfoW needs for path, 0 on failure
 * (ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_RESOURCE_TYPE_NOT_FOUND, ...). */
DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD length, LPVOID data);
/* Only the root block "\\" (the VS_FIXEDFILEINFO) is answered. */
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID *buffer, UINT *length);

#ifdef __cplusplus
}
#endif
