// Starting the installer: ProcMgr_ExecAsync and ProcMgr_Free, with a child
// (fixtures/reportChild.c) that reports what it was given, and a stand-in
// systemd-run that records its arguments.
#include <brentools/brentools.h>
#include <brentools/runStatus.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wincompat/sessions.h>

#include "logCapture.h"
#include "tempRoots.h"

namespace {

// The unit is microseconds, as for g_get_monotonic_time, so this is five seconds. It bounds one
// WaitFor call, not a whole test: a test that waits three times may take up to fifteen.
constexpr gint64 kTimeoutUs = 5 * G_USEC_PER_SEC; // only a hung test waits this long
// Serves as both the user id and the group id of the foreign identity.
constexpr uid_t kNobody = 65534;
// Log lines, sink events and argv[0] are compared with this path letter for letter, so the code
// under test must hand it on unchanged.
const char *const kChild = PT_REPORT_CHILD;

// Polls every 2 ms. The condition is tested before the clock, so it gets at least one try, and it
// may run many times, so it must have no side effects.
bool WaitFor(const std::function<bool()> &done) {
  gint64 deadline = g_get_monotonic_time() + kTimeoutUs;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) {
      return false;
    }
    g_usleep(2000);
  }
  return true;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Makes one word of a path that may hold blanks or quotes, since ProcMgr_ExecAsync splits its
// command line by shell rules. The quoted string is GLib's and has to be freed after the copy.
std::string Quote(const std::string &word) {
  gchar *quoted = g_shell_quote(word.c_str());
  std::string out = quoted;
  g_free(quoted);
  return out;
}

std::string LinkOf(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  // readlink writes no terminating NUL, so the string is built from the returned length. A link
  // that cannot be read gives an empty string.
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// A file that cannot be opened gives no lines rather than an error, so an absent report reads as
// an empty one.
std::vector<std::string> Lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// the report of the child: "key value" lines, argv[i]=, fd N=, env NAME=
struct Report {
  std::map<std::string, std::string> facts;
  std::vector<std::string> argv;
  std::map<int, std::string> fds;
  std::map<std::string, std::string> env;

  // The prefixed kinds are tried before the plain "key value" form, because their lines may hold a
  // blank too: "argv[2]=with blank" would otherwise be stored as a fact. A line that fits no form
  // is dropped.
  static Report Read(const std::string &path) {
    Report r;
    for (const std::string &line : Lines(path)) {
      size_t blank = line.find(' ');
      size_t eq = line.find('=');
      if (line.rfind("argv[", 0) == 0 && eq != std::string::npos) {
        // The index in the brackets is not read: the arguments are taken in the order of the
        // lines. Cutting at the first '=' leaves any later '=' in the value.
        r.argv.push_back(line.substr(eq + 1));
      } else if (line.rfind("fd ", 0) == 0 && eq != std::string::npos) {
        // atoi starts behind "fd " and stops at the '=', so "fd 2=/dev/null" gives the key 2.
        r.fds[atoi(line.c_str() + 3)] = line.substr(eq + 1);
      } else if (line.rfind("env ", 0) == 0 && eq != std::string::npos) {
        // The name lies between "env " and the first '='. For "env HOME=/root" the '=' is at 8, so
        // four characters from position 4 give HOME.
        r.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
      } else if (blank != std::string::npos) {
        // A key followed by a blank and nothing else is kept with an empty value, which the signal
        // test tells apart from a missing key.
        r.facts[line.substr(0, blank)] = line.substr(blank + 1);
      }
    }
    return r;
  }
  // A missing key gives -1, so two missing numbers compare equal. A test that compares two of them
  // should first check that one is valid.
  long Number(const std::string &key) const {
    auto it = facts.find(key);
    return it == facts.end() ? -1 : atol(it->second.c_str());
  }
};

struct ProcFree {
  // Lets go of the handle only. The child is neither stopped nor waited for, so a Proc may go out
  // of scope while its program runs.
  void operator()(ProcMgr_AsyncProc *p) const { ProcMgr_Free(p); }
};
using Proc = std::unique_ptr<ProcMgr_AsyncProc, ProcFree>;

struct HandleCloser {
  // A Token owns its handle, while ProcMgr_ProcArgs merely borrows it through get(). The Token
  // therefore has to outlive the call that starts the program.
  void operator()(void *h) const {
    if (h != nullptr) {
      CloseHandle(h);
    }
  }
};
using Token = std::unique_ptr<void, HandleCloser>;

// reaped: waitid finds no such child any more (a zombie would be found)
bool Reaped(pid_t pid) {
  siginfo_t info = {};
  // WNOHANG keeps a running child from blocking the test, and WNOWAIT leaves an ended one
  // waitable, so this probe never takes the exit status from the code that is to reap it. A
  // running child or a zombie makes waitid return 0, which gives false.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
         errno == ECHILD;
}

// sets a variable for one test and puts back what was there
class ScopedEnv {
public:
  // A null value means the variable is to be absent during the test, which is not the same as
  // empty.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    // Copied before the change below, because setenv may invalidate the pointer that getenv
    // returned.
    old_ = had_ ? old : "";
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Objects in one scope are destroyed in reverse order, so nested changes to the same variable
  // unwind to the first value.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

private:
  std::string name_, old_;
  // Tells a variable that was unset from one that was set to an empty string; old_ is empty in
  // both cases.
  bool had_ = false;
};

// Gives each test a private folder, a cleared log and an environment that steers the report child.
// Tests talk to the child through environment variables and files only, so these must be set
// before ProcMgr_ExecAsync is called.
class ProcMgrTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
    report_ = roots_.Top() + "/report";
    setenv("REPORT_CHILD_FILE", report_.c_str(), 1);
    // Forces the direct start whatever the suite itself runs under. SystemdRunTest sets it to 1
    // after this SetUp has run.
    setenv("BRENTOOLS_FORCE_SYSTEMD_RUN", "0", 1);
    // Only names the file; it does not exist until a test calls WriteSessions.
    setenv("BRENTOOLS_SESSIONS_FILE", (roots_.Top() + "/sessions").c_str(), 1);
    // Values from the surrounding environment would make the child wait or exit with a status the
    // test did not ask for.
    unsetenv("REPORT_CHILD_WAIT");
    unsetenv("REPORT_CHILD_EXIT");
  }
  void TearDown() override {
    // These are removed, not put back to what they were before the test; ScopedEnv is the one that
    // restores.
    for (const char *name : {"REPORT_CHILD_FILE", "REPORT_CHILD_WAIT", "REPORT_CHILD_EXIT",
                             "BRENTOOLS_FORCE_SYSTEMD_RUN", "BRENTOOLS_SESSIONS_FILE"}) {
      unsetenv(name);
    }
  }

  // starts cmd and waits for the child's report
  Report Run(const std::string &cmd, const ProcMgr_ProcArgs *args = nullptr) {
    // The handle is released on return, possibly while the child still runs. The report file
    // stays, so a test that calls Run twice must unlink it in between, or the second call would
    // read the first child's report.
    Proc proc(ProcMgr_ExecAsync(cmd.c_str(), args));
    EXPECT_NE(proc, nullptr) << cmd;
    // ASSERT macros cannot be used in a function that returns a value. After a timeout the test
    // goes on with an empty report, whose numbers are all -1.
    EXPECT_TRUE(WaitFor([&] { return Exists(report_); })) << "no report from " << cmd;
    return Report::Read(report_);
  }

  void WriteSessions(const std::string &text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and the next call already sees the full text. Earlier sessions are replaced.
    std::ofstream(roots_.Top() + "/sessions", std::ios::trunc) << text;
  }

  // a duplicated primary token in the session named (by logind id)
  Token SessionToken(const std::string &logindId) {
    PWTS_SESSION_INFOW sessions = nullptr;
    // number stays 0 when no session matches, and the token then belongs to session 0, which the
    // tests treat as having no session.
    DWORD count = 0, number = 0;
    EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    for (DWORD i = 0; i < count; i++) {
      std::string name;
      for (LPCWSTR c = sessions[i].pWinStationName; *c != 0; c++) {
        // Narrows each wide character by a cast, which is enough for the ASCII names the tests
        // use.
        name.push_back(static_cast<char>(*c));
      }
      // The match is on the station name. For a session with a seat that is the seat, so the
      // session c5 on seat0 is found as "seat0", not as "c5".
      if (name == logindId) {
        number = sessions[i].SessionId;
      }
    }
    WTSFreeMemory(sessions);
    return TokenIn(number);
  }
  Token TokenIn(DWORD session) {
    HANDLE process = nullptr, token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process));
    // The session is set on a duplicate, so the token of the test process keeps its own. It has to
    // be a primary token, since ProcMgr_ExecAsync refuses an impersonation token.
    EXPECT_TRUE(DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                 TokenPrimary, &token));
    CloseHandle(process);
    EXPECT_TRUE(SetTokenInformation(token, TokenSessionId, &session, sizeof session))
        << GetLastError();
    return Token(token);
  }

  static bool Logged(const std::string &text, int level) {
    return testsupport::LogCapture::Get().Contains(BRENTOOLS_LOG_DOMAIN, text, level);
  }
  // Needed for lines about a child's end, which are logged some time after ProcMgr_ExecAsync has
  // returned. Logged alone would race with them.
  static bool WaitLogged(const std::string &text, int level) {
    return WaitFor([&] { return Logged(text, level); });
  }
  // Limited to the library's own domain, so a warning from GLib or another library does not upset
  // the tests that compare the whole list.
  static std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto &line : testsupport::LogCapture::Get().Lines()) {
      if (line.domain == BRENTOOLS_LOG_DOMAIN && line.level == G_LOG_LEVEL_WARNING) {
        out.push_back(line.text);
      }
    }
    return out;
  }

  // NULL with exactly this one warning
  static void ExpectRefused(const char *cmd, const ProcMgr_ProcArgs *args,
                            const std::string &warning) {
    // Clearing first lets the comparison below cover the complete list: a missing warning fails
    // the test, and so does a second one. It also discards what the test had logged before.
    testsupport::LogCapture::Get().Clear();
    EXPECT_EQ(ProcMgr_ExecAsync(cmd, args), nullptr) << (cmd ? cmd : "(null)");
    EXPECT_EQ(Warnings(), std::vector<std::string>{warning}) << (cmd ? cmd : "(null)");
  }

  testsupport::TempRoots roots_;
  std::string report_;
};

// ---- the command line ------------------------------------------------------

TEST_F(ProcMgrTest, SplitsWithShellRulesWithoutAShell) {
  // Each word tries one rule: both kinds of quotes, an escaped quote, an escaped blank and an
  // empty word, which must survive as an argument. $HOME, `id` and ';' have to arrive as plain
  // text, which they would not if a shell ran the line.
  Report r = Run(Quote(kChild) +
                 " plain 'with blank' \"dq \\\"quote\\\"\" it\\'s $HOME `id` ';' '' a\\ b");
  std::vector<std::string> expected = {
      kChild, "plain", "with blank", "dq \"quote\"", "it's", "$HOME", "`id`", ";", "", "a b"};
  EXPECT_EQ(r.argv, expected);
}

TEST_F(ProcMgrTest, ProgramIsFoundOnPath) {
  std::string bin = roots_.Top() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(symlink(kChild, (bin + "/pt-installer").c_str()), 0);
  // The folder goes in front, so the link is found before any installed program of that name.
  ScopedEnv path("PATH", (bin + ":" + (getenv("PATH") ? getenv("PATH") : "")).c_str());
  Report r = Run("pt-installer /s");
  // argv[0] stays the word from the command line, not the path found. Under systemd-run the
  // absolute path is passed instead.
  EXPECT_EQ(r.argv, (std::vector<std::string>{"pt-installer", "/s"}));
}

TEST_F(ProcMgrTest, BadCommandLinesAreRefused) {
  ExpectRefused(nullptr, nullptr, "ProcMgr_ExecAsync: no command line\n");
  ExpectRefused("", nullptr,
                "ProcMgr_ExecAsync: cannot split the command line '': Text was empty (or "
                "contained only whitespace)\n");
  ExpectRefused(" \t ", nullptr,
                "ProcMgr_ExecAsync: cannot split the command line ' \t ': Text was empty (or "
                "contained only whitespace)\n");
  testsupport::LogCapture::Get().Clear();
  EXPECT_EQ(ProcMgr_ExecAsync("/bin/true 'unbalanced", nullptr), nullptr);
  std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // Only the beginning is compared, because GLib's message goes on after it. rfind with position 0
  // matches at the start or not at all.
  EXPECT_EQ(warnings[0].rfind("ProcMgr_ExecAsync: cannot split the command line '/bin/true "
                              "'unbalanced': Text ended before matching quote",
                              0),
            0u)
      << warnings[0];
}

TEST_F(ProcMgrTest, ProgramsThatCannotRunAreRefused) {
  ExpectRefused("pt-no-such-program-here /s", nullptr,
                "ProcMgr_ExecAsync: cannot start pt-no-such-program-here: No such file or "
                "directory\n");
  // a path goes to execve; its failure comes back from the child
  ExpectRefused("/nonexistent/pt-installer /s", nullptr,
                "ProcMgr_ExecAsync: cannot start /nonexistent/pt-installer: No such file or "
                "directory\n");
  std::string plain = roots_.Top() + "/not-a-program";
  std::ofstream(plain) << "text\n";
  // Without any execute bit execve fails with EACCES for root too, so the result does not depend
  // on who runs the suite.
  chmod(plain.c_str(), 0644);
  ExpectRefused(plain.c_str(), nullptr,
                "ProcMgr_ExecAsync: cannot start " + plain + ": Permission denied\n");
  // Two quotes split into one empty word, so the line passes the splitting and fails at the start.
  // That is why the warning names nothing before the colon.
  ExpectRefused("''", nullptr, "ProcMgr_ExecAsync: cannot start : No such file or directory\n");
}

TEST_F(ProcMgrTest, ReservedMembersMustBeZero) {
  for (int i = 0; i < 8; i++) {
    // Fresh options each time round, so exactly one of the eight members is set and each is shown
    // to be checked by itself.
    ProcMgr_ProcArgs args = {};
    args.reserved[i] = 1;
    ExpectRefused("/bin/true", &args,
                  "ProcMgr_ExecAsync: the reserved members of the options must be zero\n");
  }
  ProcMgr_ProcArgs none = {}; // all zero and no token: the defaults
  Report r = Run(Quote(kChild), &none);
  EXPECT_EQ(r.Number("uid"), static_cast<long>(getuid()));
}

// ---- what the child gets -----------------------------------------------------

TEST_F(ProcMgrTest, StdinIsDevNullOutputIsOurStderrNothingElseLeaks) {
  int plain = open("/dev/zero", O_RDONLY); // no O_CLOEXEC: would be inherited by exec
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_GE(plain, 0);
  Report r = Run(Quote(kChild));
  std::string ourStderr = LinkOf("/proc/self/fd/2");
  // The whole map is compared, so a single further descriptor in the child fails the test. The
  // three opened above stay open until the child has reported; closed earlier, they could not
  // leak.
  std::map<int, std::string> expected = {{0, "/dev/null"}, {1, ourStderr}, {2, ourStderr}};
  EXPECT_EQ(r.fds, expected);
  close(plain);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(ProcMgrTest, SignalsIgnoredOrBlockedHereAreNotInTheChild) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec and a blocked one stays blocked, so both are set
  // before the start and the child would inherit them unless they were reset.
  sigaction(SIGUSR1, &ignore, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  Report r = Run(Quote(kChild));
  // The mask and the handler are put back before any assertion, so a failing one cannot return
  // early and leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
  // The counts come first because operator[] creates a missing key with an empty value, and empty
  // is just what the checks below expect.
  ASSERT_EQ(r.facts.count("ignored"), 1u);
  ASSERT_EQ(r.facts.count("blocked"), 1u);
  EXPECT_EQ(r.facts["ignored"], "");
  EXPECT_EQ(r.facts["blocked"], "");
}

TEST_F(ProcMgrTest, ChildRunsInASessionOfItsOwn) {
  Report r = Run(Quote(kChild));
  // Guards the comparisons below: with an empty report sid, pgid and pid would all be -1 and would
  // pass as equal.
  ASSERT_GT(r.Number("pid"), 0);
  EXPECT_NE(r.Number("sid"), static_cast<long>(getsid(0)));
  EXPECT_EQ(r.Number("sid"), r.Number("pid")); // it leads the new session
  EXPECT_EQ(r.Number("pgid"), r.Number("pid"));
}

TEST_F(ProcMgrTest, WithoutATokenTheEnvironmentIsOurs) {
  // The session tests use the same values, 77 and seat9, to show that a token replaces or removes
  // them; here they must come through.
  ScopedEnv session("XDG_SESSION_ID", "77");
  ScopedEnv seat("XDG_SEAT", "seat9");
  Report r = Run(Quote(kChild));
  EXPECT_EQ(r.env["XDG_SESSION_ID"], "77");
  EXPECT_EQ(r.env["XDG_SEAT"], "seat9");
  EXPECT_EQ(r.Number("uid"), static_cast<long>(getuid()));
  EXPECT_EQ(r.Number("euid"), static_cast<long>(geteuid()));
}

// ---- reaping -------------------------------------------------------------------

TEST_F(ProcMgrTest, AnEndedChildIsReapedAndItsStatusLogged) {
  setenv("REPORT_CHILD_EXIT", "3", 1);
  Proc proc(ProcMgr_ExecAsync(Quote(kChild).c_str(), nullptr));
  ASSERT_NE(proc, nullptr);
  pid_t pid = ProcMgr_GetPid(proc.get());
  ASSERT_GT(pid, 0);
  // A program started directly has no unit; the name exists only for a start through systemd-run.
  EXPECT_EQ(ProcMgr_GetUnit(proc.get()), nullptr);
  std::string line =
      "ProcMgr: process " + std::to_string(pid) + " (" + kChild + ") exited with status 3\n";
  EXPECT_TRUE(WaitLogged(line, G_LOG_LEVEL_DEBUG)) << line;
  // Waited for apart from the log line, so the test relies on no order between the logging and the
  // reaping.
  EXPECT_TRUE(WaitFor([&] { return Reaped(pid); })) << "process " << pid << " is a zombie";
  EXPECT_TRUE(Logged("ProcMgr: process " + std::to_string(pid) + " (" + kChild + ") started\n",
                     G_LOG_LEVEL_DEBUG));
}

TEST_F(ProcMgrTest, FreeLetsGoTheChildRunsOnAndIsStillReaped) {
  std::string go = roots_.Top() + "/go";
  // Holds the child after its report until this file exists, which keeps it running while the
  // handle is freed.
  setenv("REPORT_CHILD_WAIT", go.c_str(), 1);
  ProcMgr_AsyncProc *proc = ProcMgr_ExecAsync(Quote(kChild).c_str(), nullptr);
  ASSERT_NE(proc, nullptr);
  pid_t pid = ProcMgr_GetPid(proc);
  ProcMgr_Free(proc);
  ProcMgr_Free(nullptr); // ignored
  ASSERT_TRUE(WaitFor([&] { return Exists(report_); }));
  // Signal 0 sends nothing; it only asks whether the process exists.
  EXPECT_EQ(kill(pid, 0), 0); // still running after the handle is gone
  EXPECT_FALSE(Reaped(pid));
  // Creating the file is the signal to go on; its content does not matter.
  std::ofstream(go) << "";
  EXPECT_TRUE(WaitLogged("ProcMgr: process " + std::to_string(pid) + " (" + kChild +
                             ") exited with status 0\n",
                         G_LOG_LEVEL_DEBUG));
  EXPECT_TRUE(WaitFor([&] { return Reaped(pid); }));
}

TEST_F(ProcMgrTest, AKilledChildIsReapedAndItsSignalLogged) {
  // This file is never created, so only the signal can end the child.
  setenv("REPORT_CHILD_WAIT", (roots_.Top() + "/never").c_str(), 1);
  Proc proc(ProcMgr_ExecAsync(Quote(kChild).c_str(), nullptr));
  ASSERT_NE(proc, nullptr);
  pid_t pid = ProcMgr_GetPid(proc.get());
  // The report shows that the program itself is running, so SIGTERM reaches it while it waits and
  // not before it has reported.
  ASSERT_TRUE(WaitFor([&] { return Exists(report_); }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitLogged("ProcMgr: process " + std::to_string(pid) + " (" + kChild +
                             ") was killed by signal 15\n",
                         G_LOG_LEVEL_DEBUG));
  EXPECT_TRUE(WaitFor([&] { return Reaped(pid); }));
}

// What the status sink of the service heard of started programs.
struct SinkEvents {
  // Guards events, since the end of a program may be told from another thread than the one that
  // reads them.
  std::mutex mutex;
  std::vector<std::string> events; // "started PID PROGRAM UNIT|-", "ended PID STATUS"
  // A plain function, as the sink's record takes function pointers; the object comes back through
  // data. A null unit, meaning a direct start, is written as "-".
  static void Started(pid_t pid, const char *program, const char *unit, void *data) {
    auto *self = static_cast<SinkEvents *>(data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back("started " + std::to_string(pid) + " " + program + " " +
                           (unit != nullptr ? unit : "-"));
  }
  // status is the raw wait status, not the exit code, and is recorded as it comes.
  static void Ended(pid_t pid, const char *, int status, void *data) {
    auto *self = static_cast<SinkEvents *>(data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back("ended " + std::to_string(pid) + " " + std::to_string(status));
  }
  // Returns a copy made under the lock, so the caller can look at it while further events arrive.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// A person reading the log at its default level sees how the installer
// ended; the service hears its start and then its end.
TEST_F(ProcMgrTest, TheEndOfAStartedProgramIsToldAtTheDefaultLevelAndToTheSink) {
  struct Case {
    const char *name;
    bool kill;
    const char *end; // the message line's tail
  } cases[] = {{"exits with 3", false, "exited with status 3"},
               {"killed", true, "was killed by signal 15"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture::Get().Clear();
    unlink(report_.c_str());
    SinkEvents sink;
    BrenToolsStatusSink record = {nullptr, nullptr, SinkEvents::Started, SinkEvents::Ended, &sink,
                                nullptr};
    BrenTools_SetStatusSink(&record);
    setenv("REPORT_CHILD_EXIT", "3", 1);
    if (c.kill) {
      setenv("REPORT_CHILD_WAIT", (roots_.Top() + "/never").c_str(), 1);
    }
    Proc proc(ProcMgr_ExecAsync(Quote(kChild).c_str(), nullptr));
    ASSERT_NE(proc, nullptr);
    pid_t pid = ProcMgr_GetPid(proc.get());
    if (c.kill) {
      ASSERT_TRUE(WaitFor([&] { return Exists(report_); }));
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    std::string line = "ProcMgr: " + std::string(kChild) + " (process " + std::to_string(pid) +
                       ") " + c.end + "\n";
    EXPECT_TRUE(WaitLogged(line, G_LOG_LEVEL_MESSAGE)) << line;
    // the debug line stays beside it
    EXPECT_TRUE(Logged("ProcMgr: process " + std::to_string(pid) + " (" + kChild + ") " + c.end +
                           "\n",
                       G_LOG_LEVEL_DEBUG));
    EXPECT_TRUE(WaitFor([&] { return sink.Get().size() == 2; }));
    BrenTools_SetStatusSink(nullptr);
    std::vector<std::string> events = sink.Get();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "started " + std::to_string(pid) + " " + kChild + " -");
    EXPECT_EQ(events[1], "ended " + std::to_string(pid) + " " +
                             std::to_string(c.kill ? SIGTERM : (3 << 8)));
    unsetenv("REPORT_CHILD_WAIT");
    unsetenv("REPORT_CHILD_EXIT");
  }
}

TEST_F(ProcMgrTest, StartsFromAnotherThread) {
  // the plug-in starts the installer from a pool thread
  ProcMgr_AsyncProc *proc = nullptr;
  std::thread worker([&] { proc = ProcMgr_ExecAsync(Quote(kChild).c_str(), nullptr); });
  // The starting thread has ended before the checks, so reaping must not depend on it. The join
  // also makes proc readable here.
  worker.join();
  ASSERT_NE(proc, nullptr);
  pid_t pid = ProcMgr_GetPid(proc);
  ProcMgr_Free(proc);
  EXPECT_TRUE(WaitFor([&] { return Exists(report_) && Reaped(pid); }));
}

// ---- tokens -------------------------------------------------------------------

TEST_F(ProcMgrTest, TheTokensSessionReachesTheChild) {
  // One session with a seat and one without. Neither matches the values 77 and seat9 set below, so
  // whatever the child reports can be traced to its source.
  WriteSessions("c5 active seat0 1000\n9 active\n");
  ScopedEnv session("XDG_SESSION_ID", "77");
  ScopedEnv seat("XDG_SEAT", "seat9");
  {
    Token token = SessionToken("seat0"); // the session c5, named by its seat
    ProcMgr_ProcArgs args = {token.get(), {}};
    Report r = Run(Quote(kChild), &args);
    EXPECT_EQ(r.env["XDG_SESSION_ID"], "c5");
    EXPECT_EQ(r.env["XDG_SEAT"], "seat0");
    EXPECT_EQ(r.Number("uid"), static_cast<long>(getuid())); // same identity
  }
  // Without this the next Run would find the old report and not wait for its own child.
  unlink(report_.c_str());
  {
    Token token = TokenIn(9); // no seat: ours does not leak in
    ProcMgr_ProcArgs args = {token.get(), {}};
    Report r = Run(Quote(kChild), &args);
    EXPECT_EQ(r.env["XDG_SESSION_ID"], "9");
    EXPECT_EQ(r.env.count("XDG_SEAT"), 0u);
  }
  unlink(report_.c_str());
  {
    // Here both variables have to be removed, not merely left as they are, since this process has
    // both set.
    Token token = TokenIn(0); // no session at all
    ProcMgr_ProcArgs args = {token.get(), {}};
    Report r = Run(Quote(kChild), &args);
    EXPECT_EQ(r.env.count("XDG_SESSION_ID"), 0u);
    EXPECT_EQ(r.env.count("XDG_SEAT"), 0u);
  }
}

TEST_F(ProcMgrTest, UnusableTokensAreRefused) {
  WriteSessions("3 active\n");
  HANDLE process = nullptr, impersonation = nullptr, queryOnly = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process));
  ASSERT_TRUE(DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                               TokenImpersonation, &impersonation));
  // A primary token, so it passes the type check and fails on the rights of its handle alone.
  ASSERT_TRUE(DuplicateTokenEx(process, TOKEN_QUERY, nullptr, SecurityImpersonation, TokenPrimary,
                               &queryOnly));
  std::string cmd = Quote(kChild);
  ProcMgr_ProcArgs args = {impersonation, {}};
  ExpectRefused(cmd.c_str(), &args, "ProcMgr_ExecAsync: the token is not a primary token\n");
  args.token = queryOnly;
  ExpectRefused(cmd.c_str(), &args,
                "ProcMgr_ExecAsync: the token handle lacks query, duplicate or assign-primary "
                "access\n");
  CloseHandle(impersonation);
  CloseHandle(queryOnly);
  // The struct still holds the old handle value. Error 6 is ERROR_INVALID_HANDLE, and the next
  // case, a handle of another kind, must give the same.
  args.token = queryOnly; // closed
  ExpectRefused(cmd.c_str(), &args, "ProcMgr_ExecAsync: the token cannot be read (error 6)\n");
  args.token = GetCurrentProcess(); // not a token
  ExpectRefused(cmd.c_str(), &args, "ProcMgr_ExecAsync: the token cannot be read (error 6)\n");
  // the process token itself is a primary token and will do
  args.token = process;
  // The only start in this test that succeeds, so the report cannot be left over from one of the
  // refused calls.
  Report r = Run(cmd, &args);
  EXPECT_EQ(r.Number("uid"), static_cast<long>(getuid()));
  CloseHandle(process);
}

// A token of nobody (uid and gid 65534): taken while the process's
// effective ids are nobody's, then ours come back.
Token NobodyToken() {
  // Asked with size 0, getgroups only returns the count. The second call fills the list, which is
  // kept to be restored at the end.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  gid_t nobodyGroups[] = {kNobody};
  HANDLE token = nullptr;
  // The user id is changed last, because without effective uid 0 the process could no longer
  // change its groups. Callers must be root and skip the test otherwise.
  EXPECT_EQ(setgroups(1, nobodyGroups), 0);
  EXPECT_EQ(setegid(kNobody), 0);
  EXPECT_EQ(seteuid(kNobody), 0);
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  // The way back runs in reverse: the real uid is still 0, so seteuid(0) is allowed, and only then
  // can the group ids be restored.
  EXPECT_EQ(seteuid(0), 0);
  EXPECT_EQ(setegid(0), 0);
  EXPECT_EQ(setgroups(groups.size(), groups.data()), 0);
  return Token(token);
}

// a folder anyone may write to, for a child of another identity
std::string OpenFolder() {
  const char *base = getenv("TMPDIR");
  std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                    "/pt-procmgr-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so dir holds the real name afterwards. The
  // folder is created with mode 0700, hence the chmod. The caller has to remove it.
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  chmod(dir.c_str(), 0777);
  return dir;
}

TEST_F(ProcMgrTest, TheChildRunsWithTheTokensIdentity) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a token of another identity needs root (run the suite as root)";
  }
  std::string dir = OpenFolder();
  std::string report = dir + "/report";
  // Replaces the path set by the fixture, so the child writes to the open folder. Run cannot be
  // used here, because it waits for report_.
  ScopedEnv file("REPORT_CHILD_FILE", report.c_str());
  Token token = NobodyToken();
  WINCOMPAT_TOKEN_IDENTITY identity;
  ASSERT_TRUE(WinCompat_GetTokenIdentity(token.get(), &identity));
  // Checks the token itself first, so a wrong identity further down points to the start and not to
  // the way the token was made.
  ASSERT_EQ(identity.uid, kNobody);
  // the build folder may sit below a folder that only root may enter
  std::string child = dir + "/child";
  std::error_code copyError;
  ASSERT_TRUE(std::filesystem::copy_file(kChild, child, copyError)) << copyError.message();
  ASSERT_EQ(chmod(child.c_str(), 0755), 0);
  ProcMgr_ProcArgs args = {token.get(), {}};
  Proc proc(ProcMgr_ExecAsync(Quote(child).c_str(), &args));
  ASSERT_NE(proc, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Exists(report); }));
  Report r = Report::Read(report);
  EXPECT_EQ(r.Number("uid"), static_cast<long>(kNobody));
  EXPECT_EQ(r.Number("euid"), static_cast<long>(kNobody));
  EXPECT_EQ(r.Number("gid"), static_cast<long>(kNobody));
  EXPECT_EQ(r.Number("egid"), static_cast<long>(kNobody));
  // Exactly one group: the supplementary groups of root must not stay with the child.
  EXPECT_EQ(r.facts["groups"], std::to_string(kNobody));
  struct passwd *pw = getpwuid(kNobody);
  // Without a passwd entry for this id there is nothing to compare the names and the home folder
  // with.
  if (pw != nullptr) {
    EXPECT_EQ(r.env["USER"], pw->pw_name);
    EXPECT_EQ(r.env["LOGNAME"], pw->pw_name);
    EXPECT_EQ(r.env["HOME"], pw->pw_dir);
  }
  EXPECT_EQ(geteuid(), 0u); // ours are untouched
  testsupport::RemoveTree(dir);
}

TEST_F(ProcMgrTest, AProgramTheTokensUserMayNotRunIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a token of another identity needs root (run the suite as root)";
  }
  // the check happens as the new user, after the identity change
  std::string dir = roots_.Top() + "/private"; // 0700, root's
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string program = dir + "/installer";
  // root could follow this link and run the program; nobody may not search the folder. A check
  // made before the identity change would therefore let it through.
  ASSERT_EQ(symlink(kChild, program.c_str()), 0);
  Token token = NobodyToken();
  ProcMgr_ProcArgs args = {token.get(), {}};
  ExpectRefused(program.c_str(), &args,
                "ProcMgr_ExecAsync: cannot start " + program + ": Permission denied\n");
}

// ---- under systemd -----------------------------------------------------------

class SystemdRunTest : public ProcMgrTest {
protected:
  void SetUp() override {
    // The base runs first: it resets the log and sets BRENTOOLS_FORCE_SYSTEMD_RUN to 0, which is
    // changed to 1 at the end here.
    ProcMgrTest::SetUp();
    bin_ = roots_.Top() + "/bin";
    record_ = roots_.Top() + "/systemd-run.args";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    std::ofstream script(bin_ + "/systemd-run");
    // Writes each argument as it came, one a line, so Lines gives back the argument list. The
    // rename makes the record appear complete or not at all. SYSTEMD_RUN_EXIT picks the exit
    // status, 0 when unset.
    script << "#!/bin/sh\n"
              "# stand-in: one argument a line, then the exit status asked for\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$SYSTEMD_RUN_RECORD.tmp\"\n"
              "mv \"$SYSTEMD_RUN_RECORD.tmp\" \"$SYSTEMD_RUN_RECORD\"\n"
              "exit \"${SYSTEMD_RUN_EXIT:-0}\"\n";
    script.close();
    chmod((bin_ + "/systemd-run").c_str(), 0755);
    path_ = std::make_unique<ScopedEnv>(
        "PATH", (bin_ + ":" + (getenv("PATH") ? getenv("PATH") : "")).c_str());
    setenv("SYSTEMD_RUN_RECORD", record_.c_str(), 1);
    setenv("BRENTOOLS_FORCE_SYSTEMD_RUN", "1", 1);
  }
  void TearDown() override {
    unsetenv("SYSTEMD_RUN_RECORD");
    unsetenv("SYSTEMD_RUN_EXIT");
    path_.reset();
    ProcMgrTest::TearDown();
  }

  // the arguments systemd-run got, and the unit of the handle
  std::vector<std::string> RunUnit(const std::string &cmd, const ProcMgr_ProcArgs *args,
                                   std::string *unit) {
    Proc proc(ProcMgr_ExecAsync(cmd.c_str(), args));
    EXPECT_NE(proc, nullptr);
    if (proc == nullptr) {
      return {};
    }
    // systemd-run has ended when ProcMgr_ExecAsync returns
    EXPECT_TRUE(Exists(record_));
    // The pid of such a handle is that of systemd-run, not of the program in the unit, so it is
    // already gone here.
    EXPECT_TRUE(Reaped(ProcMgr_GetPid(proc.get())));
    *unit = ProcMgr_GetUnit(proc.get()) ? ProcMgr_GetUnit(proc.get()) : "";
    return Lines(record_);
  }

  // the options every call has, then the identity options for ids
  std::vector<std::string> Head(const std::string &unit, uid_t uid, gid_t gid,
                                const std::vector<gid_t> &groups) {
    std::vector<std::string> head = {"--collect", "--quiet", "--unit=" + unit,
                                     "--service-type=exec"};
    std::vector<gid_t> seen;
    std::string extra;
    for (gid_t g : groups) {
      // The primary group and repeats are left out, and the order is kept. With gid 0 and the
      // groups 0, 4, 4, 27 the property becomes "4 27".
      if (g != gid && std::find(seen.begin(), seen.end(), g) == seen.end()) {
        seen.push_back(g);
        extra += (extra.empty() ? "" : " ") + std::to_string(g);
      }
    }
    // Plain root without further groups gets no identity options. A single supplementary group is
    // enough to bring in --uid=0 and --gid=0 as well.
    if (uid != 0 || gid != 0 || !extra.empty()) {
      head.push_back("--uid=" + std::to_string(uid));
      head.push_back("--gid=" + std::to_string(gid));
      if (!extra.empty()) {
        head.push_back("--property=SupplementaryGroups=" + extra);
      }
    }
    return head;
  }
  // A unit is started by the service manager and does not inherit this process's environment, so
  // the folders of the test have to be passed by name.
  std::vector<std::string> Roots() {
    return {"--setenv=BRENTOOLS_STATE_ROOT=" + roots_.State(),
            "--setenv=BRENTOOLS_RUNTIME_ROOT=" + roots_.Runtime(),
            "--setenv=BRENTOOLS_TMP_ROOT=" + roots_.Tmp()};
  }
  static std::vector<gid_t> OurGroups() {
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    return groups;
  }
  // Takes the first list by value and extends the copy, so calls can be nested without changing
  // their arguments.
  static std::vector<std::string> Join(std::vector<std::string> a,
                                       const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::string bin_, record_;
  std::unique_ptr<ScopedEnv> path_;
};

TEST_F(SystemdRunTest, StartsATransientUnitOfItsOwn) {
  std::string unit;
  std::vector<std::string> got = RunUnit(Quote(kChild) + " /s 'with blank'", nullptr, &unit);
  // The name has a random tail, so only its shape can be checked; the exact name then goes into
  // the expected arguments.
  ASSERT_TRUE(g_regex_match_simple("^brentools-installer-[0-9a-f]{16}$", unit.c_str(),
                                   G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
      << unit;
  std::vector<std::string> expected =
      Join(Join(Head(unit, geteuid(), getegid(), OurGroups()), Roots()),
           {"--", kChild, "/s", "with blank"});
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(Exists(report_)); // the stand-in starts nothing
  EXPECT_TRUE(Warnings().empty());
}

// Nothing here can wait for a unit: the log says where its end goes, and
// the service hears the unit's name.
TEST_F(SystemdRunTest, AUnitsStartNamesItAtTheDefaultLevel) {
  SinkEvents sink;
  BrenToolsStatusSink record = {nullptr, nullptr, SinkEvents::Started, SinkEvents::Ended, &sink,
                                nullptr};
  BrenTools_SetStatusSink(&record);
  std::string unit;
  RunUnit(Quote(kChild), nullptr, &unit);
  BrenTools_SetStatusSink(nullptr);
  ASSERT_FALSE(unit.empty());
  EXPECT_TRUE(Logged("ProcMgr: " + std::string(kChild) + " started as unit " + unit +
                         "; its end is in that unit's journal\n",
                     G_LOG_LEVEL_MESSAGE));
  std::vector<std::string> events = sink.Get();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(std::string(" ") + kChild + " " + unit), std::string::npos)
      << events[0];
}

TEST_F(SystemdRunTest, EveryUnitHasANameOfItsOwn) {
  std::string first, second;
  RunUnit(Quote(kChild), nullptr, &first);
  RunUnit(Quote(kChild), nullptr, &second);
  EXPECT_NE(first, second);
}

TEST_F(SystemdRunTest, ProgramsComeFromPathAsAbsolutePaths) {
  ASSERT_EQ(symlink(kChild, (bin_ + "/pt-installer").c_str()), 0);
  std::string unit;
  std::vector<std::string> got = RunUnit("pt-installer /s", nullptr, &unit);
  // Makes the end() - 3 below valid.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
            (std::vector<std::string>{"--", bin_ + "/pt-installer", "/s"}));
  // The program is looked up before systemd-run is used, so a missing one gives the same warning
  // as a direct start.
  ExpectRefused("pt-no-such-program-here", nullptr,
                "ProcMgr_ExecAsync: cannot start pt-no-such-program-here: No such file or "
                "directory\n");
  ExpectRefused("/nonexistent/pt-installer", nullptr,
                "ProcMgr_ExecAsync: cannot start /nonexistent/pt-installer: No such file or "
                "directory\n");
  EXPECT_FALSE(Exists(record_ + ".tmp"));
}

TEST_F(SystemdRunTest, TheTokensSessionBecomesTheUnitsEnvironment) {
  WriteSessions("c5 active seat0 1000\n9 active\n");
  Token token = SessionToken("seat0");
  ProcMgr_ProcArgs args = {token.get(), {}};
  std::string unit;
  std::vector<std::string> got = RunUnit(Quote(kChild), &args, &unit);
  std::vector<std::string> expected =
      Join(Join(Join(Head(unit, geteuid(), getegid(), OurGroups()),
                     {"--setenv=XDG_SESSION_ID=c5", "--setenv=XDG_SEAT=seat0"}),
                Roots()),
           {"--", kChild});
  EXPECT_EQ(got, expected);

  // Session 9 has no seat, so the seat option has to be absent, not empty.
  Token seatless = TokenIn(9);
  args.token = seatless.get();
  got = RunUnit(Quote(kChild), &args, &unit);
  expected =
      Join(Join(Join(Head(unit, geteuid(), getegid(), OurGroups()), {"--setenv=XDG_SESSION_ID=9"}),
                Roots()),
           {"--", kChild});
  EXPECT_EQ(got, expected);
}

TEST_F(SystemdRunTest, TheTokensIdentityBecomesTheUnitsUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a token of another identity needs root (run the suite as root)";
  }
  Token token = NobodyToken();
  ProcMgr_ProcArgs args = {token.get(), {}};
  std::string unit;
  std::vector<std::string> got = RunUnit(Quote(kChild), &args, &unit);
  std::vector<std::string> expected =
      Join(Join({"--collect", "--quiet", "--unit=" + unit, "--service-type=exec", "--uid=65534",
                 "--gid=65534"},
                Roots()),
           {"--", kChild});
  EXPECT_EQ(got, expected);
}

TEST_F(SystemdRunTest, AFailingSystemdRunIsAFailedStart) {
  setenv("SYSTEMD_RUN_EXIT", "1", 1);
  testsupport::LogCapture::Get().Clear();
  EXPECT_EQ(ProcMgr_ExecAsync(Quote(kChild).c_str(), nullptr), nullptr);
  std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // A pattern is needed because the unit's name is different each time.
  EXPECT_TRUE(
      g_regex_match_simple(("^ProcMgr_ExecAsync: systemd-run could not start " +
                            std::string(kChild) + " as unit brentools-installer-[0-9a-f]{16}\n$")
                               .c_str(),
                           warnings[0].c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
      << warnings[0];
  // its end is logged like any other
  bool logged = false;
  for (const std::string &text : testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN)) {
    // The process that ended is systemd-run itself, started directly, so it gets the ordinary
    // debug line with its own path and pid.
    logged = logged || g_regex_match_simple(
                           "^ProcMgr: process [0-9]+ \\(.*/systemd-run\\) exited with status 1\n$",
                           text.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
  }
  EXPECT_TRUE(logged);
}

TEST_F(SystemdRunTest, NoSystemdRunOnPathIsAFailedStart) {
  std::string empty = roots_.Top() + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  ScopedEnv path("PATH", empty.c_str());
  ExpectRefused(Quote(kChild).c_str(), nullptr,
                "ProcMgr_ExecAsync: the service runs under systemd, but there is no "
                "systemd-run on PATH\n");
}

} // namespace
