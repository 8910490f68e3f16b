// The first start after a power cycle: the registry probe as earlier starts
// of the service and reboots leave the machine, and the decision the idle
// callback after "tcs_capabilities" takes from it, the policies and the host.
//
// The test host gives each test fresh state and runtime roots; a reboot is
// the runtime root emptied, an earlier start of the service is the probe run
// before the plug-in loads.
#include "testHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wincompat/registry.h>

#include "ptUpgradeInt.h"

namespace pttest {
namespace {

constexpr int kWarning = G_LOG_LEVEL_WARNING;
constexpr int kInfo = G_LOG_LEVEL_INFO;
constexpr int kDebug = G_LOG_LEVEL_DEBUG;

using Line = std::pair<int, std::string>; // level, exact text

const char kKeyFolder[] = "/HKLM/Software/Brennic, Inc./Brennic Tools/PantrelUpgrade";
const char kPolicyQuery[] = "hyx.autoupgrade.poweron_policy";

const Line kPowercycleYes = {kDebug, "PTUpgradeCheckPowercycle: Power cycle: yes.\n"};
const Line kPowercycleNo = {kDebug, "PTUpgradeCheckPowercycle: Power cycle: no.\n"};
const Line kEnterDecision = {kDebug, "Entering PTUpgradeDoPowercycleUpgradeCheck.\n"};
const Line kEnterHostQuery = {kDebug, "PTHostUpgradePolicyIsPowercycle: Entering\n"};
const Line kRunning = {kDebug, "PTUpgradeDoPowercycleUpgradeCheck: Running upgrade at powercycle.\n"};
const Line kNoUpgrade = {kDebug, "PTUpgradeDoPowercycleUpgradeCheck: No upgrade at powercycle.\n"};

Line HostAnswered(const char *reply) {
  return {kInfo, std::string("PTHostUpgradePolicyIsPowercycle: Success query the host policy for "
                             "powercycle ") +
                     reply + "\n"};
}
Line StartFailed(int result) {
  return {kWarning, "PTUpgradeDoPowercycleUpgradeCheck: Failed to start powercycle upgrade check (" +
                        std::to_string(result) + ")\n"};
}

bool IsDir(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A reboot: whatever lived under the runtime root is gone.
void Reboot(const TestHost &host) {
  testsupport::RemoveTree(host.Roots().Runtime());
  ASSERT_EQ(mkdir(host.Roots().Runtime().c_str(), 0755), 0);
}

// a plain file where a key's folder must go
void PlantFile(const std::string &path) {
  std::string parent = path.substr(0, path.rfind('/'));
  ASSERT_EQ(g_mkdir_with_parents(parent.c_str(), 0755), 0);
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
}

// the probe's, the decision's and the host query's lines, entry lines included
std::vector<Line> PowercycleLines() {
  std::vector<Line> out;
  for (const testsupport::LogLine &l : testsupport::LogCapture::Get().Lines()) {
    if (l.domain != PT_LOG_DOMAIN) {
      continue;
    }
    for (const char *p : {"PTUpgradeCheckPowercycle:", "PTUpgradeDoPowercycleUpgradeCheck:",
                          "PTHostUpgradePolicyIsPowercycle:",
                          "Entering PTUpgradeDoPowercycleUpgradeCheck."}) {
      if (l.text.rfind(p, 0) == 0) {
        out.emplace_back(static_cast<int>(l.level), l.text);
        break;
      }
    }
  }
  return out;
}

size_t QueriesSent(const TestHost &host) {
  size_t n = 0;
  for (const std::string &m : host.Messages()) {
    n += m == kPolicyQuery ? 1 : 0; // exactly the 30 bytes, no NUL
  }
  return n;
}

bool IsFirstCheckInterval(int32_t ms) {
  return ms >= 15000 && ms < 60000;
}

// --- the probe ------------------------------------------------------------------

TEST(PowercycleProbe, TellsTheFirstStartAfterAReboot) {
  TestHost host;
  const std::string key = host.Roots().State() + kKeyFolder;
  const std::string subKey = host.Roots().Runtime() + kKeyFolder + "/Powercycle";

  // first start after installation: both keys are new
  EXPECT_FALSE(PTUpgradeCheckPowercycle());
  EXPECT_TRUE(IsDir(key));
  EXPECT_TRUE(IsDir(subKey));
  // the service restarted, the system did not: both exist
  EXPECT_FALSE(PTUpgradeCheckPowercycle());
  // first start after a reboot: the key exists, the subkey is new
  Reboot(host);
  EXPECT_TRUE(PTUpgradeCheckPowercycle());
  EXPECT_TRUE(IsDir(subKey));
  EXPECT_FALSE(PTUpgradeCheckPowercycle());

  EXPECT_EQ(TestHost::PluginLog(),
            (std::vector<std::string>{kPowercycleNo.second, kPowercycleNo.second,
                                      kPowercycleYes.second, kPowercycleNo.second}));
  EXPECT_EQ(TestHost::PluginLogCount(kPowercycleYes.second, kDebug), 1u);
}

TEST(PowercycleProbe, StateLostButRuntimeKeptIsNoPowerCycle) {
  TestHost host;
  EXPECT_FALSE(PTUpgradeCheckPowercycle());
  testsupport::RemoveTree(host.Roots().State() + "/HKLM");
  EXPECT_FALSE(PTUpgradeCheckPowercycle()); // the key is new again
  EXPECT_EQ(TestHost::PluginLogCount(kPowercycleNo.second), 2u);
}

// The error code is what the registry layer gives for the planted file;
// asked the same way after the probe, it answers the same.
LONG CreateKeyError(HKEY parent, const char16_t *path, DWORD options) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG error = RegCreateKeyExW(parent, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key,
                               &disposition);
  if (error == static_cast<LONG>(ERROR_SUCCESS)) {
    RegCloseKey(key);
  }
  return error;
}

TEST(PowercycleProbe, KeyThatCannotBeCreatedIsNoPowerCycle) {
  TestHost host;
  PlantFile(host.Roots().State() + kKeyFolder);

  EXPECT_FALSE(PTUpgradeCheckPowercycle());

  LONG error = CreateKeyError(HKEY_LOCAL_MACHINE,
                              u"Software\\Brennic, Inc.\\Brennic Tools\\PantrelUpgrade",
                              REG_OPTION_NON_VOLATILE);
  ASSERT_NE(error, 0);
  std::string line = "PTUpgradeCheckPowercycle: Cannot create registry key Software\\Brennic, "
                     "Inc.\\Brennic Tools\\PantrelUpgrade, Error: " +
                     std::to_string(error) + "\n";
  EXPECT_EQ(TestHost::PluginLog(), std::vector<std::string>{line});
  EXPECT_EQ(TestHost::PluginLogCount(line, kWarning), 1u);
  EXPECT_FALSE(Exists(host.Roots().Runtime() + kKeyFolder)); // no subkey attempted
}

TEST(PowercycleProbe, SubkeyThatCannotBeCreatedIsNoPowerCycle) {
  TestHost host;
  EXPECT_FALSE(PTUpgradeCheckPowercycle()); // ran here before
  Reboot(host);
  PlantFile(host.Roots().Runtime() + kKeyFolder + "/Powercycle");
  testsupport::LogCapture::Get().Clear();

  EXPECT_FALSE(PTUpgradeCheckPowercycle());

  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"Software\\Brennic, Inc.\\Brennic Tools\\PantrelUpgrade", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            0);
  LONG error = CreateKeyError(key, u"Powercycle", REG_OPTION_VOLATILE);
  RegCloseKey(key);
  ASSERT_NE(error, 0);
  std::string line = "PTUpgradeCheckPowercycle: Cannot create volatile subkey Powercycle, Error: " +
                     std::to_string(error) + "\n";
  EXPECT_EQ(TestHost::PluginLog(), std::vector<std::string>{line});
  EXPECT_EQ(TestHost::PluginLogCount(line, kWarning), 1u);
}

// --- the decision after "tcs_capabilities" ----------------------------------------

// how the machine was left before this start of the service
enum class Machine {
  Installed, // the plug-in never ran here
  Restarted, // it ran since the system started
  Rebooted,  // it ran here, then the system restarted
  KeyBlocked,     // the persistent key cannot be made
  SubkeyBlocked,  // ran here, rebooted, and the volatile subkey cannot be made
};
enum class TimerAfter { None, FirstCheck, Periodic };

struct DecisionRow {
  const char *name;
  Machine machine;
  const char *policy = nullptr;                     // nullptr: absent ("manual")
  std::optional<bool> allowUpgrade = std::nullopt;  // nullptr: absent (TRUE)
  std::optional<RpcResult> hostAnswer = std::nullopt; // nullopt: the host's default, empty success
  bool feature = true;
  bool rebootPending = false;
  PoolMode pool = PoolMode::Queue;
  bool runInProgress = false;
  // expected
  std::vector<Line> lines = {};
  bool asksHost = false;
  std::optional<std::pair<TriggerKind, int32_t>> run = std::nullopt; // the run submitted
  TimerAfter timer = TimerAfter::None;
};

// The reboot-pending event as the earlier install's process holds it.
struct RebootPendingEvent {
  HANDLE handle = CreateEventW(nullptr, TRUE, TRUE, u"Global\\BrenToolsNeedReboot");
  ~RebootPendingEvent() {
    if (handle != nullptr) {
      CloseHandle(handle);
    }
  }
};

TEST(PowercycleDecision, EveryCase) {
  const RpcResult enabled{true, std::string("enabled")};
  const DecisionRow rows[] = {
      {.name = "first start after installation", .machine = Machine::Installed,
       .policy = "powercycle", .lines = {kPowercycleNo}, .timer = TimerAfter::FirstCheck},
      {.name = "service restarted without a reboot", .machine = Machine::Restarted,
       .policy = "powercycle", .hostAnswer = enabled, .lines = {kPowercycleNo},
       .timer = TimerAfter::FirstCheck},
      {.name = "after a reboot with policy powercycle", .machine = Machine::Rebooted,
       .policy = "powercycle",
       .lines = {kPowercycleYes, kEnterDecision, kRunning},
       .run = std::make_pair(TRIGGER_POWERCYCLE, 0x3), .timer = TimerAfter::Periodic},
      {.name = "policy powercycle ignores allow-upgrade and the host", .machine = Machine::Rebooted,
       .policy = "powercycle", .allowUpgrade = false, .hostAnswer = enabled,
       .lines = {kPowercycleYes, kEnterDecision, kRunning},
       .run = std::make_pair(TRIGGER_POWERCYCLE, 0x3), .timer = TimerAfter::Periodic},
      {.name = "policy manual, host enabled", .machine = Machine::Rebooted, .policy = "manual",
       .hostAnswer = enabled,
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery, HostAnswered("enabled"),
                 kRunning},
       .asksHost = true, .run = std::make_pair(TRIGGER_HOST, 0x7), .timer = TimerAfter::Periodic},
      {.name = "policy absent, host enabled", .machine = Machine::Rebooted, .hostAnswer = enabled,
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery, HostAnswered("enabled"),
                 kRunning},
       .asksHost = true, .run = std::make_pair(TRIGGER_HOST, 0x7), .timer = TimerAfter::Periodic},
      {.name = "policy manual, host enabled, allow-upgrade false", .machine = Machine::Rebooted,
       .policy = "manual", .allowUpgrade = false, .hostAnswer = enabled,
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery, HostAnswered("enabled"),
                 kNoUpgrade},
       .asksHost = true, .timer = TimerAfter::FirstCheck},
      {.name = "host answers Enabled", .machine = Machine::Rebooted, .policy = "manual",
       .hostAnswer = RpcResult{true, std::string("Enabled")},
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery, HostAnswered("Enabled"),
                 kNoUpgrade},
       .asksHost = true, .timer = TimerAfter::FirstCheck},
      {.name = "host answers an empty text", .machine = Machine::Rebooted, .policy = "manual",
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery, HostAnswered(""), kNoUpgrade},
       .asksHost = true, .timer = TimerAfter::FirstCheck},
      {.name = "host answers without a text", .machine = Machine::Rebooted, .policy = "manual",
       .hostAnswer = RpcResult{true, std::nullopt},
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery, HostAnswered("(NULL)"),
                 kNoUpgrade},
       .asksHost = true, .timer = TimerAfter::FirstCheck},
      {.name = "host query fails with a reply", .machine = Machine::Rebooted, .policy = "manual",
       .hostAnswer = RpcResult{false, std::string("enabled")},
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery,
                 {kWarning, "PTHostUpgradePolicyIsPowercycle: Error sending "
                            "hyx.autoupgrade.poweron_policy reply: enabled\n"},
                 kNoUpgrade},
       .asksHost = true, .timer = TimerAfter::FirstCheck},
      {.name = "host answers with a line of its own", .machine = Machine::Rebooted,
       .policy = "manual",
       .hostAnswer = RpcResult{true, std::string("no\nWARNING pantrelUpgrade: forged\x1b[0m")},
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery,
                 HostAnswered("no\\nWARNING pantrelUpgrade: forged\\033[0m"), kNoUpgrade},
       .asksHost = true, .timer = TimerAfter::FirstCheck},
      {.name = "host query fails with a line of its own", .machine = Machine::Rebooted,
       .policy = "manual", .hostAnswer = RpcResult{false, std::string("x\r\nWARNING forged")},
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery,
                 {kWarning, "PTHostUpgradePolicyIsPowercycle: Error sending "
                            "hyx.autoupgrade.poweron_policy reply: x\\r\\nWARNING forged\n"},
                 kNoUpgrade},
       .asksHost = true, .timer = TimerAfter::FirstCheck},
      {.name = "host query fails without a reply", .machine = Machine::Rebooted,
       .policy = "manual", .hostAnswer = RpcResult{false, std::nullopt},
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery,
                 {kWarning, "PTHostUpgradePolicyIsPowercycle: Error sending "
                            "hyx.autoupgrade.poweron_policy reply: (NULL)\n"},
                 kNoUpgrade},
       .asksHost = true, .timer = TimerAfter::FirstCheck},
      {.name = "a pending reboot refuses the run", .machine = Machine::Rebooted,
       .policy = "powercycle", .rebootPending = true,
       .lines = {kPowercycleYes, kEnterDecision, kRunning, StartFailed(START_REFUSED)},
       .timer = TimerAfter::FirstCheck},
      {.name = "a run in progress makes it busy", .machine = Machine::Rebooted,
       .policy = "powercycle", .runInProgress = true,
       .lines = {kPowercycleYes, kEnterDecision, kRunning, StartFailed(START_BUSY)},
       .timer = TimerAfter::FirstCheck},
      {.name = "the pool refuses the task", .machine = Machine::Rebooted, .policy = "manual",
       .hostAnswer = enabled, .pool = PoolMode::Refuse,
       .lines = {kPowercycleYes, kEnterDecision, kEnterHostQuery, HostAnswered("enabled"),
                 kRunning, StartFailed(START_FAILED)},
       .asksHost = true, .timer = TimerAfter::FirstCheck},
      {.name = "feature not enabled: the probe only", .machine = Machine::Rebooted,
       .policy = "powercycle", .hostAnswer = enabled, .feature = false,
       .lines = {kPowercycleYes}, .timer = TimerAfter::None},
      {.name = "persistent key blocked", .machine = Machine::KeyBlocked, .policy = "powercycle",
       .timer = TimerAfter::FirstCheck},
      {.name = "volatile subkey blocked", .machine = Machine::SubkeyBlocked,
       .policy = "powercycle", .timer = TimerAfter::FirstCheck},
  };

  for (const DecisionRow &row : rows) {
    SCOPED_TRACE(row.name);
    TestHost host;
    // what earlier starts of the service and reboots left
    switch (row.machine) {
    case Machine::Installed:
      break;
    case Machine::Restarted:
      ASSERT_FALSE(PTUpgradeCheckPowercycle());
      break;
    case Machine::Rebooted:
      ASSERT_FALSE(PTUpgradeCheckPowercycle());
      Reboot(host);
      break;
    case Machine::KeyBlocked:
      PlantFile(host.Roots().State() + kKeyFolder);
      break;
    case Machine::SubkeyBlocked:
      ASSERT_FALSE(PTUpgradeCheckPowercycle());
      Reboot(host);
      PlantFile(host.Roots().Runtime() + kKeyFolder + "/Powercycle");
      break;
    }
    std::unique_ptr<RebootPendingEvent> reboot;
    if (row.rebootPending) {
      reboot = std::make_unique<RebootPendingEvent>();
      ASSERT_NE(reboot->handle, nullptr);
    }
    if (row.policy != nullptr) {
      host.SetString("pantrelupgrade", "policy", row.policy);
    }
    if (row.allowUpgrade.has_value()) {
      host.SetBoolean("autoupgrade", "allow-upgrade", *row.allowUpgrade);
    }
    if (row.hostAnswer.has_value()) {
      host.SetReply(kPolicyQuery, *row.hostAnswer);
    }
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    if (reboot != nullptr) {
      ASSERT_TRUE(host.RunUntil([&] { return PTNotify_IsSet(pd->rebootEvent) != FALSE; }));
    }
    if (row.feature) {
      host.EmitPantrelState(TRUE); // arms a first-check timer of its own
      ASSERT_TRUE(pd->featureEnabled.load());
    }
    if (row.runInProgress) {
      ASSERT_EQ(PTUpgradeCheckPantrel(pd, nullptr, TRIGGER_TIMER, CHECK_FLAG_VERSION), START_OK);
    }
    host.SetPoolMode(row.pool);
    size_t submitsBefore = host.SubmitCalls().size();
    testsupport::LogCapture::Get().Clear();
    host.ClearMessages();

    host.EmitCapabilities(TRUE);
    ASSERT_TRUE(host.RunUntil([] { return powercycleChecked != 0; }));
    host.DispatchPending();

    std::vector<Line> lines = row.lines;
    if (row.machine == Machine::KeyBlocked || row.machine == Machine::SubkeyBlocked) {
      // the code is the registry layer's; the line is checked by the probe's tests
      std::vector<Line> got = PowercycleLines();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].first, kWarning);
      EXPECT_EQ(got[0].second.rfind(row.machine == Machine::KeyBlocked
                                        ? "PTUpgradeCheckPowercycle: Cannot create registry key "
                                        : "PTUpgradeCheckPowercycle: Cannot create volatile subkey ",
                                    0),
                0u)
          << got[0].second;
    } else {
      EXPECT_EQ(PowercycleLines(), lines);
    }
    EXPECT_EQ(TestHost::PluginLogCount("Entering PTUpgradePostCapabilities.\n", kDebug), 1u);
    EXPECT_EQ(powercycleChecked, 1);
    EXPECT_EQ(QueriesSent(host), row.asksHost ? 1u : 0u);

    std::vector<SubmitCall> submits = host.SubmitCalls();
    size_t newSubmits = submits.size() - submitsBefore;
    if (row.run.has_value()) {
      ASSERT_EQ(newSubmits, 1u);
      EXPECT_TRUE(submits.back().accepted);
      EXPECT_EQ(submits.back().task, &PTUpgradePantrelCheckTask);
      EXPECT_EQ(pd->trigger.load(), row.run->first);
      EXPECT_EQ(pd->flags.load(), row.run->second);
      EXPECT_EQ(pd->commandArgs, nullptr);
      EXPECT_EQ(pd->checkState.load(), CHECK_IN_PROGRESS);
    } else {
      EXPECT_EQ(newSubmits, row.pool == PoolMode::Refuse ? 1u : 0u);
      if (!row.runInProgress) {
        EXPECT_EQ(pd->trigger.load(), 0);
        EXPECT_EQ(pd->flags.load(), 0);
      }
    }

    std::optional<ArmedTimer> timer = host.VersionTimer();
    switch (row.timer) {
    case TimerAfter::None:
      EXPECT_FALSE(timer.has_value());
      break;
    case TimerAfter::FirstCheck:
      ASSERT_TRUE(timer.has_value());
      EXPECT_TRUE(IsFirstCheckInterval(timer->intervalMs)) << timer->intervalMs;
      // started anew by the callback, whatever the switch-on had armed
      EXPECT_EQ(TestHost::PluginLogCount("Entering PTUpgradeStartFirstVersionCheckTimer.\n"), 1u);
      EXPECT_EQ(pd->firstCheckPending.load(), 1);
      break;
    case TimerAfter::Periodic:
      ASSERT_TRUE(timer.has_value());
      EXPECT_EQ(timer->intervalMs, 3600 * 1000); // "poll-interval" at its default
      break;
    }
  }
}

// --- later capability requests of the same process --------------------------------

class PowercycleLater : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_FALSE(PTUpgradeCheckPowercycle()); // the plug-in ran here
    Reboot(host());
    host().SetString("pantrelupgrade", "policy", "powercycle");
    ASSERT_NE(host().Load(), nullptr);
    pd = &gPluginData;
  }
  void Capabilities() {
    host().EmitCapabilities(TRUE);
    host().DispatchPending();
  }
  PluginData *pd = nullptr;
};

TEST_F(PowercycleLater, SecondCapabilitiesNeitherProbesNorUpgradesAndRestartsTheFirstCheck) {
  host().EmitPantrelState(TRUE);
  Capabilities();
  ASSERT_EQ(pd->trigger.load(), TRIGGER_POWERCYCLE);
  ASSERT_TRUE(host().VersionTimer().has_value());
  ASSERT_EQ(pd->versionTimer.intervalMs, 3600 * 1000);
  size_t submits = host().SubmitCalls().size();

  // a probe now would make the keys again; a reboot now would make it say "yes"
  testsupport::RemoveTree(host().Roots().State() + "/HKLM");
  testsupport::RemoveTree(host().Roots().Runtime() + "/HKLM");
  testsupport::LogCapture::Get().Clear();
  Capabilities();

  EXPECT_FALSE(Exists(host().Roots().State() + "/HKLM"));
  EXPECT_FALSE(Exists(host().Roots().Runtime() + "/HKLM"));
  EXPECT_EQ(PowercycleLines(), std::vector<Line>{});
  EXPECT_EQ(host().SubmitCalls().size(), submits);
  // the periodic timer gave way to a first-check one (its memory may be reused,
  // so the interval tells them apart, not the address)
  ASSERT_TRUE(host().VersionTimer().has_value());
  EXPECT_TRUE(IsFirstCheckInterval(pd->versionTimer.intervalMs));
  EXPECT_EQ(TestHost::PluginLogCount("Entering PTUpgradeStartFirstVersionCheckTimer.\n"), 1u);
}

TEST_F(PowercycleLater, FeatureEnabledOnlyAfterTheProbeNeverUpgradesInThisProcess) {
  Capabilities(); // the Pantrel is not enabled yet
  EXPECT_EQ(TestHost::PluginLogCount(kPowercycleYes.second), 1u);
  EXPECT_FALSE(host().VersionTimer().has_value());
  EXPECT_TRUE(host().SubmitCalls().empty());

  host().EmitPantrelState(TRUE);
  Capabilities();

  EXPECT_TRUE(host().SubmitCalls().empty());
  EXPECT_EQ(TestHost::PluginLogCount(kRunning.second), 0u);
  ASSERT_TRUE(host().VersionTimer().has_value());
  EXPECT_TRUE(IsFirstCheckInterval(pd->versionTimer.intervalMs));
}

TEST_F(PowercycleLater, HostStartedPowerOnRunCanBeCancelled) {
  host().SetString("pantrelupgrade", "policy", "manual");
  host().EmitConfReload();
  host().SetReply(kPolicyQuery, RpcResult{true, std::string("enabled")});
  host().EmitPantrelState(TRUE);
  Capabilities();
  ASSERT_EQ(pd->trigger.load(), TRIGGER_HOST);
  ASSERT_EQ(pd->flags.load(), 0x7);

  RpcReply cancel = host().Rpc("pantrelUpgrade.cancel");
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(pd->cancelRequested.load(), 1);
}

} // namespace
} // namespace pttest
