#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace {
thread_local DWORD tLastError = ERROR_SUCCESS;

const char *RootFromEnv(const char *variable, const char *fallback, std::string &out) {
  const char *value = getenv(variable);
  out = (value != nullptr && *value != '\0') ? value : fallback;
  return out.c_str();
}
} // namespace

namespace wincompat {

// ENOENT does not say which part of the path is missing; Windows does:
// ERROR_FILE_NOT_FOUND when the folder that would hold the file exists,
// ERROR_PATH_NOT_FOUND when it does not (or the path is empty).
DWORD ErrorFromPathErrno(const std::string &path, int err) {
  if (err != ENOENT) {
    return ErrorFromErrno(err);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    end--; // "folder/name/" names "name"
  }
  if (end == 0) {
    return ERROR_PATH_NOT_FOUND;
  }
  const size_t slash = path.rfind('/', end - 1);
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                               : ERROR_PATH_NOT_FOUND;
}

} // namespace wincompat

extern "C" {

DWORD GetLastError(void) { return tLastError; }

void SetLastError(DWORD code) { tLastError = code; }

HLOCAL LocalAlloc(UINT flags, size_t bytes) {
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER); // only fixed memory exists here
    return nullptr;
  }
  // a zero-byte block is still a distinct block, as on Windows
  size_t size = bytes == 0 ? 1 : bytes;
  void *mem = (flags & LMEM_ZEROINIT) ? calloc(1, size) : malloc(size);
  if (mem == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return mem;
}

HLOCAL LocalFree(HLOCAL mem) {
  free(mem);
  return nullptr;
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

const char *WinCompat_StateRoot(void) {
  thread_local std::string root;
  return RootFromEnv("BRENTOOLS_STATE_ROOT", "/var/lib/brentools", root);
}

const char *WinCompat_RuntimeRoot(void) {
  thread_local std::string root;
  return RootFromEnv("BRENTOOLS_RUNTIME_ROOT", "/run/brentools", root);
}

} // extern "C"
