// What brenhost's console shows a person: the numbers of the guest's
// messages with their names, guest text with no raw control byte or NUL,
// and how far a store file's transfer has come, as plain lines when stdout
// is a file and as one line redrawn in place on a terminal.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "messageNames.h"
#include "replies.h"
#include "systemHarness.h"
#include "transcript.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

TEST(MessageNames, NamesWhatTheGuestSendsAndNothingElse) {
  struct Case {
    std::string text;
    std::string meaning; // "" for none
  } cases[] = {
      {"hyx.tools.set_install_state 0", "idle"},
      {"hyx.tools.set_install_state 1", "started"},
      {"hyx.tools.set_install_state 2", "downloading"},
      {"hyx.tools.set_install_state 3", "launching"},
      {"hyx.tools.set_install_state 4", "not launched"},
      {"hyx.tools.set_version_status 2", "newer available"},
      {"hyx.tools.set_version_status 3", "current"},
      {"hyx.tools.set_version_status 4", "store older"},
      {"hyx.tools.set_version_status 8", "hidden"},
      {"hyx.tools.set_version_status 9", "undetermined"},
      {"tools.capability.features 34=1\0"s, "upgrade feature on"},
      {"tools.capability.features 34=0\0"s, "upgrade feature off"},
      {"tools.capability.features 7=1 34=1 8=0\0"s, "upgrade feature on"},
      {"toolinstall.end 0", "not launched"},
      // one terminating NUL is no part of the message
      {"hyx.tools.set_install_state 2\0"s, "downloading"},
      // values the guest does not send, in forms it does not write
      {"hyx.tools.set_install_state 5", ""},
      {"hyx.tools.set_install_state 02", ""},
      {"hyx.tools.set_install_state +2", ""},
      {"hyx.tools.set_install_state 2 ", ""},
      {"hyx.tools.set_install_state 2\0\0"s, ""},
      {"hyx.tools.set_install_state", ""},
      {"hyx.tools.set_version_status 0", ""},
      {"hyx.tools.set_version_status 5", ""},
      {"hyx.tools.set_install_stateX 2", ""},
      {"tools.capability.features 34=2\0"s, ""},
      {"tools.capability.features 134=1 7=1\0"s, ""},
      {"tools.capability.features\0"s, ""},
      {"toolinstall.end 1", ""},
      {"log hyx.tools.set_install_state 2", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(brenhost::GuestMessageMeaning(c.text), c.meaning) << brenhost::ReadableString(c.text);
  }
}

TEST(MessageNames, NamesThePoweronPolicyReplyOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> reply;
    std::string meaning;
  } cases[] = {
      {"hyx.autoupgrade.poweron_policy", "enabled", "upgrade at power-on"},
      {"hyx.autoupgrade.poweron_policy", "disabled", "no upgrade at power-on"},
      {"hyx.autoupgrade.poweron_policy", "Enabled", ""},
      {"hyx.autoupgrade.poweron_policy", "enabled\n", ""},
      {"hyx.autoupgrade.poweron_policy", std::nullopt, ""},
      {"hyx.autoupgrade.poweron_policy extra", "enabled", ""},
      {"hyx.tools.set_install_state 2", "enabled", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(brenhost::HostReplyMeaning(c.text, c.reply), c.meaning)
        << c.text << " -> " << c.reply.value_or("(no text)");
  }
}

TEST(MessageNames, EachCapabilityKeepsItsPlaceWithItsMeaning) {
  struct Case {
    std::string args, shown;
  } cases[] = {
      {"34=1", "34=1 (upgrade feature on)"},
      {"34=0", "34=0 (upgrade feature off)"},
      {"7=1 34=1", "7=1 34=1 (upgrade feature on)"},
      {"34=0 8=1", "34=0 (upgrade feature off) 8=1"},
      {" 34=1", " 34=1 (upgrade feature on)"},
      {"34=1  7=1", "34=1 (upgrade feature on)  7=1"},
      {"34=2 34", "34=2 34"},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(brenhost::NamedCapabilities(c.args), c.shown) << c.args;
  }
}

// text from the guest inside the host's own lines: nothing raw reaches a
// terminal, however the guest spells it
TEST(ConsoleText, GuestTextInTheHostsLinesIsEscaped) {
  EXPECT_EQ(brenhost::ReadableText("a\"b\\\0\x1b[31m\n\x7f\xc3\xa9"s),
            "a\"b\\\\\\0\\x1b[31m\\n\\x7f\\xc3\\xa9");
  brenhost::Responder r;
  std::string note;
  r.Respond("log \x1b]0;owned\x07 a\0b\r\n"s, &note);
  EXPECT_EQ(note, "host log: \\x1b]0;owned\\x07 a\\0b\\r");
  r.Respond("tools.capability.features 7=1 34=1\0"s, &note);
  EXPECT_EQ(note, "capabilities: 7=1 34=1 (upgrade feature on)");
  r.Respond("tools.capability.features 34=1\0\x1b[2J\0"s, &note);
  EXPECT_EQ(note, "capabilities: 34=1\\0\\x1b[2J");
}

bool OnlyPrintableLines(const std::string &out) {
  for (unsigned char c : out) {
    if (c != '\n' && (c < 0x20 || c >= 0x7f)) {
      return false;
    }
  }
  return true;
}

// The real service's messages of a host-started run that finds no store
// documents, as the console shows them.
TEST(ConsoleNames, AFailedRunReadsInNames) {
  systest::SystemHarness h;
  h.AddRealPlugin();
  systest::HostSettings host;
  host.extraArgs = {"--pantrel", "on"};
  ASSERT_TRUE(h.StartHost(host));
  ASSERT_TRUE(systest::WaitUntil([&] { return !h.StoreUrl().empty(); }));
  h.WriteConfig("[pantrelupgrade]\npolicy=manual\n\n[brentools]\npantrel-url=" + h.StoreUrl() +
                "\n");
  systest::ServiceSettings service;
  service.firstCheckMs = 60000; // out of the way
  ASSERT_TRUE(h.StartService(service));
  ASSERT_TRUE(h.WaitForRecords(h.FromGuest("tools.capability.features 34=1\0"s)));
  ASSERT_TRUE(h.ToGuest("start", "pantrelUpgrade.start"));
  ASSERT_TRUE(h.WaitForRecords(h.FromGuest("hyx.tools.set_install_state 0")));
  h.Console("capabilities");
  // the command's answer: the second such line
  ASSERT_TRUE(systest::WaitUntil([&] {
    std::string out = h.HostStdout();
    size_t first = out.find("\ncapabilities: 34=1 (upgrade");
    return first != std::string::npos &&
           out.find("\ncapabilities: 34=1 (upgrade", first + 1) != std::string::npos;
  }));
  std::string out = h.HostStdout();
  // in the order the run sends them
  size_t at = 0;
  for (std::string line : {
           "from-guest \"tools.capability.features 34=1\\0\" (upgrade feature on) -> ok \"\"\n",
           "capabilities: 34=1 (upgrade feature on)\n",
           "from-guest \"hyx.tools.set_install_state 1\" (started) -> ok \"\"\n",
           "from-guest \"hyx.tools.set_version_status 9\" (undetermined) -> ok \"\"\n",
           "from-guest \"hyx.tools.set_install_state 4\" (not launched) -> ok \"\"\n",
           "from-guest \"toolinstall.end 0\" (not launched) -> ok \"\"\n",
           "from-guest \"hyx.tools.set_install_state 0\" (idle) -> ok \"\"\n",
           "capabilities: 34=1 (upgrade feature on)\n",
       }) {
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "no " << line << " after offset " << at << ":\n"
                                        << out;
    at = found + line.size();
  }
  // the capability message ends in a NUL, which shows as \0 only
  EXPECT_TRUE(OnlyPrintableLines(out)) << out;
}

// ---- progress of a store file

// the "downloading N%" lines of out, in order
std::vector<int> ProgressSteps(const std::string &out) {
  std::vector<int> steps;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int percent = -1;
    char rest = 0;
    if (sscanf(line.c_str(), "downloading %d%%%c", &percent, &rest) == 1) {
      steps.push_back(percent);
    }
  }
  return steps;
}

class StoreProgress : public ::testing::Test {
protected:
  void SetUp() override {
    installer_.resize(200000);
    for (size_t i = 0; i < installer_.size(); i++) {
      installer_[i] = static_cast<char>(i * 7);
    }
    ASSERT_EQ(mkdir((h.StoreDir() + "/v").c_str(), 0755), 0);
    h.AddFile("store/v/installer.bin", installer_);
    // a store document as large as the installer: it shows no progress
    h.AddFile("store/v/metadata.json", installer_);
    h.AddFile("store/v/small.txt", "a small file");
  }
  // the file through curl, a client that nobody here wrote
  bool Fetch(const std::string &path) {
    g_autofree gchar *curl = g_find_program_in_path("curl");
    if (curl == nullptr) {
      ADD_FAILURE() << "no curl";
      return false;
    }
    std::vector<std::string> argv = {curl,   "-s", "-o", "/dev/null", "--max-time", "20",
                                     h.StoreUrl() + path.substr(1)};
    systest::Child child;
    if (!child.Start(argv, h.Top() + "/curl.out", h.Top() + "/curl.err")) {
      return false;
    }
    child.Wait(30s);
    return true;
  }
  // waits for the store line of path, then gives what the host printed
  std::string HostOutputAfter(const std::string &storeLine) {
    EXPECT_TRUE(systest::WaitUntil(
        [&] { return h.HostStdout().find(storeLine) != std::string::npos; }))
        << storeLine << ":\n"
        << h.HostStdout();
    return h.HostStdout();
  }
  systest::SystemHarness h;
  std::string installer_;
};

// plain lines, one per five-percent step reached, then the store's line
TEST_F(StoreProgress, PlainLinesInFivePercentStepsThenTheStoreLine) {
  systest::HostSettings settings;
  // ten slices of 10 %, 1 s in all
  settings.extraArgs = {"--store-rate", "200000"};
  ASSERT_TRUE(h.StartHost(settings));
  ASSERT_TRUE(Fetch("/v/installer.bin"));
  std::string out = HostOutputAfter("store GET \"/v/installer.bin\" -> 200, 200000 bytes\n");
  std::vector<int> steps = ProgressSteps(out);
  ASSERT_GE(steps.size(), 4u) << out;
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(steps[i] % 5, 0) << out;
    EXPECT_GT(steps[i], 0) << out;
    if (i > 0) {
      EXPECT_GT(steps[i], steps[i - 1]) << out;
    }
  }
  EXPECT_EQ(steps.back(), 100) << out;
  EXPECT_NE(out.find("downloading 100%\nstore GET \"/v/installer.bin\""), std::string::npos)
      << out;
  EXPECT_TRUE(OnlyPrintableLines(out)) << "no terminal controls in a file:\n" << out;
}

// the store's documents, and a body that goes out in one write, show none
TEST_F(StoreProgress, NoneForTheStoresDocumentsOrAFileSentAtOnce) {
  systest::HostSettings settings;
  settings.extraArgs = {"--store-rate", "400000"};
  ASSERT_TRUE(h.StartHost(settings));
  ASSERT_TRUE(Fetch("/v/metadata.json"));
  ASSERT_TRUE(Fetch("/v/small.txt"));
  std::string out = HostOutputAfter("store GET \"/v/small.txt\" -> 200, 12 bytes\n");
  EXPECT_NE(out.find("store GET \"/v/metadata.json\" -> 200, 200000 bytes\n"), std::string::npos)
      << out;
  EXPECT_EQ(ProgressSteps(out), std::vector<int>{}) << out;
}

// a body cut short ends its progress below 100 %, and the store line says so
TEST_F(StoreProgress, ACutTransferEndsItsLineWhereItStopped) {
  systest::HostSettings settings;
  settings.extraArgs = {"--store-rate", "400000", "--store-truncate", "110000"};
  ASSERT_TRUE(h.StartHost(settings));
  ASSERT_TRUE(Fetch("/v/installer.bin"));
  std::string out =
      HostOutputAfter("store GET \"/v/installer.bin\" -> 200, 110000 bytes (cut short)\n");
  std::vector<int> steps = ProgressSteps(out);
  ASSERT_FALSE(steps.empty()) << out;
  EXPECT_EQ(steps.back(), 55) << out;
  EXPECT_NE(out.find("downloading 55%\nstore GET"), std::string::npos) << out;
}

// ---- the same on a terminal

// brenhost with a pseudo-terminal for its standard input and output
class PtyHost {
public:
  ~PtyHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
      close(master_);
    }
  }
  bool Start(const std::vector<std::string> &args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      return false;
    }
    const char *slaveName = ptsname(master_);
    if (slaveName == nullptr) {
      return false;
    }
    std::string slave = slaveName;
    std::vector<char *> argv;
    for (const auto &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
      return false;
    }
    if (pid_ == 0) {
      setsid();
      int fd = open(slave.c_str(), O_RDWR);
      if (fd < 0) {
        _exit(127);
      }
      struct termios tio;
      // what is typed is not echoed into what the test reads
      if (tcgetattr(fd, &tio) == 0) {
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSANOW, &tio);
      }
      dup2(fd, STDIN_FILENO);
      dup2(fd, STDOUT_FILENO);
      if (fd > STDOUT_FILENO) {
        close(fd);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    return true;
  }
  void Type(const std::string &line) {
    std::string text = line + "\n";
    EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // reads until what came so far holds needle (after offset from)
  bool ReadUntil(const std::string &needle, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + systest::kTimeout;
    while (out_.find(needle, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        return false; // the host went away
      }
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string &Out() const { return out_; }
  std::optional<int> Quit() {
    Type("quit");
    int status = 0;
    for (int i = 0; i < 1000; i++) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        // what it wrote last, up to the end of the terminal
        char buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0) {
          out_.append(buf, static_cast<size_t>(n));
        }
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
      }
      usleep(10000);
    }
    return std::nullopt;
  }

private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
};

// On a terminal the line is redrawn in place (\r and erase line), kept below
// what else is printed meanwhile, and ended when the transfer ends.
TEST_F(StoreProgress, OnATerminalOneLineUpdatesInPlace) {
  // 5 % every 0.1 s: 2 s in all, the client leaves long before
  installer_.resize(2000000);
  h.AddFile("store/v/installer.bin", installer_);
  PtyHost host;
  ASSERT_TRUE(host.Start({systest::BrenhostPath(), "--socket", h.HostSocket(), "--store",
                          h.StoreDir(), "--store-rate", "1000000"}));
  ASSERT_TRUE(host.ReadUntil("help lists them")) << host.Out();
  size_t at = host.Out().find("store: http://");
  ASSERT_NE(at, std::string::npos) << host.Out();
  std::string url = host.Out().substr(at + 7, host.Out().find("\r\n", at) - at - 7);
  g_autofree gchar *curl = g_find_program_in_path("curl");
  ASSERT_NE(curl, nullptr) << "no curl";
  systest::Child client;
  ASSERT_TRUE(client.Start({curl, "-s", "-o", "/dev/null", url + "v/installer.bin"},
                           h.Top() + "/curl.out", h.Top() + "/curl.err"));
  const std::string erase = "\r\033[K";
  ASSERT_TRUE(host.ReadUntil(erase + "downloading 10%")) << host.Out();
  // a line printed meanwhile goes above the progress line, which comes back
  host.Type("poweron-policy meanwhile");
  size_t before = host.Out().size();
  ASSERT_TRUE(host.ReadUntil(erase + "poweron policy: meanwhile\r\ndownloading ", before))
      << host.Out().substr(before);
  size_t redrawn = host.Out().find("poweron policy: meanwhile", before);
  ASSERT_TRUE(host.ReadUntil(erase + "downloading ", redrawn)) << host.Out().substr(redrawn);
  client.Kill();
  ASSERT_TRUE(host.ReadUntil("(cut short)\r\n")) << host.Out();
  EXPECT_EQ(host.Quit(), 0);
  std::string out = host.Out();
  size_t first = out.find(erase + "downloading ");
  size_t storeLine = out.find("store GET \"/v/installer.bin\"");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(storeLine, std::string::npos) << out;
  // the progress updates share one line: from the first to the end of the
  // transfer the only line break is the one below the console's own line
  std::string progress = out.substr(first, storeLine - first);
  size_t breaks = 0;
  for (size_t p = progress.find('\n'); p != std::string::npos; p = progress.find('\n', p + 1)) {
    breaks++;
  }
  EXPECT_EQ(breaks, 2u) << progress;
  // and a cut transfer ends its line where it stopped, the store's line below
  EXPECT_TRUE(g_regex_match_simple("downloading [0-9]+%\r\nstore GET \"/v/installer.bin\" -> 200, "
                                   "[0-9]+ bytes \\(cut short\\)\r\n",
                                   out.c_str() + first, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
      << out.substr(first);
}

} // namespace
