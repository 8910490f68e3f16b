// One brensvc per runtime root: a second service there would be a second
// guest to the host, and both would clean and use the same folders.  The
// lock is flock() on <runtime root>/brensvc.pid, so it goes with the process
// however it ends; the file stays (removing it at exit could race with the
// next service taking it).
#pragma once

#include <string>

namespace brensvc {

#define BRENSVC_PID_FILE_NAME "brensvc.pid"

class InstanceLock {
public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock &) = delete;
  InstanceLock &operator=(const InstanceLock &) = delete;

  // Takes the lock in runtimeRoot (made when missing, as under systemd's
  // RuntimeDirectory= it exists) and writes our pid into the file.  False
  // with *error the reason when another service holds it or the file cannot
  // be used; *note, when not empty, is worth a line though the lock is ours.
  bool Take(const std::string &runtimeRoot, std::string *error, std::string *note);

private:
  int fd_ = -1;
};

} // namespace brensvc
