/*
 * Keeps the process-wide set of open handles and converts text and error codes for the rest of the
 * layer. A HANDLE is the object's own address, and it counts as valid only while that address is
 * in the set. RegisterHandle adds it, LookupHandle checks it, and CloseHandle removes and deletes
 * it, all under one mutex.
 */
#include "internal.h"

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include <glib.h>

namespace wincompat {

namespace {
std::mutex gHandleMutex;
// The set is never destroyed, so handles can still be closed by static destructors at exit.
std::unordered_set<HandleObject *> &Handles() {
  static auto *handles = new std::unordered_set<HandleObject *>; // process lifetime
  return *handles;
}
} // namespace

HANDLE RegisterHandle(HandleObject *object) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  Handles().insert(object);
  return object;
}

HandleObject *LookupHandle(HANDLE handle, HandleKind kind) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  auto *object = static_cast<HandleObject *>(handle);
  // Membership must be tested before Kind(): the pointer may be stale, and only a registered one
  // may be dereferenced.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !Handles().count(object) ||
      object->Kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

size_t WideLength(LPCWSTR text) {
  size_t n = 0;
  while (text[n] != 0) {
    n++;
  }
  return n;
}

std::optional<std::string> WideToUtf8(LPCWSTR text) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  glong written = 0;
  gchar *utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(text),
                                static_cast<glong>(WideLength(text)), nullptr, &written, nullptr);
  // GLib returns null for invalid UTF-16 such as a lone surrogate. Otherwise the buffer is ours to
  // release with g_free once copied.
  if (utf8 == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  std::string out(utf8, static_cast<size_t>(written));
  g_free(utf8);
  return out;
}

DWORD ErrorFromErrno(int err) {
  switch (err) {
  case 0:
    return ERROR_SUCCESS;
  case ENOENT:
    return ERROR_FILE_NOT_FOUND;
  case ENOTDIR:
    return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  case EROFS:
    return ERROR_ACCESS_DENIED;
  case EEXIST:
    return ERROR_ALREADY_EXISTS;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case EWOULDBLOCK:
    return ERROR_SHARING_VIOLATION;
  case ELOOP: // a link where none is followed (O_NOFOLLOW), or a loop of links
    return ERROR_CANT_ACCESS_FILE;
  case EINVAL:
    return ERROR_INVALID_PARAMETER;
  default:
    return ERROR_INVALID_FUNCTION;
  }
}

} // namespace wincompat

extern "C" DWORD WinCompat_ErrorFromErrno(int err) {
  return wincompat::ErrorFromErrno(err);
}

extern "C" BOOL CloseHandle(HANDLE handle) {
  using namespace wincompat;
  // the current process's pseudo handle (GetCurrentProcess) needs no closing,
  // and closing it succeeds, as on Windows
  if (handle == INVALID_HANDLE_VALUE) {
    return TRUE;
  }
  HandleObject *object = nullptr;
  {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    auto *candidate = static_cast<HandleObject *>(handle);
    auto it = Handles().find(candidate);
    if (handle == nullptr || it == Handles().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Erasing under the lock lets just one of two racing closers find the entry; the other gets
    // ERROR_INVALID_HANDLE. The delete follows outside the lock, so a slow close does not hold up
    // other handle calls.
    Handles().erase(it);
    object = candidate;
  }
  delete object;
  return TRUE;
}
