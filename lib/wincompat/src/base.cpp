#include "internal.h"

#include <cstdlib>
#include <string>

namespace {
thread_local DWORD tLastError = ERROR_SUCCESS;

const char *RootFromEnv(const char *variable, const char *fallback, std::string &out) {
  const char *value = getenv(variable);
  out = (value != nullptr && *value != '\0') ? value : fallback;
  return out.c_str();
}
} // namespace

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
