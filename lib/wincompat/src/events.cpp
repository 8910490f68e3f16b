// Manual-reset events as files holding one state byte.  A "Global\NAME"
// event is <runtime root>/events/NAME, shared between processes; any other
// event is an unnamed temporary file shared between the handles of this
// process.  Either way a watch is inotify on the file behind the handle.
//
// Whoever may write the events folder or an event file may set the events
// the service acts on: a folder or file that is not owned by root or by this
// process's own user, or that others may write, is refused whole.

#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <wincompat/events.h>

namespace {

using wincompat::ErrorFromErrno;

constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kLocalPrefix[] = "Local\\";
constexpr char kSignalled = '1';
constexpr char kNotSignalled = '0';
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kOpenMode = 0666; // a NULL DACL grants everyone everything
constexpr int kCreateAttempts = 4;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr char kLogDomain[] = "wincompat";

// The event object: the open file behind every handle to it.
struct EventObject {
  explicit EventObject(int f) : fd(f) {}
  ~EventObject();
  EventObject(const EventObject &) = delete;
  EventObject &operator=(const EventObject &) = delete;

  int fd;
  std::string localName;  // key in the process-local registry, if named
  std::string globalName; // the file of a Global\ event in the events folder
  std::string globalPath; // the same in full, for messages
};

// A Global\ event lives as long as a handle to it does, in any process, as
// a kernel object does: every description of its file behind a handle holds
// a shared flock, and the last one to go, which alone gets it exclusively,
// removes the file.  An opener that finds the file removed under it while
// it waited for its lock has found no event.
int OpenEventsFolder(bool create);

bool SameFile(int dfd, const std::string &name, int fd) {
  struct stat named, held;
  return fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// takes the holder's lock on a just opened event file; false (errno ENOENT)
// when the file is no longer the event of that name
bool HoldGlobal(int dfd, const std::string &name, int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return false;
  }
  if (!SameFile(dfd, name, fd)) {
    errno = ENOENT;
    return false;
  }
  return true;
}

// the last holder removes the event's file
void ForgetGlobal(int fd, const std::string &name) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return; // another handle still holds it
  }
  int dfd = OpenEventsFolder(false);
  if (dfd >= 0) {
    if (SameFile(dfd, name, fd)) {
      unlinkat(dfd, name.c_str(), 0);
    }
    close(dfd);
  }
}

std::mutex gLocalMutex;
std::map<std::string, std::weak_ptr<EventObject>> &LocalEvents() {
  static auto *events = new std::map<std::string, std::weak_ptr<EventObject>>; // process lifetime
  return *events;
}

EventObject::~EventObject() {
  if (!globalName.empty()) {
    ForgetGlobal(fd, globalName);
  }
  close(fd);
  if (!localName.empty()) {
    std::lock_guard<std::mutex> lock(gLocalMutex);
    auto it = LocalEvents().find(localName);
    if (it != LocalEvents().end() && it->second.expired()) {
      LocalEvents().erase(it);
    }
  }
}

class EventHandle : public wincompat::HandleObject {
public:
  EventHandle(std::shared_ptr<EventObject> object, bool canModify)
      : HandleObject(wincompat::HandleKind::Event), object_(std::move(object)),
        canModify_(canModify) {}
  int Fd() const override { return object_->fd; }
  bool CanModify() const { return canModify_; }
  const std::string &GlobalPath() const { return object_->globalPath; }

private:
  std::shared_ptr<EventObject> object_;
  bool canModify_;
};

HANDLE NewHandle(std::shared_ptr<EventObject> object, bool canModify) {
  return wincompat::RegisterHandle(new EventHandle(std::move(object), canModify));
}

struct EventName {
  bool global = false;
  std::string name; // empty: an unnamed event
};

bool StartsWith(const std::string &s, const char *prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

bool ParseName(LPCWSTR wide, EventName *out) {
  if (wide == nullptr || wide[0] == 0) {
    *out = EventName{};
    return true;
  }
  auto utf8 = wincompat::WideToUtf8(wide);
  if (!utf8) {
    return false;
  }
  if (StartsWith(*utf8, kGlobalPrefix)) {
    std::string rest = utf8->substr(strlen(kGlobalPrefix));
    // the rest becomes a file name in the events folder: no way out of it
    if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string::npos) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    *out = EventName{true, rest};
    return true;
  }
  std::string rest = StartsWith(*utf8, kLocalPrefix) ? utf8->substr(strlen(kLocalPrefix)) : *utf8;
  if (rest.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  *out = EventName{false, rest};
  return true;
}

// the mode a created event file gets from the DACL of its attributes
bool ModeFromAttributes(const SECURITY_ATTRIBUTES *attributes, mode_t *mode) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) {
    *mode = kPrivateMode; // the default DACL: the creator alone
    return true;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  if (!present) {
    *mode = kPrivateMode;
    return true;
  }
  if (dacl == nullptr) {
    *mode = kOpenMode;
    return true;
  }
  uint32_t aclMode = 0;
  if (!WinCompat_AclToMode(dacl, &aclMode)) {
    return false; // error set
  }
  *mode = static_cast<mode_t>(aclMode);
  return true;
}

std::string EventsFolder() { return std::string(WinCompat_RuntimeRoot()) + "/events"; }

std::string EventPath(const std::string &name) { return EventsFolder() + "/" + name; }

// the events folder or an event file, open as fd, may hold events: owned by
// root or by us, and writable by nobody else; otherwise one warning, false
// and ERROR_ACCESS_DENIED
bool CheckTrusted(int fd, const char *what, const std::string &path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  const bool owner = st.st_uid == 0 || st.st_uid == geteuid();
  if (owner && (st.st_mode & kOthersWrite) == 0) {
    return true;
  }
  g_log(kLogDomain, G_LOG_LEVEL_WARNING,
        "Events: refusing the %s %s: owned by uid %u with mode %04o; it must be owned by root "
        "or uid %u and not writable by group or others\n",
        what, path.c_str(), static_cast<unsigned>(st.st_uid),
        static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(geteuid()));
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// makes a missing folder with exactly kFolderMode, whatever the umask
bool MakeFolder(const std::string &path) {
  if (mkdir(path.c_str(), kFolderMode) == 0) {
    if (chmod(path.c_str(), kFolderMode) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    return true;
  }
  if (errno == EEXIST) {
    return true;
  }
  SetLastError(ErrorFromErrno(errno));
  return false;
}

// the events folder as a descriptor, never through a symbolic link; -1 with
// the last error set
int OpenEventsFolder(bool create) {
  if (create && (!MakeFolder(WinCompat_RuntimeRoot()) || !MakeFolder(EventsFolder()))) {
    return -1;
  }
  const std::string folder = EventsFolder();
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    SetLastError(ErrorFromErrno(errno));
  } else if (!CheckTrusted(dfd, "event folder", folder)) {
    close(dfd);
    dfd = -1;
  }
  return dfd;
}

std::shared_ptr<EventObject> GlobalObject(int fd, const std::string &name) {
  auto object = std::make_shared<EventObject>(fd);
  object->globalName = name;
  object->globalPath = EventPath(name);
  return object;
}

bool WriteState(int fd, char state) {
  if (pwrite(fd, &state, 1, 0) != 1) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

// the state byte; an empty file (being created right now) is not signalled
bool ReadState(int fd, bool *signalled) {
  char state = kNotSignalled;
  ssize_t n = pread(fd, &state, 1, 0);
  if (n < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  *signalled = n == 1 && state == kSignalled;
  return true;
}

// opens an existing event file; O_NONBLOCK so that a FIFO planted under the
// name cannot block us before the type check refuses it.  -1 with errno set,
// and the last error too for a file refused for its owner or mode.
int OpenEventFile(int dfd, const std::string &name, int accessFlags) {
  int fd = openat(dfd, name.c_str(), accessFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR) {
      errno = EBADF; // a link or a folder holds the name
    }
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EBADF; // another kind of object holds the name
    return -1;
  }
  if (!CheckTrusted(fd, "event file", EventPath(name))) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  if (!HoldGlobal(dfd, name, fd)) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// creates the event file, or opens the existing one (*existed set)
int CreateGlobalFile(const std::string &name, mode_t mode, bool initialState, bool *existed) {
  int dfd = OpenEventsFolder(true);
  if (dfd < 0) {
    return -1;
  }
  // an event that others could change would be refused at every open: it is
  // never made, though an existing sound one is opened as usual
  const bool mayCreate = (mode & kOthersWrite) == 0;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; attempt++) {
    fd = mayCreate ? openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kPrivateMode)
                   : -1;
    if (fd >= 0) {
      // held before anyone else can open it; the state goes in before
      // others get the mode that lets them in
      if (flock(fd, LOCK_SH) != 0 || !WriteState(fd, initialState ? kSignalled : kNotSignalled) ||
          fchmod(fd, mode) != 0) {
        err = errno;
        unlinkat(dfd, name.c_str(), 0);
        close(fd);
        fd = -1;
        break;
      }
      *existed = false;
      break;
    }
    if (mayCreate && errno != EEXIST) {
      err = errno;
      break;
    }
    fd = OpenEventFile(dfd, name, O_RDWR);
    if (fd >= 0) {
      *existed = true;
    } else if (errno != ENOENT) { // not removed between the two opens
      err = errno;
      break;
    } else if (!mayCreate) {
      g_log(kLogDomain, G_LOG_LEVEL_WARNING,
            "Events: refusing to create the event file %s with mode %04o: it must not be "
            "writable by group or others\n",
            EventPath(name).c_str(), static_cast<unsigned>(mode));
      err = EACCES;
      break;
    }
  }
  close(dfd);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(err ? err : ENOENT));
  }
  return fd;
}

// a file with no name for an event only this process can reach
int CreateAnonymousFile(bool initialState) {
  int fd = open(g_get_tmp_dir(), O_RDWR | O_TMPFILE | O_CLOEXEC, kPrivateMode);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  if (!WriteState(fd, initialState ? kSignalled : kNotSignalled)) {
    close(fd);
    return -1;
  }
  return fd;
}

HANDLE CreateLocal(const std::string &name, bool initialState) {
  std::lock_guard<std::mutex> lock(gLocalMutex);
  if (!name.empty()) {
    auto it = LocalEvents().find(name);
    if (it != LocalEvents().end()) {
      if (auto existing = it->second.lock()) {
        HANDLE handle = NewHandle(std::move(existing), true);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
      }
    }
  }
  int fd = CreateAnonymousFile(initialState);
  if (fd < 0) {
    return nullptr;
  }
  auto object = std::make_shared<EventObject>(fd);
  if (!name.empty()) {
    object->localName = name;
    LocalEvents()[name] = object;
  }
  HANDLE handle = NewHandle(std::move(object), true);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

EventHandle *LookupEvent(HANDLE handle) {
  return wincompat::LookupHandleAs<EventHandle>(handle, wincompat::HandleKind::Event);
}

BOOL ChangeState(HANDLE handle, bool signalled) {
  EventHandle *event = LookupEvent(handle);
  if (event == nullptr) {
    return FALSE;
  }
  if (!event->CanModify()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // checked again: its owner may have opened it up since it was opened
  if (!event->GlobalPath().empty() &&
      !CheckTrusted(event->Fd(), "event file", event->GlobalPath())) {
    return FALSE;
  }
  bool current = false;
  if (!ReadState(event->Fd(), &current)) {
    return FALSE;
  }
  // no write, so no wake-up of watchers, when nothing changes
  if (current == signalled) {
    return TRUE;
  }
  return WriteState(event->Fd(), signalled ? kSignalled : kNotSignalled) ? TRUE : FALSE;
}

} // namespace

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
  if (!manualReset) {
    SetLastError(ERROR_NOT_SUPPORTED); // only manual-reset events are provided
    return nullptr;
  }
  EventName parsed;
  mode_t mode = kPrivateMode;
  if (!ParseName(name, &parsed) || !ModeFromAttributes(attributes, &mode)) {
    return nullptr;
  }
  if (!parsed.global) {
    return CreateLocal(parsed.name, initialState != FALSE);
  }
  bool existed = false;
  int fd = CreateGlobalFile(parsed.name, mode, initialState != FALSE, &existed);
  if (fd < 0) {
    return nullptr;
  }
  HANDLE handle = NewHandle(GlobalObject(fd, parsed.name), true);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL, LPCWSTR name) {
  EventName parsed;
  if (!ParseName(name, &parsed)) {
    return nullptr;
  }
  if (parsed.name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool canModify = (desiredAccess & (EVENT_MODIFY_STATE | GENERIC_WRITE | GENERIC_ALL)) != 0;
  if (!parsed.global) {
    std::lock_guard<std::mutex> lock(gLocalMutex);
    auto it = LocalEvents().find(parsed.name);
    std::shared_ptr<EventObject> object;
    if (it != LocalEvents().end()) {
      object = it->second.lock();
    }
    if (!object) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    return NewHandle(std::move(object), canModify);
  }
  int dfd = OpenEventsFolder(false);
  if (dfd < 0) {
    return nullptr; // no folder yet: no event either (ERROR_FILE_NOT_FOUND)
  }
  // the file's mode decides who may open it to change the state
  int fd = OpenEventFile(dfd, parsed.name, canModify ? O_RDWR : O_RDONLY);
  int err = errno;
  close(dfd);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(err));
    return nullptr;
  }
  return NewHandle(GlobalObject(fd, parsed.name), canModify);
}

BOOL SetEvent(HANDLE event) { return ChangeState(event, true); }

BOOL ResetEvent(HANDLE event) { return ChangeState(event, false); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  EventHandle *event = LookupEvent(handle);
  if (event == nullptr) {
    return WAIT_FAILED;
  }
  bool signalled = false;
  if (!ReadState(event->Fd(), &signalled)) {
    return WAIT_FAILED;
  }
  if (signalled) {
    return WAIT_OBJECT_0;
  }
  if (milliseconds == 0) {
    return WAIT_TIMEOUT;
  }
  // watch first, then look again, so that a change in between is not missed
  int watch = WinCompat_HandleWatchOpen(handle);
  if (watch < 0) {
    return WAIT_FAILED;
  }
  gint64 deadline = milliseconds == INFINITE
                        ? G_MAXINT64
                        : g_get_monotonic_time() + gint64{milliseconds} * G_TIME_SPAN_MILLISECOND;
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    if (!ReadState(event->Fd(), &signalled)) {
      result = WAIT_FAILED;
      break;
    }
    if (signalled) {
      result = WAIT_OBJECT_0;
      break;
    }
    int timeout = -1;
    if (deadline != G_MAXINT64) {
      gint64 left = deadline - g_get_monotonic_time();
      if (left <= 0) {
        break;
      }
      // round up, so that the wait is never shorter than asked
      timeout = static_cast<int>(
          MIN((left + G_TIME_SPAN_MILLISECOND - 1) / G_TIME_SPAN_MILLISECOND, gint64{INT_MAX}));
    }
    struct pollfd pfd = {watch, POLLIN, 0};
    if (poll(&pfd, 1, timeout) < 0 && errno != EINTR) {
      SetLastError(ErrorFromErrno(errno));
      result = WAIT_FAILED;
      break;
    }
    WinCompat_HandleWatchDrain(watch);
  }
  close(watch);
  return result;
}

int WinCompat_HandleWatchOpen(HANDLE handle) {
  EventHandle *event = LookupEvent(handle);
  if (event == nullptr) {
    return -1;
  }
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) {
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  // through the handle's own descriptor: the very file this handle opened,
  // even when its name has gone, and the unnamed ones too
  std::string path = "/proc/self/fd/" + std::to_string(event->Fd());
  if (inotify_add_watch(watch, path.c_str(), IN_MODIFY) < 0) {
    SetLastError(ErrorFromErrno(errno));
    close(watch);
    return -1;
  }
  return watch;
}

void WinCompat_HandleWatchDrain(int fd) {
  alignas(struct inotify_event) char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

BOOL WinCompat_HandleIsSignalled(HANDLE handle) {
  EventHandle *event = LookupEvent(handle);
  bool signalled = false;
  return event != nullptr && ReadState(event->Fd(), &signalled) && signalled ? TRUE : FALSE;
}

} // extern "C"
