// Whether running processes use a folder, as /proc shows it: a process uses
// a folder when its program, its working folder or one of its open
// descriptors lies in it.  Processes that /proc hides from us (other users'
// under hidepid or ProtectProc=) cannot be seen and count as not using it.
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace brentools {

namespace {

// bounds one pass on a machine with processes holding huge descriptor tables
constexpr unsigned kMaxDescriptorsPerProcess = 65536;

bool IsPid(const char *name) {
  if (*name == '\0') {
    return false;
  }
  for (const char *p = name; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      return false;
    }
  }
  return true;
}

// the target of a /proc link, "" when it cannot be read
std::string LinkTarget(int dirFd, const char *name) {
  char buf[PATH_MAX];
  ssize_t n = readlinkat(dirFd, name, buf, sizeof buf - 1);
  if (n <= 0) {
    return "";
  }
  return std::string(buf, static_cast<size_t>(n));
}

bool Below(const std::string &target, const std::string &folder) {
  if (target.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  return target.size() == folder.size() || target[folder.size()] == '/' || folder == "/";
}

class UseScan {
public:
  explicit UseScan(const std::vector<std::string> &folders) : used_(folders.size(), false) {
    for (const std::string &f : folders) {
      // /proc names real paths: a base reached through a link must match too
      char *real = realpath(f.c_str(), nullptr);
      real_.push_back(real != nullptr ? real : "");
      free(real);
      if (!real_.back().empty()) {
        remaining_++;
      }
    }
  }

  void Mark(const std::string &target) {
    if (target.empty() || target[0] != '/') {
      return; // sockets, pipes, anonymous inodes
    }
    for (size_t i = 0; i < real_.size(); i++) {
      if (!used_[i] && !real_[i].empty() && Below(target, real_[i])) {
        used_[i] = true;
        remaining_--;
      }
    }
  }

  bool Done() const { return remaining_ == 0; }

  std::vector<bool> Result() const { return used_; }

private:
  std::vector<std::string> real_;
  std::vector<bool> used_;
  size_t remaining_ = 0;
};

void ScanProcess(int procFd, const char *pid, UseScan *scan) {
  int pidFd = openat(procFd, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pidFd < 0) {
    return; // ended meanwhile, or hidden
  }
  scan->Mark(LinkTarget(pidFd, "exe"));
  scan->Mark(LinkTarget(pidFd, "cwd"));
  int fdDirFd = scan->Done() ? -1 : openat(pidFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *fds = fdDirFd < 0 ? nullptr : fdopendir(fdDirFd);
  if (fds == nullptr && fdDirFd >= 0) {
    close(fdDirFd);
  }
  unsigned seen = 0;
  while (fds != nullptr && !scan->Done() && seen < kMaxDescriptorsPerProcess) {
    struct dirent *entry = readdir(fds);
    if (entry == nullptr) {
      break;
    }
    if (IsPid(entry->d_name)) {
      seen++;
      scan->Mark(LinkTarget(dirfd(fds), entry->d_name));
    }
  }
  if (fds != nullptr) {
    closedir(fds);
  }
  close(pidFd);
}

} // namespace

std::vector<bool> FoldersInUse(const std::vector<std::string> &folders) {
  UseScan scan(folders);
  int procFd = scan.Done() ? -1 : open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *proc = procFd < 0 ? nullptr : fdopendir(procFd);
  if (proc == nullptr && procFd >= 0) {
    close(procFd);
  }
  while (proc != nullptr && !scan.Done()) {
    struct dirent *entry = readdir(proc);
    if (entry == nullptr) {
      break;
    }
    if (IsPid(entry->d_name)) {
      ScanProcess(dirfd(proc), entry->d_name, &scan);
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return scan.Result();
}

} // namespace brentools
