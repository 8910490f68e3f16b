// The real pantrelUpgrade plug-in in the real service, against the host: it
// loads and its capability reaches the host, it declines where it must, it
// follows a configuration change once, it comes back after a host restart,
// and it is shut down cleanly.
#include <csignal>

#include <brentools/runStatus.h>

#include "systemHarness.h"

namespace systest {
namespace {

const std::string kCapOn = std::string("tools.capability.features 34=1") + '\0';
const std::string kCapOff = std::string("tools.capability.features 34=0") + '\0';

class PluginTest : public ::testing::Test {
protected:
  void SetUp() override { h.AddRealPlugin(); }
  void StartReady() {
    ASSERT_TRUE(h.StartHost());
    ASSERT_TRUE(h.StartService());
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn)));
  }
  SystemHarness h;
};

TEST_F(PluginTest, LoadsAndItsCapabilityReachesTheHost_ThenFollowsThePantrelState) {
  StartReady();
  EXPECT_EQ(h.CountLog("plugins: 1 of 1 loaded"), 1u);
  std::optional<Record> r = h.ToGuest("pantrel on", "pantrel.state 1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(h.WaitForLog("Previous check state was stopped; new check state is not started."));
}

struct Decline {
  const char *label;
  std::string name;
  int hostType;
  std::string line;
  std::string because; // the service's words for it
};
// test listings show the case's label instead of a dump of its bytes
void PrintTo(const Decline &d, std::ostream *os) { *os << d.label; }

class PluginDeclineTest : public PluginTest, public ::testing::WithParamInterface<Decline> {};

TEST_P(PluginDeclineTest, DeclinesAndIsUnloaded) {
  const Decline &d = GetParam();
  HostSettings host;
  host.hostType = d.hostType;
  ASSERT_TRUE(h.StartHost(host));
  ServiceSettings service;
  service.name = d.name;
  ASSERT_TRUE(h.StartService(service));
  // the plug-in's own line at its level (shown with --debug), and the
  // service's warning, which an administrator sees without it
  ASSERT_TRUE(h.WaitForLog("WARNING brensvc: plugins: " + h.PluginDir() +
                           "/libpantrelUpgrade.so declined to load: " + d.because +
                           "; unloaded\n"));
  EXPECT_EQ(h.CountLog("INFO pantrelUpgrade: " + d.line + "\n"), 1u);
  // and the status says so
  g_autofree gchar *statusPath = BrenTools_StatusFilePath();
  ASSERT_TRUE(WaitUntil([&] {
    g_autofree gchar *text = nullptr;
    return g_file_get_contents(statusPath, &text, nullptr, nullptr) &&
           std::string(text) == "idle; no check yet; upgrade plug-in not loaded: " + d.because +
                                    "; policy manual: waits for a host start (the default); "
                                    "feature off; host's store off; next check none\n";
  }, std::chrono::seconds(5))) << [&] {
    g_autofree gchar *text = nullptr;
    g_file_get_contents(statusPath, &text, nullptr, nullptr);
    return std::string(text != nullptr ? text : "(none)");
  }();
  // a reset is answered after the capabilities would have gone: none went
  std::optional<Record> r = h.ToGuest("reset", "reset");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(h.Count([](const Record &rec) {
              return rec.dir == "from-guest" && rec.text.rfind("tools.capability", 0) == 0;
            }),
            0u);
  r = h.ToGuest("start", "pantrelUpgrade.start");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, "Unknown command");
}

INSTANTIATE_TEST_SUITE_P(
    Where, PluginDeclineTest,
    ::testing::Values(
        Decline{"WrongContainer", "brenusr", 2,
                "Not running in brensvc daemon: container name='brenusr'.",
                "the service runs as \"brenusr\" (--name), the plug-in only as \"brensvc\""},
        Decline{"NotTarskHost", "brensvc", 3, "VM is not running on Tarsk host.",
                "the host did not say it is a Tarsk host"}),
    [](const ::testing::TestParamInfo<Decline> &info) { return info.param.label; });

TEST_F(PluginTest, LibrariesThatAreNoPluginsAreSkipped) {
  h.AddNotAPlugin();
  h.AddFile("plugins/x.so", "not an ELF file\n");
  StartReady();
  EXPECT_EQ(h.CountLog("/notAPlugin.so has no ToolsOnLoad; skipped"), 1u);
  EXPECT_EQ(h.CountLog("cannot load " + h.PluginDir() + "/x.so"), 1u);
  EXPECT_EQ(h.CountLog("plugins: 1 of 3 loaded"), 1u);
}

TEST_F(PluginTest, APolicyChangeIsReloadedOnce) {
  h.WriteConfig("[pantrelupgrade]\npolicy=manual\n");
  StartReady();
  // switching the policy off tells the host at once, through the reload
  h.WriteConfig("[pantrelupgrade]\npolicy=off\n");
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOff)));
  h.WriteConfig("[pantrelupgrade]\npolicy=manual\n", false);
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn), 2));
  // a second reload of the first change would have sent its update before
  EXPECT_EQ(h.Count(SystemHarness::FromGuest(kCapOff)), 1u);
  EXPECT_EQ(h.CountLog("emitting tcs_conf_reload"), 2u);
}

TEST_F(PluginTest, SurvivesAHostRestart) {
  StartReady();
  ASSERT_EQ(h.StopHost(), 0);
  ASSERT_TRUE(h.StartHost());
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn)));
  EXPECT_EQ(h.CountLog("emitting tcs_reset"), 1u);
  // the plug-in's commands reach it over the new connection
  ASSERT_TRUE(h.ToGuest("cancel", "pantrelUpgrade.cancel"));
  EXPECT_EQ(h.CountLog("Entering PTUpgradeCancel."), 1u);
}

TEST_F(PluginTest, SigtermEndsTheServiceCleanly) {
  StartReady();
  ASSERT_EQ(h.StopService(SIGTERM), 0);
  EXPECT_EQ(h.Count(SystemHarness::FromGuest(kCapOff)), 1u);
  EXPECT_EQ(h.CountLog("Entering PTUpgradeShutdown."), 1u);
}

} // namespace
} // namespace systest
