// The lock of the runtime root on Windows: the pid file held open with no
// sharing, so it goes with the process however it ends.
#include "../instanceLock.h"

#include <windows.h>

#include <io.h>

#include <glib.h>

namespace brensvc {

namespace {

std::string ErrorText(DWORD code) {
  g_autofree gchar *text = g_win32_error_message(static_cast<gint>(code));
  return text != nullptr ? text : "error " + std::to_string(code);
}

} // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) {
    _close(fd_);
  }
}

bool InstanceLock::Take(const std::string &runtimeRoot, std::string *error, std::string *note) {
  note->clear();
  if (g_mkdir_with_parents(runtimeRoot.c_str(), 0755) != 0) {
    *error = "cannot make the runtime root " + runtimeRoot + ": " + g_strerror(errno);
    return false;
  }
  const std::string path = runtimeRoot + "\\" BRENSVC_PID_FILE_NAME;
  g_autofree gunichar2 *wide = g_utf8_to_utf16(path.c_str(), -1, nullptr, nullptr, nullptr);
  if (wide == nullptr) {
    *error = "cannot use " + path + ": the path is not UTF-8";
    return false;
  }
  // readable by others (who runs), never through a link, not inherited by
  // what the service starts
  HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(wide), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) {
      // the holder's pid, read through a handle of its own
      std::string pid;
      g_autofree gchar *text = nullptr;
      if (g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
        pid = g_strstrip(text);
      }
      *error = !pid.empty() ? "another brensvc (pid " + pid + ") already runs on " + runtimeRoot
                            : "another brensvc already runs on " + runtimeRoot;
    } else {
      *error = "cannot open " + path + ": " + ErrorText(code);
    }
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(file);
    *error = "cannot use " + path + ": not a regular file";
    return false;
  }
  std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0 || !SetEndOfFile(file) ||
      !WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) ||
      written != pid.size()) {
    *note = "cannot write the pid into " + path + ": " + ErrorText(GetLastError()) +
            " (the lock is held all the same)";
  }
  // kept as a descriptor, as the header has it; the handle goes with it
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
  if (fd_ < 0) {
    CloseHandle(file);
    *error = "cannot hold " + path;
    return false;
  }
  return true;
}

} // namespace brensvc
