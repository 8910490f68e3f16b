// The service end to end with the test plug-ins "alpha" and "beta": what it
// loads and skips, how host commands reach handlers, the capabilities, the
// pool and what it gives back once drained, the configuration watch, a host
// that goes and comes back, and the shutdown order.
#include <dirent.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <glib.h>

#include "systemHarness.h"

namespace systest {
namespace {

const std::string kCapsOn = std::string("tools.capability.features 7=1 8=1") + '\0';
const std::string kCapsOff = std::string("tools.capability.features 7=0 8=0") + '\0';

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    h.AddTestPlugins();
    ASSERT_TRUE(h.StartHost());
  }
  // service up, plug-ins loaded and their capabilities at the host
  void StartReady(const ServiceSettings &settings = {}) {
    ASSERT_TRUE(h.StartService(settings));
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapsOn)));
  }
  SystemHarness h;
};

TEST_F(ServiceTest, MergesTheCapabilitiesOfEveryPlugin_AndSkipsWhatIsNoPlugin) {
  h.AddNotAPlugin();
  h.AddFile("plugins/x.so", "not an ELF file\n");
  StartReady();
  // both handlers received their own registration data and the set flag
  EXPECT_EQ(h.CountLog("alpha: tcs_capabilities set=1 own=1"), 1u);
  EXPECT_EQ(h.CountLog("beta: tcs_capabilities set=1 own=1"), 1u);
  EXPECT_EQ(h.CountLog("/notAPlugin.so has no ToolsOnLoad; skipped"), 1u);
  EXPECT_EQ(h.CountLog("cannot load " + h.PluginDir() + "/x.so"), 1u);
  EXPECT_EQ(h.CountLog("plugins: 2 of 4 loaded"), 1u);
  // the unknown signal and the take-over of "reset" were refused, the rest stood
  EXPECT_EQ(h.CountLog("no such signal 'no_such_signal'"), 2u);
  EXPECT_EQ(h.CountLog("command name 'reset' is not available to plug-ins"), 2u);
  // the plug-ins were loaded after the host said who it is
  EXPECT_EQ(h.CountLog("alpha: loaded in brensvc inVirtualMachine=1"), 1u);
}

TEST_F(ServiceTest, HostCommandsGetTheHandlersReplyOrAClearFailure) {
  StartReady();
  struct Case {
    std::string console, text;
    bool ok;
    std::string reply;
  } cases[] = {
      {"send alpha.echo hello  world", "alpha.echo hello  world", true,
       "args=hello  world size=12"},
      {"send beta.echo", "beta.echo", true, "args=NULL size=0"},
      {"send alpha.fail", "alpha.fail", false, "nope"},
      {"send alpha.silent", "alpha.silent", false, "Command handler gave no reply"},
      {"send nobody.here at all", "nobody.here at all", false, "Unknown command"},
      {"send ALPHA.echo x", "ALPHA.echo x", false, "Unknown command"},
      {"send pantrel.state 2", "pantrel.state 2", false, "Malformed command"},
      {"send pantrel.state", "pantrel.state", false, "Malformed command"},
      {"send reset now", "reset now", false, "Malformed command"},
      {"pantrel on", "pantrel.state 1", true, ""},
      {"pantrel off", "pantrel.state 0", true, ""},
  };
  for (const auto &c : cases) {
    std::optional<Record> r = h.ToGuest(c.console, c.text);
    ASSERT_TRUE(r) << c.console;
    EXPECT_EQ(r->ok, c.ok) << c.console;
    EXPECT_EQ(r->reply, c.reply) << c.console;
  }
  EXPECT_EQ(h.CountLog("alpha: tcs_pantrel_state 1"), 1u);
  // once when the service asked at connect (the host's store was off), once
  // for the command
  EXPECT_EQ(h.CountLog("beta: tcs_pantrel_state 0"), 2u);
}

TEST_F(ServiceTest, TheHostsPantrelStateReachesPluginsBeforeTheirCapabilities) {
  ASSERT_EQ(h.StopHost(), 0);
  ASSERT_TRUE(h.StartHost({2, {"--pantrel", "on"}}));
  ASSERT_TRUE(h.StartService());
  ASSERT_TRUE(h.WaitForLog("alpha: tcs_capabilities"));
  size_t state = h.LogPosition("alpha: tcs_pantrel_state 1");
  ASSERT_NE(state, std::string::npos);
  EXPECT_LT(state, h.LogPosition("alpha: tcs_capabilities"));
  EXPECT_EQ(h.Count(SystemHarness::FromGuest("pantrel.query_state")), 1u);
}

TEST_F(ServiceTest, ResetEmitsResetThenSendsTheCapabilitiesAgain) {
  StartReady();
  std::optional<Record> r = h.ToGuest("reset", "reset");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(h.Count(SystemHarness::FromGuest(kCapsOn)), 2u);
  size_t reset = h.LogPosition("alpha: tcs_reset");
  ASSERT_NE(reset, std::string::npos);
  EXPECT_NE(h.LogPosition("alpha: tcs_capabilities set=1", reset), std::string::npos);
}

TEST_F(ServiceTest, PoolRunsTheTaskOnAWorkerThenReleasesItsData) {
  StartReady();
  h.Console("reply alpha.task ran=done");
  std::optional<Record> r = h.ToGuest("send alpha.pool job-1", "alpha.pool job-1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->reply, "queued");
  // the task talks to the host from its worker while the main loop is free
  EXPECT_TRUE(h.WaitForRecords(SystemHarness::FromGuest("alpha.task ran job-1")));
  ASSERT_TRUE(h.WaitForLog("alpha: task data released"));
  // the scripted reply came back to the worker
  EXPECT_EQ(h.CountLog("alpha: task sent: 1"), 1u);
  EXPECT_LT(h.LogPosition("alpha: task sent"), h.LogPosition("alpha: task data released"));
}

// GLib's pool threads of the service, by their names
int ServicePoolThreads(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR *tasks = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(tasks)) {
      std::ifstream comm(dir + "/" + e->d_name + "/comm");
      std::string name;
      if (e->d_name[0] != '.' && std::getline(comm, name) && name.rfind("pool", 0) == 0 &&
          name != "pool-spawner") {
        n++;
      }
    }
    closedir(tasks);
  }
  return n;
}

// Once the last task has ended the service is at rest until the next one
// (an hour for the upgrade plug-in): it gives back what the run used, and
// its worker ends within a second instead of idling 15 s more.  The bound is
// generous; the fault it catches is the 15 s.
TEST_F(ServiceTest, OnceThePoolHasDrainedMemoryIsGivenBackAndTheWorkerEnds) {
  StartReady();
  h.Console("reply alpha.task ran=done");
  std::optional<Record> r = h.ToGuest("send alpha.pool job-1", "alpha.pool job-1");
  ASSERT_TRUE(r);
  ASSERT_TRUE(h.WaitForLog("alpha: task data released"));
  ASSERT_TRUE(h.WaitForLog("DEBUG brensvc: idle: resident memory "));
  const std::string log = h.ServiceLog();
  const size_t at = log.find("DEBUG brensvc: idle: resident memory ");
  long rss = 0;
  unsigned mappings = 0;
  ASSERT_EQ(sscanf(log.c_str() + at,
                   "DEBUG brensvc: idle: resident memory %ld KiB after malloc_trim; paging out "
                   "%u file mappings",
                   &rss, &mappings),
            2);
  EXPECT_GT(rss, 0);
  EXPECT_GT(mappings, 0u); // the service's own code, GLib's, libc's at the least
  EXPECT_LT(log.find("alpha: task data released"), at); // after the task, not during it
  const gint64 until = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  while (ServicePoolThreads(h.Service().Pid()) > 0 && g_get_monotonic_time() < until) {
    g_usleep(20 * 1000);
  }
  EXPECT_EQ(ServicePoolThreads(h.Service().Pid()), 0);
}

TEST_F(ServiceTest, EachConfigurationChangeEmitsExactlyOneReload) {
  h.WriteConfig("[test]\nvalue=zero\n");
  StartReady();
  const std::string reload = "tcs_conf_reload value=";
  // atomic replacement, then an in-place rewrite
  h.WriteConfig("[test]\nvalue=one\n");
  ASSERT_TRUE(h.WaitForLog("alpha: " + reload + "one"));
  h.WriteConfig("[test]\nvalue=two\n", false);
  ASSERT_TRUE(h.WaitForLog("alpha: " + reload + "two"));
  // an unparsable file keeps the previous configuration and emits nothing;
  // rewriting the same bytes is no change
  h.WriteConfig("[test\nvalue=broken\n");
  ASSERT_TRUE(h.WaitForLog("cannot parse " + h.ConfigPath() + ", keeping the previous"));
  h.WriteConfig("[test]\nvalue=two\n");
  ASSERT_TRUE(h.WaitForLog(h.ConfigPath() + " unchanged"));
  h.WriteConfig("[test]\nvalue=three\n");
  ASSERT_TRUE(h.WaitForLog("alpha: " + reload + "three"));
  // a stray second reload of any earlier change would have come before this
  EXPECT_EQ(h.CountLog("alpha: " + reload), 3u);
  EXPECT_EQ(h.CountLog("beta: " + reload), 3u);
  EXPECT_EQ(h.CountLog("alpha: " + reload + "broken"), 0u);
  // the file gone: the defaults, announced once more
  ASSERT_EQ(unlink(h.ConfigPath().c_str()), 0);
  ASSERT_TRUE(h.WaitForLog("alpha: " + reload + "none"));
  EXPECT_EQ(h.CountLog("alpha: " + reload), 4u);
}

TEST_F(ServiceTest, SurvivesAHostRestart_WithResetAndCapabilitiesAgain) {
  StartReady();
  ASSERT_EQ(h.StopHost(), 0);
  ASSERT_TRUE(h.WaitForLog("host link: lost the host; reconnecting"));
  ASSERT_TRUE(h.StartHost());
  // the new host's transcript: who are you, then the capabilities
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapsOn)));
  EXPECT_EQ(h.Count(SystemHarness::FromGuest("brencheck.host_version")), 1u);
  EXPECT_EQ(h.CountLog("alpha: tcs_reset"), 1u);
  size_t reset = h.LogPosition("alpha: tcs_reset");
  size_t firstCaps = h.LogPosition("alpha: tcs_capabilities set=1");
  EXPECT_LT(firstCaps, reset);
  EXPECT_NE(h.LogPosition("alpha: tcs_capabilities set=1", reset), std::string::npos);
  // commands work on the new connection
  std::optional<Record> r = h.ToGuest("send beta.echo again", "beta.echo again");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, "args=again size=5");
}

TEST_F(ServiceTest, WithoutAHostPluginsLoadOutsideAVm_AndAHostLaterGetsCapabilities) {
  ASSERT_EQ(h.StopHost(), 0);
  ServiceSettings settings;
  settings.hostWaitSeconds = 1;
  ASSERT_TRUE(h.StartService(settings));
  ASSERT_TRUE(h.WaitForLog("alpha: loaded in brensvc inVirtualMachine=0"));
  EXPECT_EQ(h.CountLog("no host answered within 1 s"), 1u);
  ASSERT_TRUE(h.StartHost());
  ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapsOn)));
  // the first host of the run is no restart
  EXPECT_EQ(h.CountLog("alpha: tcs_reset"), 0u);
}

class ServiceShutdownTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceShutdownTest, ClearsCapabilitiesThenShutsDownAndExitsZero) {
  StartReady();
  ASSERT_EQ(h.StopService(GetParam()), 0);
  EXPECT_EQ(h.Count(SystemHarness::FromGuest(kCapsOff)), 1u);
  size_t off = h.LogPosition("alpha: tcs_capabilities set=0");
  size_t shutdown = h.LogPosition("alpha: tcs_shutdown");
  ASSERT_NE(off, std::string::npos);
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_LT(off, shutdown);
  EXPECT_EQ(h.CountLog("beta: tcs_shutdown"), 1u);
  EXPECT_EQ(h.CountLog("brensvc stopped"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceShutdownTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST_F(ServiceTest, ShutdownWaitsForARunningTaskBeforeTcsShutdown) {
  StartReady();
  std::optional<Record> r = h.ToGuest("send alpha.slow", "alpha.slow");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->reply, "queued");
  ASSERT_EQ(h.StopService(SIGTERM), 0);
  size_t done = h.LogPosition("alpha: slow task done");
  size_t released = h.LogPosition("alpha: task data released");
  size_t shutdown = h.LogPosition("alpha: tcs_shutdown");
  ASSERT_NE(done, std::string::npos);
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_LT(done, released);
  EXPECT_LT(released, shutdown);
}

TEST_F(ServiceTest, APluginThatDeclinesIsUnloadedAndTheOthersStay) {
  ServiceSettings settings;
  settings.name = "no-alpha";
  ASSERT_TRUE(h.StartService(settings));
  ASSERT_TRUE(h.WaitForRecords(
      SystemHarness::FromGuest(std::string("tools.capability.features 8=1") + '\0')));
  // the service's own warning, with what the plug-in said as it declined
  EXPECT_EQ(h.CountLog("/alpha.so declined to load: it said \"alpha: loaded in no-alpha "
                       "inVirtualMachine=1\"; unloaded\n"),
            1u);
  EXPECT_EQ(h.CountLog("WARNING brensvc: plugins: " + h.PluginDir() + "/alpha.so declined"), 1u);
  std::optional<Record> r = h.ToGuest("send alpha.echo", "alpha.echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, "Unknown command");
}

} // namespace
} // namespace systest
