// A run ending on a worker thread while the main loop switches the feature on
// and off and starts checks, in as many interleavings as the rounds reach.
// After each round, with every run ended and the main context drained, the
// check state must be consistent.  Run under ThreadSanitizer, which also
// reports any access the two threads make without ordering.
#include <atomic>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "checkStateFixture.h"

using checkstate::DeactivateCommonRuns;
using checkstate::LoadedPluginTest;
using pttest::TestHost;

namespace {

enum class Op { Enable, Deactivate, VersionCheck, HostStart, Dispatch };
constexpr int kOpKinds = 5;
constexpr int kMaxOps = 4;

int Rounds() {
  const char *env = getenv("PT_STRESS_ROUNDS");
  int n = env != nullptr ? atoi(env) : 0;
  return n > 0 ? n : 25000;
}

// a short, varying delay so that each op lands at another point of the run
void Spin(std::mt19937 &rng) {
  unsigned n = rng() % 2000;
  std::atomic<unsigned> i{0};
  while (i.fetch_add(1, std::memory_order_relaxed) < n) {
  }
}

const char *OpName(Op op) {
  switch (op) {
  case Op::Enable: return "enable";
  case Op::Deactivate: return "deactivate";
  case Op::VersionCheck: return "version-check";
  case Op::HostStart: return "host-start";
  case Op::Dispatch: return "dispatch";
  }
  return "?";
}

} // namespace

class CheckStateStress : public LoadedPluginTest {
protected:
  void Apply(Op op) {
    switch (op) {
    case Op::Enable:
      PTUpgradeEnable(pd);
      break;
    case Op::Deactivate:
      PTUpgradeDeactivate(pd);
      break;
    case Op::VersionCheck:
      PTUpgradeCheckPantrel(pd, nullptr, TRIGGER_TIMER, CHECK_FLAG_VERSION);
      break;
    case Op::HostStart:
      PTUpgradeCheckPantrel(pd, "props", TRIGGER_HOST, 0xF);
      break;
    case Op::Dispatch:
      g_main_context_iteration(host().MainContext(), FALSE);
      break;
    }
  }

  // every run claimed in the round ends, and the main loop sees every end
  bool Drain() {
    for (;;) {
      if (!host().WaitForWorkers()) {
        return false;
      }
      host().DispatchPending();
      if (host().QueuedCount() == 0) {
        return true;
      }
      host().RunQueuedTask(); // this thread stands for the pool
    }
  }
};

TEST_F(CheckStateStress, RunEndsRacingTheMainLoopKeepTheStateConsistent) {
  std::mt19937 rng(20240611u);
  const int rounds = Rounds();
  for (int round = 0; round < rounds; round++) {
    // each round starts on, idle, with the schedule running and the event set
    PTUpgradeEnable(pd);
    PTNotify_Set(pd->newVersionEvent, TRUE);
    ASSERT_EQ(PTUpgradeCheckPantrel(pd, "props", TRIGGER_HOST, 0xF), START_OK);
    testsupport::LogCapture::Get().Clear();

    int nOps = 1 + static_cast<int>(rng() % kMaxOps);
    int workerAt = static_cast<int>(rng() % (nOps + 1)); // the run starts before this op
    std::ostringstream trace;
    for (int i = 0; i <= nOps; i++) {
      if (i == workerAt) {
        ASSERT_TRUE(host().StartQueuedTaskOnWorker());
        trace << "[run] ";
      }
      if (i == nOps) {
        break;
      }
      Spin(rng);
      Op op = static_cast<Op>(rng() % kOpKinds);
      trace << OpName(op) << " ";
      Apply(op);
    }
    ASSERT_TRUE(Drain()) << "round " << round << ": " << trace.str();

    SCOPED_TRACE("round " + std::to_string(round) + ": " + trace.str());
    const int32_t state = pd->checkState.load();
    const bool on = pd->featureEnabled.load() != 0;
    ASSERT_NE(state, CHECK_IN_PROGRESS);
    // no run holds the state: nothing of a run is left behind
    ASSERT_EQ(pd->trigger.load(), 0);
    ASSERT_EQ(pd->flags.load(), 0);
    ASSERT_EQ(pd->commandArgs, nullptr);
    ASSERT_EQ(pd->cancelRequested.load(), 0);
    // one stop for each deactivation that reached CHECK_STOPPED
    size_t stops = TestHost::PluginLogCount(
                       "PTUpgradeDeactivate: Previous check state was not started; new check "
                       "state is stopped.\n") +
                   TestHost::PluginLogCount("PTUpgradeExitCheckStateInProgress: Previous check "
                                            "state was not started; new check state is "
                                            "stopped.\n");
    ASSERT_EQ(DeactivateCommonRuns(), stops);
    // off means stopped, and stopped means no timer and the event reset
    ASSERT_EQ(state == CHECK_STOPPED, !on);
    if (!on) {
      ASSERT_EQ(pd->versionTimer.source, nullptr);
      ASSERT_FALSE(pd->newVersionEvent->isSet);
    } else {
      // on and idle with no reset pending: a live timer, and no late stop undid
      // the switch-on (a stop takes the timer; the event says nothing here,
      // as a run that finds no store resets it too)
      ASSERT_TRUE(host().VersionTimer().has_value());
    }
  }
}
