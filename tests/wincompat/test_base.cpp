#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <wincompat/wintypes.h>

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenByOther = 0;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_FILE_NOT_FOUND);
  });
  other.join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LocalAlloc, ZeroFillsWithLptrAndFreesToNull) {
  auto *block = static_cast<unsigned char *>(LocalAlloc(LPTR, 64));
  ASSERT_NE(block, nullptr);
  unsigned char zeros[64] = {};
  EXPECT_EQ(memcmp(block, zeros, sizeof zeros), 0);
  EXPECT_EQ(LocalFree(block), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(LocalAlloc, RefusesMovableMemory) {
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(LocalAlloc(0x0002 /* LMEM_MOVEABLE */, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Roots, FollowTheEnvironmentAtEveryCall) {
  setenv("BRENTOOLS_STATE_ROOT", "/tmp/state-a", 1);
  setenv("BRENTOOLS_RUNTIME_ROOT", "/tmp/run-a", 1);
  EXPECT_STREQ(WinCompat_StateRoot(), "/tmp/state-a");
  EXPECT_STREQ(WinCompat_RuntimeRoot(), "/tmp/run-a");
  setenv("BRENTOOLS_RUNTIME_ROOT", "/tmp/run-b", 1);
  EXPECT_STREQ(WinCompat_RuntimeRoot(), "/tmp/run-b");
  unsetenv("BRENTOOLS_STATE_ROOT");
  setenv("BRENTOOLS_RUNTIME_ROOT", "", 1); // empty counts as unset
  EXPECT_STREQ(WinCompat_StateRoot(), "/var/lib/brentools");
  EXPECT_STREQ(WinCompat_RuntimeRoot(), "/run/brentools");
  unsetenv("BRENTOOLS_RUNTIME_ROOT");
}
