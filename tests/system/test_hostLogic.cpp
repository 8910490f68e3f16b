// The host's pure logic: transcript escaping, scripted replies and its own
// answers, console lines, keeping store requests inside the store, and the
// deadlines of a store connection; then the program itself: its options,
// and a console that answers while it waits and ends with its input.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <glib.h>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connectionDeadline.h"
#include "console.h"
#include "replies.h"
#include "storePath.h"
#include "systemHarness.h"
#include "tempRoots.h"
#include "transcript.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// Calls the brenhost functions directly with tables of inputs and expected results, then moves on
// to real sockets and child processes. DeadlineTest puts a ConnectionDeadline on one end of a
// socket pair and turns the GLib main loop itself, so time passes for the sources only while
// SecondsToClose runs. RunHost starts the program once per set of options and collects its exit
// status and both output streams. HostConsole holds a harness whose host keeps running and takes
// typed lines; where order matters, its tests first wait for a printed text, since the child runs
// at its own pace.
TEST(TranscriptJson, EscapesWhatJsonNeedsAndKeepsUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text 34=1", "\"plain text 34=1\""},
      {"tools.capability.features 34=1\0"s, "\"tools.capability.features 34=1\\u0000\""},
      {"a\0b"s, "\"a\\u0000b\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // bytes that are no UTF-8: one escape per byte, the rest kept
      {"\xff", "\"\\u00ff\""},
      {"a\xc3", "\"a\\u00c3\""},
      {"\xc3(x", "\"\\u00c3(x\""},
  };
  // Inputs may hold NUL or control bytes, so a failing case is printed through ReadableString
  // rather than raw.
  for (const auto &c : cases) {
    EXPECT_EQ(brenhost::JsonString(c.in), c.out) << brenhost::ReadableString(c.in);
  }
}

TEST(TranscriptJson, ValidTextReadsBackByteExact) {
  // The s suffix keeps the NULs: without it the first text would end at its first NUL and be just
  // "a".
  for (std::string text : {"a\0b\0"s, "\x01\"\\\n"s, "\xe2\x82\xac\x7f"s}) {
    auto parsed = systest::ParseFlatJson("{\"text\":" + brenhost::JsonString(text) + "}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["text"].string, text);
  }
}

TEST(TranscriptReadable, ShowsEveryByte) {
  EXPECT_EQ(brenhost::ReadableString("ab\0\n\"\\\x80"s), "\"ab\\0\\n\\\"\\\\\\x80\"");
}

TEST(ReplyRule, Parses) {
  struct Case {
    std::string option;
    std::string prefix;
    bool ok;
    std::optional<std::string> text;
  } cases[] = {
      {"hyx.tools.set_install_state=", "hyx.tools.set_install_state", true, ""},
      {"hyx.tools.set_install_state 2=OK", "hyx.tools.set_install_state 2", true, "OK"},
      {"x=!broken", "x", false, "broken"},
      {"x=!", "x", false, ""},
      {"x=<none>", "x", true, std::nullopt},
      {"x=!<none>", "x", false, std::nullopt},
      {"x=\\!bang", "x", true, "!bang"},
      {"x=\\<none>", "x", true, "<none>"},
      {"x=a=b", "x", true, "a=b"},
  };
  for (const auto &c : cases) {
    std::string why;
    auto rule = brenhost::ParseReplyRule(c.option, &why);
    ASSERT_TRUE(rule) << c.option;
    EXPECT_EQ(rule->prefix, c.prefix) << c.option;
    EXPECT_EQ(rule->answer.ok, c.ok) << c.option;
    EXPECT_EQ(rule->answer.text, c.text) << c.option;
  }
  // A refused option must also fill in the reason, which is how a caller can tell the user what
  // was wrong.
  for (std::string bad : {"", "no-equals", "=text"}) {
    std::string why;
    EXPECT_FALSE(brenhost::ParseReplyRule(bad, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

// One Responder serves the whole table, so what it remembers from one message is still there after
// the loop. Commands match as whole words: "set_install_stateX 1" is unknown although it begins
// like a known command, and the power-on policy query accepts no argument.
TEST(Responder, AnswersWhatAGuestSends) {
  brenhost::Responder r;
  r.SetHostVersion(1234, 2);
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> reply;
  } cases[] = {
      {"hyx.tools.set_install_state 2", true, ""},
      {"hyx.tools.set_version_status 9", true, ""},
      {"toolinstall.end 0", true, ""},
      {"tools.capability.features 34=1\0"s, true, ""},
      {"hyx.autoupgrade.poweron_policy", true, "disabled"},
      {"brencheck.host_version", true, "1234 2"},
      {"log a line\n", true, ""},
      {"hyx.autoupgrade.poweron_policy extra", false, "Unknown command"},
      {"hyx.tools.set_install_stateX 1", false, "Unknown command"},
      {"", false, "Unknown command"},
  };
  for (const auto &c : cases) {
    std::string note;
    brenhost::Answer a = r.Respond(c.text, &note);
    EXPECT_EQ(a.ok, c.ok) << brenhost::ReadableString(c.text);
    EXPECT_EQ(a.text, c.reply) << brenhost::ReadableString(c.text);
  }
  // Set by the table's "tools.capability.features 34=1" message and untouched by the later ones.
  // The NUL that ends the message is not part of the remembered value.
  EXPECT_EQ(r.LastCapabilities(), "34=1");
  std::string note;
  r.Respond("log hello\n", &note);
  // The guest's log text goes into the note, without the command word and the trailing newline;
  // the reply to the guest stays empty.
  EXPECT_EQ(note, "host log: hello");
}

// Without a rule, set_install_state succeeds with an empty text and custom.thing would be unknown,
// so the first two answers can only come from the rules. The prefix matches although the message
// goes on with " 1".
TEST(Responder, ScriptedRulesComeFirstAndReplaceEachOther) {
  brenhost::Responder r;
  std::string why;
  r.AddRule(*brenhost::ParseReplyRule("hyx.tools.set_install_state=!refused", &why));
  r.AddRule(*brenhost::ParseReplyRule("custom.thing=<none>", &why));
  r.SetPoweronPolicy("enabled");
  std::string note;
  brenhost::Answer a = r.Respond("hyx.tools.set_install_state 1", &note);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "refused");
  a = r.Respond("custom.thing 1", &note);
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.text.has_value());
  EXPECT_EQ(r.Respond("hyx.autoupgrade.poweron_policy", &note).text, "enabled");
  // Same prefix as the first rule: the newer one has to win, turning the failure "refused" into a
  // success with empty text.
  r.AddRule(*brenhost::ParseReplyRule("hyx.tools.set_install_state=", &why));
  a = r.Respond("hyx.tools.set_install_state 1", &note);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "");
}

// Only commands of kind ToGuest carry a guestText. The short forms are translated, so "pantrel on"
// becomes "pantrel.state 1", while "send" passes its argument on as typed. Blank lines and
// comments are valid and parse to None, not to an error.
TEST(ConsoleLine, Parses) {
  using K = brenhost::ConsoleCommand::Kind;
  struct Case {
    std::string line;
    K kind;
    std::string guestText;
  } cases[] = {
      {"start", K::ToGuest, "pantrelUpgrade.start"},
      {"  start /qn ADDLOCAL=x  ", K::ToGuest, "pantrelUpgrade.start /qn ADDLOCAL=x"},
      {"cancel", K::ToGuest, "pantrelUpgrade.cancel"},
      {"pantrel on", K::ToGuest, "pantrel.state 1"},
      {"pantrel off", K::ToGuest, "pantrel.state 0"},
      {"reset", K::ToGuest, "reset"},
      {"send foo bar", K::ToGuest, "foo bar"},
      {"capabilities", K::Capabilities, ""},
      {"poweron-policy enabled", K::PoweronPolicy, ""},
      {"reply a=b", K::Reply, ""},
      {"wait 0.5", K::Wait, ""},
      {"quit", K::Quit, ""},
      {"skip", K::Skip, ""},
      {"help", K::Help, ""},
      {"", K::None, ""},
      {"# a comment", K::None, ""},
  };
  for (const auto &c : cases) {
    std::string why;
    auto cmd = brenhost::ParseConsoleLine(c.line, &why);
    ASSERT_TRUE(cmd) << c.line << ": " << why;
    EXPECT_EQ(cmd->kind, c.kind) << c.line;
    EXPECT_EQ(cmd->guestText, c.guestText) << c.line;
  }
  // Commands without arguments refuse extra words, those that need one refuse to go without, and a
  // number must fill its whole argument: "wait 2x" is not read as 2.
  for (std::string bad : {"pantrel", "pantrel maybe", "cancel now", "wait", "wait -1", "wait 2x",
                          "poweron-policy", "reply nothing", "send", "frobnicate", "skip now",
                          "quit later"}) {
    std::string why;
    EXPECT_FALSE(brenhost::ParseConsoleLine(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

// Pieces are trimmed and empty ones dropped, so the doubled semicolon and the blank tail of the
// first script add nothing and three commands remain.
TEST(ConsoleLine, ExecScriptSplitsAtSemicolons) {
  EXPECT_EQ(brenhost::SplitExecScript(" pantrel on;wait 1 ;; start a b; "),
            (std::vector<std::string>{"pantrel on", "wait 1", "start a b"}));
  EXPECT_TRUE(brenhost::SplitExecScript(" ; ").empty());
}

// The check works on the text of the path alone. Empty and "." segments vanish, so
// "//brennic/./apps//x/" becomes "brennic/apps/x". A ".." segment refuses the path even where it
// would stay inside, as in "/a/..", but names that merely contain dots, such as "..b", pass. The
// root gives an empty string, which differs from a refusal.
TEST(StorePath, StaysInsideTheStore) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/", ""},
      {"/metadata.json", "metadata.json"},
      {"//brennic/./apps//x/", "brennic/apps/x"},
      {"/a/..", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"/a/../../b", std::nullopt},
      {"/a/..b/c..", "a/..b/c.."},
      {"relative", std::nullopt},
      {"", std::nullopt},
      {"/a\0b"s, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(brenhost::StoreRelativePath(c.in), c.out) << brenhost::ReadableString(c.in);
  }
}

// StoreRelativePath cannot see symbolic links, so this covers what happens when they are followed
// during the open.
TEST(StorePath, OpenBeneathRefusesLinksOutOfTheStore) {
  testsupport::TempRoots roots;
  std::string store = roots.Top() + "/store";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((store + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(g_file_set_contents((store + "/sub/in.txt").c_str(), "in", -1, nullptr));
  // The target outside the store really exists, so an open that fails on the way to it fails
  // because of where it leads, not because nothing is there.
  ASSERT_TRUE(g_file_set_contents((roots.Top() + "/secret").c_str(), "out", -1, nullptr));
  ASSERT_EQ(symlink("sub/in.txt", (store + "/inner-link").c_str()), 0);
  ASSERT_EQ(symlink("../secret", (store + "/up-link").c_str()), 0);
  ASSERT_EQ(symlink((roots.Top() + "/secret").c_str(), (store + "/abs-link").c_str()), 0);
  // Leads from sub back to the store's own top. Going up is fine as long as the walk stays inside:
  // "sub/parent/sub/in.txt" opens, while "sub/parent/../secret" takes one step too many.
  ASSERT_EQ(symlink("..", (store + "/sub/parent").c_str()), 0);
  int storeFd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(storeFd, 0);
  for (std::string ok : {"sub/in.txt", "inner-link", "sub/parent/sub/in.txt"}) {
    int fd = brenhost::OpenBeneath(storeFd, ok);
    EXPECT_GE(fd, 0) << ok << ": " << g_strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
  }
  for (std::string out : {"up-link", "abs-link", "sub/parent/../secret"}) {
    // Cleared first, so that an EXDEV left by the previous round cannot pass for this one's.
    errno = 0;
    int fd = brenhost::OpenBeneath(storeFd, out);
    EXPECT_LT(fd, 0) << out;
    EXPECT_EQ(errno, EXDEV) << out;
    if (fd >= 0) {
      close(fd);
    }
  }
  close(storeFd);
}

// ---- deadlines of a store connection

// One end of a socket pair under a ConnectionDeadline, the other end the
// client's; the main loop runs until the client's end reads the close.
class DeadlineTest : public ::testing::Test {
protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }
  void Open() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    server_ = g_socket_new_from_fd(fds[0], nullptr);
    ASSERT_NE(server_, nullptr);
    client_ = fds[1];
  }
  void Close() {
    deadline_.reset();
    g_clear_object(&server_);
    if (client_ >= 0) {
      close(client_);
      client_ = -1;
    }
    why_.clear();
  }
  void Watch(unsigned requestSec, unsigned idleSec, unsigned sendSec = 30) {
    deadline_ = std::make_unique<brenhost::ConnectionDeadline>(
        server_, brenhost::ConnectionDeadline::Timeouts{requestSec, idleSec, sendSec},
        [this](const std::string &why, bool) { why_ = why; });
  }
  // seconds until the client's end sees the server's end shut, or nullopt
  // when that has not happened within limit
  std::optional<double> SecondsToClose(std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    bool over = false;
    guint watch = g_unix_fd_add(
        client_, G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) {
          char c;
          // the client's own byte is not there to read: only the end is
          *static_cast<bool *>(data) = read(fd, &c, 1) == 0;
          return *static_cast<bool *>(data) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &closed);
    guint guard = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer data) {
          *static_cast<bool *>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &over);
    while (!closed && !over) {
      g_main_context_iteration(nullptr, TRUE);
    }
    if (!closed) {
      g_source_remove(watch);
    }
    if (!over) {
      g_source_remove(guard);
    }
    if (!closed) {
      return std::nullopt;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  GSocket *server_ = nullptr;
  int client_ = -1;
  std::unique_ptr<brenhost::ConnectionDeadline> deadline_;
  std::string why_;
};

// Each deadline closes the connection after its own time, not the others':
// the ones that do not apply are long, so a mix-up shows as no close at all.
TEST_F(DeadlineTest, EachPhaseClosesTheConnectionAfterItsOwnTimeout) {
  enum class Phase { FirstRequest, Answering, IdleAfterAnAnswer, NextRequestBegun };
  struct Case {
    const char *name;
    Phase phase;
    unsigned requestSec, idleSec, sendSec;
    const char *why;
  } cases[] = {
      {"nothing sent on a new connection", Phase::FirstRequest, 1, 30, 30,
       "no whole request (1 s)"},
      {"an answer nobody takes", Phase::Answering, 30, 30, 1,
       "no byte of the answer taken (1 s)"},
      {"nothing after an answer", Phase::IdleAfterAnAnswer, 30, 1, 30, "idle (1 s)"},
      {"a next request begun, not finished", Phase::NextRequestBegun, 1, 30, 30,
       "no whole request (1 s)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    Open();
    Watch(c.requestSec, c.idleSec, c.sendSec);
    if (c.phase != Phase::FirstRequest) {
      deadline_->RequestRead();
    }
    if (c.phase == Phase::IdleAfterAnAnswer || c.phase == Phase::NextRequestBegun) {
      deadline_->AnswerEnded();
    }
    EXPECT_EQ(deadline_->Evictable(), c.phase != Phase::Answering);
    if (c.phase == Phase::NextRequestBegun) {
      ASSERT_EQ(write(client_, "G", 1), 1);
    }
    EXPECT_FALSE(deadline_->Expired());
    std::optional<double> took = SecondsToClose(10s);
    ASSERT_TRUE(took.has_value()) << "not closed";
    // the loop may wake late, never early
    EXPECT_GE(*took, 0.9);
    EXPECT_TRUE(deadline_->Expired());
    EXPECT_FALSE(deadline_->Evictable());
    EXPECT_EQ(why_, c.why);
  }
}

// An answer that the client takes bit by bit is not cut, however long it
// goes on: the send timeout runs from the last byte taken.
TEST_F(DeadlineTest, AnAnswerTakenBitByBitIsNotCut) {
  Watch(1, 1, 1);
  deadline_->RequestRead();
  guint progress = g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        static_cast<brenhost::ConnectionDeadline *>(data)->AnswerProgressed();
        return G_SOURCE_CONTINUE;
      },
      deadline_.get());
  EXPECT_FALSE(SecondsToClose(2500ms).has_value());
  g_source_remove(progress);
  EXPECT_FALSE(deadline_->Expired());
  EXPECT_EQ(why_, "");
  // once it stops, the deadline is a second after the last byte
  std::optional<double> took = SecondsToClose(10s);
  ASSERT_TRUE(took.has_value()) << "not closed";
  EXPECT_LE(*took, 1.0 + 2.0);
  EXPECT_EQ(why_, "no byte of the answer taken (1 s)");
}

// ---- the program

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// brenhost run with these options alone, to its end
struct HostRun {
  // Empty when the program could not be started or had not ended within the time allowed.
  std::optional<int> status;
  std::string out, err;
};

// The output files live in a temporary directory that belongs to this call, so they are read into
// the result before returning.
HostRun RunHost(const std::vector<std::string> &options) {
  testsupport::TempRoots roots;
  std::vector<std::string> argv = {systest::BrenhostPath()};
  argv.insert(argv.end(), options.begin(), options.end());
  systest::Child child;
  HostRun run;
  if (!child.Start(argv, roots.Top() + "/out", roots.Top() + "/err")) {
    // ADD_FAILURE records the failure and carries on; the ASSERT macros return without a value and
    // so cannot be used in a function that returns one.
    ADD_FAILURE() << "cannot start brenhost";
    return run;
  }
  // nothing here may retry or wait: it ends at once
  run.status = child.Wait(std::chrono::seconds(10));
  run.out = ReadFile(roots.Top() + "/out");
  run.err = ReadFile(roots.Top() + "/err");
  return run;
}

TEST(HostOptions, VersionPrintsTheVersionAndEnds) {
  HostRun run = RunHost({"--version"});
  EXPECT_EQ(run.status, 0);
  // \z matches only at the very end, so nothing may follow the single newline after the three
  // numbers.
  EXPECT_TRUE(g_regex_match_simple("^brenhost [0-9]+\\.[0-9]+\\.[0-9]+\n\\z", run.out.c_str(),
                                   G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
      << run.out;
}

TEST(HostOptions, EachBadOptionIsNamedOnALineOfItsOwn) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> named; // one line each, in this order
  } cases[] = {
      {{"--store-port", "70000"}, {"--store-port"}},
      {{"--store-fail-first", "-1"}, {"--store-fail-first"}},
      {{"--host-version", "-3"}, {"--host-version"}},
      {{"--host-type", "x"}, {"--host-type"}},
      {{"--store-truncate", "many"}, {"--store-truncate"}},
      {{"--store-rate", "0"}, {"--store-rate"}},
      {{"--store-request-timeout", "0"}, {"--store-request-timeout"}},
      {{"--store-request-timeout", "1.5"}, {"--store-request-timeout"}},
      {{"--store-idle-timeout", "-1"}, {"--store-idle-timeout"}},
      {{"--store-idle-timeout", "99999999"}, {"--store-idle-timeout"}},
      {{"--store-send-timeout", "0"}, {"--store-send-timeout"}},
      {{"--store-send-timeout", "2s"}, {"--store-send-timeout"}},
      {{"--pantrel", "maybe"}, {"--pantrel"}},
      {{"--reply", "no-equals"}, {"--reply"}},
      {{"--frobnicate"}, {"--frobnicate"}},
      {{"stray"}, {"'stray'"}},
      {{"stray", "--store-port", "-1", "--pantrel", "x", "--store-rate", "0"},
       {"'stray'", "--store-port", "--store-rate", "--pantrel"}},
  };
  for (const auto &c : cases) {
    std::string what = c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : "");
    HostRun run = RunHost(c.options);
    EXPECT_EQ(run.status, 2) << what;
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), c.named.size()) << what << ":\n" << run.err;
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_EQ(lines[i].rfind("brenhost: ", 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(c.named[i]), std::string::npos) << what << ": " << lines[i];
    }
  }
}

// a socket path that can never work ends the host (status 1) at once
TEST(HostOptions, ASocketPathTooLongEndsWithStatus1) {
  // 5 + 200 + 5 = 210 characters, well over the 108 bytes Linux has for the path in a Unix socket
  // address.
  std::string tooLong = "/tmp/" + std::string(200, 's') + ".sock";
  // The second set gives a short --socket, so there the failure has to come from --store-socket.
  for (std::vector<std::string> options :
       {std::vector<std::string>{"--socket", tooLong},
        std::vector<std::string>{"--socket", "/tmp/brenhost-test-unused.sock", "--store", "/",
                                 "--store-socket", tooLong}}) {
    HostRun run = RunHost(options);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("too long"), std::string::npos) << run.err;
  }
}

// Without --socket the host listens in the runtime root, which on a host
// with only brentools-host installed nobody has made: brenhost makes it
// (0755 whatever the umask, parents too); where it cannot, the error names
// the folder and --socket.
TEST(HostOptions, TheDefaultSocketFolderIsMadeOrTheErrorSaysSocket) {
  testsupport::TempRoots roots;
  const std::string store = roots.Top() + "/store";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  const std::string file = roots.Top() + "/a-file";
  ASSERT_TRUE(g_file_set_contents(file.c_str(), "", 0, nullptr));
  struct Case {
    std::string root;
    bool listens;
  } cases[] = {
      {roots.Top() + "/run/brentools", true},  // folder and parent missing
      {roots.Runtime(), true},                 // there already
      {file + "/brentools", false},            // a file in the way
  };
  const mode_t umaskBefore = umask(077);
  for (const Case &c : cases) {
    setenv("BRENTOOLS_RUNTIME_ROOT", c.root.c_str(), 1);
    systest::Child host;
    const std::string out = roots.Top() + "/out", err = roots.Top() + "/err";
    ASSERT_TRUE(host.Start({systest::BrenhostPath(), "--store", store}, out, err));
    const std::string socket = c.root + "/host.sock";
    if (c.listens) {
      struct stat st;
      EXPECT_TRUE(systest::WaitUntil(
          [&] { return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); }, 10s))
          << c.root << ": " << ReadFile(err);
      ASSERT_EQ(stat(c.root.c_str(), &st), 0) << c.root;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.root;
      // its console ends it (a signal could come before its handler is in)
      host.WriteStdin("quit\n");
      EXPECT_EQ(host.Wait(10s), 0) << c.root;
    } else {
      EXPECT_EQ(host.Wait(10s), 1) << c.root;
      const std::string said = ReadFile(err);
      EXPECT_NE(said.find("cannot make the socket folder " + c.root), std::string::npos) << said;
      EXPECT_NE(said.find("--socket"), std::string::npos) << said;
    }
  }
  umask(umaskBefore);
  setenv("BRENTOOLS_RUNTIME_ROOT", roots.Runtime().c_str(), 1);
}

// The console while a command waits: it used to hold everything typed for
// up to 30 s.  The waits here would last far longer than the checks allow.
class HostConsole : public ::testing::Test {
protected:
  // Searches everything printed since the host started, so a text that appeared earlier matches at
  // once; a test needs a text that is new at that point.
  bool Printed(const std::string &text, std::chrono::milliseconds timeout = 5s) {
    return systest::WaitUntil(
        [&] { return h.HostStdout().find(text) != std::string::npos; }, timeout);
  }
  systest::SystemHarness h;
};

TEST_F(HostConsole, SaysHowAtTheStart) {
  ASSERT_TRUE(h.StartHost());
  EXPECT_TRUE(Printed("help lists them"));
}

TEST_F(HostConsole, HelpAndQuitAnswerAtOnceWhileACommandWaitsForAGuest) {
  ASSERT_TRUE(h.StartHost());
  h.Console("start");
  // Makes sure the command is already waiting when the next lines are typed; typed too early, they
  // would not show that a wait leaves the console free.
  ASSERT_TRUE(Printed("waiting for the guest"));
  h.Console("help");
  EXPECT_TRUE(Printed("skip  "));
  h.Console("quit");
  // The undelivered "start" neither delays the exit nor changes its status.
  EXPECT_EQ(h.Host().Wait(5s), 0);
}

TEST_F(HostConsole, SkipCutsAWaitShort) {
  ASSERT_TRUE(h.StartHost());
  // a wait of its own
  h.Console("wait 600");
  // Queued behind a wait of ten minutes, so its output can appear within the 5 s of Printed() only
  // if the skip ended that wait.
  h.Console("poweron-policy after-the-wait");
  h.Console("skip");
  EXPECT_TRUE(Printed("poweron policy: after-the-wait"));
  // the wait for a guest: the command is dropped, the next one runs
  h.Console("send never.sent");
  ASSERT_TRUE(Printed("waiting for the guest"));
  h.Console("poweron-policy after-the-guest");
  h.Console("skip");
  EXPECT_TRUE(Printed("skipped; not sent: \"never.sent\""));
  EXPECT_TRUE(Printed("poweron policy: after-the-guest"));
  // The harness's records confirm the printed line: the dropped command did not go out later
  // either.
  EXPECT_EQ(h.Count([](const systest::Record &r) { return r.text == "never.sent"; }), 0u);
}

TEST_F(HostConsole, TheEndOfInputEndsTheHostAfterWhatCameBefore) {
  ASSERT_TRUE(h.StartHost());
  // the last line without its newline, and the end in the same read
  ASSERT_TRUE(h.Host().WriteStdin("wait 0.2\npoweron-policy first\npoweron-policy last"));
  // The input ends while commands are still queued behind the short wait; they have to run before
  // the host stops.
  h.Host().CloseStdin();
  EXPECT_EQ(h.Host().Wait(10s), 0);
  std::string out = h.HostStdout();
  size_t first = out.find("poweron policy: first");
  size_t last = out.find("poweron policy: last");
  size_t end = out.find("console: end of input");
  // Only the end marker needs its own check: npos is the largest size_t, so a missing "first" or
  // "last" fails one of the comparisons below.
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_LT(first, last) << out;
  EXPECT_LT(last, end) << out;
}

TEST_F(HostConsole, WithoutAConsoleTheEndOfInputChangesNothing) {
  systest::HostSettings settings;
  settings.extraArgs = {"--no-console"};
  ASSERT_TRUE(h.StartHost(settings));
  h.Host().CloseStdin();
  // An empty result means the host is still running after 300 ms.
  EXPECT_FALSE(h.Host().Wait(300ms).has_value()) << "ended with its input";
  ASSERT_TRUE(h.Host().Signal(SIGTERM));
  // Status 0 shows that the host handles SIGTERM and exits by itself rather than being killed by
  // the signal.
  EXPECT_EQ(h.Host().Wait(10s), 0);
}

} // namespace
