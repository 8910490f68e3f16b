// Files of the Windows layer: attribute bits by path and by handle, share
// modes among openers, dispositions, and reads.
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tempRoots.h>
#include <wincompat/files.h>

namespace {

// Exercises the Win32-style file calls on real files, which are set up with plain POSIX calls
// inside a temporary root held by the fixture. Most tests lay out files, open or query them
// through the Windows names, and then check both the result and GetLastError, which has to be read
// before another call can replace it. Open handles carry state from one step to the next, so a
// handle left open can make a later open of the same file fail. Paths are widened one byte at a
// time, which is right for ASCII names but would garble multi-byte UTF-8.
std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

class FilesTest : public ::testing::Test {
protected:
  std::string Path(const std::string &name) const { return roots_.Tmp() + "/" + name; }
  // Creates or empties the file, writes the bytes, then sets the mode. A failed ASSERT returns
  // from this helper alone; the test that called it carries on.
  void Make(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The mode comes last and through the descriptor: fchmod ignores the umask, and a file meant
    // to be 0444 can still be filled because it was opened as 0600.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
  // The caller owns the returned handle and has to close it, since its access and share mode count
  // against later openers until then.
  HANDLE Open(const std::string &path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
              DWORD flags = 0) {
    return CreateFileW(Wide(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
  }
  // Reads through plain POSIX calls, so the content can be seen even while a handle holds the file
  // unshared. A file that cannot be opened gives "", the same as an empty one.
  std::string Contents(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[256];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) {
      close(fd);
    }
    return out;
  }
  testsupport::TempRoots roots_;
};

TEST_F(FilesTest, AttributesByPathMapEachKindOfFile) {
  Make(Path("plain"), "12345");
  Make(Path("readonly"), "1", 0444);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("readonly-dir").c_str(), 0555), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink(Path("dir").c_str(), Path("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink(Path("plain").c_str(), Path("link-to-file").c_str()), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock = Path("sock");
  // Strictly less, because sun_path must also hold the terminating NUL that the copy below
  // includes.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
  // Closing the socket leaves its name in the file system, which is what the table needs.
  close(s);
  // bind makes the file with a mode cut by the umask; this sets it to a known value with the
  // owner's write bit on.
  ASSERT_EQ(chmod(sock.c_str(), 0755), 0);

  // Attributes are compared for equality, so an extra bit fails a row as surely as a missing one.
  // Sizes count for regular files alone: a directory or link has to report 0 even where lstat
  // gives it a size, such as the length of a link's target text.
  const struct {
    std::string path;
    DWORD attributes;
    DWORD sizeLow;
  } cases[] = {
      {Path("plain"), FILE_ATTRIBUTE_NORMAL, 5},
      {Path("readonly"), FILE_ATTRIBUTE_READONLY, 1},
      {Path("dir"), FILE_ATTRIBUTE_DIRECTORY, 0},
      {Path("readonly-dir"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, 0},
      {Path("fifo"), FILE_ATTRIBUTE_DEVICE, 0},
      {Path("sock"), FILE_ATTRIBUTE_DEVICE, 0},
      {"/dev/null", FILE_ATTRIBUTE_DEVICE, 0},
      // a link is reported as itself, never as what it points to
      {Path("link-to-dir"), FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {Path("link-to-file"), FILE_ATTRIBUTE_REPARSE_POINT, 0},
  };
  for (const auto &c : cases) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW(Wide(c.path).c_str(), GetFileExInfoStandard, &data)) << c.path;
    EXPECT_EQ(data.dwFileAttributes, c.attributes) << c.path;
    EXPECT_EQ(data.nFileSizeHigh, 0u) << c.path;
    EXPECT_EQ(data.nFileSizeLow, c.sizeLow) << c.path;
    EXPECT_EQ(GetFileAttributesW(Wide(c.path).c_str()), c.attributes) << c.path;
  }

  WIN32_FILE_ATTRIBUTE_DATA data;
  EXPECT_FALSE(GetFileAttributesExW(Wide(Path("missing")).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(Wide(Path("missing")).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, HandleReportsWhatThePathReports) {
  const std::string path = Path("big");
  // The 0444 applies to later opens; this descriptor may still write, so the ftruncate below works
  // on a file that is already read-only.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
  ASSERT_GE(fd, 0);
  // 3 * 2^32 + 7 = 12884901895 bytes, which splits into high half 3 and low half 7. Different
  // halves expose a swap or a cut to 32 bits.
  ASSERT_EQ(ftruncate(fd, (3ll << 32) + 7), 0); // sparse
  close(fd);

  WIN32_FILE_ATTRIBUTE_DATA byPath = {};
  ASSERT_TRUE(GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &byPath));
  HANDLE file = Open(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION byHandle = {};
  ASSERT_TRUE(GetFileInformationByHandle(file, &byHandle));
  EXPECT_EQ(byHandle.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(byHandle.dwFileAttributes, byPath.dwFileAttributes);
  EXPECT_EQ(byHandle.nFileSizeHigh, 3u);
  EXPECT_EQ(byHandle.nFileSizeLow, 7u);
  EXPECT_EQ(byPath.nFileSizeHigh, 3u);
  EXPECT_EQ(byPath.nFileSizeLow, 7u);
  EXPECT_EQ(byHandle.nNumberOfLinks, 1u);
  // FILETIME counts 100 ns ticks, so one step of the high half is about 429 seconds.
  EXPECT_EQ(byHandle.ftLastWriteTime.dwHighDateTime, byPath.ftLastWriteTime.dwHighDateTime);
  EXPECT_TRUE(CloseHandle(file));
  // The variable still holds the old value, and nothing was opened since, so the closed handle has
  // to be recognised as invalid.
  EXPECT_FALSE(GetFileInformationByHandle(file, &byHandle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, ShareModesConflictAsAmongWindowsOpeners) {
  const std::string path = Path("shared");
  Make(path, "data");
  const DWORD anyShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Both openers read, so the outcome turns on read sharing by both sides: {0, anyShare} fails
  // because the first does not share reading, {anyShare, 0} because the second does not.
  const struct {
    DWORD firstShare;
    DWORD secondShare;
    bool secondOpens;
  } cases[] = {
      {0, 0, false},
      {0, FILE_SHARE_READ, false},
      {0, anyShare, false},
      {FILE_SHARE_READ, 0, false},
      {anyShare, 0, false},
      {FILE_SHARE_READ, FILE_SHARE_READ, true},
      {anyShare, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
  };
  for (const auto &c : cases) {
    HANDLE first = Open(path, GENERIC_READ, c.firstShare);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Both handles belong to one process, so the conflict has to be found per open; classic fcntl
    // locks, owned by the process, would let the second through.
    HANDLE second = Open(path, GENERIC_READ, c.secondShare);
    if (c.secondOpens) {
      EXPECT_NE(second, INVALID_HANDLE_VALUE) << c.firstShare << " then " << c.secondShare;
      CloseHandle(second);
    } else {
      EXPECT_EQ(second, INVALID_HANDLE_VALUE) << c.firstShare << " then " << c.secondShare;
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // Closed at the end of each round, or the next row's first open would meet this row's share
    // mode.
    CloseHandle(first);
  }
  // closing releases the file for an exclusive opener
  HANDLE again = Open(path, GENERIC_READ, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

// Access against share, as Windows (under Wine) answers: an open is refused
// when it asks for an access the other handle does not share, or does not
// share one the other handle has; an open for attributes only is never.
TEST_F(FilesTest, AccessMeetsShareAsOnWindows) {
  const std::string path = Path("access");
  Make(path, "data");
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD rw = GENERIC_READ | GENERIC_WRITE;
  // Each row is checked in both directions. In the first, the second opener's read is in the
  // first's share, and the first's read and write are both in the second's share, so it opens. In
  // the sixth, the second shares everything but asks to read, which the first does not share, so
  // it is refused.
  const struct {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {rw, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {rw, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false}, // the first writes
      {rw, FILE_SHARE_READ, GENERIC_WRITE, all, false},            // writing is not shared
      {GENERIC_READ, all, GENERIC_WRITE, all, true},
      {GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_WRITE, true},
      {GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_READ, all, false},
      {GENERIC_READ, FILE_SHARE_READ, DELETE, all, false},
      {GENERIC_READ, all, DELETE, all, true},
      {DELETE, all, GENERIC_READ, FILE_SHARE_READ, false}, // the first deletes
      {GENERIC_READ, 0, 0, 0, true},                       // attributes only
      {0, 0, GENERIC_READ, 0, true},
  };
  for (const auto &c : cases) {
    // Names the row in any failure below, in hex because the values are bit flags.
    SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                    << c.secondAccess << "/" << c.secondShare);
    HANDLE first = Open(path, c.firstAccess, c.firstShare);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open(path, c.secondAccess, c.secondShare);
    if (c.secondOpens) {
      EXPECT_NE(second, INVALID_HANDLE_VALUE);
      CloseHandle(second);
    } else {
      EXPECT_EQ(second, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    CloseHandle(first);
  }
}

TEST_F(FilesTest, HeldFileIsNotTruncatedByAConflictingCreate) {
  const std::string path = Path("held");
  Make(path, "precious");
  HANDLE holder = Open(path, GENERIC_READ, 0);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS would empty the file, so the share check has to come before any truncation;
  // opening with O_TRUNC and checking afterwards would lose the content.
  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Contents(path), "precious");
  CloseHandle(holder);
}

TEST_F(FilesTest, DispositionsCreateAndTruncateAsAsked) {
  const std::string path = Path("made");
  const char text[] = "hello";
  DWORD written = 0;

  HANDLE file = Open(path, GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The read-only attribute marks the new file but does not bind the handle that creates it, which
  // goes on to write.
  file = Open(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The failed open above left ERROR_FILE_NOT_FOUND, so this shows that a successful create resets
  // the code.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Five bytes, without the array's terminating NUL.
  EXPECT_TRUE(WriteFile(file, text, 5, &written, nullptr));
  EXPECT_EQ(written, 5u);
  CloseHandle(file);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "made read-only";
  // Gives the owner write permission back for the write opens that follow.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);

  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  // Success with a code set: the handle is valid, and ERROR_ALREADY_EXISTS merely tells that the
  // file was there. Its content stays.
  file = Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(file);
  EXPECT_EQ(Contents(path), "hello");

  // Reports the same code as OPEN_ALWAYS but empties the file, so the content check tells the two
  // apart.
  file = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(file);
  EXPECT_EQ(Contents(path), "");

  // The file exists and is free, so the refusal comes from the combination of disposition and
  // access, not from the file.
  EXPECT_EQ(Open(path, GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE)
      << "truncating needs write access";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FilesTest, OnlyRegularFilesOpen) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0); // no writer: an open must not wait
  Make(Path("target"), "x");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  // The target is never created, so this row shows that the link itself is judged, not a missing
  // file behind it.
  ASSERT_EQ(symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  const struct {
    std::string path;
    DWORD access;
    DWORD error;
  } cases[] = {
      {Path("dir"), GENERIC_READ, ERROR_ACCESS_DENIED},
      {Path("dir"), GENERIC_WRITE, ERROR_ACCESS_DENIED},
      {Path("fifo"), GENERIC_READ, ERROR_ACCESS_DENIED},
      {"/dev/null", GENERIC_READ, ERROR_ACCESS_DENIED},
      // a link is never followed, whatever it points to, and says so
      {Path("link"), GENERIC_READ, ERROR_CANT_ACCESS_FILE},
      {Path("link"), GENERIC_WRITE, ERROR_CANT_ACCESS_FILE},
      {Path("dangling"), GENERIC_READ, ERROR_CANT_ACCESS_FILE},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Open(c.path, c.access, FILE_SHARE_READ), INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

// ERROR_FILE_NOT_FOUND only when the folder that would hold the file is
// there; a missing folder on the way is ERROR_PATH_NOT_FOUND
TEST_F(FilesTest, MissingFileAndMissingFolderGetTheirOwnCodes) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  Make(Path("file"), "x");
  ASSERT_EQ(symlink(Path("dir").c_str(), Path("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  // A link in the middle of a path is followed, unlike one at its end. POSIX answers ENOENT both
  // for a missing file and for a missing folder, so errno alone cannot separate the first rows
  // from "no-folder/missing"; "file/missing" gives ENOTDIR.
  const struct {
    std::string path;
    DWORD error;
  } cases[] = {
      {Path("missing"), ERROR_FILE_NOT_FOUND},
      {Path("dir/missing"), ERROR_FILE_NOT_FOUND},
      {Path("dir/missing/"), ERROR_FILE_NOT_FOUND},
      {Path("link-to-dir/missing"), ERROR_FILE_NOT_FOUND},
      {Path("no-folder/missing"), ERROR_PATH_NOT_FOUND},
      {Path("a/b/c/missing"), ERROR_PATH_NOT_FOUND},
      {Path("dangling/missing"), ERROR_PATH_NOT_FOUND},
      {Path("file/missing"), ERROR_PATH_NOT_FOUND},
      {"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto &c : cases) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Clears the code first, as neighbouring rows expect the same value and a stale one would
    // pass.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetFileAttributesExW(Wide(c.path).c_str(), GetFileExInfoStandard, &data))
        << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
    // Both dispositions need an existing file. Write access is asked for because TRUNCATE_EXISTING
    // without it ends in ERROR_INVALID_PARAMETER before the path's own code could be seen.
    for (DWORD disposition : {OPEN_EXISTING, TRUNCATE_EXISTING}) {
      SetLastError(ERROR_SUCCESS);
      EXPECT_EQ(Open(c.path, GENERIC_READ | GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE)
          << c.path;
      EXPECT_EQ(GetLastError(), c.error) << c.path << " disposition " << disposition;
    }
  }
  // nothing can be made in a folder that is not there
  for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(Open(Path("no-folder/new"), GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << "disposition " << disposition;
  }
  struct stat st;
  // The refused creates must not leave the folder behind as a side effect.
  EXPECT_NE(lstat(Path("no-folder").c_str(), &st), 0);
}

TEST_F(FilesTest, ReadsReturnWhatIsLeftAndZeroAtTheEnd) {
  const std::string path = Path("read");
  Make(path, "0123456789");
  HANDLE file = Open(path, GENERIC_READ, 0);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buf[8];
  // Starts at a value no read here can give, so the first check proves that the call stored its
  // count.
  DWORD got = 99;
  ASSERT_TRUE(ReadFile(file, buf, 8, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "01234567");
  // Two of the ten bytes are left, so asking for eight succeeds with a count of 2.
  ASSERT_TRUE(ReadFile(file, buf, 8, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "89");
  // The end of the file is a success with a count of 0, not an error; a reading loop has to stop
  // on the count.
  ASSERT_TRUE(ReadFile(file, buf, 8, &got, nullptr));
  EXPECT_EQ(got, 0u);
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr)) << "opened for reading only";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);
  EXPECT_FALSE(ReadFile(file, buf, 8, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(got, 0u);
}

} // namespace
