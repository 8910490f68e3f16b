// brentools.dll's Windows parts under Wine (run by brentools.sh, which makes
// the signed files and the loopback store): the trust check on the
// appended-signature format with the Linux build's trust codes, the store
// transfer over Schannel's libcurl into a file made with CreateFileW, the
// private folder below the system's temporary folder, the launch check and
// removal at the next boot.  A test build: the Wine user owns every file and
// is accepted as an owner (PT_WIN32_TEST_OWNER_SID).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <brentools/brentools.h>

#include <wincompat/security.h>

namespace {

std::string Env(const char *name) {
  const char *value = g_getenv(name);
  if (value == nullptr) {
    ADD_FAILURE() << name << " is not set: run this under brentools.sh";
    return "";
  }
  return value;
}

std::wstring Wide(const std::string &utf8) {
  gunichar2 *w = g_utf8_to_utf16(utf8.c_str(), -1, nullptr, nullptr, nullptr);
  std::wstring out(reinterpret_cast<wchar_t *>(w));
  g_free(w);
  return out;
}

// a configuration of the test's own, given to the library
struct Config {
  GKeyFile *file = g_key_file_new();
  Config() { BrenTools_SetConfig(file); }
  ~Config() {
    BrenTools_SetConfig(nullptr);
    g_key_file_free(file);
  }
  void Set(const char *key, const std::string &value) {
    g_key_file_set_string(file, "brentools", key, value.c_str());
  }
};

// ------------------------------------------------------------ trust

TEST(Trust, SameCodesAsTheLinuxBuild) {
  struct Case {
    std::string anchors;
    std::string file;
    LONG code;
  } cases[] = {
      {Env("PT_WIN_ANCHORS"), Env("PT_WIN_SIGNED"), S_OK},
      {Env("PT_WIN_ANCHORS"), Env("PT_WIN_TAMPERED"), static_cast<LONG>(TRUST_E_BAD_DIGEST)},
      {Env("PT_WIN_ANCHORS"), Env("PT_WIN_PLAIN"), static_cast<LONG>(TRUST_E_NOSIGNATURE)},
      {Env("PT_WIN_OTHER_ANCHORS"), Env("PT_WIN_SIGNED"), static_cast<LONG>(CERT_E_UNTRUSTEDROOT)},
      {Env("PT_WIN_ANCHORS") + ".missing", Env("PT_WIN_SIGNED"),
       static_cast<LONG>(TRUST_E_SUBJECT_NOT_TRUSTED)},
      {Env("PT_WIN_ANCHORS"), Env("PT_WIN_SIGNED") + ".missing",
       static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file + " against " + c.anchors);
    Config config;
    config.Set("trust-anchors", c.anchors);
    SetLastError(0);
    LONG code = System_VerifyTrust(c.file.c_str());
    EXPECT_EQ(code, c.code) << std::hex << code;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.code));
  }
}

TEST(Trust, RefusesAFolder) {
  Config config;
  config.Set("trust-anchors", Env("PT_WIN_ANCHORS"));
  wchar_t dir[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, dir);
  gchar *folder =
      g_utf16_to_utf8(reinterpret_cast<gunichar2 *>(dir), -1, nullptr, nullptr, nullptr);
  EXPECT_EQ(System_VerifyTrust(folder), static_cast<LONG>(TRUST_E_SUBJECT_FORM_UNKNOWN));
  g_free(folder);
}

// copies a file with the Windows call, making the folders on the way
bool CopyInto(const std::string &from, const std::string &to) {
  std::wstring target = Wide(to);
  for (size_t at = target.find(L'\\', 3); at != std::wstring::npos;
       at = target.find(L'\\', at + 1)) {
    CreateDirectoryW(target.substr(0, at).c_str(), nullptr);
  }
  return CopyFileW(Wide(from).c_str(), target.c_str(), FALSE) != 0;
}

TEST(Trust, DefaultAnchorsAreBelowProgramFilesNotOnTheCurrentDrive) {
  Config config; // no trust-anchors
  // the Linux default's path, made on the current drive as any user could
  const std::string planted = "C:\\etc\\brentools\\trust-anchors.pem";
  ASSERT_TRUE(CopyInto(Env("PT_WIN_ANCHORS"), planted));
  EXPECT_EQ(System_VerifyTrust(Env("PT_WIN_SIGNED").c_str()),
            static_cast<LONG>(TRUST_E_SUBJECT_NOT_TRUSTED));
  wchar_t programFiles[MAX_PATH + 1];
  ASSERT_GT(GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH), 0u);
  gchar *folder =
      g_utf16_to_utf8(reinterpret_cast<gunichar2 *>(programFiles), -1, nullptr, nullptr, nullptr);
  const std::string installed = std::string(folder) + "\\Brennic\\Brennic Tools\\trust-anchors.pem";
  g_free(folder);
  ASSERT_TRUE(CopyInto(Env("PT_WIN_ANCHORS"), installed));
  EXPECT_EQ(System_VerifyTrust(Env("PT_WIN_SIGNED").c_str()), S_OK);
  DeleteFileW(Wide(installed).c_str());
  DeleteFileW(Wide(planted).c_str());
}

// ------------------------------------------------------------ the private folder

TEST(TempRoot, PrivateFolderBelowTheSystemTemporaryFolder) {
  g_unsetenv("BRENTOOLS_TMP_ROOT");
  char *dir = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(dir, nullptr);
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, temp);
  gchar *base = g_utf16_to_utf8(reinterpret_cast<gunichar2 *>(temp), -1, nullptr, nullptr, nullptr);
  EXPECT_EQ(g_ascii_strncasecmp(dir, base, strlen(base)), 0) << dir << " below " << base;
  EXPECT_NE(strstr(dir, "\\brentools-"), nullptr) << dir;
  g_free(base);
  // handed out again while it stays private
  char *again = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again, dir);
  // Windows keeps the access list it was made with (SYSTEM and
  // Administrators, protected); Wine keeps none and shows one made from the
  // unix mode it chose from that list: SYSTEM and the owner alone
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(Wide(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  PSID system = nullptr, testOwner = nullptr, admins = nullptr;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &admins));
  ASSERT_TRUE(ConvertStringSidToSidW(L"" PT_TEST_OWNER_SID_W, &testOwner));
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACCESS_ALLOWED_ACE *ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<LPVOID *>(&ace)));
    PSID who = &ace->SidStart;
    EXPECT_TRUE(EqualSid(who, system) || EqualSid(who, admins) || EqualSid(who, testOwner))
        << "entry " << i << " is for another SID";
  }
  FreeSid(system);
  FreeSid(admins);
  LocalFree(testOwner);
  LocalFree(sd);
  free(again);
  free(dir);
}

TEST(TempRoot, RefusesABaseOthersMayChange) {
  // made by brentools.sh with mode 0777, which Wine shows as Everyone
  // allowed to write and delete; a folder of the test with an access list
  // for Everyone could not show that under Wine, which keeps no list
  g_setenv("BRENTOOLS_TMP_ROOT", Env("PT_WIN_OPEN_BASE").c_str(), TRUE);
  EXPECT_EQ(File_GetSafeRandomTmpDir(TRUE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(File_IsSafeToLaunch((Env("PT_WIN_OPEN_BASE") + "\\setup.exe").c_str()));
  g_setenv("BRENTOOLS_TMP_ROOT", (Env("PT_WIN_OPEN_BASE") + "\\missing").c_str(), TRUE);
  EXPECT_EQ(File_GetSafeRandomTmpDir(TRUE), nullptr);
  g_unsetenv("BRENTOOLS_TMP_ROOT");
}

TEST(TempRoot, LaunchCheckTreeRemovalAndRemovalAtNextBoot) {
  g_unsetenv("BRENTOOLS_TMP_ROOT");
  char *dir = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(dir, nullptr);
  const std::string run = std::string(dir) + "\\run1";
  ASSERT_TRUE(File_CreateDirectory(run.c_str()));
  const std::string installer = run + "\\setup.exe";
  { std::ofstream(installer, std::ios::binary) << "MZ"; }
  EXPECT_TRUE(File_IsSafeToLaunch(installer.c_str()));
  EXPECT_FALSE(File_IsSafeToLaunch((run + "\\..\\run1\\setup.exe").c_str()));
  EXPECT_FALSE(File_IsSafeToLaunch("C:\\windows\\system32\\notepad.exe"));
  EXPECT_FALSE(File_IsSafeToLaunch(run.c_str())) << "a folder is no installer";

  // recorded for the next boot: the system's own list names file and folder
  EXPECT_EQ(File_UnlinkDelayed(run.c_str()), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                          KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  DWORD type = 0, bytes = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &bytes),
            ERROR_SUCCESS);
  std::vector<wchar_t> list(bytes / sizeof(wchar_t) + 1, 0);
  ASSERT_EQ(RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                             reinterpret_cast<BYTE *>(list.data()), &bytes),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // pairs of source and target, an empty target for a removal
  std::vector<std::wstring> names;
  const wchar_t *end = list.data() + list.size() - 1;
  for (const wchar_t *p = list.data(); p < end && *p != 0;) {
    const wchar_t *target = p + wcslen(p) + 1;
    if (target < end && *target == 0) {
      names.emplace_back(p);
    }
    p = target + wcslen(target) + 1;
  }
  auto listed = [&](const std::string &path) {
    std::wstring want = L"\\??\\" + Wide(path);
    for (const std::wstring &n : names) {
      if (_wcsicmp(n.c_str(), want.c_str()) == 0) {
        return true;
      }
    }
    return false;
  };
  std::string shown;
  for (const std::wstring &n : names) {
    gchar *t = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(n.c_str()), -1, nullptr, nullptr,
                               nullptr);
    shown += std::string("[") + t + "] ";
    g_free(t);
  }
  EXPECT_TRUE(listed(installer)) << shown;
  EXPECT_TRUE(listed(run)) << shown;

  EXPECT_TRUE(File_DeleteDirectoryTree(run.c_str()));
  EXPECT_EQ(GetFileAttributesW(Wide(run).c_str()), INVALID_FILE_ATTRIBUTES);
  free(dir);
}

// ------------------------------------------------------------ the store transfer

gboolean CountProgress(int64_t /*total*/, int64_t /*received*/, void *data) {
  ++*static_cast<int *>(data);
  return TRUE;
}

TEST(StoreTransfer, HttpIntoAFileOfItsOwn) {
  Config config;
  config.Set("pantrel-url", Env("PT_WIN_STORE_URL"));
  char *dir = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(dir, nullptr);
  const std::string local = std::string(dir) + "\\installer.bin";
  int calls = 0;
  ASSERT_EQ(PantrelClient_GetContent("/installer.bin", local.c_str(), CountProgress, &calls),
            PANTREL_OK);
  EXPECT_GT(calls, 0);
  WIN32_FILE_ATTRIBUTE_DATA info;
  ASSERT_TRUE(GetFileAttributesExW(Wide(local).c_str(), GetFileExInfoStandard, &info));
  EXPECT_EQ(std::to_string(info.nFileSizeLow), Env("PT_WIN_STORE_SIZE"));
  // what came is what was signed
  config.Set("trust-anchors", Env("PT_WIN_ANCHORS"));
  EXPECT_EQ(System_VerifyTrust(local.c_str()), S_OK);
  // a second transfer starts the file over
  ASSERT_EQ(PantrelClient_GetContent("/installer.bin", local.c_str(), nullptr, nullptr),
            PANTREL_OK);
  ASSERT_TRUE(GetFileAttributesExW(Wide(local).c_str(), GetFileExInfoStandard, &info));
  EXPECT_EQ(std::to_string(info.nFileSizeLow), Env("PT_WIN_STORE_SIZE"));

  // a missing document: the status, and nothing left behind
  const std::string gone = std::string(dir) + "\\missing.bin";
  EXPECT_EQ(PantrelClient_GetContent("/missing.bin", gone.c_str(), nullptr, nullptr),
            PANTREL_E_HTTP_STATUS);
  EXPECT_EQ(GetFileAttributesW(Wide(gone).c_str()), INVALID_FILE_ATTRIBUTES);
  // over the caller's cap: refused, removed
  EXPECT_EQ(PantrelClient_GetContentCapped("/installer.bin", gone.c_str(), 1000, nullptr, nullptr),
            PANTREL_E_TOO_LARGE);
  EXPECT_EQ(GetFileAttributesW(Wide(gone).c_str()), INVALID_FILE_ATTRIBUTES);
  // a folder in the way is refused, and stays
  ASSERT_TRUE(CreateDirectoryW(Wide(gone).c_str(), nullptr));
  EXPECT_EQ(PantrelClient_GetContent("/installer.bin", gone.c_str(), nullptr, nullptr),
            PANTREL_E_LOCAL_FILE);
  EXPECT_NE(GetFileAttributesW(Wide(gone).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  RemoveDirectoryW(Wide(gone).c_str());
  DeleteFileW(Wide(local).c_str());
  free(dir);
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
