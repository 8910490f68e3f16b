/* Version resources: the fixed version record of a PE32/PE32+ image's
 * VS_VERSIONINFO resource, or of an ELF image's packaging-metadata note
 * (.note.package, "version": "a.b.c"), offered the same way.
 *
 * PE: the RT_VERSION resource (type 16 by ID; name ID 1, VS_VERSION_INFO, the
 * only name Windows reads; the first language) is copied as it is in the file,
 * cut to its own wLength: the fixed record follows the "VS_VERSION_INFO" key,
 * and the StringFileInfo/VarFileInfo children follow it, unread.
 * ELF (32/64-bit, either byte order): the note of owner "FDO" and type
 * 0xcafe1a7e in any SHT_NOTE section (or PT_NOTE segment when the image has
 * no section headers), written by `ld --package-metadata=JSON`; its JSON's
 * "version" member "a.b.c" (three decimal numbers, each at most 65535) gives
 * a block of the same layout without children whose fixed record holds the
 * product and file version a.b.c.0: MS = (a << 16) | b, LS = c << 16.
 *
 * A path is followed like any path (symbolic links included); only regular
 * files are read, so a FIFO or device is refused without being waited on or
 * opened (ERROR_ACCESS_DENIED, as for a directory).  The file is read with
 * pread where the structures lead, never mapped; files over 256 MiB are
 * refused with ERROR_FILE_TOO_LARGE.
 *
 * Errors (GetLastError):
 *   ERROR_FILE_NOT_FOUND           no such file in an existing folder
 *   ERROR_PATH_NOT_FOUND           a folder on the way is missing (or path "")
 *   ERROR_ACCESS_DENIED            not a regular file, or no read permission
 *   ERROR_FILE_TOO_LARGE           over 256 MiB
 *   ERROR_BAD_EXE_FORMAT           neither PE nor ELF (a text file, an empty
 *                                  file), or a damaged image: truncated, an
 *                                  offset or size out of range, a count over
 *                                  its cap, a resource directory that loops
 *   ERROR_RESOURCE_DATA_NOT_FOUND  a PE image without a resource directory,
 *                                  or whose RT_VERSION has no name ID 1
 *                                  (as Windows reports it)
 *   ERROR_RESOURCE_TYPE_NOT_FOUND  resources but no RT_VERSION; an ELF image
 *                                  without the note, or whose "version" is
 *                                  not three 16-bit numbers
 *   ERROR_INVALID_DATA             an RT_VERSION resource that is no
 *                                  well-formed VS_VERSIONINFO block */
#pragma once

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ERROR_READ_FAULT
#define ERROR_READ_FAULT 30u
#endif
#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193u
#endif
#ifndef ERROR_FILE_TOO_LARGE
#define ERROR_FILE_TOO_LARGE 223u
#endif

#define VS_FFI_SIGNATURE 0xFEEF04BDu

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

/* The bytes GetFileVersionInfoW wants for path, as Windows counts them:
 * twice the block's wLength and 4 (room for the block's narrow form), 0 on
 * failure with the error set.  *handle (may be NULL) is set to 0. */
DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle);
/* Writes the self-contained version block into data[0, length), followed by
 * "FE2X" when there is room for it, as Windows does.  handle is ignored.  A
 * length below the block's size gets the block's start, as on Windows (its
 * wLength then says more than data holds: hand VerQueryValueW only a buffer
 * of GetFileVersionInfoSizeW's size).  NULL path or data:
 * ERROR_INVALID_PARAMETER. */
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD length, LPVOID data);
/* Only the root block u"\\" is answered: *buffer points to the fixed record
 * inside block and *length (may be NULL) is its wValueLength, which is less
 * than sizeof(VS_FIXEDFILEINFO) (52) when the file's record is short; the
 * caller must check it.  The block's own wLength bounds every read.  Any
 * other sub-block (StringFileInfo, VarFileInfo): FALSE with
 * ERROR_RESOURCE_TYPE_NOT_FOUND; a block that is no VS_VERSIONINFO:
 * ERROR_INVALID_DATA; NULL block, subBlock or buffer: ERROR_INVALID_PARAMETER. */
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID *buffer, UINT *length);

#ifdef __cplusplus
}
#endif
