// The installer launch: the command line formed (the default switches,
// empty arguments, a path that must arrive as one word), the session of the
// first active desktop and the identity the child then has, as the child
// itself reports them, and a start that fails.
#include "testHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <wincompat/sessions.h>

#include "../resources/resourceTestUtil.h"
#include "fileUtil.h"
#include "ptUpgradeInt.h"
#include "systemHarness.h"

namespace pttest {
namespace {

using restest::kInfo;
using restest::kWarning;
using restest::Line;
constexpr int kMessage = G_LOG_LEVEL_MESSAGE;

constexpr const char *kFinding = "PTUtil_FindUserToken: Finding active desktop\n";
constexpr const char *kNoActive = "PTUtil_FindUserToken: Failed to find an active desktop session\n";
constexpr const char *kWithToken = "PTUtil_ExecApp: Start process with user token\n";
constexpr const char *kWithoutToken = "PTUtil_ExecApp: Start process without user token\n";
constexpr const char *kDefaultSwitches = "/s /v\"/qn REBOOT=R\"";

// What the recording installer wrote about itself.
struct ChildRecord {
  std::vector<std::string> argv;
  std::string uid, gid, session;
};

std::optional<ChildRecord> WaitForRecord(const std::string &program) {
  std::string path = program + ".record";
  if (!systest::WaitUntil([&] { return access(path.c_str(), F_OK) == 0; })) {
    return std::nullopt;
  }
  ChildRecord record;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("arg=", 0) == 0) {
      record.argv.push_back(line.substr(4));
    } else if (line.rfind("uid=", 0) == 0) {
      record.uid = line.substr(4);
    } else if (line.rfind("gid=", 0) == 0) {
      record.gid = line.substr(4);
    } else if (line.rfind("session=", 0) == 0) {
      record.session = line.substr(8);
    }
  }
  return record;
}

// "'path'" as a POSIX shell reads it back: ' inside becomes '\''
std::string ShellQuoted(const std::string &path) {
  std::string out = "'";
  for (char ch : path) {
    out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  }
  return out + "'";
}

class ExecApp : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    dir_ = host().Roots().Tmp() + "/run";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    sessions_ = host().Roots().Top() + "/sessions";
    // the direct start (no systemd here); the child's session only from a token
    SaveAndSet("BRENTOOLS_FORCE_SYSTEMD_RUN", "0");
    SaveAndSet("BRENTOOLS_SESSIONS_FILE", sessions_.c_str());
    SaveAndSet("XDG_SESSION_ID", nullptr);
    SaveAndSet("XDG_SEAT", nullptr);
    WriteSessions("3 active seat0 0\n");
  }
  void TearDown() override {
    for (const auto &[name, value] : saved_) {
      if (value.has_value()) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    PluginTest::TearDown();
  }
  void SaveAndSet(const char *name, const char *value) {
    const char *old = getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  void WriteSessions(const std::string &text) { restest::MakeFile(sessions_, text); }
  // a copy of the recording installer under the given name
  std::string Installer(const std::string &name) {
    std::string path = dir_ + "/" + name;
    gchar *bytes = nullptr;
    gsize length = 0;
    EXPECT_TRUE(g_file_get_contents(PT_FIXTURE_INSTALLER, &bytes, &length, nullptr));
    // a new file, not the old one rewritten: the previous case's child may
    // still be running it, and a running program cannot be written (ETXTBSY)
    unlink(path.c_str());
    restest::MakeFile(path, std::string(bytes != nullptr ? bytes : "", length), 0755);
    g_free(bytes);
    return path;
  }

  std::string dir_, sessions_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ExecApp, CommandLineAsFormedAndAsTheInstallerReceivesIt) {
  struct Case {
    const char *name;
    const char *file;
    const char *args; // nullptr: none given
    std::string shownArgs;
    std::vector<std::string> argvAfterPath;
  };
  const std::vector<Case> cases = {
      {"no arguments: the default switches", "setup.bin", nullptr, kDefaultSwitches,
       {"/s", "/v/qn REBOOT=R"}},
      {"empty arguments stay empty", "setup.bin", "", "", {}},
      {"arguments from the host", "setup.bin", "/s /v\"/qn ADDLOCAL=ALL\"",
       "/s /v\"/qn ADDLOCAL=ALL\"", {"/s", "/v/qn ADDLOCAL=ALL"}},
      // a store's file name with a blank and quotes is still one word
      {"a path with a blank and quotes", "it's \"my\" setup.bin", nullptr, kDefaultSwitches,
       {"/s", "/v/qn REBOOT=R"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = Installer(c.file);
    unlink((program + ".record").c_str());
    testsupport::LogCapture::Get().Clear();
    ASSERT_TRUE(PTUtil_ExecApp(program.c_str(), c.args));
    // the log's copy: the backslashes of the quoting show doubled
    std::string cmd = LogEscaped(ShellQuoted(program) + " " + c.shownArgs);
    EXPECT_EQ(restest::PluginLines(),
              (std::vector<Line>{{kInfo, kFinding},
                                 {kMessage, "PTUtil_ExecApp: Executing cmd: " + cmd + "\n"},
                                 {kInfo, kWithToken}}));
    std::optional<ChildRecord> record = WaitForRecord(program);
    ASSERT_TRUE(record.has_value()) << "the installer did not run";
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.argvAfterPath.begin(), c.argvAfterPath.end());
    EXPECT_EQ(record->argv, argv);
  }
}

// The host's arguments reach the installer as sent; the log's copy of the
// command line is one line, whatever bytes they hold.
TEST_F(ExecApp, HostArgumentsReachTheInstallerAsSentAndTheLogOnOneLine) {
  struct Case {
    const char *name;
    const char *args;
    std::vector<std::string> argvAfterPath; // as the shell rules split them
  };
  const std::vector<Case> cases = {
      {"a newline", "A=1\nWARNING pantrelUpgrade: PTUtil_ExecApp: forged",
       {"A=1", "WARNING", "pantrelUpgrade:", "PTUtil_ExecApp:", "forged"}},
      {"carriage return and an escape sequence", "X=\x1b[31mred\r", {"X=\x1b[31mred\r"}},
      {"a backslash", "DIR=C:\\\\temp \x7f", {"DIR=C:\\temp", "\x7f"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = Installer("setup.bin");
    unlink((program + ".record").c_str());
    testsupport::LogCapture::Get().Clear();
    ASSERT_TRUE(PTUtil_ExecApp(program.c_str(), c.args));
    std::vector<Line> lines = restest::PluginLines();
    for (const Line &l : lines) {
      EXPECT_TRUE(IsOneLogLine(l.second)) << l.second;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         Line{kMessage, "PTUtil_ExecApp: Executing cmd: " +
                                            LogEscaped(ShellQuoted(program) + " " + c.args) +
                                            "\n"}),
              1);
    std::optional<ChildRecord> record = WaitForRecord(program);
    ASSERT_TRUE(record.has_value()) << "the installer did not run";
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.argvAfterPath.begin(), c.argvAfterPath.end());
    EXPECT_EQ(record->argv, argv);
  }
  // and when the start fails, its warning too
  std::string missing = dir_ + "/not there.bin";
  testsupport::LogCapture::Get().Clear();
  EXPECT_FALSE(PTUtil_ExecApp(missing.c_str(), "A=1\nB=2"));
  std::string shown = LogEscaped(ShellQuoted(missing) + " A=1\nB=2");
  EXPECT_EQ(restest::PluginLines().back(),
            (Line{kWarning, "PTUtil_ExecApp: Failed exec async with cmd = '" + shown + "'\n"}));
}

TEST_F(ExecApp, RunsInTheFirstActiveSessionWithTheServicesIdentity) {
  struct Case {
    const char *name;
    std::optional<std::string> sessions; // nullopt: the list cannot be read
    const char *tokenFailure;            // the line after "Finding", nullptr: a token
    std::string childSession;            // "-": none
  };
  const std::vector<Case> cases = {
      {"one active session among others", std::string("5 online - 0\n3 active seat0 0\n"),
       nullptr, "3"},
      {"several active: the first listed", std::string("9 active seat1 0\n3 active seat0 0\n"),
       nullptr, "9"},
      {"an active session with a non-numeric id", std::string("c2 active seat0 0\n"), nullptr,
       "c2"},
      {"nobody at an active desktop",
       std::string("4 closing\n5 online - 1000\n6 opening seat0 0\n"), kNoActive, "-"},
      {"no session at all", std::string(""), kNoActive, "-"},
      {"sessions cannot be listed", std::nullopt,
       "PTUtil_FindUserToken: WTSEnumerateSessions failed\n", "-"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(sessions_.c_str());
    if (c.sessions.has_value()) {
      WriteSessions(*c.sessions);
    }
    std::string program = Installer("setup.bin");
    unlink((program + ".record").c_str());
    testsupport::LogCapture::Get().Clear();
    ASSERT_TRUE(PTUtil_ExecApp(program.c_str(), nullptr));

    std::vector<Line> expected = {{kInfo, kFinding}};
    if (c.tokenFailure != nullptr) {
      expected.push_back({kInfo, c.tokenFailure});
    }
    expected.push_back({kMessage, "PTUtil_ExecApp: Executing cmd: " + ShellQuoted(program) + " " +
                                      kDefaultSwitches + "\n"});
    expected.push_back({kInfo, c.tokenFailure != nullptr ? kWithoutToken : kWithToken});
    EXPECT_EQ(restest::PluginLines(), expected);

    std::optional<ChildRecord> record = WaitForRecord(program);
    ASSERT_TRUE(record.has_value()) << "the installer did not run";
    EXPECT_EQ(record->session, c.childSession);
    // the service's own identity, with a token or without
    EXPECT_EQ(record->uid, std::to_string(geteuid()));
    EXPECT_EQ(record->gid, std::to_string(getegid()));
  }
}

TEST_F(ExecApp, TokenIsAPrimaryTokenOfThisProcessInTheChosenSession) {
  WriteSessions("7 online\n12 active seat0 0\n13 active seat1 0\n");
  HANDLE token = PTUtil_FindUserToken();
  ASSERT_NE(token, nullptr);
  WINCOMPAT_TOKEN_IDENTITY identity = {};
  ASSERT_TRUE(WinCompat_GetTokenIdentity(token, &identity));
  EXPECT_EQ(identity.type, TokenPrimary);
  EXPECT_EQ(identity.sessionId, 12u);
  EXPECT_STREQ(identity.logindSession, "12");
  EXPECT_EQ(identity.uid, geteuid());
  EXPECT_EQ(identity.gid, getegid());
  EXPECT_EQ(identity.access, TOKEN_ALL_ACCESS);
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_EQ(restest::PluginLines(), (std::vector<Line>{{kInfo, kFinding}}));
}

// A start refused by the path check says why before the failure line; a
// start that fails after it (a file that may not be executed) has only the
// failure line, naming the whole command line once.
TEST_F(ExecApp, AStartThatFailsNamesTheWholeCommandLineOnce) {
  const std::string missing = dir_ + "/not there.bin";
  const std::string unrunnable = dir_ + "/not runnable.bin";
  std::ofstream(unrunnable) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(chmod(unrunnable.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string refusal; // "" when the path check lets it through
  };
  const std::vector<Case> cases = {
      {missing, "PTUtil_ExecApp: Refusing to start " + missing + ": " + missing +
                    ": No such file or directory\n"},
      {unrunnable, ""},
  };
  for (const Case &c : cases) {
    for (bool withSession : {true, false}) {
      SCOPED_TRACE(c.path + (withSession ? ", with a token" : ", without a token"));
      WriteSessions(withSession ? "3 active seat0 0\n" : "");
      testsupport::LogCapture::Get().Clear();
      EXPECT_FALSE(PTUtil_ExecApp(c.path.c_str(), nullptr));
      std::string cmd = ShellQuoted(c.path) + " " + kDefaultSwitches;
      std::vector<Line> expected = {{kInfo, kFinding}};
      if (!withSession) {
        expected.push_back({kInfo, kNoActive});
      }
      expected.push_back({kMessage, "PTUtil_ExecApp: Executing cmd: " + cmd + "\n"});
      // the token is closed right after the attempt, before the failure is told
      expected.push_back({kInfo, withSession ? kWithToken : kWithoutToken});
      if (!c.refusal.empty()) {
        expected.push_back({kWarning, c.refusal});
      }
      expected.push_back(
          {kWarning, "PTUtil_ExecApp: Failed exec async with cmd = '" + cmd + "'\n"});
      EXPECT_EQ(restest::PluginLines(), expected);
    }
  }
}

} // namespace
} // namespace pttest
