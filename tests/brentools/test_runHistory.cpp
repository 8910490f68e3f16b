// The run history file: appended whole lines, private, never through a link
// or into another's file, and bounded by dropping its oldest lines; and the
// JSON strings its lines are made of.
#include <brentools/brentools.h>
#include <brentools/runStatus.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logCapture.h"
#include "tempRoots.h"

namespace {

std::string Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> Lines(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream in(Read(path));
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

using testsupport::FolderEntries;

class RunHistory : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
    dir_ = roots_.State() + "/history";
    path_ = dir_ + "/" BRENTOOLS_RUN_HISTORY_NAME;
  }
  static std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto &line : testsupport::LogCapture::Get().Lines()) {
      if (line.level == G_LOG_LEVEL_WARNING) {
        out.push_back(line.text);
      }
    }
    return out;
  }
  testsupport::TempRoots roots_;
  std::string dir_, path_;
};

TEST_F(RunHistory, LinesAreAppendedInOrderToAPrivateFile) {
  ASSERT_TRUE(BrenTools_RunHistoryAppend(path_.c_str(), "{\"n\":1}", 1024));
  ASSERT_TRUE(BrenTools_RunHistoryAppend(path_.c_str(), "{\"n\":2}", 1024));
  EXPECT_EQ(Read(path_), "{\"n\":1}\n{\"n\":2}\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Warnings().empty());
  // a history left readable by others is made private again
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(BrenTools_RunHistoryAppend(path_.c_str(), "{\"n\":3}", 1024));
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Past the bound the oldest lines go, whole, and only they: the newest stay
// in order, and the file never passes the bound.
TEST_F(RunHistory, PastItsBoundTheOldestLinesAreDropped) {
  constexpr size_t kMax = 1000;
  std::vector<std::string> written;
  for (int i = 0; i < 200; i++) {
    char line[32];
    snprintf(line, sizeof line, "{\"n\":%05d}", i); // 11 bytes and a newline
    written.push_back(line);
    ASSERT_TRUE(BrenTools_RunHistoryAppend(path_.c_str(), line, kMax)) << i;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    ASSERT_LE(static_cast<size_t>(st.st_size), kMax) << i;
  }
  std::vector<std::string> kept = Lines(path_);
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), written.size());
  // the newest, consecutive, ending with the last one written
  std::vector<std::string> newest(written.end() - static_cast<long>(kept.size()), written.end());
  EXPECT_EQ(kept, newest);
  // the rewrite kept three quarters at most, so it is rare, but more than half
  EXPECT_GE(kept.size() * 12, kMax / 2);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // no temporary file stays beside it
  EXPECT_EQ(FolderEntries(dir_), std::vector<std::string>{BRENTOOLS_RUN_HISTORY_NAME});
}

TEST_F(RunHistory, ALinkOrAFileNotOursInItsPlaceIsRefused) {
  ASSERT_EQ(g_mkdir_with_parents(dir_.c_str(), 0755), 0);
  std::string victim = roots_.Top() + "/victim";
  std::ofstream(victim) << "precious\n";
  struct Case {
    const char *name;
    std::function<void()> make;
    const char *why;
  } cases[] = {
      {"a symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0); },
       "it is a symbolic link"},
      {"a dangling symbolic link",
       [&] { ASSERT_EQ(symlink((roots_.Top() + "/nothing").c_str(), path_.c_str()), 0); },
       "it is a symbolic link"},
      {"a hard link", [&] { ASSERT_EQ(link(victim.c_str(), path_.c_str()), 0); },
       "it has more than one name"},
      {"a folder", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); }, nullptr},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture::Get().Clear();
    c.make();
    EXPECT_FALSE(BrenTools_RunHistoryAppend(path_.c_str(), "{\"n\":1}", 1024));
    std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("cannot open the run history " + path_ + ": ", 0), 0u)
        << warnings[0];
    if (c.why != nullptr) {
      EXPECT_NE(warnings[0].find(c.why), std::string::npos) << warnings[0];
    }
    EXPECT_EQ(Read(victim), "precious\n");
    EXPECT_EQ(access((roots_.Top() + "/nothing").c_str(), F_OK), -1);
    testsupport::RemoveTree(path_);
    unlink(path_.c_str());
  }
}

TEST_F(RunHistory, ALineThatIsNotOneLineIsRefused) {
  EXPECT_FALSE(BrenTools_RunHistoryAppend(path_.c_str(), "{\"n\":1}\n{\"forged\":1}", 1024));
  EXPECT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);
}

// The status file is replaced whole: the new text, mode 0644, and no
// temporary file beside it.
TEST_F(RunHistory, AFileReplacedAtomicallyHoldsTheNewTextAlone) {
  const std::string dir = roots_.Runtime() + "/status-folder", path = dir + "/status";
  ASSERT_TRUE(BrenTools_WriteRuntimeFileAtomic(path.c_str(), "checking the store\n")); // its folder made
  ASSERT_TRUE(BrenTools_WriteRuntimeFileAtomic(path.c_str(), "idle\n"));
  EXPECT_EQ(Read(path), "idle\n");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"status"});
  EXPECT_FALSE(BrenTools_WriteRuntimeFileAtomic(nullptr, "x"));
  EXPECT_FALSE(BrenTools_WriteRuntimeFileAtomic(path.c_str(), nullptr));
  EXPECT_EQ(Read(path), "idle\n");
  EXPECT_TRUE(Warnings().empty());
}

TEST(JsonString, EscapesWhatJsonRequires) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"12.4.7", "\"12.4.7\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\r\t", "\"line\\nnext\\r\\t\""},
      {"\x1b[2J\x7f", "\"\\u001b[2J\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"", "\"\""},
  };
  for (const Case &c : cases) {
    gchar *got = BrenTools_JsonString(c.in);
    EXPECT_STREQ(got, c.out) << c.in;
    g_free(got);
  }
}

} // namespace
