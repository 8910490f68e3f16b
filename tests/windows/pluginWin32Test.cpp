// The plug-in's code against the real Win32 calls, under Wine: its named
// events seen from a second process, the event source fired from one, the
// verified open's share mode, the digest over CNG and the version resources
// of real PE files.  A test build: the verified open accepts the Wine user,
// who owns every file here (PT_WIN32_TEST_OWNER_SID).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <brentools/brentools.h>

#include "cryptoHash.h"
#include "fileUtil.h"
#include "ptUpgradeInt.h"

namespace {

// The casts between gunichar2 and wchar_t hold because both are 16 bits wide on Windows. The input
// must be valid UTF-8: GLib returns NULL for anything else, and a wstring cannot be built from
// that.
std::wstring Wide(const std::string &utf8) {
  gunichar2 *w = g_utf8_to_utf16(utf8.c_str(), -1, nullptr, nullptr, nullptr);
  std::wstring out(reinterpret_cast<wchar_t *>(w));
  g_free(w);
  return out;
}

// The way back from Wide. Text that cannot be converted, such as a lone surrogate, comes out as an
// empty string, and g_free accepts the NULL.
std::string Narrow(const wchar_t *wide) {
  gchar *t =
      g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(wide), -1, nullptr, nullptr, nullptr);
  std::string out = t != nullptr ? t : "";
  g_free(t);
  return out;
}

// a Linux path of the build as Wine's Z: drive shows it
std::string FromUnix(const std::string &path) {
  std::string out = "Z:" + path;
  for (char &c : out) {
    if (c == '/') {
      c = '\\';
    }
  }
  return out;
}

// a name no other run uses
std::string Unique(const char *stem) {
  // Two calls in the same tick of one process differ by their stem alone, so each caller passes a
  // stem of its own.
  return std::string(stem) + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(GetTickCount());
}

// a file of the test in the prefix's temporary folder, removed at the end
struct TempFile {
  std::string path;
  TempFile(const std::string &name, const std::string &bytes) {
    wchar_t dir[MAX_PATH + 1];
    GetTempPathW(MAX_PATH, dir);
    // GetTempPathW ends its result with a backslash, so the name can follow directly.
    path = Narrow(dir) + Unique(name.c_str());
    // The stream is local to the constructor, so the bytes are flushed and the handle is closed
    // before a test opens the file. A stream kept as a member would upset the share mode tests.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  ~TempFile() { DeleteFileW(Wide(path).c_str()); }
};

// this program again, as a second process: its exit code
DWORD RunChild(const std::string &mode, const std::string &name) {
  // Main picks the child's side from the mode argument, and that side's return value comes back as
  // the exit code. 0xFFFFFFFF stands for a child that could not be started, which no caller
  // expects.
  wchar_t self[MAX_PATH + 1];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The program's path is quoted because it may hold spaces. The name is not, so it must have
  // none: main wants exactly two arguments after the program. CreateProcessW may write into the
  // command line, hence a wstring's own buffer and not a literal.
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + Wide(mode) + L" " + Wide(name);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    ADD_FAILURE() << "CreateProcessW: " << GetLastError();
    return 0xFFFFFFFFu;
  }
  // A child still running after 30 seconds fails here, and its exit code then reads as
  // STILL_ACTIVE (259), which is none of the codes the tests expect.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0xFFFFFFFFu;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// the second process's side: 0 signalled, 1 not, 2 cannot open
int ChildEventState(const std::string &name) {
  // SYNCHRONIZE is the one right the created event gives Everyone, so asking for more could fail
  // for a process that is no administrator.
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, Wide(name).c_str());
  if (h == nullptr) {
    return 2;
  }
  // A timeout of zero reads the state without waiting. A successful wait would clear an auto-reset
  // event, so the parent's PTNotify_IsSet check afterwards also shows that the event stays set
  // when it is waited on.
  int state = WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 0 : 1;
  CloseHandle(h);
  return state;
}

// the second process sets the event: 0 when it could
int ChildSetEvent(const std::string &name) {
  // EVENT_MODIFY_STATE is all that SetEvent needs; this side does not wait on the event.
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(name).c_str());
  if (h == nullptr) {
    return 2;
  }
  Sleep(200); // the first process waits in its main loop meanwhile
  int rc = SetEvent(h) ? 0 : 1;
  CloseHandle(h);
  return rc;
}

// ------------------------------------------------------------ named events

TEST(NamedEvents, CreatedEventIsSeenBySecondProcessWithItsState) {
  // The bare name goes to the library and the full one to the child, so the test also shows that
  // the library adds the "Global\" prefix itself.
  std::string given = Unique("PtWinCreated");
  std::string full = "Global\\" + given;
  NotifyEvent *record = nullptr;
  PTInitCreateNotify(Wide(given).c_str(), &record);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Narrow(record->name), full);
  EXPECT_EQ(RunChild("--event-state", full), 1u) << "a new event starts clear";
  EXPECT_TRUE(PTNotify_Set(record, TRUE));
  EXPECT_EQ(RunChild("--event-state", full), 0u);
  EXPECT_TRUE(PTNotify_IsSet(record));
  EXPECT_TRUE(PTNotify_Set(record, FALSE));
  EXPECT_EQ(RunChild("--event-state", full), 1u);
  // Each child has closed its handle and exited by now, so the record's handle is the last one.
  // The call takes the pointer's address because it also clears the caller's pointer.
  PTShutdownNotify(&record);
  EXPECT_EQ(record, nullptr);
  // the last handle closed: the object is gone, as on Windows
  EXPECT_EQ(RunChild("--event-state", full), 2u);
}

// Reads the list back from the live handle, gathers the rights of each expected SID into a mask,
// and compares the masks at the end. An entry for a third SID is a failure in itself.
TEST(NamedEvents, CreatedEventCarriesItsAccessList) {
  std::string given = Unique("PtWinAcl");
  NotifyEvent *record = nullptr;
  PTInitCreateNotify(Wide(given).c_str(), &record);
  ASSERT_NE(record, nullptr);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The dacl pointer points into the descriptor sd, so sd alone is freed, and only after the last
  // use of dacl.
  ASSERT_EQ(GetSecurityInfo(record->handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A null list would mean full access for everybody, not an empty list, so it has to be ruled out
  // before the walk.
  ASSERT_NE(dacl, nullptr);
  // Everyone may wait on it, Administrators may do all
  PSID everyone = nullptr, admins = nullptr;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &admins));
  DWORD everyoneMask = 0, adminMask = 0;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACCESS_ALLOWED_ACE *ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<LPVOID *>(&ace)));
    // The cast above fits this entry type only, so the type is checked before the mask and the SID
    // are used.
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The SID lies inside the entry itself, beginning at SidStart, so that field's address is the
    // SID pointer.
    PSID who = &ace->SidStart;
    if (EqualSid(who, everyone)) {
      // Rights are joined with OR because a list may hold several entries for one SID.
      everyoneMask |= ace->Mask;
    } else if (EqualSid(who, admins)) {
      adminMask |= ace->Mask;
    } else {
      ADD_FAILURE() << "an entry for another SID";
    }
  }
  // Everyone's mask must match exactly, so that one more right, such as EVENT_MODIFY_STATE, fails
  // the test. For Administrators extra bits are accepted as long as the full event rights are
  // there.
  EXPECT_EQ(everyoneMask, static_cast<DWORD>(SYNCHRONIZE));
  EXPECT_EQ(adminMask & EVENT_ALL_ACCESS, static_cast<DWORD>(EVENT_ALL_ACCESS));
  FreeSid(everyone);
  FreeSid(admins);
  LocalFree(sd);
  PTShutdownNotify(&record);
}

// Counts its calls in the int behind data. G_SOURCE_REMOVE takes the source out of its context
// after the first call, so a manual-reset event that stays set does not fire it again.
gboolean QuitWith(gpointer data) {
  *static_cast<int *>(data) += 1;
  return G_SOURCE_REMOVE;
}

TEST(HandleSource, FiresWhenSecondProcessSetsTheEvent) {
  std::string full = "Global\\" + Unique("PtWinSource");
  // Manual reset and initially clear: the first iteration below must find nothing to do, and the
  // event stays set once the child has set it.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Wide(full).c_str());
  ASSERT_NE(event, nullptr);
  // A context of the test's own holds no other sources, so the result of an iteration depends on
  // this event alone.
  GMainContext *context = g_main_context_new();
  GSource *source = BrenTools_NewHandleSource(event);
  ASSERT_NE(source, nullptr);
  int fired = 0;
  g_source_set_callback(source, QuitWith, &fired, nullptr);
  g_source_attach(source, context);
  // nothing yet: the event is clear
  EXPECT_FALSE(g_main_context_iteration(context, FALSE));
  EXPECT_EQ(fired, 0);

  wchar_t self[MAX_PATH + 1];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // RunChild is not used here because it blocks until the child exits, while this process has to
  // run its loop when the event is set.
  std::wstring line = L"\"" + std::wstring(self) + L"\" --set-event " + Wide(full);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
  while (fired == 0 && g_get_monotonic_time() < deadline) {
    // TRUE lets the iteration sleep in the context's poll until a source is ready, so the loop
    // waits on the handle and does not spin.
    g_main_context_iteration(context, TRUE);
  }
  EXPECT_EQ(fired, 1);
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 0xFFFFFFFFu;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // The callback has already removed the source, and destroying it again does nothing; after a
  // timeout this is what detaches it. The unref drops the test's own reference. The event is
  // closed last because the source watches its handle.
  g_source_destroy(source);
  g_source_unref(source);
  g_main_context_unref(context);
  CloseHandle(event);
}

// ------------------------------------------------------------ verified open

TEST(VerifiedOpen, SharesNothingWhileOpen) {
  TempFile file("ptshare", "installer bytes");
  uint32_t size = 0;
  // The cap of 1024 is well above the file's 15 bytes ("installer" 9, the space 1, "bytes" 5), and
  // size reports the real length.
  HANDLE h = PTUtil_FileVerifyOpen(file.path.c_str(), 1024, &size);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(size, 15u);
  const std::wstring wide = Wide(file.path);
  // The rows are generous in what they share, so a refusal comes from what the first handle
  // withholds and not from the second open's own share mode.
  struct Case {
    DWORD access;
    DWORD share;
  } cases[] = {{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
               {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
               {DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}};
  for (const Case &c : cases) {
    SetLastError(0);
    HANDLE other = CreateFileW(wide.c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "access 0x" << std::hex << c.access;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // A handle that should not exist is still closed, or it would disturb the rows after it.
    if (other != INVALID_HANDLE_VALUE) {
      CloseHandle(other);
    }
  }
  CloseHandle(h);
  // Sharing nothing, this open succeeds only when no other handle is reading or writing the file,
  // so it shows that closing h released it.
  HANDLE after = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(after, INVALID_HANDLE_VALUE);
  CloseHandle(after);
}

TEST(VerifiedOpen, RefusesFileAnotherHandleHasOpenForWriting) {
  TempFile file("ptbusy", "installer bytes");
  // The writer shares reading, so a reader that shares writing in turn would get in, as the first
  // row of ShareModes shows. The refusal below therefore rests on the verified open not sharing
  // writing.
  HANDLE writer = CreateFileW(Wide(file.path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  uint32_t size = 0;
  EXPECT_EQ(PTUtil_FileVerifyOpen(file.path.c_str(), 1024, &size), INVALID_HANDLE_VALUE);
  CloseHandle(writer);
}

TEST(VerifiedOpen, RefusesEmptyOversizedAndFolders) {
  TempFile empty("ptempty", "");
  TempFile big("ptbig", std::string(2048, 'x'));
  wchar_t dir[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, dir);
  // 7 is a marker: a refused open must leave the caller's size as it was. The big file's 2048
  // bytes are twice the cap of 1024.
  uint32_t size = 7;
  for (const std::string &path : {empty.path, big.path, Narrow(dir)}) {
    EXPECT_EQ(PTUtil_FileVerifyOpen(path.c_str(), 1024, &size), INVALID_HANDLE_VALUE) << path;
    EXPECT_EQ(size, 7u) << path;
  }
}

// the same table as lib/wincompat's test_files (AccessMeetsShareAsOnWindows),
// against the real calls
TEST(ShareModes, AccessMeetsShare) {
  TempFile file("ptaccess", "data");
  const std::wstring path = Wide(file.path);
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD rw = GENERIC_READ | GENERIC_WRITE;
  // The second open works when its access is within the first's share and the first's access is
  // within its own share. In the second row the reader shares reading only while the first handle
  // also writes, so it fails; adding FILE_SHARE_WRITE, as in the first row, lets it in. An access
  // of 0 takes no part in the check, so the last two rows succeed even with a share of 0.
  const struct {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {rw, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {rw, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {rw, FILE_SHARE_READ, GENERIC_WRITE, all, false},
      {GENERIC_READ, all, GENERIC_WRITE, all, true},
      {GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_WRITE, true},
      {GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_READ, all, false},
      {GENERIC_READ, FILE_SHARE_READ, DELETE, all, false},
      {GENERIC_READ, all, DELETE, all, true},
      {DELETE, all, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, 0, 0, 0, true},
      {0, 0, GENERIC_READ, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                    << c.secondAccess << "/" << c.secondShare);
    HANDLE first = CreateFileW(path.c_str(), c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING,
                               0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = CreateFileW(path.c_str(), c.secondAccess, c.secondShare, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (c.secondOpens) {
      EXPECT_NE(second, INVALID_HANDLE_VALUE);
      CloseHandle(second);
    } else {
      EXPECT_EQ(second, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    // Both handles are closed before the next row, which must begin with the file not open at all.
    CloseHandle(first);
  }
}

// ------------------------------------------------------------ digest over CNG

TEST(Digest, Sha256OverCngMatchesWhatCMakeComputed) {
  const std::string fixture = FromUnix(PT_VERSION_FIXTURES "/pe32-distlib-t32.exe");
  std::string hex = PT_DIGEST_T32;
  EXPECT_TRUE(PTUtil_FileComputeSha256(fixture.c_str(), hex.c_str()));
  for (char &c : hex) {
    c = static_cast<char>(g_ascii_toupper(c));
  }
  EXPECT_TRUE(PTUtil_FileComputeSha256(fixture.c_str(), hex.c_str())) << "either case";
  std::string wrong = PT_DIGEST_T32;
  // The changed digit is still a hex digit and the length stays the same, so the refusal comes
  // from comparing the value and not from parsing. The call after it passes 62 digits where
  // SHA-256 has 64.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  EXPECT_FALSE(PTUtil_FileComputeSha256(fixture.c_str(), wrong.c_str()));
  EXPECT_FALSE(
      PTUtil_FileComputeSha256(fixture.c_str(), std::string(PT_DIGEST_T32).substr(2).c_str()));
}

TEST(Digest, KnownVectorsOverCng) {
  // FIPS 180-2's "abc", and a file of more than one 4096-byte read
  TempFile abc("ptabc", "abc");
  EXPECT_TRUE(PTUtil_FileComputeSha256(
      abc.path.c_str(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // A million bytes make 244 full reads of 4096 (999424 bytes) and a last one of 576, so both the
  // running hash and a short final read are covered.
  TempFile million("ptmillion", std::string(1000000, 'a'));
  EXPECT_TRUE(PTUtil_FileComputeSha256(
      million.path.c_str(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

TEST(Digest, ProviderTableOpensEveryAlgorithmOnce) {
  const CryptoProviderTable *a = PTCrypto_GetProviderTable();
  const CryptoProviderTable *b = PTCrypto_GetProviderTable();
  ASSERT_NE(a, nullptr);
  // The same pointer twice means that the second call opened nothing new. The table is shared, so
  // the test does not release it.
  EXPECT_EQ(a, b);
  EXPECT_NE(a->sha256, nullptr);
}

// ------------------------------------------------------------ version resources

struct VersionCase {
  std::string path;
  // When this is false the three numbers are placeholders and are not compared.
  bool found;
  uint32_t major, minor, patch;
};

TEST(VersionResource, RealPeFilesAsThePlugInReadsThem) {
  const std::string data = PT_VERSION_FIXTURES;
  const VersionCase cases[] = {
      // distlib names its version resource 102: Windows reads name 1 only
      {FromUnix(data + "/pe32-distlib-t32.exe"), false, 0, 0, 0},
      {FromUnix(data + "/pe32plus-distlib-w64.exe"), false, 0, 0, 0},
      {FromUnix("/usr/lib/python3/dist-packages/distlib/t32.exe"), false, 0, 0, 0},
      // the same named 1
      {FromUnix(data + "/pe32-distlib-t32-id1.exe"), true, 1, 1, 0},
      {FromUnix(data + "/pe32plus-distlib-w64-id1.exe"), true, 1, 1, 0},
      // the product version counts, not the file version 7.8.9.10
      {FromUnix(data + "/pe32-distlib-t32-id1-fileversion-7.8.9.10.exe"), true, 1, 1, 0},
      {FromUnix(data + "/pe32plus-wininst-noversion.exe"), false, 0, 0, 0},
      {FromUnix(data + "/pe32-setuptools-cli32-norsrc.exe"), false, 0, 0, 0},
      // Debian's own PE32 image (libwine:i386), and the prefix's copy: 10.0.18362.1350
      {FromUnix("/usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll"), true, 10, 0, 18362},
      {"C:\\windows\\system32\\kernel32.dll", true, 10, 0, 18362},
  };
  for (const VersionCase &c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t version = 0;
    uint32_t parts[3] = {};
    // The comparison with FALSE turns the gboolean into a real bool, so any nonzero result equals
    // true.
    EXPECT_EQ(PTUtilGetFileVersionComponents(c.path.c_str(), &version, parts) != FALSE, c.found);
    if (c.found) {
      EXPECT_EQ(parts[0], c.major);
      EXPECT_EQ(parts[1], c.minor);
      EXPECT_EQ(parts[2], c.patch);
      // The packed number must agree with the separate parts. The fourth number of a version is in
      // neither: 10.0.18362.1350 gives 10, 0 and 18362.
      EXPECT_EQ(version, PT_TOOLS_VERSION_ENCODE(c.major, c.minor, c.patch));
    }
  }
}

// What the real calls give for what lib/wincompat imitates: the size that
// GetFileVersionInfoSizeW asks for, the block GetFileVersionInfoW writes, and
// the failures.
TEST(VersionResource, RawCallsOnRealPeFiles) {
  const std::string data = PT_VERSION_FIXTURES;
  struct Raw {
    std::string file;
    // The sizes are written as twice the block's length plus 4: 2 * 776 + 4 is 1556 and 2 * 868 +
    // 4 is 1740.
    DWORD size; // 0: not found
  } cases[] = {
      {FromUnix(data + "/pe32-distlib-t32-id1.exe"), 2 * 776 + 4},
      {FromUnix("/usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll"), 2 * 868 + 4},
      {FromUnix(data + "/pe32-distlib-t32.exe"), 0},
      {FromUnix(data + "/pe32plus-wininst-noversion.exe"), 0},
      {FromUnix(data + "/pe32-setuptools-cli32-norsrc.exe"), 0},
  };
  for (const Raw &c : cases) {
    SCOPED_TRACE(c.file);
    const std::wstring path = Wide(c.file);
    // Starts as a nonzero value so that the check below proves the call wrote 0, which it must do
    // even when it finds no resource.
    DWORD handle = 0xDEADBEEF;
    // A value that neither accepted error has, so an old error code cannot pass for the one this
    // call sets.
    SetLastError(0xFFFF);
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(size, c.size);
    if (size == 0) {
      // Wine says ERROR_RESOURCE_DATA_NOT_FOUND for each; lib/wincompat
      // keeps ERROR_RESOURCE_TYPE_NOT_FOUND for an image without RT_VERSION
      DWORD error = GetLastError();
      EXPECT_TRUE(error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND)
          << error;
      continue;
    }
    // the block and "FE2X" after it; a smaller buffer gets the block's start
    std::vector<uint8_t> block(size + 8, 0xAA);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    // The block begins with its own length as a 16-bit little-endian number: 776 is stored as
    // 0x08, 0x03, and 8 + 3 * 256 gives 776 again.
    const size_t length = block[0] | (block[1] << 8);
    EXPECT_EQ(size, 2 * length + 4);
    EXPECT_EQ(memcmp(block.data() + length, "FE2X", 4), 0);
    std::vector<uint8_t> start(64, 0xAA);
    // Only 16 bytes are offered of a buffer of 64. The call still succeeds, and byte 16 keeping
    // its 0xAA shows that nothing was written past the given size.
    EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, 16, start.data()));
    EXPECT_EQ(memcmp(start.data(), block.data(), 16), 0);
    EXPECT_EQ(start[16], 0xAA);
  }
}

} // namespace

int main(int argc, char **argv) {
  // The child modes are handled before GoogleTest starts, so a second process runs no tests and
  // its exit code is just the helper's result. RunChild reads that code for this mode.
  if (argc == 3 && strcmp(argv[1], "--event-state") == 0) {
    return ChildEventState(argv[2]);
  }
  // Started by the HandleSource test, which expects 0 once its loop has seen the event.
  if (argc == 3 && strcmp(argv[1], "--set-event") == 0) {
    return ChildSetEvent(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
