/*
 * Checks the base of the Windows compatibility layer: the last error, LocalAlloc, the root folders
 * and the errno mapping. The tests share no fixture, only state of the process and of the running
 * thread. A test that expects a failure therefore sets the last error first, and the roots test
 * removes the variables it set.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <wincompat/wintypes.h>

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenByOther = 0;
  // The new thread reads its value before any call there has set one. The later assertion on the
  // first thread's value shows that a store in the other thread does not reach it.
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
  // Cleared first, so that the code read afterwards can only come from the refused call.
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
  // One variable is removed and the other left empty, so both ways of being unset reach the
  // built-in default.
  unsetenv("BRENTOOLS_STATE_ROOT");
  setenv("BRENTOOLS_RUNTIME_ROOT", "", 1); // empty counts as unset
  EXPECT_STREQ(WinCompat_StateRoot(), "/var/lib/brentools");
  EXPECT_STREQ(WinCompat_RuntimeRoot(), "/run/brentools");
  unsetenv("BRENTOOLS_RUNTIME_ROOT");
}

TEST(ErrnoMapping, EachErrnoGetsTheCodeWindowsGives) {
  const struct {
    int err;
    DWORD error;
  } cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND}, // no path to tell a missing folder: see the file calls
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {ELOOP, 1920u}, // ERROR_CANT_ACCESS_FILE: a link refused by O_NOFOLLOW
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(WinCompat_ErrorFromErrno(c.err), c.error) << "errno " << c.err;
  }
}
