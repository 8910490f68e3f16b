// The check state and the service signals that switch the upgrade feature.
#include <optional>
#include <string>
#include <vector>

#include "checkStateFixture.h"

using checkstate::DeactivateCommonRuns;
using checkstate::IndexOfLine;
using checkstate::IsFirstCheckInterval;
using checkstate::Line;
using checkstate::LinesStartingWith;
using checkstate::LoadedPluginTest;
using pttest::PoolMode;
using pttest::TestHost;

namespace {

// Drives the loaded plugin's check state from chosen starting points, by direct calls and by the
// host's signals, and compares what is left behind: feature flag, state, timer, event, run record,
// log lines and host messages. The tests share the global gPluginData and one log capture, so a
// case builds its own TestHost or uses the fixture's, and clears the log after its setup where it
// compares log lines. A submitted run waits in the test host's queue until the test runs it, and
// work handed to the main loop waits for a dispatch. That lets a test place a switch between the
// claim of a run, its end and the moment the main loop sees that end.
const std::string kCapOn("tools.capability.features 34=1\0", 31);
// The explicit length keeps the terminating NUL that belongs to the message: 30 characters of text
// plus the NUL make 31. Built from the literal alone, the string would end before the NUL and no
// longer equal the recorded message.
const std::string kCapOff("tools.capability.features 34=0\0", 31);

// the state machine's own lines: no entry lines, no event tracing
std::vector<Line> StateLines() {
  // The rows compare the whole result, so an extra, missing or reordered line with one of these
  // prefixes fails, and so does a wrong log level. "A prior" picks up the reboot notice, which
  // carries no function name.
  return LinesStartingWith({"PTUpgradeEnable:", "PTUpgradeDeactivate:", "PTUpgradeCheckPantrel:",
                            "PTUpgradeExitCheckStateInProgress:", "A prior"});
}

bool NewVersionEventSet(PluginData *pd) {
  // A missing event also reads as not set, so a test that expects a reset proves something only if
  // the event was there before.
  return pd->newVersionEvent != nullptr && pd->newVersionEvent->isSet;
}

} // namespace

// --- the configured policy --------------------------------------------------

struct PolicyCase {
  const char *text; // nullptr: key absent
  UpgradePolicy policy;
  // Tells an absent key from a bad one: both give the manual policy, but only a text that is
  // present and not recognised is reported, the empty text included.
  bool warns;
};

TEST(CheckStatePolicy, TextsAreExactAndCaseSensitive) {
  // Case and blanks count: "OFF" and "off " are not taken as off but fall back to manual, which
  // leaves the feature on.
  const PolicyCase cases[] = {
      {"off", POLICY_OFF, false},         {"manual", POLICY_MANUAL, false},
      {"powercycle", POLICY_POWERCYCLE, false}, {"Manual", POLICY_MANUAL, true},
      {"OFF", POLICY_MANUAL, true},       {"off ", POLICY_MANUAL, true},
      {"", POLICY_MANUAL, true},          {nullptr, POLICY_MANUAL, false},
  };
  for (const PolicyCase &c : cases) {
    // The null check comes first because a std::string must not be built from a null pointer.
    SCOPED_TRACE(c.text != nullptr ? std::string("\"") + c.text + "\"" : "absent");
    TestHost host;
    ASSERT_NE(host.Load(), nullptr);
    if (c.text != nullptr) {
      // The key is set after loading, so the explicit call below is what has to pick it up.
      host.SetString("pantrelupgrade", "policy", c.text);
    }
    // Overwrites the policy stored so far, so that the value checked below has to come from this
    // call.
    gPluginData.policy = -1;
    testsupport::LogCapture::Get().Clear();

    gboolean on = PTUpgradePolicyGetConfig(&gPluginData);

    EXPECT_EQ(gPluginData.policy, c.policy);
    EXPECT_EQ(on, c.policy != POLICY_OFF);
    std::vector<std::string> expected;
    // The row with a null text has warns false, so the concatenation never sees a null pointer.
    if (c.warns) {
      expected.push_back(std::string("PTUpgradePolicyGetConfig: Unrecognized policy ") + c.text +
                         " using default\n");
      // The list compared below holds only texts, so the level needs this separate count.
      EXPECT_EQ(TestHost::PluginLogCount(expected[0], G_LOG_LEVEL_WARNING), 1u);
    }
    EXPECT_EQ(TestHost::PluginLog(), expected);
  }
}

// --- the state table ----------------------------------------------------------

enum class Event { Enable, Deactivate, Start, EndOfRun };
// Kept means the same source as before the event, which for a stopped row is no source at all.
// None also demands a cleared interval, and FirstCheck a new delay in the first-check range with
// its pending flag set.
enum class TimerAfter { Kept, None, FirstCheck };

// One transition: the starting point, one event, and what must hold afterwards. The rows use
// designated initializers, which must follow the declaration order, so moving a member here means
// reordering the rows as well.
struct StateRow {
  const char *name;
  // from
  bool feature;
  CheckState state;
  // Copied into rebootEvent->isSet. It blocks starts that may upgrade, while a start with flags
  // 0x1 still goes through.
  bool rebootPending = false;
  // With a reset pending, an enable changes the state but leaves the timer unarmed.
  bool resetPending = false;
  // Refuse lets the submit call happen and turns it down; with NoPool no submit call is recorded
  // at all. Both must end in START_FAILED.
  PoolMode pool = PoolMode::Queue;
  // event (a start uses the trigger and flags given)
  Event event;
  TriggerKind trigger = TRIGGER_HOST;
  // The value 0x1 alone is a pure version check, for which the test passes no properties. The
  // default 0xF asks for more and is therefore subject to the reboot check.
  uint32_t flags = 0xF;
  // to
  std::optional<StartResult> result = std::nullopt;
  // Stays empty for events that are not starts, and then has to match an equally empty result.
  bool featureAfter;
  CheckState stateAfter;
  TimerAfter timer;
  // Stands for the complete stop: exactly one run of the common deactivation and a cleared
  // new-version event. When false, neither may have happened.
  bool eventReset;
  std::vector<Line> lines = {};
};

const char kEnableFromStopped[] =
    "PTUpgradeEnable: Previous check state was stopped; new check state is not started.\n";
const char kDeactivateToStopped[] =
    "PTUpgradeDeactivate: Previous check state was not started; new check state is stopped.\n";
const char kRunEndToStopped[] = "PTUpgradeExitCheckStateInProgress: Previous check state was not "
                                "started; new check state is stopped.\n";
const char kSubmitFailed[] = "PTUpgradeCheckPantrel: Failed to start Pantrel check task\n";
const char kRebootGuestLine[] = "A prior tools install/upgrade requires a guest reboot\n";
const char kRebootHostLine[] = "log PTUpgradeCheckPantrel: A prior install/upgrade requires a "
                               "system reboot\n";

// A start is judged in a fixed order that the rows pin down: a pending reboot refuses an upgrade
// in any state, even during a run, where the answer would otherwise be START_BUSY. Only after that
// do the stopped and in-progress states decide.
TEST(CheckStateTable, EveryRow) {
  const int D = G_LOG_LEVEL_DEBUG, I = G_LOG_LEVEL_INFO, W = G_LOG_LEVEL_WARNING,
            M = G_LOG_LEVEL_MESSAGE;
  const StateRow rows[] = {
      {.name = "enable while stopped starts the first-check timer", .feature = false,
       .state = CHECK_STOPPED, .event = Event::Enable, .featureAfter = true,
       .stateAfter = CHECK_NOT_STARTED, .timer = TimerAfter::FirstCheck, .eventReset = false,
       .lines = {{D, kEnableFromStopped}}},
      {.name = "enable while stopped with a reset pending starts no timer", .feature = false,
       .state = CHECK_STOPPED, .resetPending = true, .event = Event::Enable, .featureAfter = true,
       .stateAfter = CHECK_NOT_STARTED, .timer = TimerAfter::None, .eventReset = false,
       .lines = {{D, kEnableFromStopped}}},
      {.name = "enable during a run keeps the run and the timer", .feature = false,
       .state = CHECK_IN_PROGRESS, .event = Event::Enable, .featureAfter = true,
       .stateAfter = CHECK_IN_PROGRESS, .timer = TimerAfter::Kept, .eventReset = false,
       .lines = {{I, "PTUpgradeEnable: Check state is in progress.\n"}}},
      {.name = "enable when on and idle changes nothing", .feature = true,
       .state = CHECK_NOT_STARTED, .event = Event::Enable, .featureAfter = true,
       .stateAfter = CHECK_NOT_STARTED, .timer = TimerAfter::Kept, .eventReset = false},
      {.name = "enable when on and busy changes nothing", .feature = true,
       .state = CHECK_IN_PROGRESS, .event = Event::Enable, .featureAfter = true,
       .stateAfter = CHECK_IN_PROGRESS, .timer = TimerAfter::Kept, .eventReset = false},
      {.name = "deactivate when idle stops the timer and resets the event", .feature = true,
       .state = CHECK_NOT_STARTED, .event = Event::Deactivate, .featureAfter = false,
       .stateAfter = CHECK_STOPPED, .timer = TimerAfter::None, .eventReset = true,
       .lines = {{D, kDeactivateToStopped}}},
      {.name = "deactivate during a run only logs", .feature = true, .state = CHECK_IN_PROGRESS,
       .event = Event::Deactivate, .featureAfter = false, .stateAfter = CHECK_IN_PROGRESS,
       .timer = TimerAfter::Kept, .eventReset = false,
       .lines = {{I, "PTUpgradeDeactivate: Check state is in progress.\n"}}},
      {.name = "deactivate when off and stopped changes nothing", .feature = false,
       .state = CHECK_STOPPED, .event = Event::Deactivate, .featureAfter = false,
       .stateAfter = CHECK_STOPPED, .timer = TimerAfter::Kept, .eventReset = false},
      {.name = "deactivate when off and busy changes nothing", .feature = false,
       .state = CHECK_IN_PROGRESS, .event = Event::Deactivate, .featureAfter = false,
       .stateAfter = CHECK_IN_PROGRESS, .timer = TimerAfter::Kept, .eventReset = false},
      {.name = "start when idle submits the run", .feature = true, .state = CHECK_NOT_STARTED,
       .event = Event::Start, .result = START_OK, .featureAfter = true,
       .stateAfter = CHECK_IN_PROGRESS, .timer = TimerAfter::Kept, .eventReset = false},
      {.name = "version check when idle with the feature off submits the run", .feature = false,
       .state = CHECK_NOT_STARTED, .event = Event::Start, .trigger = TRIGGER_TIMER, .flags = 0x1,
       .result = START_OK, .featureAfter = false, .stateAfter = CHECK_IN_PROGRESS,
       .timer = TimerAfter::Kept, .eventReset = false},
      {.name = "start refused by the pool gives the claim back", .feature = true,
       .state = CHECK_NOT_STARTED, .pool = PoolMode::Refuse, .event = Event::Start,
       .result = START_FAILED, .featureAfter = true, .stateAfter = CHECK_NOT_STARTED,
       .timer = TimerAfter::Kept, .eventReset = false, .lines = {{W, kSubmitFailed}}},
      {.name = "start without a pool while the feature is off stops checking", .feature = false,
       .state = CHECK_NOT_STARTED, .pool = PoolMode::NoPool, .event = Event::Start,
       .result = START_FAILED, .featureAfter = false, .stateAfter = CHECK_STOPPED,
       .timer = TimerAfter::None, .eventReset = true,
       .lines = {{W, kSubmitFailed}, {D, kRunEndToStopped}}},
      {.name = "start during a run is busy", .feature = true, .state = CHECK_IN_PROGRESS,
       .event = Event::Start, .result = START_BUSY, .featureAfter = true,
       .stateAfter = CHECK_IN_PROGRESS, .timer = TimerAfter::Kept, .eventReset = false,
       .lines = {{D, "PTUpgradeCheckPantrel: Pantrel checking is in progress, skipping\n"}}},
      {.name = "start while stopped is refused", .feature = false, .state = CHECK_STOPPED,
       .event = Event::Start, .result = START_REFUSED, .featureAfter = false,
       .stateAfter = CHECK_STOPPED, .timer = TimerAfter::Kept, .eventReset = false,
       .lines = {{D, "PTUpgradeCheckPantrel: Pantrel checking is stopped\n"}}},
      {.name = "pending reboot refuses an upgrade when idle", .feature = true,
       .state = CHECK_NOT_STARTED, .rebootPending = true, .event = Event::Start,
       .result = START_REFUSED, .featureAfter = true, .stateAfter = CHECK_NOT_STARTED,
       .timer = TimerAfter::Kept, .eventReset = false, .lines = {{M, kRebootGuestLine}}},
      {.name = "pending reboot refuses an upgrade during a run", .feature = true,
       .state = CHECK_IN_PROGRESS, .rebootPending = true, .event = Event::Start,
       .trigger = TRIGGER_POWERCYCLE, .flags = 0x3, .result = START_REFUSED,
       .featureAfter = true, .stateAfter = CHECK_IN_PROGRESS, .timer = TimerAfter::Kept,
       .eventReset = false, .lines = {{M, kRebootGuestLine}}},
      {.name = "pending reboot refuses an upgrade while stopped", .feature = false,
       .state = CHECK_STOPPED, .rebootPending = true, .event = Event::Start, .flags = 0x7,
       .result = START_REFUSED, .featureAfter = false, .stateAfter = CHECK_STOPPED,
       .timer = TimerAfter::Kept, .eventReset = false, .lines = {{M, kRebootGuestLine}}},
      {.name = "pending reboot lets a version check through", .feature = true,
       .state = CHECK_NOT_STARTED, .rebootPending = true, .event = Event::Start,
       .trigger = TRIGGER_TIMER, .flags = 0x1, .result = START_OK, .featureAfter = true,
       .stateAfter = CHECK_IN_PROGRESS, .timer = TimerAfter::Kept, .eventReset = false},
      {.name = "end of run with the feature on", .feature = true, .state = CHECK_IN_PROGRESS,
       .event = Event::EndOfRun, .featureAfter = true, .stateAfter = CHECK_NOT_STARTED,
       .timer = TimerAfter::Kept, .eventReset = false},
      {.name = "end of run with the feature off stops checking", .feature = false,
       .state = CHECK_IN_PROGRESS, .event = Event::EndOfRun, .featureAfter = false,
       .stateAfter = CHECK_STOPPED, .timer = TimerAfter::None, .eventReset = true,
       .lines = {{D, kRunEndToStopped}}},
  };

  // Each row gets a fresh host and a fresh load, so no timer, queued run or log line carries over
  // from the row before.
  for (const StateRow &row : rows) {
    SCOPED_TRACE(row.name);
    TestHost host;
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    ASSERT_NE(pd->rebootEvent, nullptr);
    ASSERT_NE(pd->newVersionEvent, nullptr);

    // a live schedule and a set event, so that a stop shows
    if (row.state != CHECK_STOPPED) {
      // Stopped rows skip this, so their timerBefore is null and Kept then means that still no
      // timer exists.
      PTUpgradeSetVersionCheckTimer(pd, TIMER_CONFIGURED);
    }
    ASSERT_TRUE(PTNotify_Set(pd->newVersionEvent, TRUE));
    // Kept is proved by the identity of the source, because a restarted timer could have the same
    // interval.
    GSource *timerBefore = pd->versionTimer.source;
    // Written directly instead of through the enable and deactivate calls, whose timers and side
    // effects would disturb the starting point.
    pd->featureEnabled = row.feature;
    if (row.state == CHECK_IN_PROGRESS) {
      // a real run holds the state, waiting in the pool
      pd->checkState = CHECK_NOT_STARTED;
      // The claim needs the idle state set just above. Its text "run-props" differs from the
      // "props" of the tested start, so a refused or busy start that overwrites the running record
      // is noticed even if trigger and flags are equal.
      ASSERT_EQ(PTUpgradeCheckPantrel(pd, "run-props", TRIGGER_HOST, 0xF), START_OK);
      ASSERT_EQ(host.QueuedCount(), 1u);
    } else {
      pd->checkState = row.state;
    }
    // Set only after the claim above: that claim uses flags 0xF and would itself be refused with a
    // reboot pending. The pool mode below waits for the same reason, since the setup run has to be
    // accepted.
    pd->rebootEvent->isSet = row.rebootPending;
    pd->resetPending = row.resetPending;
    // Cleared so that a 1 found in the FirstCheck case was set by the event under test.
    pd->firstCheckPending = 0;
    host.SetPoolMode(row.pool);
    // A row that starts in progress has already submitted its setup run. Subtracting this count
    // leaves just the submits of the event.
    size_t submitsBefore = host.SubmitCalls().size();
    testsupport::LogCapture::Get().Clear();
    host.ClearMessages();

    std::optional<StartResult> result;
    switch (row.event) {
    case Event::Enable:
      PTUpgradeEnable(pd);
      break;
    case Event::Deactivate:
      PTUpgradeDeactivate(pd);
      break;
    case Event::Start:
      // The properties are null for a pure version check, and the record is later expected to hold
      // null as well.
      result = PTUpgradeCheckPantrel(pd, row.flags == 0x1 ? nullptr : "props", row.trigger,
                                     row.flags);
      break;
    case Event::EndOfRun:
      // cancelled before its first fetch, the run leaves the event alone, so
      // only what the state machine does at its end shows
      pd->cancelRequested = 1;
      // An end-of-run row starts in progress, so the setup above has left exactly one task to run
      // here.
      ASSERT_TRUE(host.RunQueuedTaskOnWorker());
      break;
    }
    host.DispatchPending(); // whatever the event handed to the main loop

    // Both sides are optional, so an enable, deactivate or end of run compares empty with empty.
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(pd->featureEnabled.load() != 0, row.featureAfter);
    EXPECT_EQ(pd->checkState.load(), row.stateAfter);
    EXPECT_EQ(StateLines(), row.lines);
    // Checked together with the event below: a stop that ran twice, or one that ran without
    // clearing the event, fails.
    EXPECT_EQ(DeactivateCommonRuns(), row.eventReset ? 1u : 0u);
    EXPECT_EQ(NewVersionEventSet(pd), !row.eventReset);
    switch (row.timer) {
    case TimerAfter::Kept:
      EXPECT_EQ(pd->versionTimer.source, timerBefore);
      // Compares the plugin's own pointer with what the host finds armed, so a pointer to a timer
      // that is no longer live would show.
      EXPECT_EQ(host.VersionTimer().has_value(), timerBefore != nullptr);
      break;
    case TimerAfter::None:
      EXPECT_EQ(pd->versionTimer.source, nullptr);
      // The interval must go with the source. An update that finds its interval unchanged keeps
      // the running timer, so a stale value could keep a later start with the same interval from
      // arming one.
      EXPECT_EQ(pd->versionTimer.intervalMs, 0);
      break;
    case TimerAfter::FirstCheck:
      ASSERT_TRUE(host.VersionTimer().has_value());
      EXPECT_TRUE(IsFirstCheckInterval(pd->versionTimer.intervalMs));
      EXPECT_EQ(pd->firstCheckPending.load(), 1);
      break;
    }

    // what a start leaves in the record
    std::vector<pttest::SubmitCall> submits = host.SubmitCalls();
    size_t newSubmits = submits.size() - submitsBefore;
    // An empty result equals none of the start results, so the other events skip all three
    // branches.
    if (result == START_OK) {
      ASSERT_EQ(newSubmits, 1u);
      EXPECT_TRUE(submits.back().accepted);
      EXPECT_EQ(submits.back().ctx, host.Ctx());
      EXPECT_EQ(submits.back().task, &PTUpgradePantrelCheckTask);
      EXPECT_EQ(submits.back().data, pd);
      EXPECT_EQ(submits.back().dtor, nullptr);
      EXPECT_EQ(pd->trigger.load(), row.trigger);
      EXPECT_EQ(pd->flags.load(), static_cast<int32_t>(row.flags));
      // EXPECT_STREQ accepts null and treats it as equal only to null, which covers the version
      // check.
      EXPECT_STREQ(pd->commandArgs, row.flags == 0x1 ? nullptr : "props");
    } else if (result == START_FAILED) {
      EXPECT_EQ(newSubmits, row.pool == PoolMode::NoPool ? 0u : 1u);
      // A failed start must undo the whole claim and not just the state. A trigger left at the
      // host's value would make the cancel below believe that a run exists.
      EXPECT_EQ(pd->trigger.load(), 0);
      EXPECT_EQ(pd->flags.load(), 0);
      EXPECT_EQ(pd->commandArgs, nullptr);
      // with no host-started run recorded, a cancel finds nothing to cancel
      pttest::RpcReply cancel = host.Rpc("pantrelUpgrade.cancel");
      EXPECT_FALSE(cancel.ok);
      EXPECT_EQ(pd->cancelRequested.load(), 0);
    } else if (result.has_value()) {
      EXPECT_EQ(newSubmits, 0u);
      // A start refused or found busy during a run must not touch the record that the run still
      // uses.
      if (row.state == CHECK_IN_PROGRESS) { // the run's own record is untouched
        EXPECT_EQ(pd->trigger.load(), TRIGGER_HOST);
        EXPECT_EQ(pd->flags.load(), 0xF);
        EXPECT_STREQ(pd->commandArgs, "run-props");
      }
    }
    if (row.event == Event::EndOfRun) {
      // The end of a run clears the record whether the feature is on or off.
      EXPECT_EQ(pd->trigger.load(), 0);
      EXPECT_EQ(pd->flags.load(), 0);
      EXPECT_EQ(pd->commandArgs, nullptr);
    }
    std::vector<std::string> hostLines;
    for (const std::string &m : host.Messages()) {
      // Keeps only the log messages sent to the host, so other traffic does not disturb the
      // comparison.
      if (m.rfind("log ", 0) == 0) {
        hostLines.push_back(m);
      }
    }
    // The host is told about the reboot only when it caused the refusal. A version check with a
    // reboot pending returns START_OK and sends nothing.
    EXPECT_EQ(hostLines, row.rebootPending && result == START_REFUSED
                             ? std::vector<std::string>{kRebootHostLine}
                             : std::vector<std::string>{});
  }
}

// --- switching while a run is in flight -------------------------------------

class CheckStateRunTest : public LoadedPluginTest {
protected:
  // feature on through the service's signal, one run claimed and queued
  void EnableAndClaimRun() {
    // Turning the feature on also arms the first-check timer, which the tests below use as the
    // schedule that must survive or stop.
    host().EmitPantrelState(TRUE);
    ASSERT_EQ(pd->checkState.load(), CHECK_NOT_STARTED);
    ASSERT_TRUE(host().VersionTimer().has_value());
    ASSERT_EQ(PTUpgradeCheckPantrel(pd, "props", TRIGGER_HOST, 0xF), START_OK);
    ASSERT_TRUE(PTNotify_Set(pd->newVersionEvent, TRUE));
    // cancelled before its first fetch, the run leaves the event alone, so
    // only what the state machine does at its end shows
    pd->cancelRequested = 1;
    ClearRecords();
  }
};

TEST_F(CheckStateRunTest, DeactivateDuringRunStopsOnceWhenItEnds) {
  EnableAndClaimRun();
  GSource *timer = pd->versionTimer.source;

  host().EmitPantrelState(FALSE);
  // During a run the switch-off takes away only the feature flag. State, timer and event stay
  // until the run ends, because the run still holds the state.
  EXPECT_EQ(pd->checkState.load(), CHECK_IN_PROGRESS);
  EXPECT_EQ(pd->versionTimer.source, timer);
  EXPECT_TRUE(NewVersionEventSet(pd));

  ASSERT_TRUE(host().RunQueuedTaskOnWorker());
  // The run finishes on another thread, so the test turns the main loop until the stop shows, then
  // dispatches what is left before it looks at the timer and the event.
  ASSERT_TRUE(host().RunUntil([&] { return pd->checkState.load() == CHECK_STOPPED; }));
  host().DispatchPending();

  EXPECT_FALSE(pd->featureEnabled.load());
  EXPECT_FALSE(host().VersionTimer().has_value());
  EXPECT_EQ(pd->versionTimer.source, nullptr);
  EXPECT_FALSE(NewVersionEventSet(pd));
  // The signal and the end of the run both deal with the switch-off, but the stop itself may
  // happen only once.
  EXPECT_EQ(DeactivateCommonRuns(), 1u);
  EXPECT_EQ(TestHost::PluginLogCount(kRunEndToStopped), 1u);
  // a later start is refused and stays so
  EXPECT_EQ(PTUpgradeCheckPantrel(pd, nullptr, TRIGGER_TIMER, 0x1), START_REFUSED);
}

TEST_F(CheckStateRunTest, DeactivateAndEnableDuringRunKeepTheSchedule) {
  EnableAndClaimRun();
  GSource *timer = pd->versionTimer.source;

  // The end of the run goes by the feature flag as it stands then. Off and on again before that
  // point therefore amounts to no change, and nothing is stopped or armed anew.
  host().EmitPantrelState(FALSE);
  host().EmitPantrelState(TRUE);
  ASSERT_TRUE(host().RunQueuedTaskOnWorker());
  host().DispatchPending();

  EXPECT_TRUE(pd->featureEnabled.load());
  EXPECT_EQ(pd->checkState.load(), CHECK_NOT_STARTED);
  EXPECT_EQ(pd->versionTimer.source, timer); // no new first-check timer
  EXPECT_EQ(TestHost::PluginLogCount("Entering PTUpgradeStartFirstVersionCheckTimer.\n"), 0u);
  EXPECT_TRUE(NewVersionEventSet(pd));
  EXPECT_EQ(DeactivateCommonRuns(), 0u);
}

// The run ends on the pool thread after the switch-off, and the main loop
// switches on again before it has seen the end: the stop must come first and
// leave the switch-on's first-check timer and whatever the event became alone.
TEST_F(CheckStateRunTest, SwitchOnRightAfterARunEndedSwitchedOffSurvivesTheStop) {
  EnableAndClaimRun();
  host().EmitPantrelState(FALSE);

  ASSERT_TRUE(host().RunQueuedTask()); // this thread stands for the pool; nothing dispatched
  // The state is free again but the switch-off has not been completed, so this enable must first
  // let the pending stop finish and then start from the stopped state.
  host().EmitPantrelState(TRUE);
  ASSERT_TRUE(host().VersionTimer().has_value());
  GSource *firstCheck = pd->versionTimer.source;
  // Acts as a probe: a second stop during the dispatch below would clear the event again.
  ASSERT_TRUE(PTNotify_Set(pd->newVersionEvent, TRUE)); // set again since the switch-on
  host().DispatchPending();

  EXPECT_TRUE(pd->featureEnabled.load());
  EXPECT_EQ(pd->checkState.load(), CHECK_NOT_STARTED);
  ASSERT_TRUE(host().VersionTimer().has_value());
  EXPECT_EQ(pd->versionTimer.source, firstCheck);
  EXPECT_TRUE(IsFirstCheckInterval(pd->versionTimer.intervalMs));
  EXPECT_EQ(pd->firstCheckPending.load(), 1);
  EXPECT_TRUE(NewVersionEventSet(pd));
  EXPECT_EQ(DeactivateCommonRuns(), 1u);
  long stop = IndexOfLine("Entering PTUpgradeDeactivateCommon.\n");
  long on = IndexOfLine(kEnableFromStopped);
  // Asserted before the comparison because a negative index, standing for a line not found, would
  // count as earlier and let the order check pass.
  ASSERT_GE(stop, 0);
  EXPECT_LT(stop, on);
}

// --- tcs_pantrel_state --------------------------------------------------------

class CheckStateSignalTest : public LoadedPluginTest {};

TEST_F(CheckStateSignalTest, PantrelStateRepeatedDoesNothing) {
  host().EmitPantrelState(TRUE);
  GSource *timer = pd->versionTimer.source;
  ClearRecords();

  host().EmitPantrelState(TRUE);

  // The entry line alone is allowed: a repeated signal must neither enable again nor draw a new
  // first-check delay.
  EXPECT_EQ(TestHost::PluginLog(), std::vector<std::string>{"Entering PTUpgradePTStateChanged\n"});
  EXPECT_EQ(pd->versionTimer.source, timer);
}

class CheckStatePolicyOffTest : public LoadedPluginTest {
protected:
  void Configure() override { host().SetString("pantrelupgrade", "policy", "off"); }
};

TEST_F(CheckStatePolicyOffTest, PantrelStateOnlyRecordedWhilePolicyOff) {
  host().EmitPantrelState(TRUE);

  // The state is remembered even though the policy blocks the feature, so that a later reload that
  // allows it can enable at once without another signal.
  EXPECT_EQ(pd->pantrelEnabled, 1);
  EXPECT_FALSE(pd->featureEnabled.load());
  EXPECT_EQ(pd->checkState.load(), CHECK_STOPPED);
  EXPECT_FALSE(host().VersionTimer().has_value());
  EXPECT_EQ(TestHost::PluginLog(),
            (std::vector<std::string>{"Entering PTUpgradePTStateChanged\n",
                                      "PTUpgradePTStateChanged: Pantrel state is enabled, Pantrel "
                                      "upgrade feature is deactivated\n"}));
  EXPECT_TRUE(host().Messages().empty());
}

// --- tcs_conf_reload switching the feature ------------------------------------

struct ReloadCase {
  const char *name;
  const char *policyBefore; // nullptr: absent
  // When false, no signal is sent at all, and the reload must treat the Pantrel as deactivated.
  bool pantrelOn;
  const char *policyAfter;
  // The complete list of messages the reload may send. It is empty where the policy changes
  // without switching the feature on or off.
  std::vector<std::string> messages;
  bool featureAfter;
  UpgradePolicy policy;
  const char *firstEntry;  // of the two operations, the one entered first
  const char *secondEntry;
  const char *line;        // the reload's own line, if any
};

// The order depends on the direction: switching on announces the capability before enabling, and
// switching off deactivates before withdrawing it. The host is thus told 34=0 only after the
// deactivation has been entered.
TEST(CheckStateReload, SwitchesTheFeatureAndTellsTheHost) {
  const ReloadCase cases[] = {
      {"on with the Pantrel enabled: capability, then enable", "off", true, "manual", {kCapOn},
       true, POLICY_MANUAL, "Entering PTUpgradeSetCapabilities.\n", "Entering PTUpgradeEnable.\n",
       nullptr},
      {"off with the Pantrel enabled: deactivate, then capability", "manual", true, "off",
       {kCapOff}, false, POLICY_OFF, "Entering PTUpgradeDeactivate.\n",
       "Entering PTUpgradeSetCapabilities.\n", nullptr},
      {"on with the Pantrel disabled: capability only", "off", false, "powercycle", {kCapOn},
       false, POLICY_POWERCYCLE, "Entering PTUpgradeSetCapabilities.\n", nullptr,
       "PTUpgradeConfReload: Pantrel upgrade feature is enabled, Pantrel state is deactivated\n"},
      {"off with the Pantrel disabled: capability only", nullptr, false, "off", {kCapOff}, false,
       POLICY_OFF, "Entering PTUpgradeSetCapabilities.\n", nullptr,
       "PTUpgradeConfReload: Pantrel upgrade feature is deactivated, Pantrel state is "
       "deactivated\n"},
      {"manual to powercycle only changes the policy", "manual", true, "powercycle", {}, true,
       POLICY_POWERCYCLE, nullptr, nullptr, nullptr},
      {"an unrecognised text stays on", nullptr, true, "Off", {}, true, POLICY_MANUAL, nullptr,
       nullptr, nullptr},
  };
  for (const ReloadCase &c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    if (c.policyBefore != nullptr) {
      // Set before loading, so that the plugin starts with this policy and the reload sees a
      // change.
      host.SetString("pantrelupgrade", "policy", c.policyBefore);
    }
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    if (c.pantrelOn) {
      host.EmitPantrelState(TRUE);
    }
    // Separates a feature that the reload switched on, which must be waiting for its first check,
    // from one that was on already.
    bool featureBefore = pd->featureEnabled.load() != 0;
    testsupport::LogCapture::Get().Clear();
    host.ClearMessages();

    host.SetString("pantrelupgrade", "policy", c.policyAfter);
    host.EmitConfReload();

    EXPECT_EQ(host.Messages(), c.messages);
    EXPECT_EQ(pd->policy, c.policy);
    EXPECT_EQ(pd->featureEnabled.load() != 0, c.featureAfter);
    // No run is in flight here, so the state follows the feature directly and cannot stay in
    // progress.
    EXPECT_EQ(pd->checkState.load(), c.featureAfter ? CHECK_NOT_STARTED : CHECK_STOPPED);
    EXPECT_EQ(host.VersionTimer().has_value(), c.featureAfter);
    if (c.featureAfter && !featureBefore) {
      EXPECT_TRUE(IsFirstCheckInterval(pd->versionTimer.intervalMs));
    }
    for (const char *entry : {"Entering PTUpgradeSetCapabilities.\n", "Entering PTUpgradeEnable.\n",
                              "Entering PTUpgradeDeactivate.\n"}) {
      // An operation the row does not name must not be entered at all, so a needless capability
      // message or enable is caught too.
      bool expected = (c.firstEntry != nullptr && std::string(c.firstEntry) == entry) ||
                      (c.secondEntry != nullptr && std::string(c.secondEntry) == entry);
      EXPECT_EQ(TestHost::PluginLogCount(entry), expected ? 1u : 0u) << entry;
    }
    // A row with a second entry also has a first one, so neither argument is null here.
    if (c.secondEntry != nullptr) {
      EXPECT_LT(IndexOfLine(c.firstEntry), IndexOfLine(c.secondEntry));
    }
    if (c.line != nullptr) {
      EXPECT_EQ(TestHost::PluginLogCount(c.line, G_LOG_LEVEL_DEBUG), 1u);
    }
  }
}

// --- tcs_reset and tcs_capabilities -------------------------------------------

TEST_F(CheckStateSignalTest, ResetThenEnableWaitsForCapabilities) {
  host().EmitReset();
  EXPECT_EQ(pd->resetPending, 1);
  host().EmitPantrelState(TRUE);
  host().DispatchPending();

  EXPECT_TRUE(pd->featureEnabled.load());
  EXPECT_EQ(pd->checkState.load(), CHECK_NOT_STARTED);
  // The dispatch above has run whatever was waiting, so the missing timer shows that the enable
  // really holds back until the capabilities arrive.
  EXPECT_FALSE(host().VersionTimer().has_value());

  std::vector<Capability> caps = host().EmitCapabilities(TRUE);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].value, 1u);
  EXPECT_EQ(pd->resetPending, 0);
  // The timer is armed from the main loop after the signal has returned, not within the signal
  // itself, so the loop has to turn first.
  ASSERT_TRUE(host().RunUntil([&] { return host().VersionTimer().has_value(); }));
  EXPECT_TRUE(IsFirstCheckInterval(pd->versionTimer.intervalMs));
  EXPECT_EQ(pd->firstCheckPending.load(), 1);
}

struct CapabilitiesCase {
  const char *name;
  const char *policy;
  gboolean set;
  uint32_t value;
  bool featureAfter;
  // Follows the set argument and not the policy: with policy off the later step still runs, but it
  // enables nothing.
  bool idleScheduled;
};

TEST(CheckStateCapabilities, ValueAndEffects) {
  const CapabilitiesCase cases[] = {
      {"set with policy manual", "manual", TRUE, 1, true, true},
      {"set with policy powercycle", "powercycle", TRUE, 1, true, true},
      {"set with policy off", "off", TRUE, 0, false, true},
      {"withdrawn with policy manual deactivates", "manual", FALSE, 0, false, false},
  };
  for (const CapabilitiesCase &c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    host.SetString("pantrelupgrade", "policy", c.policy);
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    host.EmitPantrelState(TRUE);
    // The reset comes after the switch-on, so in the manual and powercycle rows a timer is already
    // armed when the capabilities arrive.
    host.EmitReset();
    testsupport::LogCapture::Get().Clear();

    std::vector<Capability> caps = host.EmitCapabilities(c.set);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].kind, CAPABILITY_KIND_NEW);
    EXPECT_EQ(caps[0].name, nullptr);
    EXPECT_EQ(caps[0].index, 34);
    // The value is 1 only if the capabilities are being set and the policy is not off; either
    // condition failing gives 0.
    EXPECT_EQ(caps[0].value, c.value);
    EXPECT_EQ(TestHost::PluginLog().at(0),
              std::string("Entering PTUpgradeCapabilities, set = ") + (c.set ? "1" : "0") + ".\n");
    // Setting the capabilities completes the reset, while withdrawing them leaves it pending.
    EXPECT_EQ(pd->resetPending, c.set ? 0 : 1);
    host.DispatchPending();
    EXPECT_EQ(TestHost::PluginLogCount("Entering PTUpgradePostCapabilities.\n"),
              c.idleScheduled ? 1u : 0u);
    EXPECT_EQ(pd->featureEnabled.load() != 0, c.featureAfter);
    EXPECT_EQ(pd->checkState.load(), c.featureAfter ? CHECK_NOT_STARTED : CHECK_STOPPED);
    // The withdrawn row had its timer armed by the signal above, so finding none here shows that
    // the withdrawal stopped it.
    EXPECT_EQ(host.VersionTimer().has_value(), c.featureAfter);
  }
}
