// Files over POSIX: attributes from lstat/fstat, share modes through
// open-file-description locks.
#include "internal.h"

#include <wincompat/files.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wincompat {
namespace {

class FileHandle final : public HandleObject {
public:
  FileHandle(int fd, int shareFd) : HandleObject(HandleKind::File), fd_(fd), shareFd_(shareFd) {}
  ~FileHandle() override {
    close(fd_);
    if (shareFd_ >= 0) {
      close(shareFd_); // drops the share locks
    }
  }
  int Fd() const override { return fd_; }

private:
  int fd_;
  int shareFd_; // the description that holds the share locks, or -1
};

constexpr uint64_t kUnixToFiletimeSeconds = 11644473600ull; // 1601-01-01 to 1970-01-01

// Counts 100 ns ticks since 1601. A Unix time of 1 s and 500 ns gives 11644473601 * 10000000 + 5 =
// 116444736010000005, which is then split into two 32-bit halves. Times before 1601 give 0,
// because a negative sum would wrap to a huge unsigned number.
FILETIME ToFiletime(const struct timespec &ts) {
  uint64_t ticks = 0;
  if (ts.tv_sec > -static_cast<int64_t>(kUnixToFiletimeSeconds)) {
    ticks = (static_cast<uint64_t>(ts.tv_sec + static_cast<int64_t>(kUnixToFiletimeSeconds)) *
             10000000ull) +
            static_cast<uint64_t>(ts.tv_nsec / 100);
  }
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// the one mapping of inode kinds and modes to attribute bits, shared by the
// path and the handle queries so that both always agree
DWORD AttributesFromStat(const struct stat &st) {
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
             S_ISSOCK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DEVICE;
  } else if (S_ISLNK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  }
  // Only the owner's write bit counts, not whether the caller may write: 0444 is read-only, 0644
  // is not.
  if ((st.st_mode & S_IWUSR) == 0) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // NORMAL may only stand alone, so it is used when no other bit was set, as for a regular file
  // with mode 0644.
  if (attributes == 0) {
    attributes = FILE_ATTRIBUTE_NORMAL;
  }
  return attributes;
}

// For kinds other than regular files st_size means something else (for a link, the length of its
// target), so they report 0.
uint64_t SizeFromStat(const struct stat &st) {
  return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

DWORD OpenError(const std::string &path, int err) {
  // what Windows answers for a directory or device opened as a file
  if (err == EISDIR || err == ENXIO || err == ENODEV) {
    return ERROR_ACCESS_DENIED;
  }
  return ErrorFromPathErrno(path, err);
}

// the handle is known to be open, so EBADF means it lacks the access asked for
DWORD IoError(int err) { return err == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(err); }

// On failure errno is still that of the last open, and CreateFileW decides by it; no call may come
// between.
int OpenRetryingEintr(const char *path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

} // namespace
} // namespace wincompat

using namespace wincompat;

// Uses lstat, so a link is described itself and shows up as a reparse point instead of as its
// target.
extern "C" BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard || info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto utf8 = WideToUtf8(path);
  if (!utf8) {
    return FALSE;
  }
  struct stat st;
  if (lstat(utf8->c_str(), &st) != 0) {
    SetLastError(ErrorFromPathErrno(*utf8, errno));
    return FALSE;
  }
  auto *data = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(info);
  uint64_t size = SizeFromStat(st);
  data->dwFileAttributes = AttributesFromStat(st);
  // POSIX stat has no creation time, so the inode change time takes its place; it can be later
  // than the last write.
  data->ftCreationTime = ToFiletime(st.st_ctim);
  data->ftLastAccessTime = ToFiletime(st.st_atim);
  data->ftLastWriteTime = ToFiletime(st.st_mtim);
  // A size of 5368709120 bytes (5 GiB) becomes high 1 and low 1073741824.
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The extended query has already set the last error when this returns INVALID_FILE_ATTRIBUTES;
// data is uninitialised until that query succeeds.
extern "C" DWORD GetFileAttributesW(LPCWSTR path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
    return INVALID_FILE_ATTRIBUTES;
  }
  return data.dwFileAttributes;
}

// Asks the open descriptor, not a path, so the answer still describes the same file after a rename
// or an unlink.
extern "C" BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  auto *object = LookupHandleAs<HandleObject>(file, HandleKind::File);
  if (object == nullptr) {
    return FALSE;
  }
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (fstat(object->Fd(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  uint64_t size = SizeFromStat(st);
  // Handles to the same inode report the same index, which together with the volume number lets a
  // caller recognise one file behind two handles.
  uint64_t index = static_cast<uint64_t>(st.st_ino);
  info->dwFileAttributes = AttributesFromStat(st);
  info->ftCreationTime = ToFiletime(st.st_ctim);
  info->ftLastAccessTime = ToFiletime(st.st_atim);
  info->ftLastWriteTime = ToFiletime(st.st_mtim);
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(index >> 32);
  info->nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFFu);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace wincompat {
namespace {

// Share modes as Windows checks them, across processes: each handle that
// reads, writes or deletes holds a shared open-file-description lock on a
// byte saying so, and one on a byte for each kind of access it denies
// others (a share flag it leaves out).  An open is refused when one of its
// accesses meets another handle's denial, or one of its denials another
// handle's access.  Checked and recorded under an exclusive flock,
// so that two openers never both pass (flock on the same description); the
// locks go with the handle.
// An open that asks for no data access (attributes only) takes part in
// none of this, as on Windows.
enum ShareByte : off_t {
  kHasRead = 1,
  kHasWrite = 2,
  kHasDelete = 3,
  kDeniesRead = 4,
  kDeniesWrite = 5,
  kDeniesDelete = 6,
};

int LockByte(int fd, off_t at, short type, int command) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, command, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// whether another open file description holds a lock on the byte; -1 on error
int HeldByOthers(int fd, off_t at) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) {
    return -1;
  }
  return lock.l_type != F_UNLCK ? 1 : 0;
}

// ERROR_SUCCESS with the handle's share locks taken, or the error: on its
// own description when it can read, else on *shareFd, a read-only
// description of the same file that the handle keeps (a read lock needs
// read access).  *shareFd stays -1 but in that case.
DWORD TakeShareLocks(int fileFd, bool readable, DWORD desiredAccess, DWORD shareMode,
                     int *shareFd) {
  *shareFd = -1;
  const bool reads = (desiredAccess & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL)) != 0;
  const bool writes = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  const bool deletes = (desiredAccess & (DELETE | GENERIC_ALL)) != 0;
  if (!reads && !writes && !deletes) {
    return ERROR_SUCCESS;
  }
  // a handle that reads holds them on its own description
  int fd = fileFd;
  if (!readable) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fileFd);
    do {
      fd = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return ErrorFromErrno(errno);
    }
  }
  auto drop = [&] {
    if (fd != fileFd) {
      close(fd);
    }
  };
  const struct {
    bool mine;
    off_t meets;
  } checks[] = {
      {reads, kDeniesRead},
      {writes, kDeniesWrite},
      {deletes, kDeniesDelete},
      {(shareMode & FILE_SHARE_READ) == 0, kHasRead},
      {(shareMode & FILE_SHARE_WRITE) == 0, kHasWrite},
      {(shareMode & FILE_SHARE_DELETE) == 0, kHasDelete},
  };
  const off_t records[] = {kHasRead, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite,
                           kDeniesDelete};
  // the guard: one opener of the file at a time checks and records
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    DWORD error = ErrorFromErrno(errno);
    drop();
    return error;
  }
  DWORD error = ERROR_SUCCESS;
  for (const auto &c : checks) {
    if (!c.mine) {
      continue;
    }
    int held = HeldByOthers(fd, c.meets);
    if (held != 0) {
      error = held > 0 ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
      break;
    }
  }
  for (size_t i = 0; error == ERROR_SUCCESS && i < sizeof checks / sizeof checks[0]; i++) {
    // the byte that says what this handle does or denies
    if (checks[i].mine && LockByte(fd, records[i], F_RDLCK, F_OFD_SETLK) != 0) {
      error = ErrorFromErrno(errno);
    }
  }
  flock(fd, LOCK_UN);
  if (error != ERROR_SUCCESS) {
    drop(); // a refused handle's own description is closed by the caller
    return error;
  }
  if (fd != fileFd) {
    *shareFd = fd;
  }
  return ERROR_SUCCESS;
}

} // namespace
} // namespace wincompat

extern "C" HANDLE CreateFileW(LPCWSTR path, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES /*securityAttributes*/,
                              DWORD creationDisposition, DWORD flagsAndAttributes,
                              HANDLE templateFile) {
  if (templateFile != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  const bool wantRead = (desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
  const bool wantWrite = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;

  bool mayCreate = false;
  bool truncate = false;
  switch (creationDisposition) {
  case CREATE_NEW:
  case OPEN_ALWAYS:
    mayCreate = true;
    break;
  case CREATE_ALWAYS:
    mayCreate = true;
    truncate = true;
    break;
  case OPEN_EXISTING:
    break;
  case TRUNCATE_EXISTING:
    truncate = true;
    break;
  default:
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (truncate && !wantWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  auto utf8 = WideToUtf8(path);
  if (!utf8) {
    return INVALID_HANDLE_VALUE;
  }
  const char *name = utf8->c_str();

  // refuse other kinds of file before opening them: opening a device can
  // have effects of its own
  struct stat st;
  if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  const mode_t createMode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  int fd = -1;
  bool existed = true;
  // create exclusively first so that "existed" is known exactly; a file
  // that appears or vanishes in between makes us try again
  for (int attempt = 0; attempt < 4 && fd < 0; attempt++) {
    if (mayCreate) {
      fd = OpenRetryingEintr(name, flags | O_CREAT | O_EXCL, createMode);
      if (fd >= 0) {
        existed = false;
        break;
      }
      if (errno != EEXIST || creationDisposition == CREATE_NEW) {
        break;
      }
    }
    fd = OpenRetryingEintr(name, flags, 0);
    if (fd < 0 && !(mayCreate && errno == ENOENT)) {
      break;
    }
  }
  if (fd < 0) {
    SetLastError(creationDisposition == CREATE_NEW && errno == EEXIST ? ERROR_FILE_EXISTS
                                                                        : OpenError(*utf8, errno));
    return INVALID_HANDLE_VALUE;
  }

  DWORD error = ERROR_SUCCESS;
  int shareFd = -1;
  if (fstat(fd, &st) != 0) {
    error = ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = ERROR_ACCESS_DENIED;
  } else {
    error = wincompat::TakeShareLocks(fd, (flags & O_ACCMODE) != O_WRONLY, desiredAccess,
                                      shareMode, &shareFd);
    if (error != ERROR_SUCCESS) {
      // the descriptor's locks go with it
    } else if (truncate && existed && st.st_size != 0 && ftruncate(fd, 0) != 0) {
      // only now: truncating before the share check would change a file
      // that another opener holds exclusively
      error = ErrorFromErrno(errno);
    } else {
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        error = ErrorFromErrno(errno);
      }
    }
  }
  if (error != ERROR_SUCCESS) {
    close(fd);
    if (shareFd >= 0) {
      close(shareFd);
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }

  HANDLE handle = RegisterHandle(new FileHandle(fd, shareFd));
  const bool reportExisting =
      existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// End of file is success with a count of 0, and a count below toRead is possible since one read is
// enough. Success leaves the last error untouched.
extern "C" BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                         LPOVERLAPPED overlapped) {
  if (read != nullptr) {
    *read = 0;
  }
  auto *object = LookupHandleAs<HandleObject>(file, HandleKind::File);
  if (object == nullptr) {
    return FALSE;
  }
  if (overlapped != nullptr || read == nullptr || (buffer == nullptr && toRead != 0)) {
    SetLastError(overlapped != nullptr ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ssize_t n;
  do {
    // The :: is needed because the parameter named read hides the function.
    n = ::read(object->Fd(), buffer, toRead);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastError(IoError(errno));
    return FALSE;
  }
  *read = static_cast<DWORD>(n);
  return TRUE;
}

extern "C" BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  if (written != nullptr) {
    *written = 0;
  }
  auto *object = LookupHandleAs<HandleObject>(file, HandleKind::File);
  if (object == nullptr) {
    return FALSE;
  }
  if (overlapped != nullptr || written == nullptr || (buffer == nullptr && toWrite != 0)) {
    SetLastError(overlapped != nullptr ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // a synchronous write on Windows completes whole unless an error occurs
  const auto *bytes = static_cast<const char *>(buffer);
  DWORD done = 0;
  // If 4096 of 10000 bytes are taken, the next round writes 5904 from offset 4096. Should that
  // fail, the caller gets FALSE with a count of 4096. A length of 0 succeeds without any write.
  while (done < toWrite) {
    ssize_t n = ::write(object->Fd(), bytes + done, toWrite - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      *written = done;
      SetLastError(IoError(errno));
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  *written = done;
  return TRUE;
}
