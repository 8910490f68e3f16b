// The run history's and the status file's files on Windows (runHistory.cpp
// does the rest): written whole through a temporary file beside them and
// MoveFileExW over them, or appended, never through a reparse point (a link
// or junction someone put in their place).
#include "../runStatusFiles.h"

#include <brentools/brentools.h>

#include <windows.h>

#include <memory>
#include <string>

#include "winPath.h"

namespace {

#define RS_WARN(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, __VA_ARGS__)

using brentools::WidePath;
using brentools::WinErrorText;

bool WriteAll(HANDLE file, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

// A regular file of one name, no reparse point.
const char *NotOurs(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file, &info)) {
    return "cannot be examined";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "it is a link";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "it is not a regular file";
  }
  if (info.nNumberOfLinks != 1) {
    return "it has more than one name";
  }
  return nullptr;
}

// appending only, and reading for a shortening through the same handle
class WinHistory final : public brentools::HistoryFile {
public:
  explicit WinHistory(HANDLE file) : file_(file) {}
  ~WinHistory() override { CloseHandle(file_); }
  WinHistory(const WinHistory &) = delete;
  WinHistory &operator=(const WinHistory &) = delete;

  std::optional<uint64_t> Size() override {
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file_, &size)) {
      return std::nullopt;
    }
    return static_cast<uint64_t>(size.QuadPart);
  }

  bool ReadAll(std::string *contents) override {
    char buf[65536];
    DWORD n = 0;
    bool read = true;
    while ((read = ReadFile(file_, buf, sizeof buf, &n, nullptr) != 0) && n > 0) {
      contents->append(buf, n);
    }
    return read;
  }

  bool Append(const std::string &entry, std::string *error) override {
    bool ok = WriteAll(file_, entry) && FlushFileBuffers(file_);
    if (!ok) {
      *error = WinErrorText(GetLastError());
    }
    return ok;
  }

private:
  HANDLE file_;
};

} // namespace

namespace brentools {

// The text into a new file beside path, then that file over path.
bool ReplaceFile(const std::string &path, const std::string &text, unsigned /*mode*/,
                 FileSync sync) {
  g_autofree gchar *tmp = g_strdup_printf("%s.%lu.%lu", path.c_str(), GetCurrentProcessId(),
                                          GetCurrentThreadId());
  std::wstring wideTmp = WidePath(tmp);
  std::wstring widePath = WidePath(path);
  if (wideTmp.empty() || widePath.empty()) {
    RS_WARN("cannot write %s: the path is not UTF-8\n", path.c_str());
    return false;
  }
  HANDLE file = CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    RS_WARN("cannot write %s: %s\n", path.c_str(), WinErrorText(GetLastError()).c_str());
    return false;
  }
  bool ok = WriteAll(file, text) && (sync == FileSync::No || FlushFileBuffers(file));
  DWORD code = GetLastError();
  CloseHandle(file);
  if (ok && !MoveFileExW(wideTmp.c_str(), widePath.c_str(),
                         MOVEFILE_REPLACE_EXISTING |
                             (sync == FileSync::Yes ? MOVEFILE_WRITE_THROUGH : 0))) {
    code = GetLastError();
    ok = false;
  }
  if (!ok) {
    RS_WARN("cannot write %s: %s\n", path.c_str(), WinErrorText(code).c_str());
    DeleteFileW(wideTmp.c_str());
  }
  return ok;
}

std::unique_ptr<HistoryFile> HistoryFile::Open(const char *path) {
  std::wstring wide = WidePath(path);
  if (wide.empty()) {
    RS_WARN("cannot open the run history %s: the path is not UTF-8\n", path);
    return nullptr;
  }
  HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA | GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    RS_WARN("cannot open the run history %s: %s\n", path, WinErrorText(GetLastError()).c_str());
    return nullptr;
  }
  if (const char *why = NotOurs(file)) {
    RS_WARN("cannot open the run history %s: %s\n", path, why);
    CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<WinHistory>(file);
}

} // namespace brentools
