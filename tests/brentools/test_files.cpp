// Temporary folders, tree removal and removal at the next start.
#include <brentools/brentools.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logCapture.h"
#include "tempRoots.h"

namespace {

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string &path, const std::string &contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// two boots, through the seam that stands in for the kernel's boot id
constexpr const char *kBootVariable = "BRENTOOLS_TEST_BOOT_ID";
constexpr const char *kThisBoot = "0a0a0a0a-1111-2222-3333-444444444444";
constexpr const char *kLaterBoot = "0b0b0b0b-5555-6666-7777-888888888888";

class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
    setenv(kBootVariable, kThisBoot, 1);
  }
  void TearDown() override { unsetenv(kBootVariable); }
  // a reboot as the list sees it
  static void Reboot() { setenv(kBootVariable, kLaterBoot, 1); }
  std::string ListPath() const { return roots_.State() + "/delayed-unlink.list"; }
  // a tree with a folder, files and links that point outside it
  std::string MakeTree(const std::string &name) {
    std::string top = roots_.Top() + "/" + name;
    EXPECT_EQ(mkdir(top.c_str(), 0700), 0);
    EXPECT_EQ(mkdir((top + "/sub").c_str(), 0700), 0);
    EXPECT_EQ(mkdir((top + "/sub/deeper").c_str(), 0700), 0);
    WriteFile(top + "/a.txt", "a");
    WriteFile(top + "/sub/deeper/b.txt", "b");
    EXPECT_EQ(symlink(outside_.c_str(), (top + "/sub/toOutside").c_str()), 0);
    EXPECT_EQ(symlink((outside_ + "/keep.txt").c_str(), (top + "/fileLink").c_str()), 0);
    return top;
  }
  void MakeOutside() {
    outside_ = roots_.Top() + "/outside";
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
    WriteFile(outside_ + "/keep.txt", "keep");
  }

  testsupport::TempRoots roots_;
  std::string outside_;
};

TEST_F(FilesTest, SafeRandomTmpDirIsPrivateAndReusedWhileItStaysSo) {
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
  ASSERT_EQ(chmod(third, 0755), 0);
  char *fourth = File_GetSafeRandomTmpDir(TRUE);
  ASSERT_NE(fourth, nullptr);
  EXPECT_STRNE(third, fourth);
  ASSERT_EQ(chmod(third, 0700), 0);
  free(third);
  for (const char *dir : {fourth}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(std::string(dir).rfind(roots_.Tmp() + "/", 0), 0u) << "not under the configured base";
    struct stat st;
    ASSERT_EQ(lstat(dir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  free(first);
  free(second);
  free(fourth);
}

TEST_F(FilesTest, SafeRandomTmpDirStaysPrivateUnderAWideUmask) {
  mode_t old = umask(0277);
  char *dir = File_GetSafeRandomTmpDir(TRUE);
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
  EXPECT_FALSE(Exists(roots_.Tmp() + "\\1a2b3c4d\\"));
  SetLastError(0);
  EXPECT_FALSE(File_CreateDirectory(name.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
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
  EXPECT_EQ(File_UnlinkDelayed((root + "\\1a2b3c4d\\").c_str()), 0);
  EXPECT_EQ(File_UnlinkDelayed(file.c_str()), 0);
  const std::string boot = std::string(kThisBoot) + " ";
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
  EXPECT_EQ(ReadFile(ListPath()), list);

  Reboot();
  File_RunDelayedUnlinks();
  EXPECT_FALSE(Exists(tree));
  EXPECT_FALSE(Exists(root + "/1a2b3c4d"));
  EXPECT_TRUE(Exists(root));
  EXPECT_FALSE(Exists(file));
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
  WriteFile(ListPath() + ".taken", first + "\n");
  ASSERT_EQ(File_UnlinkDelayed(second.c_str()), 0);
  Reboot();
  File_RunDelayedUnlinks();
  EXPECT_FALSE(Exists(first));
  EXPECT_FALSE(Exists(second));
  EXPECT_FALSE(Exists(ListPath() + ".taken"));
}

TEST_F(FilesTest, UnlinkDelayedRefusesAPathThatWouldSplitALine) {
  std::string evil = roots_.Top() + "/a\n/etc";
  EXPECT_NE(File_UnlinkDelayed(evil.c_str()), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_NE(File_UnlinkDelayed(""), 0);
  EXPECT_FALSE(Exists(ListPath()));
}

TEST_F(FilesTest, UnlinkDelayedMakesARelativePathAbsolute) {
  g_autofree gchar *cwd = g_get_current_dir();
  ASSERT_EQ(chdir(roots_.Top().c_str()), 0);
  EXPECT_EQ(File_UnlinkDelayed("rel"), 0);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(ReadFile(ListPath()), std::string(kThisBoot) + " " + roots_.Top() + "/rel\n");
}

} // namespace
