// The local end of a store transfer on Windows: CreateFileW on a plain file
// of our own, never through a reparse point, never a device or a folder,
// written through the handle and shared with no other writer meanwhile.
#include "../localFile.h"

#include <brentools/pantrelClient.h>

#include <algorithm>

#include <glib.h>

#include "winPath.h"

namespace brentools {

namespace {

std::string Printf(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
std::string Printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  gchar *text = g_strdup_vprintf(fmt, args);
  va_end(args);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

int WriteErrorCode(DWORD err) {
  return err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL ? PANTREL_E_DISK_FULL
                                                                 : PANTREL_E_WRITE;
}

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

LocalFile::~LocalFile() { Close(); }

int LocalFile::Open(std::string *cause) {
  const char *path = path_.c_str();
  auto refuse = [&](const std::string &why) {
    *cause = Printf("refusing the local path %s: %s", path, why.c_str());
    return PANTREL_E_LOCAL_FILE;
  };
  auto cannot = [&](const char *what, DWORD err) {
    *cause = Printf("cannot %s the local file %s: %s", what, path, WinErrorText(err).c_str());
    return WriteErrorCode(err);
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
  if (!why.empty() && !created) {
    CloseHandle(h);
    return refuse(why);
  }
  // from here on it is ours to close, and to remove on failure
  handle_ = reinterpret_cast<intptr_t>(h);
  volume_ = info.dwVolumeSerialNumber + 1; // never 0: "opened as ours"
  index_ = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (!why.empty()) {
    return refuse(why);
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

int LocalFile::FailureCode() const { return WriteErrorCode(static_cast<DWORD>(error_)); }

std::string LocalFile::FailureText() const { return WinErrorText(static_cast<DWORD>(error_)); }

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
               : Printf("; the partial file stays: %s", WinErrorText(err).c_str());
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool same = GetFileInformationByHandle(h, &info) && info.dwVolumeSerialNumber + 1 == volume_ &&
              ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) == index_;
  if (!same) {
    CloseHandle(h);
    return "; the path now names another file, left alone";
  }
  // removed through the handle that was compared
  FILE_DISPOSITION_INFO dispose = {TRUE};
  bool removed = SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
  DWORD err = removed ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  if (!removed) {
    return Printf("; the partial file stays: %s", WinErrorText(err).c_str());
  }
  return "";
}

} // namespace brentools
