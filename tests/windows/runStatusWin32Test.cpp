// The run history and the status file of brentools.dll under Wine: a
// status written over an existing one replaces it (Windows' rename does
// not, MoveFileExW must), the history keeps its newest whole lines when it
// outgrows its cap, and what is no file of ours is refused.
#include <brentools/brentools.h>
#include <brentools/runStatus.h>

#include <windows.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string gRoot;

std::string Path(const char *name) {
  g_autofree gchar *path = g_build_filename(gRoot.c_str(), name, nullptr);
  return path;
}

std::string Read(const std::string &path) {
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
    return "(unreadable)";
  }
  return std::string(text, len);
}

TEST(RunStatusWin32, StatusFileIsReplacedWholeAndLeavesNoTemporaryFile) {
  std::string path = Path("run\\status");
  ASSERT_TRUE(BrenTools_WriteRuntimeFileAtomic(path.c_str(), "idle; no check yet\n"));
  ASSERT_TRUE(BrenTools_WriteRuntimeFileAtomic(path.c_str(), "stopped\n"));
  EXPECT_EQ(Read(path), "stopped\n");
  g_autoptr(GDir) dir = g_dir_open(Path("run").c_str(), 0, nullptr);
  ASSERT_NE(dir, nullptr);
  int files = 0;
  while (g_dir_read_name(dir) != nullptr) {
    files++;
  }
  EXPECT_EQ(files, 1) << "a temporary file was left beside the status";
}

TEST(RunStatusWin32, HistoryKeepsItsNewestWholeLinesWithinItsCap) {
  std::string path = Path("runs.jsonl");
  const size_t cap = 400;
  std::string expectedTail;
  for (int i = 0; i < 40; i++) {
    g_autofree gchar *line = g_strdup_printf("{\"run\":%02d,\"pad\":\"xxxxxxxxxx\"}", i);
    ASSERT_TRUE(BrenTools_RunHistoryAppend(path.c_str(), line, cap));
    if (i == 39) {
      expectedTail = std::string(line) + "\n";
    }
  }
  std::string text = Read(path);
  EXPECT_LE(text.size(), cap);
  ASSERT_GE(text.size(), expectedTail.size());
  EXPECT_EQ(text.substr(text.size() - expectedTail.size()), expectedTail);
  // whole lines only: it starts where a line starts
  EXPECT_EQ(text.rfind("{\"run\":", 0), 0u) << text;
}

TEST(RunStatusWin32, WhatIsNoHistoryOfOursIsRefused) {
  EXPECT_FALSE(BrenTools_RunHistoryAppend(Path("runs2.jsonl").c_str(), "two\nlines", 1000));
  EXPECT_FALSE(BrenTools_RunHistoryAppend(nullptr, "x", 1000));
  // a folder where the history should be
  std::string folder = Path("runs3.jsonl");
  ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0755), 0);
  EXPECT_FALSE(BrenTools_RunHistoryAppend(folder.c_str(), "x", 1000));
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_autofree gchar *tmpl = g_build_filename(g_get_tmp_dir(), "runstatus-XXXXXX", nullptr);
  g_autofree gchar *root = g_mkdtemp(g_strdup(tmpl));
  if (root == nullptr) {
    return 2;
  }
  gRoot = root;
  int status = RUN_ALL_TESTS();
  g_autofree gchar *rm = g_strdup_printf("cmd /c rmdir /s /q \"%s\"", root);
  g_spawn_command_line_sync(rm, nullptr, nullptr, nullptr, nullptr);
  return status;
}
