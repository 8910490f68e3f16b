// What the facilities of this layer share: handle objects and UTF-16 text.
#pragma once

#include <optional>
#include <string>

#include <wincompat/wintypes.h>

namespace wincompat {

enum class HandleKind { File, Event, Token, Process };

// Every HANDLE this layer hands out points to one of these.  Handles are
// registered while open, so a stale or foreign handle is refused with
// ERROR_INVALID_HANDLE instead of being dereferenced.
class HandleObject {
public:
  explicit HandleObject(HandleKind kind) : kind_(kind) {}
  virtual ~HandleObject() = default;
  HandleObject(const HandleObject &) = delete;
  HandleObject &operator=(const HandleObject &) = delete;

  HandleKind Kind() const { return kind_; }
  // the file descriptor behind the handle, or -1
  virtual int Fd() const { return -1; }

private:
  HandleKind kind_;
};

// Takes ownership; the HANDLE stays valid until CloseHandle.
HANDLE RegisterHandle(HandleObject *object);
// The live object of the given kind, or nullptr with ERROR_INVALID_HANDLE set.
// The object stays valid while the caller uses it only as long as nobody
// closes the handle meanwhile (as on Windows, closing a handle in use is the
// caller's fault).
HandleObject *LookupHandle(HANDLE handle, HandleKind kind);
template <class T> T *LookupHandleAs(HANDLE handle, HandleKind kind) {
  return static_cast<T *>(LookupHandle(handle, kind));
}

// UTF-16 text to UTF-8; nullopt (ERROR_INVALID_NAME set) for NULL or invalid text.
std::optional<std::string> WideToUtf8(LPCWSTR text);
// length in UTF-16 units up to the NUL
size_t WideLength(LPCWSTR text);

// Maps an errno value to the Windows error code a caller would see.
DWORD ErrorFromErrno(int err);
// The same for a call on path: ENOENT is ERROR_PATH_NOT_FOUND when a folder on the way is missing.
DWORD ErrorFromPathErrno(const std::string &path, int err);

} // namespace wincompat
