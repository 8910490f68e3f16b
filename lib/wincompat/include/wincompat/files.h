/* Files: attributes by path and by handle, CreateFileW with share modes,
 * ReadFile and WriteFile.
 *
 * Attributes come from lstat/fstat: directory 0x10; character, block, FIFO
 * and socket files 0x40 (DEVICE); symbolic link 0x400 (REPARSE_POINT, never
 * followed); READONLY 0x1 when the owner has no write bit; NORMAL 0x80 when
 * no other bit is set.  Sizes are reported for regular files only, 0 for
 * everything else.
 *
 * Sharing is enforced among openers through this layer as Windows does it:
 * an open fails with ERROR_SHARING_VIOLATION when one of its accesses (read,
 * write, delete) is one that another handle does not share, or when it does
 * not share an access that another handle has; an open for attributes only
 * takes no part.  Recorded with open-file-description locks on a read-only
 * description of the file that the handle keeps (so a handle with data
 * access needs read permission on the file too), across processes, and
 * dropped with the handle.  Only regular files can
 * be opened: a directory or any other kind of file fails with
 * ERROR_ACCESS_DENIED (as a directory does on Windows without backup
 * semantics), and a FIFO is never waited on. */
#pragma once

#include "security.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

/* creation dispositions */
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

/* 100-nanosecond intervals since 1601-01-01 UTC */
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef enum _GET_FILEEX_INFO_LEVELS {
  GetFileExInfoStandard = 0,
  GetFileExMaxInfoLevel = 1,
} GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime; /* the inode's change time: Linux keeps no birth time here */
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber; /* st_dev */
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh; /* st_ino */
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

/* overlapped I/O is not offered: pass NULL */
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

/* Attributes of the path itself (a symbolic link is not followed).  Only
 * GetFileExInfoStandard is known; *info is a WIN32_FILE_ATTRIBUTE_DATA. */
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);
/* INVALID_FILE_ATTRIBUTES on failure */
DWORD GetFileAttributesW(LPCWSTR path);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);

/* access: GENERIC_READ and/or GENERIC_WRITE (0 opens for queries only).
 * The last component is never followed when it is a symbolic link.  Flags:
 * FILE_ATTRIBUTE_READONLY makes a newly created file read-only; other flags
 * are ignored.  CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed
 * with ERROR_ALREADY_EXISTS set.  Truncation happens only once the share
 * check has passed. */
HANDLE CreateFileW(LPCWSTR path, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

/* Synchronous reads and writes at the handle's position; a read may return
 * fewer bytes than asked for, and 0 at the end of the file. */
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped);

#ifdef __cplusplus
}
#endif
