// Registry keys as folders.  A persistent key "A\B" is <state root>/HKLM/A/B,
// a volatile one <runtime root>/HKLM/A/B (the runtime root is emptied at
// boot, so volatile keys vanish with a restart).  A volatile key under a
// persistent one lives under the runtime root as well: the folders of its
// persistent ancestors are mirrored there only as the way to it, each marked
// by a file named "\persistent-key" (no key name holds a '\', so no key
// can take that name).  So a path is a persistent key when the state root
// has its folder, else a volatile key when the runtime root has an unmarked
// folder for it; a volatile key's children are looked up under the runtime
// root only.  A mirror is never taken for a key, even when the state root
// lost the key it mirrors: that key is then made anew.
//
// Every folder below a root is reached from its parent with O_NOFOLLOW, one
// name at a time: a symbolic link planted at a key's place is refused, never
// followed, and no name can climb out ("." and ".." are refused, as is "/",
// which Windows would allow in a key name).  The roots themselves are the
// administrator's choice and may be links.
//
// HKEYs are this layer's own objects, registered while open (RegCloseKey
// takes them out), so a stale or foreign HKEY is refused.  One mutex guards
// them and serialises the calls of this process; between processes, mkdir
// decides which one creates a key.

#include "internal.h"

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wincompat/registry.h>

namespace {

using wincompat::ErrorFromErrno;

constexpr char kHive[] = "HKLM";
// in a folder of the runtime root that only mirrors a persistent key
constexpr char kMirrorMarker[] = "\\persistent-key";
constexpr mode_t kFolderMode = 0755;
constexpr size_t kMaxNameChars = 255; // Windows' limit on one key name
constexpr size_t kMaxDepth = 512;     // Windows' limit on the depth of a key path
constexpr int kCreateAttempts = 4;

// access that changes a key (Windows' KEY_WRITE and the standard rights
// that alter it)
constexpr REGSAM kWriteAccess =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

struct KeyObject {
  std::vector<std::string> path; // names below HKEY_LOCAL_MACHINE
  bool isVolatile = false;
  REGSAM access = 0; // as granted, generic rights mapped
};

std::mutex gKeyMutex;
std::unordered_set<KeyObject *> &Keys() {
  static auto *keys = new std::unordered_set<KeyObject *>; // process lifetime
  return *keys;
}

enum class Tree { State, Runtime };

std::string RootOf(Tree tree) {
  return tree == Tree::State ? WinCompat_StateRoot() : WinCompat_RuntimeRoot();
}

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) {
        close(fd_);
      }
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

private:
  int fd_;
};

REGSAM MapGeneric(REGSAM desired) {
  REGSAM access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (desired & (GENERIC_READ | GENERIC_EXECUTE)) {
    access |= KEY_READ;
  }
  if (desired & GENERIC_WRITE) {
    access |= KEY_WRITE;
  }
  if (desired & GENERIC_ALL) {
    access |= KEY_ALL_ACCESS;
  }
  return access & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY); // one view only here
}

// the Windows code for a failed step at a key's place: anything there but
// a folder (a link, a file) is not a key
DWORD StepError(int err) {
  switch (err) {
  case ELOOP:
  case ENOTDIR:
  case EEXIST:
    return ERROR_BADKEY;
  default:
    return ErrorFromErrno(err);
  }
}

// the Windows code for a root that cannot be used
DWORD RootError(int err) {
  switch (err) {
  case EACCES:
  case EPERM:
  case EROFS:
  case ENOTDIR:
  case ELOOP:
  case EEXIST:
    return ERROR_ACCESS_DENIED;
  default:
    return ErrorFromErrno(err);
  }
}

int OpenFolderAt(int dir, const char *name) {
  return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// opens the folder name in dir, making it (0755, whatever the umask) when
// create is set and it is missing; *made tells whether this call made it
bool StepInto(int dir, const std::string &name, bool create, Fd *out, bool *made, int *err) {
  *made = false;
  for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
    int fd = OpenFolderAt(dir, name.c_str());
    if (fd >= 0) {
      *out = Fd(fd);
      return true;
    }
    if (errno != ENOENT || !create) {
      *err = errno;
      return false;
    }
    if (mkdirat(dir, name.c_str(), kFolderMode) != 0) {
      if (errno == EEXIST) {
        continue; // made meanwhile by someone else (or a link is there): look again
      }
      *err = errno;
      return false;
    }
    fd = OpenFolderAt(dir, name.c_str());
    if (fd < 0) {
      *err = errno; // replaced between mkdir and open
      return false;
    }
    if (fchmod(fd, kFolderMode) != 0) {
      *err = errno;
      close(fd);
      return false;
    }
    *out = Fd(fd);
    *made = true;
    return true;
  }
  *err = EEXIST;
  return false;
}

enum class Presence { Missing, Present, Failed };

bool IsMirror(int folder) {
  struct stat st;
  return fstatat(folder, kMirrorMarker, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool MarkMirror(int folder, int *err) {
  int fd = openat(folder, kMirrorMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  close(fd);
  return true;
}

// Walks tree/HKLM/path[0..depth): on Present, *folder is the last folder
// and *parent the one holding it; Missing when a folder on the way is not
// there (and create is off); Failed with *error otherwise.  With create,
// missing folders are made and *made tells whether the last one was (under
// the runtime root the ones before it are made as mirrors, and a mirror in
// the last place becomes the key).
Presence Walk(Tree tree, const std::vector<std::string> &path, size_t depth, bool create,
              Fd *parent, Fd *folder, bool *made, DWORD *error) {
  std::string root = RootOf(tree);
  *made = false;
  Fd current(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.Valid() && errno == ENOENT && create) {
    // the root's own parent must be there (as /run or /var/lib are)
    if (mkdir(root.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      *error = RootError(errno);
      return Presence::Failed;
    }
    current = Fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!current.Valid()) {
    if (errno == ENOENT) {
      return Presence::Missing;
    }
    *error = RootError(errno);
    return Presence::Failed;
  }
  Fd above;
  for (size_t i = 0; i <= depth; i++) {
    const std::string &name = i == 0 ? std::string(kHive) : path[i - 1];
    Fd next;
    int err = 0;
    bool stepMade = false;
    if (!StepInto(current.Get(), name, create, &next, &stepMade, &err)) {
      if (err == ENOENT) {
        return Presence::Missing;
      }
      *error = StepError(err);
      return Presence::Failed;
    }
    if (create && tree == Tree::Runtime && i > 0) {
      if (i < depth && stepMade && !MarkMirror(next.Get(), &err)) {
        *error = StepError(err);
        return Presence::Failed;
      }
      if (i == depth && !stepMade && IsMirror(next.Get())) {
        if (unlinkat(next.Get(), kMirrorMarker, 0) != 0 && errno != ENOENT) {
          *error = StepError(errno);
          return Presence::Failed;
        }
        stepMade = true; // the key is new; its folder was only a way to others
      }
    }
    *made = stepMade;
    above = std::move(current);
    current = std::move(next);
  }
  *parent = std::move(above);
  *folder = std::move(current);
  return Presence::Present;
}

// whether path is a key of the tree (a mirror is none)
Presence Probe(Tree tree, const std::vector<std::string> &path, DWORD *error) {
  Fd parent, folder;
  bool made = false;
  Presence presence = Walk(tree, path, path.size(), false, &parent, &folder, &made, error);
  if (presence == Presence::Present && tree == Tree::Runtime && IsMirror(folder.Get())) {
    return Presence::Missing;
  }
  return presence;
}

// ERROR_SUCCESS when the caller may change the key's folder
DWORD CheckWritable(Tree tree, const std::vector<std::string> &path) {
  Fd parent, folder;
  bool made = false;
  DWORD error = ERROR_SUCCESS;
  Presence presence = Walk(tree, path, path.size(), false, &parent, &folder, &made, &error);
  if (presence == Presence::Missing) {
    return ERROR_KEY_DELETED;
  }
  if (presence == Presence::Failed) {
    return error;
  }
  if (faccessat(parent.Get(), path.back().c_str(), W_OK, AT_EACCESS) != 0) {
    return errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                               : ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// subKey as names: ERROR_SUCCESS, or the code of its first fault
DWORD ParseSubKey(LPCWSTR subKey, std::vector<std::string> *names) {
  if (subKey == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  size_t length = wincompat::WideLength(subKey);
  if (length == 0) {
    return ERROR_BAD_PATHNAME;
  }
  size_t start = 0;
  for (size_t i = 0; i <= length; i++) {
    if (i < length && subKey[i] != u'\\') {
      continue;
    }
    size_t chars = i - start;
    if (chars == 0) {
      return ERROR_BAD_PATHNAME; // a leading, trailing or doubled separator
    }
    if (chars > kMaxNameChars) {
      return ERROR_INVALID_PARAMETER;
    }
    std::u16string wide(subKey + start, chars);
    auto name = wincompat::WideToUtf8(wide.c_str());
    if (!name) {
      return ERROR_INVALID_NAME;
    }
    // Windows allows '/' in a key name; here it would lead out of the folder
    if (*name == "." || *name == ".." || name->find('/') != std::string::npos) {
      return ERROR_INVALID_NAME;
    }
    if (name->size() > NAME_MAX) {
      return ERROR_INVALID_PARAMETER; // cannot be a folder's name
    }
    names->push_back(std::move(*name));
    start = i + 1;
  }
  return ERROR_SUCCESS;
}

// Registry calls answer with their result alone, as on Windows: the
// last error of the thread is left as it was.
class KeepLastError {
public:
  KeepLastError() : saved_(GetLastError()) {}
  ~KeepLastError() { SetLastError(saved_); }
  KeepLastError(const KeepLastError &) = delete;
  KeepLastError &operator=(const KeepLastError &) = delete;

private:
  DWORD saved_;
};

} // namespace

extern "C" {

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES *, PHKEY result,
                     LPDWORD disposition) {
  KeepLastError keep;
  if (result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *result = nullptr;
  if (reserved != 0 || (options & ~REG_OPTION_VOLATILE) != 0) {
    return ERROR_INVALID_PARAMETER;
  }

  std::lock_guard<std::mutex> lock(gKeyMutex);
  KeyObject base;
  if (key == HKEY_LOCAL_MACHINE) {
    base.access = KEY_ALL_ACCESS;
  } else {
    auto it = Keys().find(reinterpret_cast<KeyObject *>(key));
    if (key == nullptr || it == Keys().end()) {
      return ERROR_INVALID_HANDLE;
    }
    base = **it;
  }
  std::vector<std::string> names;
  DWORD error = ParseSubKey(subKey, &names);
  if (error != ERROR_SUCCESS) {
    return static_cast<LONG>(error);
  }
  if (base.path.size() + names.size() > kMaxDepth) {
    return ERROR_INVALID_PARAMETER;
  }
  // the key under which we go must still be there
  if (!base.path.empty()) {
    Presence presence = Probe(base.isVolatile ? Tree::Runtime : Tree::State, base.path, &error);
    if (presence == Presence::Missing) {
      return ERROR_KEY_DELETED;
    }
    if (presence == Presence::Failed) {
      return static_cast<LONG>(error);
    }
  }

  const bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;
  std::vector<std::string> path = base.path;
  bool parentVolatile = base.isVolatile;
  bool created = false;
  for (const auto &name : names) {
    path.push_back(name);
    // a volatile key has volatile children only: no look in the state root
    Presence persistent = parentVolatile ? Presence::Missing : Probe(Tree::State, path, &error);
    if (persistent == Presence::Failed) {
      return static_cast<LONG>(error);
    }
    if (persistent == Presence::Present) {
      parentVolatile = false;
      created = false;
      continue;
    }
    Presence existing = Probe(Tree::Runtime, path, &error);
    if (existing == Presence::Failed) {
      return static_cast<LONG>(error);
    }
    if (existing == Presence::Present) {
      parentVolatile = true;
      created = false;
      continue;
    }
    // missing: created with the options asked, as every missing key on the way
    if ((base.access & KEY_CREATE_SUB_KEY) == 0) {
      return ERROR_ACCESS_DENIED;
    }
    if (!wantVolatile && parentVolatile) {
      return ERROR_CHILD_MUST_BE_VOLATILE;
    }
    Fd parent, folder;
    bool made = false;
    Presence walked = Walk(wantVolatile ? Tree::Runtime : Tree::State, path, path.size(), true,
                           &parent, &folder, &made, &error);
    if (walked != Presence::Present) {
      return static_cast<LONG>(walked == Presence::Failed ? error : ERROR_KEY_DELETED);
    }
    parentVolatile = wantVolatile;
    created = made; // another process may have made it first: then it was opened
  }

  REGSAM access = MapGeneric(desired);
  if (!created && (access & kWriteAccess) != 0) {
    error = CheckWritable(parentVolatile ? Tree::Runtime : Tree::State, path);
    if (error != ERROR_SUCCESS) {
      return static_cast<LONG>(error);
    }
  }
  auto *object = new KeyObject{std::move(path), parentVolatile, access};
  Keys().insert(object);
  *result = reinterpret_cast<HKEY>(object);
  if (disposition != nullptr) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) {
    return ERROR_SUCCESS; // a predefined key is never really open
  }
  KeyObject *object = nullptr;
  {
    std::lock_guard<std::mutex> lock(gKeyMutex);
    auto it = Keys().find(reinterpret_cast<KeyObject *>(key));
    if (key == nullptr || it == Keys().end()) {
      return ERROR_INVALID_HANDLE;
    }
    object = *it;
    Keys().erase(it);
  }
  delete object;
  return ERROR_SUCCESS;
}

} // extern "C"
