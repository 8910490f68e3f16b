// What the parts of this library share among themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <brentools/rpcChannel.h>

namespace brentools {

// Runs send on the default channel, which stays valid meanwhile; false when
// no default channel is set.
bool WithDefaultChannel(const std::function<bool(RpcChannel *)> &send);

// The base below which private temporary folders are made: BRENTOOLS_TMP_ROOT
// (when useConf), else TMPDIR, else the service's cache folder
// (kDefaultTmpBase); never with a trailing slash.  *isDefault tells the last.
constexpr const char *kDefaultTmpBase = "/var/cache/brentools";
std::string TmpBase(bool useConf, bool *isDefault);

// The rule systemd and tmpfiles apply to a folder on a trusted path: owned by
// root or by our effective user, and writable by no one else unless sticky
// (then others may add entries, but not rename or remove ours).
bool IsTrustedFolder(const struct stat &st);
// The same for a file: owned by root or us, writable by no one else.
bool IsTrustedFile(const struct stat &st);

// Why OpenSafePath refused a path.  untrusted: the component is owned by
// another user or writable by others (its stat in st); else reason says
// why, as "it names .." or "/a/b is a symbolic link".
struct SafePathRefusal {
  std::string component; // the path down to the component refused
  bool untrusted = false;
  struct stat st {};
  std::string reason;
  int err = 0; // errno for the caller's last error
};
enum class SafePathEnd { kFolder, kFile };
// Opens the absolute path one component at a time from "/" (O_PATH, never
// following a link) and holds every component, "/" included, to the rule
// above: then no one but root and us can exchange or change any of them, so
// the path names the same thing until one of us changes it.  The last
// component is a folder or a plain file as end says.  The descriptor
// (O_PATH, close-on-exec), or -1 with *refusal.
int OpenSafePath(const std::string &path, SafePathEnd end, SafePathRefusal *refusal);

// For each folder, whether a running process has its program, its working
// folder or an open descriptor in it (or below it), as /proc shows; one pass
// over /proc for all of them.  A folder that no longer exists is not in use.
std::vector<bool> FoldersInUse(const std::vector<std::string> &folders);

} // namespace brentools

namespace brentools {

// ProcMgr's starts and ends, handed to the service's status sink, if any
void ReportProcessStarted(pid_t pid, const std::string &program, const std::string &unit);
void ReportProcessEnded(pid_t pid, const std::string &program, int waitStatus);

} // namespace brentools
