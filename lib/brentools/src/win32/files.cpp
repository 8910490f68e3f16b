// Temporary folders, folder trees, removal at the next boot and the launch
// check on Windows.
//
// The base for downloads is BRENTOOLS_TMP_ROOT (when useConf), else the
// system's temporary folder (GetTempPathW: TMP, TEMP, USERPROFILE or the
// Windows folder's Temp).  A base may hold what is later started as SYSTEM
// only when Windows itself keeps others from changing it: owned by
// Administrators or SYSTEM, and no one else allowed to delete, rename or
// re-permission what is in it (others may add entries, as the Windows
// folder's Temp lets them: the sticky rule of a Linux base).  The private
// folder below it gets a protected ACL for SYSTEM and Administrators alone.
// Removal for later is Windows' own: MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT, which the system carries out at its next boot.
#include <brentools/brentools.h>
#include <brentools/testOwner.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <wincompat/security.h>

#include "winPath.h"

namespace {

constexpr const char *kTmpRootVariable = "BRENTOOLS_TMP_ROOT";
// the private folder in a base: "brentools-" and six characters, as on Linux
constexpr const char *kPrivateFolderPrefix = "brentools-";
constexpr size_t kPrivateFolderSuffixLength = 6;
constexpr int kPrivateFolderAttempts = 100;
// SYSTEM and Administrators, full control, inherited by all below; nothing
// inherited from the base
constexpr const wchar_t *kPrivateFolderSddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// rights that change what a folder or file is, or what it holds
constexpr DWORD kChangeRights = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;
// what "sticky" leaves others on a folder: adding entries of their own
constexpr DWORD kAddRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

std::mutex gTmpBaseLock;

void SetFailure(DWORD code, int err) {
  SetLastError(code);
  errno = err;
}

void StripTrailingSeparators(std::string &path) {
  // "C:\" keeps its separator: it is the root of a drive
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') &&
         !(path.size() == 3 && path[1] == ':')) {
    path.pop_back();
  }
}

std::string Native(const char *path) {
  std::string native(path);
  std::replace(native.begin(), native.end(), '/', '\\');
  return native;
}

std::string Join(const std::string &dir, const std::string &name) {
  return dir.empty() || dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

// a well-known SID, g_free
PSID WellKnown(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  PSID sid = g_malloc0(size);
  if (!CreateWellKnownSid(type, nullptr, sid, &size)) {
    g_free(sid);
    return nullptr;
  }
  return sid;
}

bool IsSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  PSID known = WellKnown(type);
  bool same = known != nullptr && EqualSid(sid, known);
  g_free(known);
  return same;
}

// Administrators, SYSTEM, or the one owner a test build names
bool IsTrustedOwner(PSID sid) {
  return sid != nullptr && (IsSid(sid, WinBuiltinAdministratorsSid) ||
                            IsSid(sid, WinLocalSystemSid) || BrenTools_IsTestOwner(sid));
}

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) {
    return "(unknown)";
  }
  std::string out = brentools::Utf8Path(text);
  LocalFree(text);
  return out;
}

// Why the object behind handle may be changed by others, or "" when it
// cannot.  A folder may let others add entries when sticky is true.
std::string WhoMayChange(HANDLE handle, bool folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                 nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    return "its security cannot be read: " + brentools::WinErrorText(status);
  }
  std::string why;
  if (!IsTrustedOwner(owner)) {
    why = "it is owned by " + SidText(owner) + ", not by Administrators or SYSTEM";
  } else if (dacl == nullptr) {
    why = "it has no access list, so everyone may change it";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); i++) {
      ACE_HEADER *ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<LPVOID *>(&ace)) ||
          ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE) != 0) {
        continue;
      }
      auto *allowed = reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace);
      PSID who = &allowed->SidStart;
      if (IsTrustedOwner(who) || IsSid(who, WinCreatorOwnerSid)) {
        continue;
      }
      DWORD refused = folder ? kChangeRights : kChangeRights | kAddRights | FILE_WRITE_DATA;
      if ((allowed->Mask & refused) != 0) {
        gchar *text = g_strdup_printf("%s may change it (access 0x%08lX)", SidText(who).c_str(),
                                      allowed->Mask);
        why = text;
        g_free(text);
      }
    }
  }
  LocalFree(descriptor);
  return why;
}

// a handle on the object itself (a reparse point is not followed), for
// reading its attributes and security
HANDLE OpenForCheck(const std::wstring &path) {
  return CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// "" when path is a folder (no reparse point) that others cannot change,
// else why not
std::string CheckFolder(const std::string &path) {
  HANDLE h = OpenForCheck(brentools::WidePath(path));
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND
               ? "it does not exist"
               : "it cannot be opened: " + brentools::WinErrorText(err);
  }
  BY_HANDLE_FILE_INFORMATION info;
  std::string why;
  if (!GetFileInformationByHandle(h, &info)) {
    why = "it cannot be examined: " + brentools::WinErrorText(GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    why = "it is a symbolic link or junction";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    why = "it is not a folder";
  } else {
    why = WhoMayChange(h, true);
  }
  CloseHandle(h);
  return why;
}

// whether a folder in the base is a private folder of ours: named as one,
// a plain folder, and no one but SYSTEM and Administrators may reach it
bool IsPrivateFolder(const std::string &base, const std::string &name) {
  if (name.size() != strlen(kPrivateFolderPrefix) + kPrivateFolderSuffixLength ||
      name.compare(0, strlen(kPrivateFolderPrefix), kPrivateFolderPrefix) != 0) {
    return false;
  }
  HANDLE h = OpenForCheck(brentools::WidePath(Join(base, name)));
  if (h == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool plain = GetFileInformationByHandle(h, &info) &&
               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
               (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  bool keptToUs = false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (plain &&
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS) {
    keptToUs = IsTrustedOwner(owner) && dacl != nullptr;
    for (DWORD i = 0; keptToUs && i < dacl->AceCount; i++) {
      ACE_HEADER *ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<LPVOID *>(&ace))) {
        keptToUs = false;
      } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
        keptToUs = IsTrustedOwner(who) || IsSid(who, WinCreatorOwnerSid);
      }
    }
    LocalFree(descriptor);
  }
  CloseHandle(h);
  return plain && keptToUs;
}

// the names in a folder, without "." and ".."
std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(brentools::WidePath(Join(dir, "*")).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    std::string name = brentools::Utf8Path(found.cFileName);
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> PrivateFolders(const std::string &base) {
  std::vector<std::string> names;
  for (const std::string &name : Entries(base)) {
    if (IsPrivateFolder(base, name)) {
      names.push_back(name);
    }
  }
  return names;
}

bool MakePrivateFolder(const std::string &base, std::string *name) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderSddl, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    SetFailure(GetLastError(), ENOMEM);
    return false;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  DWORD err = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < kPrivateFolderAttempts && err == ERROR_ALREADY_EXISTS;
       attempt++) {
    std::string candidate = kPrivateFolderPrefix;
    for (size_t i = 0; i < kPrivateFolderSuffixLength; i++) {
      candidate += kChars[g_random_int_range(0, static_cast<gint32>(sizeof kChars - 1))];
    }
    if (CreateDirectoryW(brentools::WidePath(Join(base, candidate)).c_str(), &attributes)) {
      LocalFree(descriptor);
      *name = candidate;
      return true;
    }
    err = GetLastError();
  }
  LocalFree(descriptor);
  SetFailure(err, err == ERROR_ACCESS_DENIED ? EACCES : EIO);
  return false;
}

// Removes path and all below it; a reparse point is removed itself, never
// followed.  False when something stays.
bool DeleteTree(const std::string &path) {
  std::wstring wide = brentools::WidePath(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    SetFailure(err, ENOENT);
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (!DeleteFileW(wide.c_str())) {
      SetFailure(GetLastError(), EBUSY);
      return false;
    }
    return true;
  }
  bool whole = true;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    for (const std::string &name : Entries(path)) {
      whole = DeleteTree(Join(path, name)) && whole;
    }
  }
  if (!RemoveDirectoryW(wide.c_str())) {
    SetFailure(GetLastError(), EBUSY);
    return false;
  }
  return whole;
}

// Records path and all below it for removal at the next boot: the files
// first, then each folder after what it holds (the system takes the entries
// in order, and removes only empty folders).
bool RecordForBoot(const std::string &path) {
  std::wstring wide = brentools::WidePath(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    for (const std::string &name : Entries(path)) {
      if (!RecordForBoot(Join(path, name))) {
        return false;
      }
    }
  }
  if (!MoveFileExW(wide.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    DWORD err = GetLastError();
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_UnlinkDelayed: cannot record %s for removal at the next boot: %s\n", path.c_str(),
          brentools::WinErrorText(err).c_str());
    SetFailure(err, err == ERROR_ACCESS_DENIED ? EACCES : EIO);
    return false;
  }
  return true;
}

} // namespace

namespace brentools {

std::string TmpBase(bool useConf, bool *isDefault) {
  const char *configured = useConf ? getenv(kTmpRootVariable) : nullptr;
  std::string base;
  *isDefault = false;
  if (configured != nullptr && *configured != '\0') {
    base = Native(configured);
  } else {
    wchar_t temp[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n > 0 && n <= MAX_PATH + 1) {
      base = Utf8Path(temp);
    }
    *isDefault = true;
  }
  StripTrailingSeparators(base);
  return base;
}

} // namespace brentools

extern "C" char *File_GetSafeRandomTmpDir(gboolean useConf) {
  bool isDefault = false;
  std::string base = brentools::TmpBase(useConf, &isDefault);
  if (base.empty()) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_GetSafeRandomTmpDir: the system names no temporary folder\n");
    SetFailure(ERROR_PATH_NOT_FOUND, ENOENT);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gTmpBaseLock);
  std::string why = CheckFolder(base);
  if (!why.empty()) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_GetSafeRandomTmpDir: refusing %s as the base for downloads: %s\n", base.c_str(),
          why.c_str());
    SetFailure(ERROR_ACCESS_DENIED, EACCES);
    return nullptr;
  }
  // the folder of an earlier start is used again while it stays private
  std::vector<std::string> known = PrivateFolders(base);
  std::string name;
  if (!known.empty()) {
    name = known.front();
  } else if (!MakePrivateFolder(base, &name)) {
    DWORD err = GetLastError();
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "File_GetSafeRandomTmpDir: cannot create a folder in %s: %s\n", base.c_str(),
          brentools::WinErrorText(err).c_str());
    SetLastError(err);
    return nullptr;
  }
  char *result = strdup(Join(base, name).c_str());
  if (result == nullptr) {
    SetFailure(ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
  }
  return result;
}

extern "C" gboolean File_CreateDirectory(const char *path) {
  if (path == nullptr || *path == '\0') {
    SetFailure(ERROR_INVALID_PARAMETER, EINVAL);
    return FALSE;
  }
  // inherits the private folder's ACL
  if (!CreateDirectoryW(brentools::WidePath(path).c_str(), nullptr)) {
    DWORD err = GetLastError();
    SetFailure(err, err == ERROR_ALREADY_EXISTS ? EEXIST : EACCES);
    return FALSE;
  }
  return TRUE;
}

extern "C" gboolean File_DeleteDirectoryTree(const char *path) {
  if (path == nullptr || *path == '\0') {
    SetFailure(ERROR_INVALID_PARAMETER, EINVAL);
    return FALSE;
  }
  std::string target = Native(path);
  StripTrailingSeparators(target);
  return DeleteTree(target) ? TRUE : FALSE;
}

extern "C" int File_UnlinkDelayed(const char *path) {
  if (path == nullptr || *path == '\0') {
    SetFailure(ERROR_INVALID_PARAMETER, EINVAL);
    return -1;
  }
  std::string target = Native(path);
  StripTrailingSeparators(target);
  return RecordForBoot(target) ? 0 : -1;
}

// Windows removes what MoveFileExW recorded at its next boot, before any
// service starts: nothing is left to do here.
extern "C" void File_RunDelayedUnlinks(void) {}

extern "C" void File_RemoveTmpLeftovers(void) {
  bool isDefault = false;
  std::string base = brentools::TmpBase(true, &isDefault);
  std::lock_guard<std::mutex> lock(gTmpBaseLock);
  if (base.empty() || !CheckFolder(base).empty()) {
    return; // a base that others may change is refused by the runs
  }
  std::vector<std::string> privateFolders = PrivateFolders(base);
  for (const std::string &folder : privateFolders) {
    std::string dir = Join(base, folder);
    for (const std::string &run : Entries(dir)) {
      // a file that a running process still holds open cannot be removed:
      // it stays for the next start
      std::string path = Join(dir, run);
      if (DeleteTree(path)) {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
              "File_RemoveTmpLeftovers: removed %s, left by an earlier run\n", path.c_str());
      } else {
        g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
              "File_RemoveTmpLeftovers: %s stays, still in use: %s\n", path.c_str(),
              brentools::WinErrorText(GetLastError()).c_str());
      }
    }
  }
  // only the first private folder is handed out; empty others go
  for (size_t i = 1; i < privateFolders.size(); i++) {
    RemoveDirectoryW(brentools::WidePath(Join(base, privateFolders[i])).c_str());
  }
}

namespace {

// FALSE with the last error and *reason (may be NULL; freed with free()) set
gboolean RefuseLaunch(char **reason, DWORD error, const std::string &why) {
  if (reason != nullptr) {
    *reason = strdup(why.c_str());
  }
  SetLastError(error);
  return FALSE;
}

} // namespace

extern "C" gboolean File_CanLaunchFrom(const char *dir) {
  // Windows has no mount that forbids starting programs: what could be
  // downloaded there may be started (the path is checked at the start)
  if (dir == nullptr || *dir == '\0') {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "File_CanLaunchFrom: no folder given\n");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

extern "C" gboolean File_CheckLaunchPath(const char *path, char **reason) {
  if (reason != nullptr) {
    *reason = nullptr;
  }
  if (path == nullptr || *path == '\0') {
    return RefuseLaunch(reason, ERROR_INVALID_PARAMETER, "no path was given");
  }
  std::string native = Native(path);
  bool isDefault = false;
  std::string base = brentools::TmpBase(true, &isDefault);
  std::string prefix = Join(base, "");
  // Windows paths compare without case
  if (base.empty() || native.size() <= prefix.size() ||
      g_ascii_strncasecmp(native.c_str(), prefix.c_str(), prefix.size()) != 0) {
    return RefuseLaunch(reason, ERROR_ACCESS_DENIED,
                        "it is not below the base for downloads " + base);
  }
  std::vector<std::string> parts;
  gchar **split = g_strsplit(native.c_str() + prefix.size(), "\\", -1);
  for (gchar **p = split; *p != nullptr; p++) {
    if (**p != '\0') {
      parts.emplace_back(*p);
    }
  }
  g_strfreev(split);
  for (const std::string &name : parts) {
    if (name == "." || name == "..") {
      return RefuseLaunch(reason, ERROR_INVALID_PARAMETER, "it names " + name);
    }
  }
  if (parts.empty()) {
    return RefuseLaunch(reason, ERROR_INVALID_PARAMETER, "it names no file");
  }
  std::string shown = base;
  std::string why = CheckFolder(base);
  for (size_t i = 0; why.empty() && i + 1 < parts.size(); i++) {
    shown = Join(shown, parts[i]);
    why = CheckFolder(shown);
  }
  if (why.empty()) {
    shown = Join(shown, parts.back());
    HANDLE h = OpenForCheck(brentools::WidePath(shown));
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE) {
      why = "it cannot be opened: " + brentools::WinErrorText(GetLastError());
    } else {
      if (!GetFileInformationByHandle(h, &info)) {
        why = "it cannot be examined: " + brentools::WinErrorText(GetLastError());
      } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        why = "it is a symbolic link";
      } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) !=
                     0 ||
                 GetFileType(h) != FILE_TYPE_DISK) {
        why = "it is not a plain file";
      } else {
        why = WhoMayChange(h, false);
      }
      CloseHandle(h);
    }
  }
  if (!why.empty()) {
    return RefuseLaunch(reason, ERROR_ACCESS_DENIED, shown + ": " + why);
  }
  return TRUE;
}

extern "C" gboolean File_IsSafeToLaunch(const char *path) {
  char *reason = nullptr;
  if (File_CheckLaunchPath(path, &reason)) {
    return TRUE;
  }
  DWORD error = GetLastError();
  g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "File_IsSafeToLaunch: refusing %s: %s\n",
        path != nullptr ? Native(path).c_str() : "(NULL)", reason != nullptr ? reason : "");
  free(reason);
  SetLastError(error);
  return FALSE;
}
