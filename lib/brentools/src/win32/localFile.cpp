// The local end of a store transfer on Windows: CreateFileW on a plain file
// of our own, never through a reparse point, never a device or a folder,
// written through the handle and shared with no other writer meanwhile
// (localFileCommon.cpp: the causes, and taking the file as ours).
#include "../localFile.h"

#include <brentools/pantrelClient.h>

#include <algorithm>

#include <glib.h>

#include "../textPrintf.h"

#include "winPath.h"

namespace brentools {

namespace {

const char *KindOf(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "a symbolic link";
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "a folder";
  }
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    return "a device";
  }
  return "not a regular file";
}

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

LocalFile::LocalFile(const std::string &path) : path_(path) {
  std::replace(path_.begin(), path_.end(), '/', '\\');
}

int LocalFile::ErrorCode(int err) {
  DWORD code = static_cast<DWORD>(err);
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? PANTREL_E_DISK_FULL
                                                                   : PANTREL_E_WRITE;
}

std::string LocalFile::ErrorText(int err) { return WinErrorText(static_cast<DWORD>(err)); }

int LocalFile::Open(std::string *cause) {
  auto refuse = [&](const std::string &why) { return Refuse(why, cause); };
  auto cannot = [&](const char *what, DWORD err) {
    return Cannot(what, static_cast<int>(err), cause);
  };
  std::wstring wide = WidePath(path_);
  if (wide.empty()) {
    return refuse("the path is not UTF-8");
  }
  // \\.\ and \\?\ names reach devices and raw volumes: only drive and UNC paths
  if (wide.rfind(L"\\\\.\\", 0) == 0 || wide.rfind(L"\\\\?\\", 0) == 0) {
    return refuse("a device");
  }
  // the file inherits the private folder's ACL; shared for reading only
  const DWORD access = GENERIC_WRITE | DELETE | READ_CONTROL;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  bool created = true;
  HANDLE h =
      CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
    created = false;
    // looked at first, so that a device or a link is not even opened
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return cannot("open", GetLastError());
    }
    if ((attributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
      return refuse(KindOf(attributes));
    }
    h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_ACCESS_DENIED &&
          (GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return refuse(KindOf(FILE_ATTRIBUTE_DIRECTORY));
      }
      return cannot("open", err);
    }
  } else if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED &&
        (GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return refuse(KindOf(FILE_ATTRIBUTE_DIRECTORY));
    }
    return cannot("create", err);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return cannot("open", err);
  }
  std::string why;
  if (GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    why = KindOf(info.dwFileAttributes);
  } else if (!created && info.nNumberOfLinks != 1) {
    why = Printf("it has %lu hard links", info.nNumberOfLinks);
  }
  // the volume never 0: "opened as ours"
  if (int code = Take(reinterpret_cast<intptr_t>(h), static_cast<uint64_t>(info.dwVolumeSerialNumber) + 1,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                      created, why, cause);
      code != PANTREL_OK) {
    return code;
  }
  // a second attempt starts over from byte 0
  if (!created && !SetEndOfFile(h)) {
    return cannot("prepare", GetLastError());
  }
  return PANTREL_OK;
}

bool LocalFile::Write(const char *data, size_t length) {
  size_t done = 0;
  while (done < length) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(AsHandle(handle_), data + done, piece, &n, nullptr)) {
      error_ = static_cast<int>(GetLastError());
      return false;
    }
    if (n == 0) {
      error_ = static_cast<int>(ERROR_WRITE_FAULT);
      return false;
    }
    done += n;
  }
  return true;
}

bool LocalFile::Close() {
  if (handle_ == -1) {
    return true;
  }
  HANDLE h = AsHandle(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) {
    error_ = static_cast<int>(GetLastError());
    return false;
  }
  return true;
}

std::string LocalFile::RemovePartial() {
  if (volume_ == 0) {
    return ""; // never opened as ours
  }
  std::wstring wide = WidePath(path_);
  // opened without following a link, so that it is the file itself that is
  // compared and removed
  HANDLE h = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND
               ? ""
               : Stays(static_cast<int>(err));
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool same = GetFileInformationByHandle(h, &info) && static_cast<uint64_t>(info.dwVolumeSerialNumber) + 1 == volume_ &&
              ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) == index_;
  if (!same) {
    CloseHandle(h);
    return OtherFile();
  }
  // removed through the handle that was compared
  FILE_DISPOSITION_INFO dispose = {TRUE};
  bool removed = SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
  DWORD err = removed ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  if (!removed) {
    return Stays(static_cast<int>(err));
  }
  return "";
}

} // namespace brentools
