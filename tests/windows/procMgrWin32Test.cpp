// ProcMgr_ExecAsync of brentools.dll under Wine, with the Windows sample
// installer as the program: the command line's words (split with the shell
// rules the Linux build uses) reach the program as the same argv, whatever
// blanks, quotes and backslashes they hold; a path with a blank is one
// program, not a search; bad input starts nothing.
// usage: procMgrWin32Test.exe INSTALLER.exe (its own copy is made per case)
#include <brentools/brentools.h>
#include <brentools/procMgr.h>
#include <brentools/runStatus.h>

#include <windows.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string gInstaller;

// the installer's folder of records, under a state root of the test's own
std::string gStateRoot;

std::string RecordsPath() {
  return gStateRoot + "\\installer\\installs.log";
}

std::string ReadRecords() {
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents(RecordsPath().c_str(), &text, nullptr, nullptr)) {
    return "";
  }
  return text;
}

// waits for the n-th record line; "" after 20 s
std::string WaitForRecord(size_t n) {
  for (int i = 0; i < 200; i++) {
    std::string all = ReadRecords();
    g_auto(GStrv) lines = g_strsplit(all.c_str(), "\n", -1);
    if (g_strv_length(lines) > n) {
      return lines[n - 1];
    }
    Sleep(100);
  }
  return "";
}

// the record's "args" as JSON text: ["a","b"]
std::string ArgsOf(const std::string &record) {
  size_t from = record.find("\"args\":");
  size_t to = record.find("],\"pid\"", from);
  if (from == std::string::npos || to == std::string::npos) {
    return "(none)";
  }
  return record.substr(from + 7, to - from - 6);
}

std::string Json(const std::vector<std::string> &words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); i++) {
    g_autofree gchar *quoted = BrenTools_JsonString(words[i].c_str());
    out += (i > 0 ? "," : "") + std::string(quoted);
  }
  return out + "]";
}

size_t gRuns = 0;

class ProcMgrWin32 : public ::testing::Test {};

struct ArgsCase {
  const char *args;                 // the command line after the program
  std::vector<std::string> expected; // the argv the program sees after argv[0]
};

TEST_F(ProcMgrWin32, WordsReachTheProgramAsTheShellRulesSplitThem) {
  const ArgsCase cases[] = {
      {"/s /v\"/qn REBOOT=R\"", {"/s", "/v/qn REBOOT=R"}},  // the plug-in's default
      {"'a b' c", {"a b", "c"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"'C:\\dir with blank\\'", {"C:\\dir with blank\\"}},  // a trailing backslash
      {"'back\\\\\"quote'", {"back\\\\\"quote"}},         // backslashes before a quote
      {"''", {""}},                                       // an empty word
      {"tab'\t'in", {"tab\tin"}},
  };
  for (const ArgsCase &c : cases) {
    SCOPED_TRACE(c.args);
    g_autofree gchar *quoted = g_shell_quote(gInstaller.c_str());
    g_autofree gchar *cmd = g_strdup_printf("%s %s", quoted, c.args);
    ProcMgr_AsyncProc *proc = ProcMgr_ExecAsync(cmd, nullptr);
    ASSERT_NE(proc, nullptr);
    EXPECT_GT(ProcMgr_GetPid(proc), 0);
    EXPECT_EQ(ProcMgr_GetUnit(proc), nullptr);
    ProcMgr_Free(proc);
    std::string record = WaitForRecord(++gRuns);
    ASSERT_FALSE(record.empty()) << "the program recorded nothing";
    EXPECT_EQ(ArgsOf(record), Json(c.expected)) << record;
  }
}

// The path has a blank and a program of the first word's name lies beside
// it: the program named is the one started (never C:\...\first.exe).
TEST_F(ProcMgrWin32, APathWithABlankIsOneProgram) {
  g_autofree gchar *dir = g_build_filename(gStateRoot.c_str(), "with blank", nullptr);
  ASSERT_EQ(g_mkdir_with_parents(dir, 0755), 0);
  g_autofree gchar *copy = g_build_filename(dir, "brentools-installer.exe", nullptr);
  ASSERT_TRUE(CopyFileA(gInstaller.c_str(), copy, FALSE));
  g_autofree gchar *decoy = g_build_filename(gStateRoot.c_str(), "with.exe", nullptr);
  ASSERT_TRUE(CopyFileA(gInstaller.c_str(), decoy, FALSE));
  g_autofree gchar *quoted = g_shell_quote(copy);
  g_autofree gchar *cmd = g_strdup_printf("%s one", quoted);
  ProcMgr_AsyncProc *proc = ProcMgr_ExecAsync(cmd, nullptr);
  ASSERT_NE(proc, nullptr);
  ProcMgr_Free(proc);
  std::string record = WaitForRecord(++gRuns);
  ASSERT_FALSE(record.empty());
  EXPECT_NE(record.find("with blank\\\\brentools-installer.exe\""), std::string::npos) << record;
  EXPECT_EQ(ArgsOf(record), "[\"one\"]") << record;
}

TEST_F(ProcMgrWin32, BadInputStartsNothing) {
  struct BadCase {
    const char *cmd;
    const char *why;
  } cases[] = {
      {"", "empty"},
      {"'unbalanced", "an unbalanced quote"},
      {"Z:\\no\\such\\program.exe", "no such program"},
      {"no-such-program-on-path", "not on PATH"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ProcMgr_ExecAsync(c.cmd, nullptr), nullptr);
  }
  EXPECT_EQ(ProcMgr_ExecAsync(nullptr, nullptr), nullptr);
  ProcMgr_ProcArgs reserved = {};
  reserved.reserved[3] = 1;
  g_autofree gchar *quoted = g_shell_quote(gInstaller.c_str());
  EXPECT_EQ(ProcMgr_ExecAsync(quoted, &reserved), nullptr);
  // an impersonation token is no primary token
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process));
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                               TokenImpersonation, &impersonation));
  ProcMgr_ProcArgs withToken = {};
  withToken.token = impersonation;
  EXPECT_EQ(ProcMgr_ExecAsync(quoted, &withToken), nullptr);
  CloseHandle(impersonation);
  CloseHandle(process);
  Sleep(500);
  EXPECT_EQ(ReadRecords().find("no-such"), std::string::npos);
  g_auto(GStrv) lines = g_strsplit(ReadRecords().c_str(), "\n", -1);
  EXPECT_EQ(g_strv_length(lines), gRuns + 1) << "a bad start ran the program";
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    fprintf(stderr, "usage: procMgrWin32Test INSTALLER.exe\n");
    return 2;
  }
  gInstaller = argv[1];
  g_autofree gchar *tmpl = g_build_filename(g_get_tmp_dir(), "procmgr-XXXXXX", nullptr);
  g_autofree gchar *root = g_mkdtemp(g_strdup(tmpl));
  if (root == nullptr) {
    return 2;
  }
  gStateRoot = root;
  g_setenv("BRENTOOLS_STATE_ROOT", root, TRUE);
  int status = RUN_ALL_TESTS();
  g_autofree gchar *rm = g_strdup_printf("cmd /c rmdir /s /q \"%s\"", root);
  g_spawn_command_line_sync(rm, nullptr, nullptr, nullptr, nullptr);
  return status;
}
