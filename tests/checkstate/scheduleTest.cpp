// Scheduling of version checks: the first-check timer, the periodic timer
// and what their expiries do.  No test waits for a real delay: each reads the
// armed source or makes it ready at once.
#include <cstdlib>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "checkStateFixture.h"

using checkstate::IsFirstCheckInterval;
using checkstate::Line;
using checkstate::LinesStartingWith;
using checkstate::LoadedPluginTest;
using pttest::PoolMode;
using pttest::TestHost;

namespace {

const char kInvalidInterval[] =
    "PTTimerSrcGetConfigInterval: Invalid pantrelupgrade.poll-interval value. Using default "
    "3600 secs.\n";

// the timer's own lines, entry lines left out
std::vector<Line> TimerLines() {
  return LinesStartingWith({"PTTimerSrc"});
}

std::string StartedLine(const char *key, unsigned secs) {
  return std::string("PTTimerSrcUpdate: Started timer ") + key + " interval " +
         std::to_string(secs) + " secs.\n";
}

std::string SetLine(unsigned secs) {
  return "PTTimerSrcStart: Set timer to " + std::to_string(secs) + " secs.\n";
}

} // namespace

// --- poll-interval ------------------------------------------------------------

struct IntervalCase {
  int configured;
  int32_t expectedSecs; // 0: no timer
  bool warns;
};

TEST(SchedulePollInterval, ValidatedValues) {
  const IntervalCase cases[] = {
      {899, 3600, true},   {900, 900, false},     {2147483, 2147483, false},
      {2147484, 3600, true}, {-1, 3600, true},     {0, 0, false},
      {-2147483647, 3600, true},
  };
  for (const IntervalCase &c : cases) {
    SCOPED_TRACE("poll-interval " + std::to_string(c.configured));
    TestHost host;
    host.SetInteger("pantrelupgrade", "poll-interval", c.configured);
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    testsupport::LogCapture::Get().Clear();
    gint64 before = g_get_monotonic_time();

    PTUpgradeSetVersionCheckTimer(pd, TIMER_CONFIGURED);

    std::vector<Line> expected;
    if (c.warns) {
      expected.emplace_back(G_LOG_LEVEL_WARNING, kInvalidInterval);
    }
    if (c.expectedSecs == 0) {
      expected.emplace_back(G_LOG_LEVEL_DEBUG, "PTTimerSrcUpdate: Stopped timer poll-interval.\n");
      EXPECT_FALSE(host.VersionTimer().has_value());
      EXPECT_EQ(pd->versionTimer.intervalMs, 0);
    } else {
      unsigned secs = static_cast<unsigned>(c.expectedSecs);
      expected.emplace_back(G_LOG_LEVEL_INFO, SetLine(secs));
      expected.emplace_back(G_LOG_LEVEL_DEBUG, StartedLine("poll-interval", secs));
      std::optional<pttest::ArmedTimer> t = host.VersionTimer();
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->intervalMs, c.expectedSecs * 1000);
      // never earlier than the interval
      EXPECT_GE(t->readyTimeUs, before + static_cast<gint64>(c.expectedSecs) * 1000000);
    }
    EXPECT_EQ(TimerLines(), expected);
  }
}

class ScheduleTest : public LoadedPluginTest {
protected:
  // feature on, first check done: the periodic timer runs, as after a real start
  void StartPeriodicSchedule() {
    host().EmitPantrelState(TRUE);
    ASSERT_TRUE(host().FireVersionTimer());
    ASSERT_TRUE(host().RunQueuedTask());
    host().DispatchPending();
    ASSERT_EQ(pd->firstCheckPending.load(), 0);
    ASSERT_TRUE(host().VersionTimer().has_value());
    ClearRecords();
  }
};

TEST_F(ScheduleTest, ReloadWithUnchangedIntervalLeavesTheTimerAlone) {
  StartPeriodicSchedule();
  std::optional<pttest::ArmedTimer> before = host().VersionTimer();

  host().EmitConfReload();

  std::optional<pttest::ArmedTimer> after = host().VersionTimer();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->source, before->source);
  EXPECT_EQ(after->readyTimeUs, before->readyTimeUs); // keeps its elapsed time
  EXPECT_EQ(TestHost::PluginLog(),
            (std::vector<std::string>{"Entering PTUpgradeConfReload.\n",
                                      "Entering PTUpgradeSetVersionCheckTimer.\n",
                                      "Entering PTTimerSrcUpdate.\n",
                                      "Entering PTTimerSrcGetConfigInterval.\n"}));
}

TEST_F(ScheduleTest, ReloadWithChangedIntervalRestartsTheTimer) {
  StartPeriodicSchedule();
  GSource *old = pd->versionTimer.source;
  g_source_ref(old);
  host().SetInteger("pantrelupgrade", "poll-interval", 1800);
  gint64 before = g_get_monotonic_time();

  host().EmitConfReload();

  std::optional<pttest::ArmedTimer> t = host().VersionTimer();
  ASSERT_TRUE(t.has_value());
  EXPECT_NE(t->source, old);
  EXPECT_TRUE(g_source_is_destroyed(old));
  g_source_unref(old);
  EXPECT_EQ(t->intervalMs, 1800000);
  EXPECT_GE(t->readyTimeUs, before + 1800LL * 1000000); // counted from the change
  EXPECT_EQ(TestHost::PluginLogCount("Entering PTTimerSrcStop.\n"), 1u);
  EXPECT_EQ(TimerLines(), (std::vector<Line>{{G_LOG_LEVEL_INFO, SetLine(1800)},
                                             {G_LOG_LEVEL_DEBUG, StartedLine("poll-interval", 1800)}}));
}

TEST_F(ScheduleTest, ReloadNeverReplacesTheFirstCheckTimer) {
  host().EmitPantrelState(TRUE);
  GSource *firstCheck = pd->versionTimer.source;
  ASSERT_NE(firstCheck, nullptr);
  host().SetInteger("pantrelupgrade", "poll-interval", 900);

  host().EmitConfReload();

  EXPECT_EQ(pd->versionTimer.source, firstCheck);
  EXPECT_TRUE(IsFirstCheckInterval(pd->versionTimer.intervalMs));
}

// --- the first-check timer ----------------------------------------------------

namespace {

// Arms the first-check timer once more; *timer is the one armed before (if
// any) and becomes the one armed now.  A new draw starts a new source whose
// deadline counts from the arming; a draw equal to the running interval
// keeps that source and its deadline, as every unchanged update does.
void ArmFirstCheck(TestHost &host, PluginData *pd, std::optional<pttest::ArmedTimer> *timer) {
  const std::optional<pttest::ArmedTimer> previous = *timer;
  // no later than the clock the new source is counted from
  const gint64 before = host.LoopNow();
  PTUpgradeStartFirstVersionCheckTimer(pd);
  const gint64 after = g_get_monotonic_time();
  *timer = host.VersionTimer();
  ASSERT_TRUE(timer->has_value());
  const pttest::ArmedTimer &t = **timer;
  ASSERT_TRUE(IsFirstCheckInterval(t.intervalMs)) << t.intervalMs;
  ASSERT_EQ(t.intervalMs, pd->versionTimer.intervalMs);
  if (previous.has_value() && previous->intervalMs == t.intervalMs) {
    ASSERT_EQ(t.source, previous->source);
    ASSERT_EQ(t.readyTimeUs, previous->readyTimeUs);
    return;
  }
  // the source's own deadline agrees with the recorded interval, and so lies
  // at least 15 and under 60 seconds after the arming
  ASSERT_GE(t.readyTimeUs, before + static_cast<gint64>(t.intervalMs) * 1000);
  ASSERT_LE(t.readyTimeUs, after + static_cast<gint64>(t.intervalMs) * 1000);
}

// the variable set for one test only
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  const char *name_;
};

} // namespace

TEST_F(ScheduleTest, FirstCheckDelayIsAtLeast15AndUnder60Seconds) {
  int32_t shortest = 60000, longest = 0;
  std::optional<pttest::ArmedTimer> timer = host().VersionTimer();
  for (int i = 0; i < 300; i++) {
    ASSERT_NO_FATAL_FAILURE(ArmFirstCheck(host(), pd, &timer)) << "arming " << i;
    shortest = std::min(shortest, timer->intervalMs);
    longest = std::max(longest, timer->intervalMs);
  }
  EXPECT_LT(shortest, longest); // drawn anew each time
  EXPECT_EQ(pd->firstCheckPending.load(), 1);
  std::string started = StartedLine("(NULL)", static_cast<unsigned>(pd->versionTimer.intervalMs / 1000));
  EXPECT_EQ(TestHost::PluginLog().back(), started);
}

// A draw equal to the one running (1 in 45000, so now and then in the test
// above) keeps the running timer; the fixed delay the system tests use makes
// every draw equal.
TEST_F(ScheduleTest, FirstCheckDrawnAgainKeepsTheRunningTimer) {
  ScopedEnv fixed("BRENTOOLS_TEST_FIRST_CHECK_MS", "20000");
  std::optional<pttest::ArmedTimer> timer = host().VersionTimer();
  ASSERT_NO_FATAL_FAILURE(ArmFirstCheck(host(), pd, &timer));
  const pttest::ArmedTimer first = *timer;
  g_usleep(2000); // a restarted timer would have a later deadline
  ASSERT_NO_FATAL_FAILURE(ArmFirstCheck(host(), pd, &timer));
  EXPECT_EQ(timer->intervalMs, 20000);
  EXPECT_EQ(timer->source, first.source);
  EXPECT_EQ(timer->readyTimeUs, first.readyTimeUs);
  EXPECT_EQ(TestHost::PluginLogCount(SetLine(20)), 1u);
}

enum class RunSetup { Idle, Busy, NoPool, Stopped };

struct ExpiryCase {
  const char *name;
  RunSetup setup;
  bool periodicAfter;   // the first check's expiry: the periodic timer follows
  bool submitted;       // a version-check-only run was handed to the pool
  const char *line;     // the state machine's line, if any
};

void ArrangeRun(TestHost &host, PluginData *pd, RunSetup setup) {
  switch (setup) {
  case RunSetup::Idle:
    break;
  case RunSetup::Busy:
    ASSERT_EQ(PTUpgradeCheckPantrel(pd, nullptr, TRIGGER_HOST, 0xF), START_OK);
    break;
  case RunSetup::NoPool:
    host.SetPoolMode(PoolMode::NoPool);
    break;
  case RunSetup::Stopped:
    // checking stopped while the timer still exists
    pd->checkState = CHECK_STOPPED;
    break;
  }
}

TEST(ScheduleExpiry, FirstCheckTimer) {
  const ExpiryCase cases[] = {
      {"started: periodic timer next", RunSetup::Idle, true, true, nullptr},
      {"busy: periodic timer next", RunSetup::Busy, true, false,
       "PTUpgradeCheckPantrel: Pantrel checking is in progress, skipping\n"},
      {"not submitted: periodic timer next", RunSetup::NoPool, true, false,
       "PTUpgradeCheckPantrel: Failed to start Pantrel check task\n"},
      {"refused: no further timer", RunSetup::Stopped, false, false,
       "PTUpgradeFirstVersionCheckTimerCB: Stop tools version check from Pantrel.\n"},
  };
  for (const ExpiryCase &c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    host.EmitPantrelState(TRUE);
    ASSERT_TRUE(host.VersionTimer().has_value());
    ArrangeRun(host, pd, c.setup);
    size_t submits = host.SubmitCalls().size();
    testsupport::LogCapture::Get().Clear();
    GSource *firstCheck = g_source_ref(pd->versionTimer.source);

    ASSERT_TRUE(host.FireVersionTimer());

    // the one-shot source goes whatever follows it
    EXPECT_TRUE(g_source_is_destroyed(firstCheck));
    if (c.periodicAfter) {
      std::optional<pttest::ArmedTimer> t = host.VersionTimer();
      ASSERT_TRUE(t.has_value());
      EXPECT_NE(t->source, firstCheck);
      EXPECT_FALSE(g_source_is_destroyed(t->source));
      EXPECT_EQ(t->intervalMs, 3600000);
    } else {
      EXPECT_FALSE(host.VersionTimer().has_value());
      EXPECT_EQ(pd->versionTimer.source, nullptr);
    }
    std::vector<pttest::SubmitCall> calls = host.SubmitCalls();
    EXPECT_EQ(calls.size() - submits, c.submitted ? 1u : 0u);
    if (c.submitted) {
      EXPECT_EQ(pd->trigger.load(), TRIGGER_TIMER);
      EXPECT_EQ(pd->flags.load(), CHECK_FLAG_VERSION);
      EXPECT_EQ(pd->commandArgs, nullptr);
    }
    if (c.line != nullptr) {
      EXPECT_EQ(TestHost::PluginLogCount(c.line), 1u);
    }
    g_source_unref(firstCheck);
  }
}

TEST(ScheduleExpiry, PeriodicTimer) {
  const ExpiryCase cases[] = {
      {"started: keeps going", RunSetup::Idle, true, true, nullptr},
      {"a run in progress: starts nothing, keeps going", RunSetup::Busy, true, false,
       "PTUpgradeCheckPantrel: Pantrel checking is in progress, skipping\n"},
      {"not submitted: keeps going", RunSetup::NoPool, true, false,
       "PTUpgradeCheckPantrel: Failed to start Pantrel check task\n"},
      {"refused: the source goes", RunSetup::Stopped, false, false,
       "PTUpgradeVersionCheckTimerCB: Stop tools version check from Pantrel.\n"},
  };
  for (const ExpiryCase &c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    host.EmitPantrelState(TRUE);
    ASSERT_TRUE(host.FireVersionTimer()); // first check: a run, then the periodic timer
    ASSERT_TRUE(host.RunQueuedTask());
    host.DispatchPending();
    std::optional<pttest::ArmedTimer> periodic = host.VersionTimer();
    ASSERT_TRUE(periodic.has_value());
    ASSERT_EQ(periodic->intervalMs, 3600000);
    ArrangeRun(host, pd, c.setup);
    size_t submits = host.SubmitCalls().size();
    testsupport::LogCapture::Get().Clear();
    gint64 before = g_get_monotonic_time();

    ASSERT_TRUE(host.FireVersionTimer());

    std::vector<pttest::SubmitCall> calls = host.SubmitCalls();
    EXPECT_EQ(calls.size() - submits, c.submitted ? 1u : 0u);
    if (c.line != nullptr) {
      EXPECT_EQ(TestHost::PluginLogCount(c.line), 1u);
    }
    if (c.periodicAfter) {
      std::optional<pttest::ArmedTimer> t = host.VersionTimer();
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->source, periodic->source);
      EXPECT_GE(t->readyTimeUs, before + 3600LL * 1000000); // the next period
    } else {
      EXPECT_FALSE(host.VersionTimer().has_value());
      EXPECT_EQ(pd->versionTimer.source, nullptr);
      EXPECT_EQ(pd->versionTimer.intervalMs, 0);
      // once checking may start again, the same interval arms a live timer
      pd->checkState = CHECK_NOT_STARTED;
      PTUpgradeSetVersionCheckTimer(pd, TIMER_CONFIGURED);
      EXPECT_TRUE(host.VersionTimer().has_value());
    }
  }
}

TEST_F(ScheduleTest, PollIntervalZeroStopsTheScheduleAfterTheFirstCheck) {
  host().SetInteger("pantrelupgrade", "poll-interval", 0);
  host().EmitPantrelState(TRUE);
  testsupport::LogCapture::Get().Clear();

  ASSERT_TRUE(host().FireVersionTimer());

  EXPECT_EQ(host().SubmitCalls().size(), 1u);
  EXPECT_FALSE(host().VersionTimer().has_value());
  EXPECT_EQ(pd->versionTimer.source, nullptr);
  EXPECT_EQ(TestHost::PluginLogCount("PTTimerSrcUpdate: Stopped timer poll-interval.\n",
                                     G_LOG_LEVEL_DEBUG),
            1u);
}

TEST_F(ScheduleTest, DeactivationStopsWhicheverTimerRuns) {
  host().EmitPantrelState(TRUE);
  ASSERT_TRUE(host().VersionTimer().has_value());
  testsupport::LogCapture::Get().Clear();

  host().EmitPantrelState(FALSE);

  EXPECT_FALSE(host().VersionTimer().has_value());
  EXPECT_EQ(pd->versionTimer.source, nullptr);
  EXPECT_EQ(TimerLines(),
            (std::vector<Line>{{G_LOG_LEVEL_DEBUG, "PTTimerSrcUpdate: Stopped timer poll-interval.\n"}}));
  EXPECT_EQ(TestHost::PluginLogCount("Entering PTTimerSrcStop.\n"), 1u);
}

TEST_F(ScheduleTest, UnknownTimerModePanics) {
  EXPECT_DEATH(
      {
        testsupport::LogCapture::Get().SetEcho(true);
        PTTimerSrcUpdate(&pd->versionTimer, pd->appCtx, "poll-interval", 3600, 900,
                         PTUpgradeVersionCheckTimerCB, pd, static_cast<TimerMode>(3));
      },
      "NOT_REACHED .*ptUpgradeSchedule\\.cpp:[0-9]+");
}

// --- poll-jitter ----------------------------------------------------------------

namespace {

// every periodic arming in one test draws from a generator seeded alike
constexpr char kJitterSeed[] = "20261225";

std::string InvalidJitterLine(const std::string &value) {
  return "PTTimerSrcGetConfigJitter: Invalid pantrelupgrade.poll-jitter value \"" + value +
         "\". Using default 0%.\n";
}

std::string JitterLine(int percent, unsigned secs) {
  return "PTTimerSrcUpdate: Jitter " + std::to_string(percent) + "% on " + std::to_string(secs) +
         " secs.\n";
}

// Arms the periodic timer afresh (stopped first, so that each arming draws)
// and returns the interval it runs at; its source's deadline agrees with it.
int32_t ArmPeriodicAgain(TestHost &host, PluginData *pd) {
  PTUpgradeSetVersionCheckTimer(pd, TIMER_STOP);
  const gint64 before = host.LoopNow();
  PTUpgradeSetVersionCheckTimer(pd, TIMER_CONFIGURED);
  std::optional<pttest::ArmedTimer> t = host.VersionTimer();
  if (!t.has_value()) {
    ADD_FAILURE() << "no periodic timer";
    return 0;
  }
  EXPECT_EQ(t->intervalMs, pd->versionTimer.intervalMs);
  EXPECT_GE(t->readyTimeUs, before + static_cast<gint64>(t->intervalMs) * 1000);
  return t->intervalMs;
}

std::vector<int32_t> ArmPeriodicTimes(TestHost &host, PluginData *pd, int times) {
  std::vector<int32_t> armed;
  for (int i = 0; i < times; i++) {
    armed.push_back(ArmPeriodicAgain(host, pd));
  }
  return armed;
}

struct JitterCase {
  const char *value; // nullptr: the key is absent
  int32_t percent;   // what the timer is armed with
  bool warns;
};

} // namespace

TEST(SchedulePollJitter, ValidatedValues) {
  ScopedEnv seed("BRENTOOLS_TEST_JITTER_SEED", kJitterSeed);
  const JitterCase cases[] = {
      {nullptr, 0, false}, {"0", 0, false},      {"1", 1, false},      {"10", 10, false},
      {"50", 50, false},   {"51", 0, true},      {"-1", 0, true},      {"-0", 0, true},
      {"abc", 0, true},    {"10x", 0, true},     {"10 %", 0, true},    {"10.5", 0, true},
      {"", 0, true},       {" 10", 0, true},     {"0x10", 0, true},
      {"18446744073709551626", 0, true},
  };
  for (const JitterCase &c : cases) {
    SCOPED_TRACE(std::string("poll-jitter ") +
                 (c.value != nullptr ? "\"" + std::string(c.value) + "\"" : "absent"));
    TestHost host;
    if (c.value != nullptr) {
      host.SetString("pantrelupgrade", "poll-jitter", c.value);
    }
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    testsupport::LogCapture::Get().Clear();

    PTUpgradeSetVersionCheckTimer(pd, TIMER_CONFIGURED);

    std::optional<pttest::ArmedTimer> t = host.VersionTimer();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(pd->versionTimer.jitterPercent, c.percent);
    EXPECT_EQ(pd->versionTimer.configuredMs, 3600000);
    const unsigned secs = static_cast<unsigned>(t->intervalMs / 1000);
    std::vector<Line> expected;
    if (c.warns) {
      expected.emplace_back(G_LOG_LEVEL_WARNING, InvalidJitterLine(c.value));
    }
    if (c.percent == 0) {
      EXPECT_EQ(t->intervalMs, 3600000); // exactly the interval, as without the key
    } else {
      expected.emplace_back(G_LOG_LEVEL_DEBUG, JitterLine(c.percent, 3600));
      EXPECT_GE(t->intervalMs, 3600000 - 36000 * c.percent);
      EXPECT_LE(t->intervalMs, 3600000 + 36000 * c.percent);
    }
    expected.emplace_back(G_LOG_LEVEL_INFO, SetLine(secs));
    expected.emplace_back(G_LOG_LEVEL_DEBUG, StartedLine("poll-interval", secs));
    EXPECT_EQ(LinesStartingWith({"PTTimerSrc"}), expected);
  }
}

// The value in the warning is the file's text made safe for one log line.
TEST(SchedulePollJitter, InvalidValueIsEscapedInTheWarning) {
  TestHost host;
  host.SetString("pantrelupgrade", "poll-jitter", "1\n\x1b[2J");
  ASSERT_NE(host.Load(), nullptr);
  testsupport::LogCapture::Get().Clear();

  PTUpgradeSetVersionCheckTimer(&gPluginData, TIMER_CONFIGURED);

  std::vector<Line> warnings = LinesStartingWith({"PTTimerSrcGetConfigJitter"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].second.find('\x1b'), std::string::npos) << warnings[0].second;
  EXPECT_EQ(warnings[0].second.find('\n'), warnings[0].second.size() - 1);
  EXPECT_EQ(gPluginData.versionTimer.intervalMs, 3600000);
}

struct SpreadCase {
  int pollInterval; // seconds
  int percent;
};

// Armed anew, the interval lands anywhere within the bounds, on both sides
// of the configured one, and the draws differ.
TEST(SchedulePollJitter, ArmedIntervalsStayWithinTheBoundsAndDiffer) {
  ScopedEnv seed("BRENTOOLS_TEST_JITTER_SEED", kJitterSeed);
  const SpreadCase cases[] = {{3600, 10}, {900, 50}, {3600, 1}, {2147483, 50}};
  for (const SpreadCase &c : cases) {
    SCOPED_TRACE("poll-interval " + std::to_string(c.pollInterval) + ", poll-jitter " +
                 std::to_string(c.percent));
    TestHost host;
    host.SetInteger("pantrelupgrade", "poll-interval", c.pollInterval);
    host.SetInteger("pantrelupgrade", "poll-jitter", c.percent);
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;

    std::vector<int32_t> armed = ArmPeriodicTimes(host, pd, 200);

    const gint64 intervalMs = static_cast<gint64>(c.pollInterval) * 1000;
    const gint64 spreadMs = intervalMs * c.percent / 100;
    const gint64 longest = std::min<gint64>(intervalMs + spreadMs, 2147483000);
    auto [low, high] = std::minmax_element(armed.begin(), armed.end());
    EXPECT_GE(*low, intervalMs - spreadMs);
    EXPECT_LE(*high, longest);
    EXPECT_LT(*low, intervalMs); // shortened now and then
    if (longest > intervalMs) {
      EXPECT_GT(*high, intervalMs); // and lengthened
    }
    // uniform over 2 * spread: the draws cover most of the range
    EXPECT_GT(*high - *low, (longest - (intervalMs - spreadMs)) * 8 / 10);
    std::vector<int32_t> distinct = armed;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // about half of the draws for the longest interval are cut to it
    EXPECT_GT(distinct.size(), longest == intervalMs + spreadMs ? 150u : 75u);
  }
}

// The seam seeds the generator: the same seed, the same draws; and without
// it two generators made one after the other (as by two guests started in
// the same second) draw differently.
TEST(SchedulePollJitter, GeneratorIsSeededPerProcessNotByTheClock) {
  auto drawsOfOneLoad = [] {
    TestHost host;
    host.SetInteger("pantrelupgrade", "poll-jitter", 10);
    EXPECT_NE(host.Load(), nullptr);
    return ArmPeriodicTimes(host, &gPluginData, 8);
  };
  std::vector<int32_t> seededA, seededB;
  {
    ScopedEnv seed("BRENTOOLS_TEST_JITTER_SEED", kJitterSeed);
    seededA = drawsOfOneLoad();
    seededB = drawsOfOneLoad();
  }
  EXPECT_EQ(seededA, seededB);
  std::vector<int32_t> freeA = drawsOfOneLoad();
  std::vector<int32_t> freeB = drawsOfOneLoad();
  EXPECT_NE(freeA, freeB);
  EXPECT_NE(freeA, seededA);
}

TEST(SchedulePollJitter, JitterMsEdges) {
  GRand *rand = g_rand_new_with_seed(7);
  EXPECT_EQ(PTTimerSrcJitterMs(3600000, 0, rand), 3600000);
  EXPECT_EQ(PTTimerSrcJitterMs(0, 50, rand), 0);
  // the longest interval never grows past what fits the timer
  for (int i = 0; i < 100; i++) {
    int32_t ms = PTTimerSrcJitterMs(2147483000, 50, rand);
    EXPECT_GE(ms, 1073741500);
    EXPECT_LE(ms, 2147483000);
  }
  // one millisecond with 50%: a spread of none
  EXPECT_EQ(PTTimerSrcJitterMs(1, 50, rand), 1);
  g_rand_free(rand);
}

// The draws thin out towards the spread's edges: a flat density would let
// the fleet's k-th and (k+1)-th checks pile up where their bands meet.
TEST(SchedulePollJitter, DrawsThinOutTowardsTheEdges) {
  GRand *rand = g_rand_new_with_seed(11);
  const int32_t interval = 3600000, spread = 360000;
  int outerHalf = 0, outerTenth = 0;
  const int draws = 20000;
  for (int i = 0; i < draws; i++) {
    int32_t off = std::abs(PTTimerSrcJitterMs(interval, 10, rand) - interval);
    ASSERT_LE(off, spread);
    outerHalf += off > spread / 2;
    outerTenth += off > spread * 9 / 10;
  }
  g_rand_free(rand);
  // a flat draw puts half of them in the outer half and a tenth in the
  // outer tenth; three quarters of one draw and a quarter of another put a
  // third and under one in a hundred
  EXPECT_LT(outerHalf, draws * 40 / 100);
  EXPECT_GT(outerHalf, draws * 27 / 100);
  EXPECT_LT(outerTenth, draws * 2 / 100);
}

struct ReloadJitterCase {
  int before;
  int after;
  bool restarts;
};

// A reload re-reads poll-jitter as it re-reads poll-interval: unchanged
// settings keep the running timer and its draw; a changed jitter arms anew.
TEST(SchedulePollJitter, ReloadTakesEffectAsTheIntervalDoes) {
  ScopedEnv seed("BRENTOOLS_TEST_JITTER_SEED", kJitterSeed);
  const ReloadJitterCase cases[] = {{10, 10, false}, {10, 20, true}, {10, 0, true}, {0, 25, true}};
  for (const ReloadJitterCase &c : cases) {
    SCOPED_TRACE("poll-jitter " + std::to_string(c.before) + " -> " + std::to_string(c.after));
    TestHost host;
    host.SetInteger("pantrelupgrade", "poll-jitter", c.before);
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    host.EmitPantrelState(TRUE);
    ASSERT_TRUE(host.FireVersionTimer()); // the first check: the periodic timer follows
    ASSERT_TRUE(host.RunQueuedTask());
    host.DispatchPending();
    std::optional<pttest::ArmedTimer> periodic = host.VersionTimer();
    ASSERT_TRUE(periodic.has_value());
    ASSERT_EQ(pd->versionTimer.jitterPercent, c.before);
    GSource *old = g_source_ref(periodic->source);
    host.SetInteger("pantrelupgrade", "poll-jitter", c.after);

    host.EmitConfReload();

    std::optional<pttest::ArmedTimer> t = host.VersionTimer();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(pd->versionTimer.jitterPercent, c.after);
    if (c.restarts) {
      EXPECT_TRUE(g_source_is_destroyed(old));
      EXPECT_NE(t->source, old);
    } else {
      EXPECT_EQ(t->source, old);
      EXPECT_EQ(t->readyTimeUs, periodic->readyTimeUs);
      EXPECT_EQ(t->intervalMs, periodic->intervalMs);
    }
    g_source_unref(old);
    EXPECT_GE(t->intervalMs, 3600000 - 36000 * c.after);
    EXPECT_LE(t->intervalMs, 3600000 + 36000 * c.after);
  }
}

// The first check keeps its own 15 to 60 s window whatever the jitter.
TEST_F(ScheduleTest, FirstCheckDelayIsNotJittered) {
  host().SetInteger("pantrelupgrade", "poll-jitter", 50);
  for (int i = 0; i < 50; i++) {
    PTUpgradeStartFirstVersionCheckTimer(pd);
    ASSERT_TRUE(IsFirstCheckInterval(pd->versionTimer.intervalMs)) << pd->versionTimer.intervalMs;
    EXPECT_EQ(pd->versionTimer.jitterPercent, 0);
  }
}
