// Opening downloaded files only when type, size and owner are right,
// checking their SHA-256 digest, reading their version resource, and
// starting the installer in the interactive user's session.
#include "fileUtil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <brentools/procMgr.h>
#include <brentools/testOwner.h>
#include <wincompat/sessions.h>
#include <wincompat/version.h>

#include "cryptoHash.h"
#include "ptUpgradeInt.h"

namespace {

// Checks a downloaded installer and starts it. PTUtil_FileComputeSha256 opens the file through
// PTUtil_FileVerifyOpen, which tests attributes, size and owner by path and then again on the open
// handle, and hashes what it reads from that same handle. PTUtil_GetFileVersion reads the product
// version from the file's resources, and PTUtil_ExecApp launches the file with a token from
// PTUtil_FindUserToken when there is one. Failures are logged where they occur and come back as
// FALSE, NULL or INVALID_HANDLE_VALUE. Memory comes from several allocators, so each block must go
// back through its matching release call.
constexpr DWORD kRefusedAttributes =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
constexpr DWORD kDigestReadBytes = 4096;
constexpr size_t kSha256Bytes = 32;
constexpr size_t kSha256HexChars = 2 * kSha256Bytes;
// Room for 63 bytes as hex, 126 characters and the terminator; a SHA-256 digest takes 64
// characters.
constexpr size_t kHexDumpChars = 128;

static_assert(sizeof(VS_FIXEDFILEINFO) == 52, "the fixed file information record is 52 bytes");

// a g_malloc'd copy of a SID that points into a descriptor, or NULL
PSID CopySidToGlib(PSID sid, DWORD *error) {
  // A NULL SID is given length 0, so a descriptor without an owner ends in the same
  // ERROR_INVALID_SID branch as an unusable one.
  DWORD length = sid != nullptr ? GetLengthSid(sid) : 0;
  if (length == 0) {
    *error = ERROR_INVALID_SID;
    return nullptr;
  }
  PSID copy = g_malloc0(length);
  if (!CopySid(length, copy, sid)) {
    *error = GetLastError();
    g_free(copy);
    return nullptr;
  }
  return copy;
}

gboolean IsAdminGroupSid(PSID owner) {
  PSID admins = PTUtilGroupAdminSid();
  gboolean same = admins != nullptr && EqualSid(owner, admins);
  g_free(admins);
  return same || BrenTools_IsTestOwner(owner);
}

PSID PTUtilNamedFileOwnerSid(const gunichar2 *path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(path), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                       nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    PTWarning("%s: failed: GetNamedSecurityInfo() failed " PT_DWORD_U "\n",
              "PTUtilNamedFileOwnerSid", status);
    LocalFree(descriptor);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  PSID copy = CopySidToGlib(owner, &error);
  if (copy == nullptr) {
    PTWarning("%s: failed: CopySid() %d\n", "PTUtilNamedFileOwnerSid", static_cast<int>(error));
  }
  LocalFree(descriptor);
  return copy;
}

// The check by path, made before the file is opened. An owner that cannot be read counts as not
// owned by the group.
gboolean PTUtilFileVerifyAdminGroupOwned(const gunichar2 *path) {
  PSID owner = PTUtilNamedFileOwnerSid(path);
  if (owner == nullptr) {
    PTWarning("%s: failed PTUtilNamedFileOwnerSid()\n", "PTUtilFileVerifyAdminGroupOwned");
    return FALSE;
  }
  gboolean adminOwned = IsAdminGroupSid(owner);
  if (!adminOwned) {
    // Converted only for the log line; the check itself works on the UTF-16 path.
    gchar *shown = g_utf16_to_utf8(path, -1, nullptr, nullptr, nullptr);
    PTWarning("%s: failed: File %s not owned by administrators group\n",
              "PTUtilFileVerifyAdminGroupOwned", PTLogText(shown).c_str());
    g_free(shown);
  }
  g_free(owner);
  return adminOwned;
}

PSID PTUtilFileHandleOwnerSid(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    PTWarning("%s: failed: GetSecurityInfo() " PT_DWORD_U "\n", "PTUtilFileHandleOwnerSid", status);
    LocalFree(descriptor);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  PSID copy = CopySidToGlib(owner, &error);
  if (copy == nullptr) {
    PTWarning("%s: failed: CopySid() " PT_DWORD_U "\n", "PTUtilFileHandleOwnerSid", error);
  }
  LocalFree(descriptor);
  return copy;
}

gboolean PTUtilFileVerifyAdminGroupOwnedByHandle(HANDLE file) {
  PSID owner = PTUtilFileHandleOwnerSid(file);
  if (owner == nullptr) {
    PTWarning("%s: failed WinUtil_FileHandleOwnerSid()\n",
              "PTUtilFileVerifyAdminGroupOwnedByHandle");
    return FALSE;
  }
  gboolean adminOwned = IsAdminGroupSid(owner);
  if (!adminOwned) {
    PTWarning("%s: failed: File handle is not owned by the administrators group\n",
              "PTUtilFileVerifyAdminGroupOwnedByHandle");
  }
  g_free(owner);
  return adminOwned;
}

// Returns a g_malloc'd string for g_free, or NULL when path is not valid UTF-8.
gunichar2 *Convert_Utf8ToUtf16(const char *path) {
  glong read = 0;
  glong written = 0;
  GError *error = nullptr;
  gunichar2 *wide = g_utf8_to_utf16(path, -1, &read, &written, &error);
  if (wide == nullptr) {
    PTWarning("%s: g_utf8_to_utf16() failed, %s, read %d byte(s), written %d wchar(s)\n",
              "Convert_Utf8ToUtf16", error != nullptr ? error->message : "",
              static_cast<int>(read), static_cast<int>(written));
    g_clear_error(&error);
  }
  return wide;
}

// the checks on the open handle; closes it on refusal
HANDLE VerifyOpenedFile(const char *path, HANDLE file, const WIN32_FILE_ATTRIBUTE_DATA &byPath) {
  static const char *name = "PTUtil_FileVerifyOpen";
  BY_HANDLE_FILE_INFORMATION byHandle;
  // Attributes and size must equal those seen by path before the open. A difference means the file
  // was changed or replaced in between, and the earlier checks then say nothing about this handle.
  if (!GetFileInformationByHandle(file, &byHandle)) {
    PTWarning("%s: failed: get attributes by handle of %s\n", name, PTLogText(path).c_str());
  } else if (byHandle.dwFileAttributes != byPath.dwFileAttributes) {
    PTWarning("%s: failed: attributes changed mid-open validate %d %d\n", name,
              static_cast<int>(byPath.dwFileAttributes),
              static_cast<int>(byHandle.dwFileAttributes));
  } else if (byHandle.nFileSizeHigh != byPath.nFileSizeHigh ||
             byHandle.nFileSizeLow != byPath.nFileSizeLow) {
    PTWarning("%s: failed: file size of %s changed mid-read\n", name, PTLogText(path).c_str());
  } else if (!PTUtilFileVerifyAdminGroupOwnedByHandle(file)) {
    PTWarning("%s: failed: file not admin owned or World readable\n", name);
  } else {
    return file;
  }
  // Reached from each refusal above; on success the handle goes back still open and belongs to the
  // caller.
  CloseHandle(file);
  return INVALID_HANDLE_VALUE;
}

} // namespace

PSID PTUtilGroupAdminSid(void) {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid)) {
    PTWarning("%s: failed: AllocateAndInitialzeSid for ADMINS_RID " PT_DWORD_U "\n",
              "PTUtilGroupAdminSid", GetLastError());
    return nullptr;
  }
  DWORD length = GetLengthSid(sid);
  PSID copy = g_malloc0(length);
  if (!CopySid(length, copy, sid)) {
    PTWarning("%s: failed: CopySid() " PT_DWORD_U "\n", "PTUtilGroupAdminSid", GetLastError());
    g_free(copy);
    copy = nullptr;
  }
  FreeSid(sid);
  return copy;
}

HANDLE PTUtil_FileVerifyOpen(const char *path, uint32_t sizeLimit, uint32_t *outSize) {
  static const char *name = "PTUtil_FileVerifyOpen";
  HANDLE file = INVALID_HANDLE_VALUE;
  WIN32_FILE_ATTRIBUTE_DATA byPath;

  gunichar2 *widePath = Convert_Utf8ToUtf16(path);
  auto *wide = reinterpret_cast<LPCWSTR>(widePath);
  if (widePath == nullptr) {
    PTWarning("%s: failed: convert utf8 to utf16 of %s\n", name, PTLogText(path).c_str());
  } else if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &byPath)) {
    PTWarning("%s: failed: get attributes of %s = %d\n", name, PTLogText(path).c_str(),
              static_cast<int>(GetLastError()));
  } else if ((byPath.dwFileAttributes & kRefusedAttributes) != 0) {
    PTWarning("%s: failed: alias file %s exists but isn't a regular file (%d)\n", name,
              PTLogText(path).c_str(), static_cast<int>(byPath.dwFileAttributes));
  } else if (byPath.nFileSizeHigh != 0 || byPath.nFileSizeLow == 0 ||
             byPath.nFileSizeLow > sizeLimit) {
    PTWarning("%s: failed: size check for %s: %d %d\n", name, PTLogText(path).c_str(),
              static_cast<int>(byPath.nFileSizeHigh), static_cast<int>(byPath.nFileSizeLow));
  } else if (!PTUtilFileVerifyAdminGroupOwned(widePath)) {
    PTWarning("%s: failed: file not admin owned or World readable\n", name);
  } else {
    file = CreateFileW(wide, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_READONLY,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      PTWarning("%s: failed: open file %s " PT_DWORD_U "\n", name, PTLogText(path).c_str(),
                GetLastError());
    } else {
      file = VerifyOpenedFile(path, file, byPath);
    }
  }

  if (file != INVALID_HANDLE_VALUE) {
    *outSize = byPath.nFileSizeLow;
  }
  g_free(widePath);
  PTDebug("%s: exit  res file open exit (%d)\n", name, file != INVALID_HANDLE_VALUE ? 1 : 0);
  return file;
}

// Turns hex text into half as many bytes, in either letter case: "1F" becomes 16 * 1 + 15 = 31. An
// odd length or a foreign character gives NULL. The result is released with free, not g_free.
uint8_t *CTHexToBytes(const char *text) {
  static const char digits[] = "0123456789abcdef";
  size_t length = strlen(text);
  if (length % 2 != 0) {
    PTWarning("%s: failed input not an even length\n", "CTHexToBytes");
    return nullptr;
  }
  auto *bytes = static_cast<uint8_t *>(UtilSafeMalloc0(length / 2));
  for (size_t i = 0; i < length; i += 2) {
    // memchr, not strchr: the terminator must not count as a digit
    const void *high = memchr(digits, tolower(static_cast<unsigned char>(text[i])), 16);
    const void *low = memchr(digits, tolower(static_cast<unsigned char>(text[i + 1])), 16);
    if (high == nullptr || low == nullptr) {
      PTWarning("%s: failed invalid hex digit seen\n", "CTHexToBytes");
      free(bytes);
      return nullptr;
    }
    bytes[i / 2] = static_cast<uint8_t>(16 * (static_cast<const char *>(high) - digits) +
                                        (static_cast<const char *>(low) - digits));
  }
  return bytes;
}

// Logs up to 63 bytes as hex. A negative return from Str_Snprintf, taken to mean that the next
// byte does not fit, cuts the dump at the last whole byte.
void PTUtilLogHexBytes(const char *label, const uint8_t *bytes, size_t count) {
  PTDebug("      %12s:", label);
  char text[kHexDumpChars] = "";
  size_t used = 0;
  for (size_t i = 0; i < count; i++) {
    int n = Str_Snprintf(text + used, sizeof(text) - used, "%02x", bytes[i]);
    if (n < 0) {
      text[used] = '\0'; // no half-written byte
      break;
    }
    used += static_cast<size_t>(n);
  }
  PTDebug("      %s\n", text);
}

/* the digest of the last file hashed on this thread, for the run's record */
static thread_local char tLastSha256[kSha256HexChars + 1];

const char *PTUtil_FileLastSha256(void) { return tLastSha256; }

gboolean PTUtil_FileComputeSha256(const char *path, const char *expectedHex) {
  static const char *name = "PTUtil_FileComputeSha256";
  tLastSha256[0] = '\0';
  if (expectedHex == nullptr || strlen(expectedHex) != kSha256HexChars) {
    PTWarning("%s: failed %s SHA256 invalid length mismatch\n", name, PTLogText(path).c_str());
    return FALSE;
  }
  uint8_t *expected = CTHexToBytes(expectedHex);
  if (expected == nullptr) {
    return FALSE;
  }

  gboolean matched = FALSE;
  HANDLE file = INVALID_HANDLE_VALUE;
  uint8_t *buffer = nullptr;
  auto *actual = static_cast<uint8_t *>(UtilSafeMalloc0(kSha256Bytes));
  HashContext ctx;
  NTSTATUS status = PTCrypto_HashCreate(&ctx, HASH_KIND_SHA256);
  uint32_t size = 0;
  if (!NT_SUCCESS(status)) {
    // a context that could not be made must not be fed
    PTWarning("%s: failed: create SHA256 hash context %x\n", name, static_cast<unsigned>(status));
    goto done;
  }
  file = PTUtil_FileVerifyOpen(path, PT_INSTALLER_MAX_BYTES, &size);
  if (file == INVALID_HANDLE_VALUE) {
    goto done;
  }

  buffer = static_cast<uint8_t *>(g_malloc0(kDigestReadBytes));
  for (uint32_t remaining = size; remaining > 0;) {
    DWORD got = 0;
    BOOL ok = ReadFile(file, buffer, MIN(remaining, kDigestReadBytes), &got, nullptr);
    if (ok && got == 0) {
      SetLastError(ERROR_HANDLE_EOF); // shorter than verified: cannot happen while exclusive
      ok = FALSE;
    }
    if (!ok) {
      PTWarning("%s: ReadFile(%s) failed, error " PT_DWORD_U "\n", name, PTLogText(path).c_str(),
                GetLastError());
      goto done;
    }
    PTCrypto_HashAdd(&ctx, buffer, got);
    remaining -= got;
  }

  PTCrypto_HashFinish(&ctx, actual, kSha256Bytes);
  for (size_t i = 0; i < kSha256Bytes; i++) {
    g_snprintf(tLastSha256 + 2 * i, 3, "%02x", actual[i]);
  }
  if (memcmp(actual, expected, kSha256Bytes) == 0) {
    PTUtilLogHexBytes("sha-256", actual, kSha256Bytes);
    matched = TRUE;
  } else {
    PTUtilLogHexBytes("expected", expected, kSha256Bytes);
    PTUtilLogHexBytes("actual", actual, kSha256Bytes);
    PTWarning("%s: failed: Actual hash does not match expected.\n", name);
  }

done:
  PTCrypto_HashFinish(&ctx, nullptr, 0); // releases an unfinished hash; no-op otherwise
  g_free(buffer);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
  free(expected);
  free(actual);
  return matched;
}

// For callers content with the packed number; the NULL tells the worker to skip the separate
// components.
gboolean PTUtil_GetFileVersion(const char *path, uint32_t *version) {
  return PTUtilGetFileVersionComponents(path, version, nullptr);
}

gboolean PTUtilGetFileVersionComponents(const char *path, uint32_t *version,
                                        uint32_t components[3]) {
  // its lines are those of the operation it serves
  static const char *name = "PTUtil_GetFileVersion";
  char *wide = nullptr;
  if (!CodeSet_Utf8ToUtf16le(path, strlen(path), &wide, nullptr)) {
    PTWarning("%s: Could not convert file %s to UTF-16\n", name, PTLogText(path).c_str());
    return FALSE;
  }
  auto *widePath = reinterpret_cast<LPCWSTR>(wide);
  gboolean found = FALSE;
  void *info = nullptr;
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT fixedLength = 0;
  uint32_t major = 0, minor = 0, patch = 0;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(widePath, &handle);
  if (size == 0) {
    PTWarning("%s: Failed to get info size from %s, error " PT_DWORD_U "\n", name,
              PTLogText(path).c_str(), GetLastError());
    goto done;
  }
  info = g_malloc0(size);
  if (!GetFileVersionInfoW(widePath, 0, size, info)) {
    PTWarning("%s: Failed to get version info from %s, error " PT_DWORD_U "\n", name,
              PTLogText(path).c_str(), GetLastError());
    goto done;
  }
  if (!VerQueryValueW(info, WSTR("\\"), reinterpret_cast<LPVOID *>(&fixed), &fixedLength)) {
    PTWarning("%s: Failed to get fixed file info from %s, error " PT_DWORD_U "\n", name,
              PTLogText(path).c_str(), GetLastError());
    goto done;
  }
  if (fixedLength < sizeof(VS_FIXEDFILEINFO)) {
    PTWarning("%s: Fixed file info from %s is too short: %d\n", name, PTLogText(path).c_str(),
              static_cast<int>(fixedLength));
    goto done;
  }
  // the product version; its build number and the file version are not used
  major = fixed->dwProductVersionMS >> 16;
  minor = fixed->dwProductVersionMS & 0xFFFFu;
  patch = fixed->dwProductVersionLS >> 16;
  // not limited to five bits: a component of 32 or more spills into the next
  // one (12.3.39 encodes as 12.4.7 does), so a caller comparing versions
  // needs the components as well
  *version = PT_TOOLS_VERSION_ENCODE(major, minor, patch);
  if (components != nullptr) {
    components[0] = major;
    components[1] = minor;
    components[2] = patch;
  }
  PTDebug("%s: file version %s: %u.%u.%u (%u)\n", name, PTLogText(path).c_str(), major, minor,
          patch, *version);
  found = TRUE;

done:
  g_free(info);
  free(wide); // the host library's allocation
  return found;
}

gboolean PTUtil_ExecApp(const char *path, const char *args) {
  static const char *name = "PTUtil_ExecApp";
  // The file name comes from the store: quoted, a blank or a quote in it can
  // change neither which program runs nor what it is given.  (The Windows
  // build passes the path unquoted.)
  gchar *quotedPath = g_shell_quote(path);
  char *cmd = Str_Asprintf(nullptr, "%s %s", quotedPath,
                           args != nullptr ? args : PT_INSTALLER_DEFAULT_ARGS);
  g_free(quotedPath);
  if (cmd == nullptr) {
    PTWarning("%s: Failed to allocate tools installer cmd.\n", name);
    return FALSE;
  }

  HANDLE token = PTUtil_FindUserToken();
  PTMessage("%s: Executing cmd: %s\n", name, PTLogText(cmd).c_str());
  ProcMgr_AsyncProc *proc = nullptr;
  // Checked once more just before the start: the path from "/" down to the
  // installer must be one that only root can change, or the file verified
  // is not surely the file started.  A refusal starts nothing and says so.
  auto safeToLaunch = [&]() {
    char *reason = nullptr;
    if (File_CheckLaunchPath(path, &reason)) {
      return true;
    }
    PTWarning("%s: Refusing to start %s: %s\n", name, PTLogText(path).c_str(),
              PTLogText(reason).c_str());
    free(reason); // the host library's allocation
    return false;
  };
  if (token != nullptr) {
    PTInfo("%s: Start process with user token\n", name);
    ProcMgr_ProcArgs options = {}; // every other option keeps its default
    options.token = token;
    proc = safeToLaunch() ? ProcMgr_ExecAsync(cmd, &options) : nullptr;
    CloseHandle(token);
  } else {
    PTInfo("%s: Start process without user token\n", name);
    proc = safeToLaunch() ? ProcMgr_ExecAsync(cmd, nullptr) : nullptr;
  }

  if (proc == nullptr) {
    PTWarning("%s: Failed exec async with cmd = '%s'\n", name, PTLogText(cmd).c_str());
    bren_free(cmd);
    return FALSE;
  }
  // the installer runs on; its end is never waited for
  ProcMgr_Free(proc);
  bren_free(cmd);
  return TRUE;
}

// Returns a copy of this process's own token moved to the first active session, so what is started
// with it keeps the service's identity but belongs to that desktop's session. NULL when there is
// no active session or a step fails; otherwise the caller closes the handle.
HANDLE PTUtil_FindUserToken(void) {
  static const char *name = "PTUtil_FindUserToken";
  PTInfo("%s: Finding active desktop\n", name);
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    PTInfo("%s: WTSEnumerateSessions failed\n", name);
    return nullptr;
  }
  gboolean active = FALSE;
  DWORD sessionId = 0;
  // Stops at the first active session, so with several of them the enumeration order decides.
  for (DWORD i = 0; i < count && !active; i++) {
    if (sessions[i].State == WTSActive) {
      sessionId = sessions[i].SessionId;
      active = TRUE;
    }
  }
  // sessionId was copied out in the loop, so the list can go before the result is examined.
  WTSFreeMemory(sessions);
  if (!active) {
    PTInfo("%s: Failed to find an active desktop session\n", name);
    return nullptr;
  }

  HANDLE processToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &processToken)) {
    PTInfo("%s: OpenProcessToken failed\n", name);
    return nullptr;
  }
  HANDLE token = nullptr;
  // The session is changed on a duplicate, which leaves the service's own token as it was. It has
  // to be a primary token, the type needed to start a process.
  if (!DuplicateTokenEx(processToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                        TokenPrimary, &token)) {
    PTInfo("%s: DuplicateTokenEx failed\n", name);
    token = nullptr;
  } else if (!SetTokenInformation(token, TokenSessionId, &sessionId, sizeof sessionId)) {
    PTInfo("%s: SetTokenInformation failed\n", name);
    // A copy still tied to the old session is dropped rather than returned, and the caller takes
    // its path without a token.
    CloseHandle(token);
    token = nullptr;
  }
  CloseHandle(processToken);
  return token;
}
