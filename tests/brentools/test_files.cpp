// Temporary folders, tree removal and removal at the next start.
#include <brentools/brentools.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <functional>

#include <gtest/gtest.h>

#include "logCapture.h"
#include "tempRoots.h"

namespace {

// lstat looks at the name itself, so a dangling symbolic link counts as existing and a link is not
// mistaken for its target.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The stream is a temporary: it is flushed and closed when the statement ends, so the next line of
// a test can already read the contents. An existing file is replaced.
void WriteFile(const std::string &path, const std::string &contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty contents
// also checks that the file is there.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// two boots, through the seam that stands in for the kernel's boot id
constexpr const char *kBootVariable = "BRENTOOLS_TEST_BOOT_ID";
// The two ids differ from the first character on, so an entry recorded under one never matches the
// other.
constexpr const char *kThisBoot = "0a0a0a0a-1111-2222-3333-444444444444";
constexpr const char *kLaterBoot = "0b0b0b0b-5555-6666-7777-888888888888";

using testsupport::FolderEntries;

// Splits at newlines and sorts, so two lists compare equal whatever the order of their entries.
// Duplicates stay, and so does a last line without a newline.
std::vector<std::string> SortedLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A process that uses a folder while it lives: its working folder is in it,
// or it holds a file in it open.  Killed and reaped when this goes.
class FolderUser {
public:
  // The empty file name tells Start to open nothing, so the working folder is the only tie to dir.
  static std::optional<FolderUser> WithCwd(const std::string &dir) { return Start(dir, ""); }
  // The process sits in "/", so the open descriptor is its only tie to the folder of the file.
  static std::optional<FolderUser> HoldingOpen(const std::string &file) {
    return Start("/", file);
  }
  // The moved-from object gives up the process: with pid_ at -1 its destructor kills nothing.
  // Start's return through std::optional and the vector of users in a test both rely on this.
  FolderUser(FolderUser &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  FolderUser(const FolderUser &) = delete;
  ~FolderUser() { Stop(); }
  // May be called more than once, as the destructor calls it again. The test for a positive pid
  // matters, because kill(-1, ...) would signal every process it may reach. After waitpid the
  // child is gone, so a sweep that follows cannot see it as a user of the folder.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  explicit FolderUser(pid_t pid) : pid_(pid) {}
  static std::optional<FolderUser> Start(const std::string &cwd, const std::string &openFile) {
    // The pipe carries one byte from child to parent once the child is in its folder or holds its
    // file. Without that wait a test could run its sweep before the folder is in use.
    int ready[2];
    if (pipe(ready) != 0) {
      return std::nullopt;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (chdir(cwd.c_str()) != 0 ||
          (!openFile.empty() && open(openFile.c_str(), O_RDONLY) < 0)) {
        // _exit leaves without running the exit handlers and stdio flushes that the child
        // inherited from the test program. The closed pipe tells the parent of the failure.
        _exit(1);
      }
      (void)!write(ready[1], "x", 1);
      // pause returns after a handled signal, so the loop keeps the child alive until SIGKILL.
      for (;;) {
        pause();
      }
    }
    // Must come before the read. While the parent still held a write end, a child that exited
    // early would give no end of file and the read would block for good.
    close(ready[1]);
    char c = 0;
    // read gives 1 for the ready byte and 0 when the child exited without writing it. After a
    // failed fork pid is -1 and read is not called.
    bool up = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!up) {
      if (pid > 0) {
        // A child that never reported has left through _exit(1), so it only needs reaping, not
        // killing.
        waitpid(pid, nullptr, 0);
      }
      return std::nullopt;
    }
    return FolderUser(pid);
  }
  pid_t pid_;
};

class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The log capture is one shared object, so messages of an earlier test are cleared before this
    // one looks at the log.
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
    setenv(kBootVariable, kThisBoot, 1);
  }
  void TearDown() override { unsetenv(kBootVariable); }
  // a reboot as the list sees it: the runtime root emptied, another boot id
  void Reboot() {
    // Both steps are needed: the runtime root holds a boot-id file that outranks the variable, so
    // a new value in the variable counts only once that file is gone.
    testsupport::RemoveTree(roots_.Runtime());
    setenv(kBootVariable, kLaterBoot, 1);
  }
  std::string ListPath() const { return roots_.State() + "/delayed-unlink.list"; }
  // a tree with a folder, files and links that point outside it
  std::string MakeTree(const std::string &name) {
    // Call MakeOutside first: with outside_ still empty, both symlink calls would fail. The checks
    // here are EXPECT because gtest's ASSERT macros work only in functions that return void, and
    // this one returns the path.
    std::string top = roots_.Top() + "/" + name;
    EXPECT_EQ(mkdir(top.c_str(), 0700), 0);
    EXPECT_EQ(mkdir((top + "/sub").c_str(), 0700), 0);
    EXPECT_EQ(mkdir((top + "/sub/deeper").c_str(), 0700), 0);
    WriteFile(top + "/a.txt", "a");
    WriteFile(top + "/sub/deeper/b.txt", "b");
    // Two kinds of link are made, one to a folder and one to a file. A removal that followed the
    // first would empty the outside folder and lose keep.txt.
    EXPECT_EQ(symlink(outside_.c_str(), (top + "/sub/toOutside").c_str()), 0);
    EXPECT_EQ(symlink((outside_ + "/keep.txt").c_str(), (top + "/fileLink").c_str()), 0);
    return top;
  }
  // Sets outside_, which MakeTree links to. A failed ASSERT here ends only this helper, not the
  // test that called it.
  void MakeOutside() {
    outside_ = roots_.Top() + "/outside";
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
    WriteFile(outside_ + "/keep.txt", "keep");
  }

  testsupport::TempRoots roots_;
  std::string outside_;
};

TEST_F(FilesTest, SafeRandomTmpDirIsPrivateAndReusedWhileItStaysSo) {
  // Each call returns a string of its own that the caller frees, even when two calls name the same
  // folder.
  char *first = File_GetSafeRandomTmpDir(TRUE);
  char *second = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // one folder per base, not one per call (each would stay behind empty)
  EXPECT_STREQ(first, second);
  // once it is gone, or no longer private, a new one is made
  ASSERT_EQ(rmdir(first), 0);
  char *third = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(third, nullptr);
  // The folder still exists and is still ours, but others can now read it. That alone must make
  // the next call pass it over.
  ASSERT_EQ(chmod(third, 0755), 0);
  char *fourth = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(fourth, nullptr);
  EXPECT_STRNE(third, fourth);
  ASSERT_EQ(chmod(third, 0700), 0);
  free(third);
  for (const char *dir : {fourth}) {
    SCOPED_TRACE(dir);
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(std::string(dir).rfind(roots_.Tmp() + "/", 0), 0u) << "not under the configured base";
    struct stat st;
    ASSERT_EQ(lstat(dir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also covers the set-id and sticky bits, so a mode such as 01700 would fail
    // here too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  free(first);
  free(second);
  free(fourth);
}

TEST_F(FilesTest, SafeRandomTmpDirStaysPrivateUnderAWideUmask) {
  // This umask takes the owner's write bit as well: a plain mkdir with 0700 would give 0700 &
  // ~0277 = 0500. The folder reaches 0700 only if the mode is set apart from the umask.
  mode_t old = umask(0277);
  char *dir = File_GetSafeRandomTmpDir(TRUE);
  // The umask belongs to the whole process, so it is put back before an ASSERT can leave the test.
  umask(old);
  ASSERT_NE(dir, nullptr);
  struct stat st;
  ASSERT_EQ(lstat(dir, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  free(dir);
}

TEST_F(FilesTest, SafeRandomTmpDirRefusesABaseThatIsNoRealFolder) {
  std::string file = roots_.Top() + "/plain";
  WriteFile(file, "x");
  std::string link = roots_.Top() + "/link";
  // The link's target is a base that is accepted when named directly, so the refusal below can
  // only come from the link itself.
  ASSERT_EQ(symlink(roots_.Tmp().c_str(), link.c_str()), 0);
  for (const std::string &base : {file, link, roots_.Top() + "/missing"}) {
    SCOPED_TRACE(base);
    setenv("BRENTOOLS_TMP_ROOT", base.c_str(), 1);
    EXPECT_EQ(File_GetSafeRandomTmpDir(TRUE), nullptr);
  }
  // nothing was made in the link's target
  EXPECT_EQ(rmdir(roots_.Tmp().c_str()), 0);
}

TEST_F(FilesTest, CreateDirectoryOnlyWhenNew) {
  // the plug-in's names end in a backslash, which separates as '/' does
  std::string name = roots_.Tmp() + "\\1a2b3c4d\\";
  EXPECT_TRUE(File_CreateDirectory(name.c_str()));
  struct stat st;
  ASSERT_EQ(lstat((roots_.Tmp() + "/1a2b3c4d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // To the kernel a backslash is an ordinary character, so an unconverted name would have made a
  // folder beside the base, with backslashes in its name.
  EXPECT_FALSE(Exists(roots_.Tmp() + "\\1a2b3c4d\\"));
  // Cleared so that the code checked below must have been set by this second call.
  SetLastError(0);
  EXPECT_FALSE(File_CreateDirectory(name.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last part of a path is created. Missing parents are not filled in but reported as not
  // found.
  EXPECT_FALSE(File_CreateDirectory((roots_.Tmp() + "/no/such/parent").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, DeleteTreeNeverFollowsALinkOutOfTheTree) {
  MakeOutside();
  std::string top = MakeTree("tree");
  EXPECT_TRUE(File_DeleteDirectoryTree(top.c_str()));
  EXPECT_FALSE(Exists(top));
  EXPECT_EQ(ReadFile(outside_ + "/keep.txt"), "keep");
}

TEST_F(FilesTest, DeleteTreeTakesBackslashNames) {
  MakeOutside();
  MakeTree("tree");
  EXPECT_TRUE(File_DeleteDirectoryTree((roots_.Top() + "\\tree\\").c_str()));
  EXPECT_FALSE(Exists(roots_.Top() + "/tree"));
  EXPECT_TRUE(Exists(outside_ + "/keep.txt"));
}

TEST_F(FilesTest, DeleteTreeRefusesALinkAsTheTop) {
  MakeOutside();
  std::string link = roots_.Top() + "/topLink";
  ASSERT_EQ(symlink(outside_.c_str(), link.c_str()), 0);
  // The forms with a separator at the end matter: lstat on "topLink/" follows the link and reports
  // a folder. The refusal must hold for them as well as for the bare name.
  for (const std::string &path : {link, link + "/", link + "\\"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(File_DeleteDirectoryTree(path.c_str()));
    EXPECT_TRUE(Exists(outside_ + "/keep.txt"));
  }
  EXPECT_FALSE(File_DeleteDirectoryTree((roots_.Top() + "/missing").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, UnlinkDelayedRecordsAndTheNextStartRemoves) {
  MakeOutside();
  std::string tree = MakeTree("tree");
  std::string root = roots_.Tmp() + "/brentools-x";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/1a2b3c4d").c_str(), 0700), 0);
  WriteFile(root + "/1a2b3c4d/setup.exe", "MZ");
  std::string file = roots_.Top() + "/lone.txt";
  WriteFile(file, "x");

  EXPECT_EQ(File_UnlinkDelayed(tree.c_str()), 0);
  // The path goes into the list with '/' as separator and none at the end, as the expected text
  // below shows.
  EXPECT_EQ(File_UnlinkDelayed((root + "\\1a2b3c4d\\").c_str()), 0);
  EXPECT_EQ(File_UnlinkDelayed(file.c_str()), 0);
  const std::string boot = std::string(kThisBoot) + " ";
  // Each entry is one line of boot id, a space and the absolute path, in the order of the calls.
  const std::string list = boot + tree + "\n" + boot + root + "/1a2b3c4d\n" + boot + file + "\n";
  EXPECT_EQ(ReadFile(ListPath()), list);
  struct stat st;
  ASSERT_EQ(stat(ListPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // nothing goes before the next start
  EXPECT_TRUE(Exists(tree));
  // nor at a start in the same boot: the installer may still run
  File_RunDelayedUnlinks();
  EXPECT_TRUE(Exists(tree));
  EXPECT_TRUE(Exists(root + "/1a2b3c4d/setup.exe"));
  EXPECT_TRUE(Exists(file));
  // Entries that still wait are put back byte for byte, so a start within the same boot changes
  // nothing in the list.
  EXPECT_EQ(ReadFile(ListPath()), list);
  // the boot is the one the runtime root remembers (the unit's /proc has no
  // kernel boot id to read), not whatever the kernel's says at each start
  EXPECT_EQ(ReadFile(roots_.Runtime() + "/boot-id"), std::string(kThisBoot) + "\n");
  // Only the variable changes here, while the runtime root still remembers kThisBoot. The start is
  // therefore taken as one of the same boot and the tree stays.
  setenv(kBootVariable, kLaterBoot, 1);
  File_RunDelayedUnlinks();
  EXPECT_TRUE(Exists(tree));

  Reboot();
  File_RunDelayedUnlinks();
  EXPECT_FALSE(Exists(tree));
  EXPECT_FALSE(Exists(root + "/1a2b3c4d"));
  // Only the listed subfolder goes. Its parent was never listed and stays, even though it is now
  // empty.
  EXPECT_TRUE(Exists(root));
  EXPECT_FALSE(Exists(file));
  // With no entry left waiting, the list file itself is removed rather than left empty.
  EXPECT_FALSE(Exists(ListPath()));
  EXPECT_EQ(ReadFile(outside_ + "/keep.txt"), "keep");
  EXPECT_TRUE(testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN).empty());
  // a second start finds nothing to do
  File_RunDelayedUnlinks();
}

TEST_F(FilesTest, RunDelayedUnlinksSkipsGarbledAndUnfinishedLines) {
  std::string gone = roots_.Top() + "/gone";
  std::string kept = roots_.Top() + "/kept";
  std::string cut = roots_.Top() + "/keptToo";
  for (const auto &d : {gone, kept, cut}) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  }
  // relative, blank, the root, a NUL and a last line cut short by a crash
  // ("/keptToo" cut to ".../kept" must not remove ".../kept")
  std::string list = "relative/path\n\n/\n" + gone + "\n" + std::string("/x\0y\n", 5) + kept;
  WriteFile(ListPath(), list);
  File_RunDelayedUnlinks();
  EXPECT_FALSE(Exists(gone));
  // This path is complete and the folder exists; the missing newline at the end of the list is all
  // that keeps it from being removed.
  EXPECT_TRUE(Exists(kept));
  EXPECT_TRUE(Exists(cut));
  EXPECT_FALSE(Exists(ListPath()));
  auto &log = testsupport::LogCapture::Get();
  for (int line : {1, 2, 3, 5}) {
    EXPECT_TRUE(log.Contains(BRENTOOLS_LOG_DOMAIN,
                             "File_RunDelayedUnlinks: ignoring garbled line " +
                                 std::to_string(line) + " of " + ListPath() + ".taken\n",
                             G_LOG_LEVEL_WARNING))
        << line;
  }
  EXPECT_TRUE(log.Contains(BRENTOOLS_LOG_DOMAIN,
                           "File_RunDelayedUnlinks: ignoring unfinished line 6 of " + ListPath() +
                               ".taken\n"));
}

TEST_F(FilesTest, RunDelayedUnlinksTakesUpWhatACrashedRunLeft) {
  std::string first = roots_.Top() + "/first";
  std::string second = roots_.Top() + "/second";
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  // Stands for a run that took the list and ended before it was through. Its one entry has no boot
  // id, so it does not wait for a later boot.
  WriteFile(ListPath() + ".taken", first + "\n");
  ASSERT_EQ(File_UnlinkDelayed(second.c_str()), 0);
  // The second entry was recorded under kThisBoot, so without a reboot it would be kept and the
  // test could not show both lists being handled.
  Reboot();
  File_RunDelayedUnlinks();
  EXPECT_FALSE(Exists(first));
  EXPECT_FALSE(Exists(second));
  EXPECT_FALSE(Exists(ListPath() + ".taken"));
}

TEST_F(FilesTest, UnlinkDelayedRefusesAPathThatWouldSplitALine) {
  // Written as it stands, this path would make two lines, and the second, "/etc", would read as an
  // entry of its own. It is refused before the list is even created.
  std::string evil = roots_.Top() + "/a\n/etc";
  EXPECT_NE(File_UnlinkDelayed(evil.c_str()), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_NE(File_UnlinkDelayed(""), 0);
  EXPECT_FALSE(Exists(ListPath()));
}

TEST_F(FilesTest, UnlinkDelayedMakesARelativePathAbsolute) {
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // list is checked.
  g_autofree gchar *cwd = g_get_current_dir();
  ASSERT_EQ(chdir(roots_.Top().c_str()), 0);
  EXPECT_EQ(File_UnlinkDelayed("rel"), 0);
  ASSERT_EQ(chdir(cwd), 0);
  // The path is resolved when it is recorded, not when it is removed, since a later start may run
  // in another working folder.
  EXPECT_EQ(ReadFile(ListPath()), std::string(kThisBoot) + " " + roots_.Top() + "/rel\n");
}

// ---- the base for downloads ------------------------------------------------

// Every folder from "/" down to the base counts: one that another user may
// write lets her exchange the base (or a folder on the way) for a copy of
// her own between the base's choice and the installer's start.
TEST_F(FilesTest, SafeRandomTmpDirRefusesABaseThatOthersMayChange) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give folders to another user (uid 65534)";
  }
  const std::string top = roots_.Top();
  // a folder at path with owner and mode
  auto folder = [](const std::string &path, uid_t owner, mode_t mode) {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
  };
  // the base right in the test's folder, with owner and mode
  auto baseHere = [&](uid_t owner, mode_t mode) {
    return [&folder, top, owner, mode] {
      folder(top + "/b", owner, mode);
      return top + "/b";
    };
  };
  struct Case {
    const char *name;
    std::function<std::string()> make; // makes the folders, yields the base
    std::string refused;               // the folder refused; "" when accepted
    uid_t owner = 0;
    mode_t mode = 0;
  };
  const std::vector<Case> cases = {
      {"another user's, open to all", baseHere(65534, 0777), top + "/b", 65534, 0777},
      {"another user's, closed", baseHere(65534, 0700), top + "/b", 65534, 0700},
      {"root's, open to all", baseHere(0, 0777), top + "/b", 0, 0777},
      {"root's, writable by its group", baseHere(0, 0770), top + "/b", 0, 0770},
      {"root's, writable by others", baseHere(0, 0703), top + "/b", 0, 0703},
      {"root's, sticky and open to all", baseHere(0, 01777), ""},
      {"root's, readable by all", baseHere(0, 0755), ""},
      {"root's and closed, in a folder that all may write",
       [&] {
         folder(top + "/drop", 0, 0777);
         folder(top + "/drop/b", 0, 0700);
         return top + "/drop/b";
       },
       top + "/drop", 0, 0777},
      {"root's and closed, in a folder that its group may write",
       [&] {
         folder(top + "/drop", 0, 0775);
         folder(top + "/drop/b", 0, 0700);
         return top + "/drop/b";
       },
       top + "/drop", 0, 0775},
      {"root's, in another user's folder in a sticky one",
       [&] {
         folder(top + "/sticky", 0, 01777);
         folder(top + "/sticky/hers", 65534, 0755);
         folder(top + "/sticky/hers/b", 0, 0700);
         return top + "/sticky/hers/b";
       },
       top + "/sticky/hers", 65534, 0755},
      {"root's, in root's folder in a sticky one",
       [&] {
         folder(top + "/sticky", 0, 01777);
         folder(top + "/sticky/ours", 0, 0755);
         folder(top + "/sticky/ours/b", 0, 0700);
         return top + "/sticky/ours/b";
       },
       ""},
      {"root's, two folders below root's own",
       [&] {
         folder(top + "/good", 0, 0755);
         folder(top + "/good/deeper", 0, 0711);
         folder(top + "/good/deeper/b", 0, 0700);
         return top + "/good/deeper/b";
       },
       ""},
  };
  auto &log = testsupport::LogCapture::Get();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = c.make();
    setenv("BRENTOOLS_TMP_ROOT", base.c_str(), 1);
    log.Clear();
    char *dir = File_GetSafeRandomTmpDir(TRUE);
    if (c.refused.empty()) {
      EXPECT_NE(dir, nullptr);
      EXPECT_EQ(FolderEntries(base).size(), 1u);
      EXPECT_TRUE(log.Texts(BRENTOOLS_LOG_DOMAIN).empty());
    } else {
      EXPECT_EQ(dir, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      char mode[8];
      g_snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(log.Texts(BRENTOOLS_LOG_DOMAIN),
                std::vector<std::string>{"File_GetSafeRandomTmpDir: refusing " + base + ": " +
                                         c.refused + " is owned by uid " + std::to_string(c.owner) +
                                         " with mode " + mode +
                                         "; every folder from / down to a base for downloads "
                                         "must be owned by root or uid 0 and writable by no one "
                                         "else unless sticky\n"});
      EXPECT_TRUE(FolderEntries(base).empty()) << "something was made in a refused base";
    }
    free(dir);
    for (const char *made : {"/b", "/drop", "/sticky", "/good"}) {
      testsupport::RemoveTree(top + made);
    }
  }
}

// A link anywhere on the way could be pointed elsewhere by whoever may
// write its folder; the base is never reached through one.
TEST_F(FilesTest, SafeRandomTmpDirRefusesALinkOnTheWayToTheBase) {
  const std::string real = roots_.Top() + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((real + "/base").c_str(), 0700), 0);
  const std::string link = roots_.Top() + "/link";
  ASSERT_EQ(symlink("real", link.c_str()), 0);
  const std::string base = link + "/base";
  setenv("BRENTOOLS_TMP_ROOT", base.c_str(), 1);
  auto &log = testsupport::LogCapture::Get();
  log.Clear();
  EXPECT_EQ(File_GetSafeRandomTmpDir(TRUE), nullptr);
  EXPECT_EQ(log.Texts(BRENTOOLS_LOG_DOMAIN),
            std::vector<std::string>{"File_GetSafeRandomTmpDir: refusing " + base + ": " + link +
                                     " is a symbolic link\n"});
  EXPECT_TRUE(FolderEntries(real + "/base").empty()) << "something was made through the link";
  // the same folder named without the link is a good base
  setenv("BRENTOOLS_TMP_ROOT", (real + "/base").c_str(), 1);
  char *dir = File_GetSafeRandomTmpDir(TRUE);
  EXPECT_NE(dir, nullptr);
  free(dir);
}

// noexec keeps no installer from running: version checks may use such a
// base, and only a run that would launch is refused, by File_CanLaunchFrom.
TEST_F(FilesTest, ANoexecBaseServesVersionChecksButNoLaunch) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a noexec tmpfs";
  }
  std::string base = roots_.Top() + "/noexec";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  if (mount("tmpfs", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a noexec tmpfs: " << g_strerror(errno);
  }
  setenv("BRENTOOLS_TMP_ROOT", base.c_str(), 1);
  auto &log = testsupport::LogCapture::Get();
  char *dir = File_GetSafeRandomTmpDir(TRUE);
  std::vector<std::string> chosen = log.Texts(BRENTOOLS_LOG_DOMAIN);
  log.Clear();
  gboolean launchable = dir != nullptr ? File_CanLaunchFrom(dir) : TRUE;
  std::vector<std::string> launch = log.Texts(BRENTOOLS_LOG_DOMAIN);
  // a base that may run programs is launchable
  setenv("BRENTOOLS_TMP_ROOT", roots_.Tmp().c_str(), 1);
  char *plain = File_GetSafeRandomTmpDir(TRUE);
  log.Clear();
  EXPECT_TRUE(plain != nullptr && File_CanLaunchFrom(plain));
  EXPECT_TRUE(log.Texts(BRENTOOLS_LOG_DOMAIN).empty());
  free(plain);
  EXPECT_EQ(umount2(base.c_str(), MNT_DETACH), 0);
  ASSERT_NE(dir, nullptr);
  free(dir);
  EXPECT_TRUE(chosen.empty());
  EXPECT_FALSE(launchable);
  EXPECT_EQ(launch, std::vector<std::string>{"File_CanLaunchFrom: refusing " + base +
                                             ": its file system is mounted noexec, so no "
                                             "installer downloaded there could be started\n"});
}

// Without BRENTOOLS_TMP_ROOT and TMPDIR the base is the service's cache folder.
// Each case runs in a child of its own mount namespace, with a fresh tmpfs
// over /var/cache (or /var), so the machine's folders stay untouched.
TEST_F(FilesTest, SafeRandomTmpDirDefaultsToTheCacheFolderAndNeverToTmp) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a mount namespace of its own";
  }
  struct Case {
    const char *name;
    const char *mountOn;
    uid_t runAs;
    const char *warning; // "" when the cache folder is made and used
    // without it, version checks still get a folder, of the runtime root,
    // from which no installer is started
    bool documentsFolder = false;
  };
  const std::vector<Case> cases = {
      {"made 0700 when missing", "/var/cache", 0, ""},
      {"no /var/cache to make it in", "/var", 0,
       "File_GetSafeRandomTmpDir: cannot create /var/cache/brentools, the folder for downloads: "
       "No such file or directory\n",
       true},
      {"a service that may not make it", "/var/cache", 65534,
       "File_GetSafeRandomTmpDir: cannot create /var/cache/brentools, the folder for downloads: "
       "Permission denied\n"},
  };
  enum {
    kOk = 0,
    kNoNamespace = 77,
    kWrongResult = 1,
    kWrongFolder = 2,
    kWrongLog = 3,
    kLeft = 4,
    kLaunchable = 5
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", c.mountOn, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
          (c.runAs != 0 && setresuid(c.runAs, c.runAs, c.runAs) != 0)) {
        _exit(kNoNamespace);
      }
      unsetenv("BRENTOOLS_TMP_ROOT");
      unsetenv("TMPDIR");
      testsupport::LogCapture::Get().Clear();
      char *dir = File_GetSafeRandomTmpDir(TRUE);
      std::vector<std::string> logged = testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN);
      if (*c.warning == '\0') {
        struct stat st;
        if (dir == nullptr || std::string(dir).rfind("/var/cache/brentools/brentools-", 0) != 0) {
          _exit(kWrongResult);
        }
        if (lstat("/var/cache/brentools", &st) != 0 || !S_ISDIR(st.st_mode) ||
            (st.st_mode & 07777) != 0700 || st.st_uid != 0) {
          _exit(kWrongFolder);
        }
        _exit(logged.empty() ? kOk : kWrongLog);
      }
      if (logged != std::vector<std::string>{c.warning}) {
        _exit(kWrongLog);
      }
      if (c.documentsFolder) {
        const std::string documents =
            std::string(getenv("BRENTOOLS_RUNTIME_ROOT")) + "/downloads/brentools-";
        if (dir == nullptr || std::string(dir).rfind(documents, 0) != 0) {
          _exit(kWrongResult);
        }
        testsupport::LogCapture::Get().Clear();
        if (File_CanLaunchFrom(dir)) {
          _exit(kLaunchable);
        }
        const std::string refusal = "File_CanLaunchFrom: refusing " + std::string(dir) +
                                    ": /var/cache/brentools, the folder for downloads, could not "
                                    "be made, and no installer is started from the runtime root\n";
        if (testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN) !=
            std::vector<std::string>{refusal}) {
          _exit(kWrongLog);
        }
      } else if (dir != nullptr) {
        _exit(kWrongResult);
      }
      // nothing was made in the system's temporary folder instead
      GDir *tmp = g_dir_open("/tmp", 0, nullptr);
      while (const char *name = tmp != nullptr ? g_dir_read_name(tmp) : nullptr) {
        if (strncmp(name, "brentools-", 10) == 0) {
          _exit(kLeft);
        }
      }
      _exit(kOk);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) {
      GTEST_SKIP() << "no mount namespace with a tmpfs over " << c.mountOn;
    }
    EXPECT_EQ(WEXITSTATUS(status), kOk)
        << "1: wrong result, 2: wrong cache folder, 3: wrong log, 4: a folder in /tmp, 5: an "
           "installer could be started from the runtime root";
  }
}

TEST_F(FilesTest, SafeRandomTmpDirFallsBackToTmpdirWithoutTheOverride) {
  const char *old = getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer hold once TMPDIR is changed
  // below.
  std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  std::string viaTmpdir = roots_.Top() + "/viaTmpdir";
  ASSERT_EQ(mkdir(viaTmpdir.c_str(), 0700), 0);
  unsetenv("BRENTOOLS_TMP_ROOT");
  // The value ends in a slash on purpose: the prefix checked below has a single separator, so the
  // extra one must not show up in the result.
  setenv("TMPDIR", (viaTmpdir + "/").c_str(), 1);
  char *dir = File_GetSafeRandomTmpDir(TRUE);
  // TMPDIR is put back before the first ASSERT that could leave the test, and removed again if it
  // was not set before.
  if (saved) {
    setenv("TMPDIR", saved->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(std::string(dir).rfind(viaTmpdir + "/brentools-", 0), 0u) << dir;
  free(dir);
}

TEST_F(FilesTest, SafeRandomTmpDirTakesUpTheFolderOfAnEarlierStart) {
  const std::string base = roots_.Tmp();
  // what an earlier start of the service made, and look-alikes that are not ours to use
  const std::string earlier = base + "/brentools-Ab12Cd";
  ASSERT_EQ(mkdir(earlier.c_str(), 0700), 0);
  // Has the right prefix but is open to others, so it must be passed over just like the third
  // folder in the test of reuse.
  ASSERT_EQ(mkdir((base + "/brentools-0open0").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/elsewhere").c_str(), 0700), 0);
  // The target is relative and resolves to the 0700 folder beside it, so being a link is the only
  // thing wrong with this name.
  ASSERT_EQ(symlink("elsewhere", (base + "/brentools-0link0").c_str()), 0);
  char *dir = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(std::string(dir), earlier);
  free(dir);
  // The four are the earlier folder, the open one, "elsewhere" and the link. A fifth would mean
  // that the earlier folder was not taken up.
  EXPECT_EQ(FolderEntries(base).size(), 4u) << "a new folder was made";
}

// ---- removal at the first start of a later boot -----------------------------

TEST_F(FilesTest, RunDelayedUnlinksKeepsWhatThisBootOrARunningProcessStillNeeds) {
  const std::string top = roots_.Top();
  struct Entry {
    const char *name;
    std::string line; // as the list holds it, given the path
    bool inUse;       // a process has its working folder or an open file in it
    bool kept;
  };
  const std::string earlierBoot = "0c0c0c0c-9999-aaaa-bbbb-cccccccccccc";
  // An entry waits if it carries the current boot id or if a process uses its folder. Another
  // boot's id, or none at all, lets it go. Keep "thisBoot" first, as the last check reads
  // entries[0].
  std::vector<Entry> entries = {
      {"thisBoot", std::string(kThisBoot) + " ", false, true},
      {"earlierBoot", earlierBoot + " ", false, false},
      {"oldFormat", "", false, false},
      {"earlierBootInUse", earlierBoot + " ", true, true},
      {"oldFormatInUse", "", true, true},
  };
  std::string list, keptLines;
  std::vector<FolderUser> users;
  for (Entry &e : entries) {
    std::string dir = top + "/" + e.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    WriteFile(dir + "/setup.exe", "MZ");
    // Until here the line holds only the boot id and a space, or nothing. Now it becomes the full
    // text, used for the list and later for what must be left of it.
    e.line += dir + "\n";
    list += e.line;
    if (e.inUse) {
      // Both ways of using a folder are covered: one entry by an open file, the other by a working
      // folder.
      std::optional<FolderUser> user = std::string(e.name) == "oldFormatInUse"
                                           ? FolderUser::HoldingOpen(dir + "/setup.exe")
                                           : FolderUser::WithCwd(dir);
      ASSERT_TRUE(user);
      users.push_back(std::move(*user));
    }
  }
  // The list is written by hand because File_UnlinkDelayed records the current boot, while this
  // test also needs entries of another boot and entries without an id.
  WriteFile(ListPath(), list);
  File_RunDelayedUnlinks();
  std::string expectedList;
  for (const Entry &e : entries) {
    EXPECT_EQ(Exists(top + "/" + e.name + "/setup.exe"), e.kept) << e.name;
    if (e.kept) {
      expectedList += e.line;
    }
  }
  // what waits is listed again, each entry as it was
  EXPECT_EQ(SortedLines(ReadFile(ListPath())), SortedLines(expectedList));
  EXPECT_FALSE(Exists(ListPath() + ".taken"));

  // once the processes have ended, only the entry of this boot still waits
  users.clear();
  // No reboot is needed here: the two entries in use had waited only for their processes, which
  // clearing the vector killed and reaped.
  File_RunDelayedUnlinks();
  for (const Entry &e : entries) {
    EXPECT_EQ(Exists(top + "/" + e.name), std::string(e.name) == "thisBoot") << e.name;
  }
  EXPECT_EQ(ReadFile(ListPath()), entries[0].line);
}

// ---- what killed runs leave ---------------------------------------------------

TEST_F(FilesTest, RemoveTmpLeftoversTakesWhatNoWaitingEntryNamesAndNoProcessUses) {
  char *dir = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(dir, nullptr);
  const std::string own = dir;
  free(dir);
  // One folder for each fate: "launched" gets an entry in the list, "inUse" gets a process, and
  // "killed" has neither and must go.
  for (const char *run : {"launched", "killed", "inUse"}) {
    ASSERT_EQ(mkdir((own + "/" + run).c_str(), 0700), 0);
    WriteFile(own + "/" + run + "/setup.part", "MZ");
  }
  ASSERT_EQ(File_UnlinkDelayed((own + "/launched").c_str()), 0);
  std::optional<FolderUser> user = FolderUser::WithCwd(own + "/inUse");
  ASSERT_TRUE(user);
  // an empty private folder of an earlier version's start
  const std::string older = roots_.Tmp() + "/brentools-zzzzzz";
  ASSERT_EQ(mkdir(older.c_str(), 0700), 0);
  // not ours: left alone
  const std::string foreign = roots_.Tmp() + "/someone-else";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);

  // The boot has not changed, so this keeps the entry for "launched", and the sweep that follows
  // must respect it.
  File_RunDelayedUnlinks();
  File_RemoveTmpLeftovers();
  EXPECT_EQ(FolderEntries(own), (std::vector<std::string>{"inUse", "launched"}));
  EXPECT_TRUE(Exists(own + "/launched/setup.part"));
  EXPECT_FALSE(Exists(older));
  EXPECT_TRUE(Exists(foreign));

  // With its process gone nothing protects "inUse", so the second sweep takes it. "launched" stays
  // because its entry still waits.
  user->Stop();
  File_RemoveTmpLeftovers();
  EXPECT_EQ(FolderEntries(own), std::vector<std::string>{"launched"});
}

TEST_F(FilesTest, NothingAccumulatesOverAThousandStartsAndAHundredKills) {
  // each start: the delayed removals and the sweep, then one run in the
  // base; every tenth run is killed with its partial download in place
  for (int start = 0; start < 1000; start++) {
    File_RunDelayedUnlinks();
    File_RemoveTmpLeftovers();
    char *dir = File_GetSafeRandomTmpDir(TRUE);
    ASSERT_NE(dir, nullptr) << start;
    std::string run = std::string(dir) + "/" + std::to_string(start);
    free(dir);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    // True for 0, 10, 20 and so on up to 990, which makes the hundred kills among the thousand
    // starts. Such a run leaves its folder with a file in it, while the others remove their own.
    if (start % 10 == 0) {
      WriteFile(run + "/brentools-installer", std::string(4096, 'x'));
    } else {
      ASSERT_EQ(rmdir(run.c_str()), 0);
    }
  }
  File_RunDelayedUnlinks();
  File_RemoveTmpLeftovers();
  std::vector<std::string> left = FolderEntries(roots_.Tmp());
  // One private folder serves all the starts. A second entry would mean that some start made a new
  // one instead of taking up the old.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(FolderEntries(roots_.Tmp() + "/" + left[0]).empty());
}

// ---- the path of the installer, just before its start -------------------------

TEST_F(FilesTest, IsSafeToLaunchOnlyWhenNoOneElseCanChangeThePath) {
  const std::string base = roots_.Tmp();
  const std::string own = base + "/brentools-Launch";
  const std::string run = own + "/1a2b3c4d";
  const std::string version = run + "/12.4.7";
  const std::string installer = version + "/brentools-installer";
  struct Case {
    const char *name;
    std::function<void()> change;
    bool safe;
    std::string warning; // "" when safe
    bool needsRoot = false;
  };
  const std::string refusing = "File_IsSafeToLaunch: refusing " + installer + ": ";
  const std::string me = " is owned by uid " + std::to_string(geteuid());
  const std::vector<Case> cases = {
      {"as downloaded", [] {}, true, ""},
      {"the run folder open to all", [&] { chmod(run.c_str(), 0777); }, false,
       refusing + run + me + " with mode 0777, so others could change it\n"},
      {"the run folder sticky and open to all", [&] { chmod(run.c_str(), 01777); }, true, ""},
      {"the version folder writable by its group", [&] { chmod(version.c_str(), 0770); }, false,
       refusing + version + me + " with mode 0770, so others could change it\n"},
      {"the version folder a link to its copy",
       [&] {
         rename(version.c_str(), (version + ".aside").c_str());
         symlink("12.4.7.aside", version.c_str());
       },
       false, refusing + version + " is a symbolic link\n"},
      {"the installer a link to its copy",
       [&] {
         rename(installer.c_str(), (installer + ".aside").c_str());
         symlink("brentools-installer.aside", installer.c_str());
       },
       false, refusing + installer + " is a symbolic link\n"},
      {"the installer writable by others", [&] { chmod(installer.c_str(), 0702); }, false,
       refusing + installer + me + " with mode 0702, so others could change it\n"},
      {"the installer another user's", [&] { chown(installer.c_str(), 65534, 65534); }, false,
       refusing + installer + " is owned by uid 65534 with mode 0700, so others could change it\n",
       true},
      {"the private folder another user's", [&] { chown(own.c_str(), 65534, 65534); }, false,
       refusing + own + " is owned by uid 65534 with mode 0700, so others could change it\n", true},
      {"the base open to all", [&] { chmod(base.c_str(), 0777); }, false,
       refusing + base + me + " with mode 0777, so others could change it\n"},
      // others could exchange the base itself for a copy of their own
      {"the folder above the base open to all", [&] { chmod(roots_.Top().c_str(), 0777); }, false,
       refusing + roots_.Top() + me + " with mode 0777, so others could change it\n"},
      {"the folder above the base writable by its group",
       [&] { chmod(roots_.Top().c_str(), 0770); }, false,
       refusing + roots_.Top() + me + " with mode 0770, so others could change it\n"},
      {"the folder above the base sticky and open to all",
       [&] { chmod(roots_.Top().c_str(), 01777); }, true, ""},
  };
  auto &log = testsupport::LogCapture::Get();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      continue; // only root can give a file away
    }
    ASSERT_EQ(g_mkdir_with_parents(version.c_str(), 0700), 0);
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    WriteFile(installer, "\x7f" "ELF");
    ASSERT_EQ(chmod(installer.c_str(), 0700), 0);
    c.change();
    log.Clear();
    EXPECT_EQ(File_IsSafeToLaunch(installer.c_str()), c.safe ? TRUE : FALSE);
    std::vector<std::string> expected;
    if (!c.warning.empty()) {
      expected.push_back(c.warning);
    }
    EXPECT_EQ(log.Texts(BRENTOOLS_LOG_DOMAIN), expected);
    chmod(base.c_str(), 0755);
    chmod(roots_.Top().c_str(), 0700);
    testsupport::RemoveTree(own);
  }
}

TEST_F(FilesTest, IsSafeToLaunchRefusesAPathOutsideTheBaseOrClimbingOutOfIt) {
  const std::string own = roots_.Tmp() + "/brentools-Launch";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  WriteFile(own + "/setup", "x");
  ASSERT_EQ(chmod((own + "/setup").c_str(), 0700), 0);
  const std::string outside = roots_.Top() + "/setup";
  WriteFile(outside, "x");
  auto &log = testsupport::LogCapture::Get();
  // The second path leads back to the very same file, yet it is refused for naming "..": the text
  // of the path is judged, not only where it ends up. The file outside the base has the same mode
  // as the accepted one, so its place alone decides.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {outside, "it is not below the base for downloads " + roots_.Tmp()},
      {own + "/../brentools-Launch/setup", "it names .."},
      {roots_.Tmp() + "/", "it names no file"},
      {own + "/missing", own + "/missing: No such file or directory"},
  };
  for (const auto &[path, why] : cases) {
    SCOPED_TRACE(path);
    log.Clear();
    EXPECT_FALSE(File_IsSafeToLaunch(path.c_str()));
    EXPECT_EQ(log.Texts(BRENTOOLS_LOG_DOMAIN),
              std::vector<std::string>{"File_IsSafeToLaunch: refusing " + path + ": " + why + "\n"});
  }
  // the plug-in's own separators read as '/'
  EXPECT_TRUE(File_IsSafeToLaunch((own + "\\setup").c_str()));
}

} // namespace
