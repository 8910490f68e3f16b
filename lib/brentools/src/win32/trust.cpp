// System_VerifyTrust's file on Windows (trustVerify.cpp does the rest, the
// same appended-signature check and trust codes as on Linux, so one store
// serves both kinds of guest): opened once (never through a reparse point,
// only a plain file on disk, at most 256 MiB), with others kept from writing
// it while it is read, and read through that one handle at offsets.
#include <brentools/brentools.h>

#include <algorithm>
#include <memory>
#include <string>

#include <knownfolders.h>
#include <shlobj.h>

#include "../trustSubject.h"
#include "winPath.h"

namespace {

// where the anchors are when the configuration names none: below the
// program files folder, which only administrators may change (the Linux
// default, a path without a drive, would be a folder on the current drive
// that any user may make)
constexpr wchar_t kAnchorsBelowProgramFiles[] = L"\\Brennic\\Brennic Tools\\trust-anchors.pem";


// the file open at handle (closed with it), read at offsets; its size is
// the one it had when opened
class HandleSource final : public brentools::SignedSource {
public:
  HandleSource(HANDLE handle, uint64_t size) : handle_(handle), size_(size) {}
  ~HandleSource() override { CloseHandle(handle_); }
  HandleSource(const HandleSource &) = delete;
  HandleSource &operator=(const HandleSource &) = delete;

  uint64_t Size() const override { return size_; }

  bool Read(uint64_t offset, void *out, size_t length, HRESULT *code, std::string *cause) override {
    auto *bytes = static_cast<char *>(out);
    size_t done = 0;
    while (done < length) {
      OVERLAPPED at = {};
      uint64_t position = offset + done;
      at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      DWORD piece = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 30));
      DWORD n = 0;
      if (!ReadFile(handle_, bytes + done, piece, &n, &at)) {
        DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) {
          n = 0;
        } else {
          *code = HRESULT_FROM_WIN32(err);
          *cause = "cannot read the file: " + brentools::WinErrorText(err);
          return false;
        }
      }
      if (n == 0) {
        *code = TRUST_E_BAD_DIGEST;
        *cause = brentools::kTrustChangedSize;
        return false;
      }
      done += n;
    }
    return true;
  }

  bool StillWhole(HRESULT *code, std::string *cause) override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) {
      DWORD err = GetLastError();
      *code = HRESULT_FROM_WIN32(err);
      *cause = "cannot examine the file: " + brentools::WinErrorText(err);
      return false;
    }
    if (static_cast<uint64_t>(size.QuadPart) != size_) {
      *code = TRUST_E_BAD_DIGEST;
      *cause = brentools::kTrustChangedSize;
      return false;
    }
    return true;
  }

private:
  HANDLE handle_;
  uint64_t size_;
};

// opens the plain file at path for reading; the handle and its size, or
// INVALID_HANDLE_VALUE with the code and *cause
HANDLE OpenSubject(const char *path, uint64_t *size, HRESULT *code, std::string *cause) {
  std::wstring wide = brentools::WidePath(path);
  if (wide.empty()) {
    *code = E_INVALIDARG;
    *cause = "the path is not UTF-8";
    return INVALID_HANDLE_VALUE;
  }
  // others may read it meanwhile, nobody may change it
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // a folder opens only with backup semantics: it is no file to trust
      *code = TRUST_E_SUBJECT_FORM_UNKNOWN;
      *cause = "the path is not a regular file";
      return INVALID_HANDLE_VALUE;
    }
    *code = HRESULT_FROM_WIN32(err);
    *cause = "cannot open the file: " + brentools::WinErrorText(err);
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    DWORD err = GetLastError();
    CloseHandle(handle);
    *code = HRESULT_FROM_WIN32(err);
    *cause = "cannot examine the file: " + brentools::WinErrorText(err);
    return INVALID_HANDLE_VALUE;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    *code = TRUST_E_SUBJECT_FORM_UNKNOWN;
    *cause = "the path is a symbolic link";
    return INVALID_HANDLE_VALUE;
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    *code = TRUST_E_SUBJECT_FORM_UNKNOWN;
    *cause = "the path is not a regular file";
    return INVALID_HANDLE_VALUE;
  }
  uint64_t bytes = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (bytes > BRENTOOLS_TRUST_MAX_FILE_SIZE) {
    CloseHandle(handle);
    *code = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    *cause = "the file is larger than 256 MiB";
    return INVALID_HANDLE_VALUE;
  }
  *size = bytes;
  return handle;
}

} // namespace

namespace brentools {

std::unique_ptr<SignedSource> OpenTrustSubject(const char *path, HRESULT *code,
                                               std::string *cause) {
  uint64_t size = 0;
  HANDLE handle = OpenSubject(path, &size, code, cause);
  if (handle == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  return std::make_unique<HandleSource>(handle, size);
}

std::string DefaultTrustAnchors() {
  PWSTR folder = nullptr;
  std::string path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr, &folder))) {
    std::wstring full = std::wstring(folder) + kAnchorsBelowProgramFiles;
    path = Utf8Path(full.c_str());
  }
  CoTaskMemFree(folder);
  return path;
}

} // namespace brentools
