// The release build's verified open under Wine, where the Wine user owns
// every file: with no test owner built in, it refuses each document, as it
// must on Windows for one not owned by Administrators.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fileUtil.h"

namespace {

std::string TempPath(const char *stem) {
  wchar_t dir[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, dir);
  gchar *t =
      g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(dir), -1, nullptr, nullptr, nullptr);
  std::string path = std::string(t) + stem + std::to_string(GetCurrentProcessId());
  g_free(t);
  return path;
}

TEST(ReleaseVerifiedOpen, RefusesDocumentNotOwnedByAdministrators) {
  const std::string path = TempPath("ptrelease");
  { std::ofstream(path, std::ios::binary) << "{\"version\":\"12.4.7\"}"; }
  gunichar2 *wide = g_utf8_to_utf16(path.c_str(), -1, nullptr, nullptr, nullptr);
  // who Wine says owns it: not Administrators
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(wide), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                  &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  PSID admins = PTUtilGroupAdminSid();
  ASSERT_NE(admins, nullptr);
  EXPECT_FALSE(EqualSid(owner, admins));
  g_free(admins);
  LocalFree(sd);

  uint32_t size = 99;
  EXPECT_EQ(PTUtil_FileVerifyOpen(path.c_str(), 1024, &size), INVALID_HANDLE_VALUE);
  EXPECT_EQ(size, 99u);
  EXPECT_FALSE(PTUtil_FileComputeSha256(path.c_str(), std::string(64, '0').c_str()));
  DeleteFileW(reinterpret_cast<LPCWSTR>(wide));
  g_free(wide);
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
