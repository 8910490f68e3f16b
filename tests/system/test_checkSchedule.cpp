// The plug-in's version-check schedule in the real service, driven from the
// host: the Pantrel switched on arms the first-check timer, switched off stops
// it and resets the new-version event, and "poll-interval" and "poll-jitter"
// follow the configuration file on reload.
#include <cstdlib>
#include <cstring>
#include <string>

#include <wincompat/events.h>

#include "systemHarness.h"

namespace systest {
namespace {

const std::string kCapOn = std::string("tools.capability.features 34=1") + '\0';
const char kFirstCheckSet[] = "INFO pantrelUpgrade: PTTimerSrcStart: Set timer to ";
const char kStopped[] = "DEBUG pantrelUpgrade: PTTimerSrcUpdate: Stopped timer poll-interval.\n";

class CheckScheduleTest : public ::testing::Test {
protected:
  void SetUp() override {
    h.AddRealPlugin();
    h.WriteConfig("[pantrelupgrade]\npolicy=manual\n");
    ASSERT_TRUE(h.StartHost());
  }

  void StartService(unsigned firstCheckMs = 0) {
    ServiceSettings settings;
    settings.firstCheckMs = firstCheckMs;
    ASSERT_TRUE(h.StartService(settings));
    ASSERT_TRUE(h.WaitForRecords(SystemHarness::FromGuest(kCapOn)));
  }

  // the seconds of the first "Set timer" line at or after from; -1 when absent
  long TimerSecondsAt(size_t from) const {
    std::string log = h.ServiceLog();
    size_t at = log.find(kFirstCheckSet, from);
    if (at == std::string::npos) {
      return -1;
    }
    return strtol(log.c_str() + at + strlen(kFirstCheckSet), nullptr, 10);
  }

  void PantrelOn() {
    std::optional<Record> r = h.ToGuest("pantrel on", "pantrel.state 1");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok);
    ASSERT_TRUE(h.WaitForLog("DEBUG pantrelUpgrade: PTTimerSrcUpdate: Started timer (NULL) "));
  }

  SystemHarness h;
};

TEST_F(CheckScheduleTest, PantrelOnArmsTheFirstCheckTimer_OffStopsItAndResetsTheEvent) {
  StartService(); // the real window
  PantrelOn();
  long secs = TimerSecondsAt(0);
  EXPECT_GE(secs, 15);
  EXPECT_LT(secs, 60);
  EXPECT_EQ(h.CountLog("DEBUG pantrelUpgrade: PTTimerSrcUpdate: Started timer (NULL) interval " +
                       std::to_string(secs) + " secs.\n"),
            1u);

  size_t offAt = h.ServiceLog().size();
  std::optional<Record> r = h.ToGuest("pantrel off", "pantrel.state 0");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  // the reset is the switch-off's last line
  const char kReset[] =
      "DEBUG pantrelUpgrade: PTNotify_Set: Global\\BrenToolsNewVersion set state 0 exit ";
  ASSERT_TRUE(systest::WaitUntil([&] { return h.LogPosition(kReset, offAt) != std::string::npos; }));
  size_t stop = h.LogPosition("DEBUG pantrelUpgrade: Entering PTTimerSrcStop.\n", offAt);
  size_t stopped = h.LogPosition(kStopped, offAt);
  size_t reset = h.LogPosition(kReset, offAt);
  ASSERT_NE(stop, std::string::npos);
  ASSERT_NE(reset, std::string::npos);
  EXPECT_LT(stop, stopped);
  EXPECT_LT(stopped, reset);

  // the machine-wide event, as any other process sees it
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\BrenToolsNewVersion");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);

  // switched on again: a new first-check timer
  PantrelOn();
  EXPECT_EQ(h.CountLog(kFirstCheckSet), 2u);
}

TEST_F(CheckScheduleTest, PollIntervalFollowsTheConfigurationOnReload) {
  // the window itself is proven above and in the unit tests; here the first
  // check comes after 4 s, time enough for a reload to land before it
  StartService(4000);
  PantrelOn();
  // while the first check is pending a reload leaves its timer alone
  h.WriteConfig("[pantrelupgrade]\npolicy=manual\npoll-interval=1800\n");
  ASSERT_TRUE(h.WaitForLog("DEBUG pantrelUpgrade: Entering PTUpgradeConfReload.\n"));
  EXPECT_EQ(h.CountLog("PTTimerSrcStart: Set timer to 1800 secs."), 0u);

  // the first check fires and arms the periodic timer from the
  // configuration as it stands then
  ASSERT_TRUE(h.WaitForLog("INFO pantrelUpgrade: PTTimerSrcStart: Set timer to 1800 secs.\n", 1,
                           std::chrono::seconds(20)));
  // once that check has ended, the interval is re-read at each reload
  ASSERT_TRUE(h.WaitForLog("MESSAGE pantrelUpgrade: PTUpgradePantrelCheckTask: run ended: "));
  h.WriteConfig("[pantrelupgrade]\npolicy=manual\npoll-interval=900\n");
  ASSERT_TRUE(h.WaitForLog("INFO pantrelUpgrade: PTTimerSrcStart: Set timer to 900 secs.\n"));
  h.WriteConfig("[pantrelupgrade]\npolicy=manual\npoll-interval=1200\n", false);
  ASSERT_TRUE(h.WaitForLog("INFO pantrelUpgrade: PTTimerSrcStart: Set timer to 1200 secs.\n"));
}

// poll-jitter read by the real service from its file: a bad value warns and
// checks at the exact interval, a reload to 10 moves the running timer, and
// the service knows the key (no "unknown key" warning).
TEST_F(CheckScheduleTest, PollJitterFollowsTheConfigurationOnReload) {
  h.WriteConfig("[pantrelupgrade]\npolicy=manual\npoll-jitter=10 %\n");
  StartService(1000);
  PantrelOn();
  ASSERT_TRUE(h.WaitForLog("INFO pantrelUpgrade: PTTimerSrcStart: Set timer to 3600 secs.\n", 1,
                           std::chrono::seconds(20)));
  EXPECT_EQ(h.CountLog("WARNING pantrelUpgrade: PTTimerSrcGetConfigJitter: Invalid "
                       "pantrelupgrade.poll-jitter value \"10 %\". Using default 0%.\n"),
            1u);
  ASSERT_TRUE(h.WaitForLog("MESSAGE pantrelUpgrade: PTUpgradePantrelCheckTask: run ended: "));

  const size_t reloadAt = h.ServiceLog().size();
  h.WriteConfig("[pantrelupgrade]\npolicy=manual\npoll-jitter=10\n");
  ASSERT_TRUE(h.WaitForLog("DEBUG pantrelUpgrade: PTTimerSrcUpdate: Jitter 10% on 3600 secs.\n"));
  long secs = TimerSecondsAt(reloadAt);
  EXPECT_GE(secs, 3240);
  EXPECT_LE(secs, 3960);
  // the service judges the value as the plug-in does, and knows the key
  EXPECT_EQ(h.CountLog("[pantrelupgrade] poll-jitter=10 %: want 0 to 50 percent; the default 0 is "
                       "used\n"),
            1u);
  EXPECT_EQ(h.CountLog("unknown key"), 0u);
}

} // namespace
} // namespace systest
