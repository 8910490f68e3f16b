// Where the service stands, as a person sees it: the STATUS= texts systemd
// shows for it, and brenctl status reading the history that real runs wrote.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <glib.h>

#include <brentools/runStatus.h>

#include "upgradeFixture.h"

namespace systest {
namespace {

class RunStatusTest : public UpgradeTest {
protected:
  // the STATUS= texts so far, in order, without the key; an idle status
  // that the next replaces (a fact changed: the store on, the next check
  // moved) is left out
  static std::vector<std::string> Statuses(const NotifySocket &notify) {
    std::vector<std::string> all;
    for (const std::string &d : notify.Received()) {
      if (d.rfind("STATUS=", 0) == 0) {
        all.push_back(d.substr(7));
      }
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < all.size(); i++) {
      bool replaced = i + 1 < all.size() && all[i].rfind("idle", 0) == 0 &&
                      all[i + 1].rfind("idle", 0) == 0;
      if (!replaced) {
        out.push_back(all[i]);
      }
    }
    return out;
  }
  // brenctl with args; its output and exit status
  static int Brenctl(const std::vector<std::string> &args, std::string *out, std::string *err) {
    std::vector<char *> argv = {const_cast<char *>(PT_BRENCTL_PATH)};
    for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    g_autofree gchar *o = nullptr;
    g_autofree gchar *e = nullptr;
    gint status = -1;
    EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &o,
                             &e, &status, nullptr));
    *out = o != nullptr ? o : "";
    *err = e != nullptr ? e : "";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string HistoryPath() const {
    g_autofree gchar *path = BrenTools_RunHistoryPath();
    return path;
  }
};

// text as a pattern that matches only itself
std::string EscapeRegex(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

const char kIdleCheck[] = "last check [0-9]{2}:[0-9]{2}:[0-9]{2}: store 12\\.4\\.7, installed "
                          "12\\.4\\.6, version status 2 \\(newer available\\)";
// what an idle service adds: why it waits, and until when
const std::string kFacts = "; policy manual: waits for a host start; feature on; host's store "
                           "on; next check [0-9]{2}:[0-9]{2}:[0-9]{2}";

// A timer check, then a host "start" whose download comes in slowly: systemd
// hears each step, in order, and at the end how the installer ended.
TEST_F(RunStatusTest, SystemdHearsWhereTheServiceStands) {
  Publish();
  NotifySocket notify(h.Top() + "/notify.sock");
  ASSERT_TRUE(notify.Bound());
  ServiceSettings service;
  service.firstCheckMs = 200;
  service.env = {{"NOTIFY_SOCKET", h.Top() + "/notify.sock"}};
  ASSERT_NO_FATAL_FAILURE(StartBoth({"--store-rate", "40000"}, "manual", "", service));
  ASSERT_TRUE(WaitForRunEnd(1));
  ASSERT_TRUE(HostStart());
  ASSERT_TRUE(WaitForRunEnd(2));
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::string> s = Statuses(notify);
    return !s.empty() && s.back().rfind("idle; installer exited", 0) == 0;
  })) << h.ServiceLog();

  std::vector<std::string> s = Statuses(notify);
  ASSERT_GE(s.size(), 6u);
  EXPECT_TRUE(FullMatch(s[0], "idle; no check yet" + kFacts)) << s[0];
  EXPECT_EQ(s[1], "checking the store");
  // the timer run's documents, then its end
  size_t at = 2;
  while (at < s.size() && s[at].rfind("downloading ", 0) == 0) {
    at++;
  }
  ASSERT_LT(at, s.size());
  EXPECT_TRUE(FullMatch(s[at], std::string("idle; ") + kIdleCheck + kFacts)) << s[at];
  ASSERT_LT(++at, s.size());
  EXPECT_EQ(s[at++], "checking the store");
  // the host's run: the percentages climb to 100 in five-percent steps
  std::vector<int> percents;
  for (; at < s.size() && s[at].rfind("downloading ", 0) == 0; at++) {
    percents.push_back(atoi(s[at].c_str() + strlen("downloading ")));
    EXPECT_TRUE(FullMatch(s[at], "downloading [0-9]{1,3}%")) << s[at];
  }
  EXPECT_GE(percents.size(), 4u) << "a slow installer shows its way";
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  ASSERT_LT(at, s.size());
  // running, unless it ended before its run did
  if (s[at].rfind("installer running", 0) == 0) {
    EXPECT_TRUE(FullMatch(s[at], std::string("installer running; ") + kIdleCheck)) << s[at];
    ASSERT_LT(++at, s.size());
  }
  EXPECT_TRUE(FullMatch(s[at], std::string("idle; installer exited with status 0; ") + kIdleCheck +
                                   kFacts))
      << s[at];
  EXPECT_EQ(at + 1, s.size());
  // the same last status for brenctl, in the runtime root
  g_autofree gchar *statusFile = BrenTools_StatusFilePath();
  EXPECT_EQ(ReadFile(statusFile), s.back() + "\n");
}

// brenctl status, plain and --json, reads the history two real runs wrote,
// with the service stopped.
TEST_F(RunStatusTest, BrenctlStatusShowsTheLastRunAndTheHistoryWithoutAService) {
  Publish();
  ServiceSettings service;
  service.firstCheckMs = 200;
  ASSERT_NO_FATAL_FAILURE(StartBoth({}, "manual", "", service));
  ASSERT_TRUE(WaitForRunEnd(1));
  ASSERT_TRUE(HostStart());
  ASSERT_TRUE(WaitForRunEnd(2));
  ASSERT_TRUE(WaitUntil([&] { return h.ServiceLog().find(") exited with status 0\n") != std::string::npos; }));
  ASSERT_EQ(h.StopService(SIGTERM), 0);

  struct stat st;
  ASSERT_EQ(lstat(HistoryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string out, err;
  ASSERT_EQ(Brenctl({"status"}, &out, &err), 0) << err;
  EXPECT_EQ(err, "");
  std::vector<std::string> lines;
  {
    g_auto(GStrv) split = g_strsplit(out.c_str(), "\n", -1);
    for (gchar **l = split; *l != nullptr; l++) {
      lines.push_back(*l);
    }
  }
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(lines[0], "status: stopped");
  const std::string run = "[0-9T:Z-]+: trigger (host|timer), offered 12\\.4\\.7, installed "
                          "12\\.4\\.6, outcome (launched|qualified), version status 2, "
                          "[0-9]+ bytes, [0-9.]+ s";
  std::optional<std::vector<std::string>> m = FullMatch(lines[1], "last run: " + run);
  ASSERT_TRUE(m) << lines[1];
  EXPECT_EQ((*m)[0], "host");
  EXPECT_EQ((*m)[1], "launched");
  EXPECT_TRUE(FullMatch(lines[2], "installer: .*/brentools-installer \\(process [0-9]+\\) exited "
                                  "with status 0"))
      << lines[2];
  EXPECT_EQ(lines[3], "history: 2 runs recorded");
  m = FullMatch(lines[4], "  " + run);
  ASSERT_TRUE(m) << lines[4];
  EXPECT_EQ((*m)[0], "timer");
  EXPECT_EQ((*m)[1], "qualified");
  EXPECT_EQ(lines[5], "  " + lines[1].substr(strlen("last run: ")));
  EXPECT_EQ(lines[6], "");

  // --json: the status, then the records as JSON lines, each whole
  ASSERT_EQ(Brenctl({"status", "--json"}, &out, &err), 0) << err;
  std::vector<std::string> json;
  {
    g_auto(GStrv) split = g_strsplit(out.c_str(), "\n", -1);
    for (gchar **l = split; *l != nullptr && **l != '\0'; l++) {
      json.push_back(*l);
    }
  }
  ASSERT_EQ(json.size(), 4u) << out;
  EXPECT_EQ(json[0], "{\"status\":\"stopped\"}");
  EXPECT_EQ(json[1], ReadFile(HistoryPath()).substr(0, json[1].size()));
  EXPECT_NE(json[1].find("\"trigger\":\"timer\""), std::string::npos) << json[1];
  // the installer may end before its run does: either order
  std::string launched = json[2], exited = json[3];
  if (launched.find("\"installer-exit\"") != std::string::npos) {
    std::swap(launched, exited);
  }
  EXPECT_NE(launched.find("\"outcome\":\"launched\""), std::string::npos) << launched;
  EXPECT_NE(launched.find("\"installer\":{\"pid\":"), std::string::npos) << launched;
  EXPECT_NE(exited.find("\"installer-exit\":{\"pid\":"), std::string::npos) << exited;
  EXPECT_NE(exited.find(",\"status\":0}"), std::string::npos) << exited;

  // a garbled line is skipped with a warning naming it; the rest still shows
  {
    std::ofstream append(HistoryPath(), std::ios::app);
    append << "{\"time\":\"x\",\"outcome\":\n";
  }
  ASSERT_EQ(Brenctl({"status"}, &out, &err), 0);
  EXPECT_EQ(err, "brenctl: " + HistoryPath() + ":4: not a run record; skipped\n");
  EXPECT_NE(out.find("history: 2 runs recorded\n"), std::string::npos) << out;
}

// Each run's reason stands beside its outcome, plain and in --json (the
// record as stored); records of older services, without a reason, read as
// before.
TEST_F(RunStatusTest, BrenctlShowsEachRunsReasonBesideItsOutcome_AndOldRecordsStayReadable) {
  const std::string old = "{\"time\":\"2026-12-24T10:00:00Z\",\"trigger\":\"timer\",\"offered\":"
                          "\"12.4.7\",\"installed\":\"12.4.6\",\"outcome\":\"qualified\","
                          "\"version-status\":2,\"bytes\":900,\"seconds\":0.200}";
  const std::string refused =
      "{\"time\":\"2026-12-25T12:00:31Z\",\"trigger\":\"host\",\"offered\":\"12.4.7\","
      "\"installed\":\"12.4.6\",\"outcome\":\"trust-failed\",\"version-status\":9,\"bytes\":"
      "2097152,\"seconds\":1.400,\"reason\":\"trust 0x800B0109 CERT_E_UNTRUSTEDROOT: the signer "
      "is no anchor\\n\\u001b[2J\"}";
  WriteFile(HistoryPath(), old + "\n" + refused + "\n");
  std::string out, err;
  ASSERT_EQ(Brenctl({"status"}, &out, &err), 0) << err;
  EXPECT_EQ(err, "");
  const std::string refusedText =
      "2026-12-25T12:00:31Z: trigger host, offered 12.4.7, installed 12.4.6, outcome trust-failed "
      "(trust 0x800B0109 CERT_E_UNTRUSTEDROOT: the signer is no anchor\\n\\033[2J), version "
      "status 9, 2097152 bytes, 1.400 s";
  EXPECT_NE(out.find("last run: " + refusedText + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  2026-12-24T10:00:00Z: trigger timer, offered 12.4.7, installed 12.4.6, "
                     "outcome qualified, version status 2, 900 bytes, 0.200 s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  " + refusedText + "\n"), std::string::npos) << out;
  ASSERT_EQ(Brenctl({"status", "--json"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\n" + old + "\n" + refused + "\n"), std::string::npos) << out;
}

// An administrator asks why nothing happens: STATUS= (systemctl status)
// and brenctl say it for a plug-in that declined, the policy off, the host's
// store off, and when the next check is due once all is on.
TEST_F(RunStatusTest, TheStatusSaysWhyNothingHappens) {
  g_autofree gchar *statusPath = BrenTools_StatusFilePath();
  auto waitForStatus = [&](const std::string &pattern) {
    std::string last;
    bool seen = WaitUntil([&] {
      last = ReadFile(statusPath);
      return !last.empty() && FullMatch(last.substr(0, last.size() - 1), pattern).has_value();
    });
    EXPECT_TRUE(seen) << last << " does not match " << pattern;
    return seen;
  };
  auto lines = [](const std::string &text) {
    std::vector<std::string> out;
    g_auto(GStrv) split = g_strsplit(text.c_str(), "\n", -1);
    for (gchar **l = split; *l != nullptr && **l != '\0'; l++) {
      out.push_back(*l);
    }
    return out;
  };
  const std::string notInVm =
      "not in a virtual machine: no host had answered when the plug-ins loaded (it loads at the "
      "next start of the service once a host answers)";
  std::string out, err;

  // no host: the plug-in declines, at the info level; the service says why
  {
    h.WriteConfig("[pantrelupgrade]\npolicy=manual\n");
    ServiceSettings service;
    service.hostWaitSeconds = 0;
    ASSERT_TRUE(h.StartService(service));
    const std::string status = "idle; no check yet; upgrade plug-in not loaded: " + notInVm +
                               "; policy manual: waits for a host start; feature off; host's "
                               "store unknown; next check none";
    ASSERT_TRUE(waitForStatus(EscapeRegex(status)));
    ASSERT_EQ(Brenctl({"status"}, &out, &err), 0) << err;
    std::vector<std::string> l = lines(out);
    ASSERT_EQ(l.size(), 7u) << out;
    EXPECT_EQ(l[0], "status: " + status);
    EXPECT_EQ(l[1], "upgrade plug-in: not loaded: " + notInVm);
    EXPECT_EQ(l[2], "policy: manual: waits for a host start");
    EXPECT_EQ(l[3], "feature: off");
    EXPECT_EQ(l[4], "host's store: unknown (the host has not said)");
    EXPECT_EQ(l[5], "next check: none");
    EXPECT_EQ(l[6], "last run: none recorded (" + HistoryPath() + ")");
    ASSERT_EQ(Brenctl({"status", "--json"}, &out, &err), 0) << err;
    EXPECT_EQ(lines(out)[0], "{\"status\":\"" + status + "\",\"upgrade-plugin\":{\"loaded\":false,"
                             "\"reason\":\"" + notInVm + "\"},\"policy\":\"manual\","
                             "\"policy-meaning\":\"waits for a host start\",\"feature\":\"off\","
                             "\"store\":null,\"next-check\":null}");
    ASSERT_EQ(h.StopService(SIGTERM), 0);
  }

  // a host with its store on, and the policy off
  HostSettings host;
  host.extraArgs = {"--pantrel", "on"};
  ASSERT_TRUE(h.StartHost(host));
  ASSERT_TRUE(WaitUntil([&] { return !h.StoreUrl().empty(); }));
  Configure("off", "");
  ServiceSettings service;
  service.firstCheckMs = 60000;
  ASSERT_TRUE(h.StartService(service));
  ASSERT_TRUE(waitForStatus("idle; no check yet; policy off: never checks or upgrades; feature "
                            "off; host's store on; next check none"));
  ASSERT_EQ(Brenctl({"status"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\nupgrade plug-in: loaded\npolicy: off: never checks or upgrades\nfeature: "
                     "off\nhost's store: on\nnext check: none\n"),
            std::string::npos)
      << out;

  // the policy back to manual: the first check is due within its window
  Configure("manual", "");
  const std::string on = "idle; no check yet; policy manual: waits for a host start; feature on; "
                         "host's store on; next check [0-9]{2}:[0-9]{2}:[0-9]{2}";
  ASSERT_TRUE(waitForStatus(on));
  ASSERT_EQ(Brenctl({"status"}, &out, &err), 0) << err;
  EXPECT_TRUE(FullMatch(lines(out)[5], "next check: 20[0-9]{2}-[0-9]{2}-[0-9]{2} "
                                       "[0-9]{2}:[0-9]{2}:[0-9]{2} .+"))
      << out;
  ASSERT_EQ(Brenctl({"status", "--json"}, &out, &err), 0) << err;
  EXPECT_TRUE(FullMatch(lines(out)[0], ".*,\"feature\":\"on\",\"store\":\"on\",\"next-check\":"
                                       "\"20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\"\\}"))
      << out;

  // the host's store switched off: the feature goes, and no check is due
  ASSERT_TRUE(h.ToGuest("pantrel off", "pantrel.state 0"));
  ASSERT_TRUE(waitForStatus("idle; no check yet; policy manual: waits for a host start; feature "
                            "off; host's store off; next check none"));
}

TEST_F(RunStatusTest, BrenctlWithoutHistoryAndWithBadOptions) {
  std::string out, err;
  ASSERT_EQ(Brenctl({"status"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "status: unknown (the service has not run since the machine started)\n"
                 "last run: none recorded (" + HistoryPath() + ")\n");
  ASSERT_EQ(Brenctl({"--version"}, &out, &err), 0);
  EXPECT_TRUE(FullMatch(out, "brenctl [0-9]+\\.[0-9]+\\.[0-9]+\n")) << out;
  struct Bad {
    std::vector<std::string> args;
    const char *line;
  } bad[] = {
      {{}, "brenctl: no command given (see brenctl --help)\n"},
      {{"restart"}, "brenctl: unknown command restart (see brenctl --help)\n"},
      {{"status", "now"}, "brenctl: unexpected argument now (see brenctl --help)\n"},
      {{"--bogus", "status"}, "brenctl: Unknown option --bogus (see brenctl --help)\n"},
  };
  for (const Bad &b : bad) {
    EXPECT_EQ(Brenctl(b.args, &out, &err), 2);
    EXPECT_EQ(err, b.line);
    EXPECT_EQ(out, "");
  }
}

} // namespace
} // namespace systest
