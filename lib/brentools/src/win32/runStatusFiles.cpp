// The run history and the status file on Windows: written whole through a
// temporary file beside them and MoveFileExW over them, or appended, never
// through a reparse point (a link or junction someone put in their place).
#include <brentools/brentools.h>
#include <brentools/runStatus.h>

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "winPath.h"

namespace {

#define RS_WARN(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, __VA_ARGS__)

using brentools::WidePath;
using brentools::WinErrorText;

bool EnsureFolder(const std::string &path) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  if (g_mkdir_with_parents(dir, 0755) != 0) {
    RS_WARN("cannot make the folder %s: %s\n", dir, g_strerror(errno));
    return false;
  }
  return true;
}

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

enum class Sync { Yes, No };

// The text into a new file beside path, then that file over path.
bool ReplaceWhole(const std::string &path, const std::string &text, Sync sync) {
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
  bool ok = WriteAll(file, text) && (sync == Sync::No || FlushFileBuffers(file));
  DWORD code = GetLastError();
  CloseHandle(file);
  if (ok && !MoveFileExW(wideTmp.c_str(), widePath.c_str(),
                         MOVEFILE_REPLACE_EXISTING |
                             (sync == Sync::Yes ? MOVEFILE_WRITE_THROUGH : 0))) {
    code = GetLastError();
    ok = false;
  }
  if (!ok) {
    RS_WARN("cannot write %s: %s\n", path.c_str(), WinErrorText(code).c_str());
    DeleteFileW(wideTmp.c_str());
  }
  return ok;
}

std::string NewestLines(const std::string &contents, size_t budget) {
  size_t start = contents.size() > budget ? contents.size() - budget : 0;
  if (start > 0) {
    // a line cut by the budget goes whole
    size_t next = contents.find('\n', start - 1);
    start = next == std::string::npos ? contents.size() : next + 1;
  }
  return contents.substr(start);
}

} // namespace

extern "C" gboolean BrenTools_RunHistoryAppend(const char *path, const char *line,
                                               size_t maxBytes) {
  if (path == nullptr || line == nullptr || strchr(line, '\n') != nullptr) {
    RS_WARN("BrenTools_RunHistoryAppend: not one line\n");
    return FALSE;
  }
  if (!EnsureFolder(path)) {
    return FALSE;
  }
  std::wstring wide = WidePath(path);
  if (wide.empty()) {
    RS_WARN("cannot open the run history %s: the path is not UTF-8\n", path);
    return FALSE;
  }
  std::string entry = std::string(line) + "\n";
  // appending only, and reading for a shortening through the same handle
  HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA | GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    RS_WARN("cannot open the run history %s: %s\n", path, WinErrorText(GetLastError()).c_str());
    return FALSE;
  }
  if (const char *why = NotOurs(file)) {
    RS_WARN("cannot open the run history %s: %s\n", path, why);
    CloseHandle(file);
    return FALSE;
  }
  LARGE_INTEGER size = {};
  if (GetFileSizeEx(file, &size) && static_cast<unsigned long long>(size.QuadPart) + entry.size() > maxBytes) {
    std::string contents;
    char buf[65536];
    DWORD n = 0;
    bool read = true;
    while ((read = ReadFile(file, buf, sizeof buf, &n, nullptr) != 0) && n > 0) {
      contents.append(buf, n);
    }
    CloseHandle(file);
    if (!read) {
      RS_WARN("cannot read the run history %s to shorten it\n", path);
      return FALSE;
    }
    size_t budget = maxBytes / 4 * 3;
    std::string kept = entry.size() <= budget ? NewestLines(contents, budget - entry.size()) : "";
    return ReplaceWhole(path, kept + entry, Sync::Yes) ? TRUE : FALSE;
  }
  bool ok = WriteAll(file, entry) && FlushFileBuffers(file);
  DWORD code = GetLastError();
  CloseHandle(file);
  if (!ok) {
    RS_WARN("cannot append to the run history %s: %s\n", path, WinErrorText(code).c_str());
    return FALSE;
  }
  return TRUE;
}

extern "C" gboolean BrenTools_WriteRuntimeFileAtomic(const char *path, const char *text) {
  if (path == nullptr || text == nullptr || !EnsureFolder(path)) {
    return FALSE;
  }
  return ReplaceWhole(path, text, Sync::No) ? TRUE : FALSE;
}
