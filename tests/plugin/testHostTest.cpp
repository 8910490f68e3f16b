// The test host itself: every plug-in test relies on its pool, channel,
// clock helpers and reset, so a fault here would hide faults there.
#include "testHost.h"

#include "ptUpgradeInt.h"

namespace pttest {
namespace {

// What a pool task did, as seen by the test. The counters are atomic because a worker thread may
// bump them while the test looks on. The thread id is a plain field, so read it only after runs
// has shown the task's increment or the worker has been joined.
struct TaskProbe {
  std::atomic<int> runs{0};
  std::atomic<int> released{0};
  std::thread::id thread;
};

// The thread id is stored before runs goes up: whoever sees the new count also sees the id that
// belongs to it.
void ProbeTask(HostAppContext *, gpointer data) {
  auto *probe = static_cast<TaskProbe *>(data);
  probe->thread = std::this_thread::get_id();
  probe->runs++;
}

// Counted apart from runs, so that a test can tell a task that was released without ever being
// run.
void ProbeRelease(gpointer data) {
  static_cast<TaskProbe *>(data)->released++;
}

// Takes the pool through the service object's property rather than from the host directly, so each
// call sees the pool mode in force at that moment. The pointer is borrowed; nothing is to be
// freed.
ToolsThreadPool *PoolOf(TestHost &host) {
  gpointer pool = nullptr;
  g_object_get(host.ServiceObject(), TOOLS_CORE_PROP_THREAD_POOL, &pool, nullptr);
  return static_cast<ToolsThreadPool *>(pool);
}

using TestHostPool = PluginTest;

TEST_F(TestHostPool, NoPoolReadsAsNull) {
  EXPECT_NE(PoolOf(host()), nullptr);
  host().SetPoolMode(PoolMode::NoPool);
  EXPECT_EQ(PoolOf(host()), nullptr);
}

// A refused submit still leaves a record, with accepted false, but no queue entry, so nothing can
// run the task later.
TEST_F(TestHostPool, RefusedTaskIsRecordedAndNeverRun) {
  host().SetPoolMode(PoolMode::Refuse);
  TaskProbe probe;
  EXPECT_FALSE(PoolOf(host())->submit(host().Ctx(), ProbeTask, &probe, ProbeRelease));
  ASSERT_EQ(host().SubmitCalls().size(), 1u);
  EXPECT_FALSE(host().SubmitCalls()[0].accepted);
  EXPECT_EQ(host().QueuedCount(), 0u);
  EXPECT_EQ(probe.runs, 0);
}

// Two tasks go in and come out oldest first: "here" runs on the test's own thread, "there" on a
// worker. The recorded thread ids tell the two ways apart.
TEST_F(TestHostPool, QueuedTaskRunsWhenAndWhereTheTestSays) {
  TaskProbe here, there;
  ToolsThreadPool *pool = PoolOf(host());
  ASSERT_TRUE(pool->submit(host().Ctx(), ProbeTask, &here, ProbeRelease));
  // The second task has no destructor, so running it also covers a null dtor.
  ASSERT_TRUE(pool->submit(host().Ctx(), ProbeTask, &there, nullptr));
  EXPECT_EQ(host().QueuedCount(), 2u);
  EXPECT_EQ(here.runs, 0);
  SubmitCall first = host().SubmitCalls()[0];
  EXPECT_EQ(first.ctx, host().Ctx());
  EXPECT_EQ(first.task, ProbeTask);
  EXPECT_EQ(first.data, &here);
  EXPECT_EQ(first.dtor, ProbeRelease);

  ASSERT_TRUE(host().RunQueuedTask());
  EXPECT_EQ(here.runs, 1);
  EXPECT_EQ(here.released, 1);
  EXPECT_EQ(here.thread, std::this_thread::get_id());

  ASSERT_TRUE(host().RunQueuedTaskOnWorker());
  EXPECT_EQ(there.runs, 1);
  EXPECT_NE(there.thread, std::this_thread::get_id());
  // Both tasks are gone by now. The call on an empty queue reports false and must not count as a
  // completed task, hence the 2 below.
  EXPECT_FALSE(host().RunQueuedTask());
  EXPECT_EQ(host().CompletedTasks(), 2u);
}

TEST_F(TestHostPool, WorkerModeStartsTheTaskAtOnce) {
  host().SetPoolMode(PoolMode::RunOnWorker);
  TaskProbe probe;
  ASSERT_TRUE(PoolOf(host())->submit(host().Ctx(), ProbeTask, &probe, ProbeRelease));
  // Joins the worker before the probe is read, and before the probe on this stack frame goes away
  // while a task could still write to it.
  ASSERT_TRUE(host().WaitForWorkers());
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.released, 1);
  EXPECT_NE(probe.thread, std::this_thread::get_id());
}

// Made without the fixture because the checks come after the host's end. The probe is declared
// outside the block so that it outlives the host, whose teardown calls ProbeRelease on it.
TEST(TestHostTeardown, ReleasesATaskThatNeverRan) {
  TaskProbe probe;
  {
    TestHost host;
    ASSERT_TRUE(PoolOf(host)->submit(host.Ctx(), ProbeTask, &probe, ProbeRelease));
  }
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(probe.released, 1);
}

using TestHostChannel = PluginTest;

TEST_F(TestHostChannel, AnswersAsScripted) {
  auto send = [](const std::string &message) {
    char *reply = nullptr;
    size_t len = 0;
    gboolean ok = RpcChannel_Send(TestHost::Current()->Ctx()->rpcChannel, message.data(),
                                  message.size(), &reply, &len);
    std::string text = reply != nullptr ? std::string(reply, len) : "<none>";
    bren_free(reply);
    return std::make_pair(ok != FALSE, text);
  };
  using R = std::pair<bool, std::string>;
  EXPECT_EQ(send("anything 1"), R(true, ""));
  EXPECT_EQ(send(BRENCHECK_VERSION_COMMAND), R(true, "1 2"));
  host().SetHostType(3);
  EXPECT_EQ(send(BRENCHECK_VERSION_COMMAND), R(true, "1 3"));
  host().SetHostQueryFails(true);
  EXPECT_EQ(send(BRENCHECK_VERSION_COMMAND), R(false, "<none>"));

  host().SetReply("pt.cmd", {true, std::string("OK")});
  host().SetReply("pt.cmd", {false, std::string("later")}); // the latest wins
  EXPECT_EQ(send("pt.cmd 3"), R(false, "later"));
  // Seven bytes: the six of the command and a NUL, which ends the command just as a blank does.
  EXPECT_EQ(send(std::string("pt.cmd\0", 7)), R(false, "later"));
  EXPECT_EQ(send("pt.cmd"), R(false, "later"));
  EXPECT_EQ(send("pt.cmdx 3"), R(true, "")); // another command
  // The two kinds of nullopt differ: one inside RpcResult is an answer without text, one returned
  // by the responder itself passes the message on to the scripts.
  host().SetResponder([](const std::string &m) -> std::optional<RpcResult> {
    if (m == "pt.cmd 4") {
      return RpcResult{true, std::nullopt};
    }
    return std::nullopt;
  });
  EXPECT_EQ(send("pt.cmd 4"), R(true, "<none>"));
  EXPECT_EQ(send("pt.cmd 5"), R(false, "later"));
  host().ClearReplies();
  EXPECT_EQ(send("pt.cmd 5"), R(true, ""));

  // Eight sends came before the responder was set and three after it. Index 5 is the message with
  // the NUL, right after "pt.cmd 3" at index 4.
  EXPECT_EQ(host().Messages().size(), 11u);
  EXPECT_EQ(host().Messages()[5], std::string("pt.cmd\0", 7));
  // the default channel is the same one
  ASSERT_TRUE(RpcOut_sendOne(nullptr, nullptr, "out %d", 1));
  EXPECT_EQ(host().Messages().back(), "out 1");
}

using TestHostConfig = PluginTest;

TEST_F(TestHostConfig, KeysAndWholeFile) {
  host().SetString("g", "s", "text");
  host().SetInteger("g", "i", 900);
  host().SetBoolean("g", "b", true);
  gchar *s = BrenTools_ConfigGetString(host().Config(), "g", "s", nullptr);
  EXPECT_STREQ(s, "text");
  g_free(s);
  EXPECT_EQ(BrenTools_ConfigGetInteger(host().Config(), "g", "i", 0), 900);
  EXPECT_TRUE(BrenTools_ConfigGetBoolean(host().Config(), "g", "b", FALSE));
  host().RemoveKey("g", "i");
  // The fallback 7 differs from the stored 900, so getting it shows that the key is gone.
  EXPECT_EQ(BrenTools_ConfigGetInteger(host().Config(), "g", "i", 7), 7);

  EXPECT_FALSE(host().ReplaceConfig("not a key file"));
  // The fallback is FALSE, so TRUE can come only from the key set before the failed replacement.
  EXPECT_TRUE(BrenTools_ConfigGetBoolean(host().Config(), "g", "b", FALSE)); // kept
  ASSERT_TRUE(host().ReplaceConfig("[h]\nk=1\n"));
  EXPECT_FALSE(g_key_file_has_group(host().Config(), "g"));
  EXPECT_EQ(BrenTools_ConfigGetInteger(host().Config(), "h", "k", 0), 1);
}

using TestHostLoop = PluginTest;

TEST_F(TestHostLoop, RunUntilGivesUpAfterItsTimeout) {
  gint64 start = g_get_monotonic_time();
  EXPECT_FALSE(host().RunUntil([] { return false; }, 50));
  // the wait may be longer than asked, never shorter
  EXPECT_GE(g_get_monotonic_time() - start, 50 * G_TIME_SPAN_MILLISECOND);
}

TEST_F(TestHostLoop, FireTimerDispatchesALongTimerNow) {
  int fired = 0;
  GSource *timer = g_timeout_source_new_seconds(3600);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        ++*static_cast<int *>(data);
        return G_SOURCE_REMOVE;
      },
      &fired, nullptr);
  g_source_attach(timer, host().MainContext());
  ArmedTimer armed = TestHost::Describe(timer, 3600000);
  // One hour is 3,600,000 ms; the bound of 3,500,000 leaves 100 seconds for a slow run.
  EXPECT_GT(armed.remainingMs, 3500 * 1000);
  ASSERT_TRUE(host().FireTimer(timer));
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(g_source_is_destroyed(timer));
  // Returning G_SOURCE_REMOVE made the context drop its reference. The one from creating the timer
  // kept it valid for the check above and is given up here.
  g_source_unref(timer);
}

TEST(TestHostTeardown, BringsThePluginStateBackToZero) {
  {
    TestHost host;
    ASSERT_NE(host.Load(), nullptr);
    gPluginData.commandArgs = g_strdup("left behind");
    GSource *timer = g_timeout_source_new_seconds(60);
    g_source_attach(timer, host.MainContext());
    gPluginData.versionTimer = TimerSource{timer, 60000, 60000, 0, TIMER_CONFIGURED};
    // This idle callback returns TRUE and so would never remove itself. Its user data is the key
    // by which the lookup after the block searches for it.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return TRUE; },
                    &gPluginData, nullptr);
  }
  EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, &gPluginData), nullptr);
  EXPECT_EQ(gPluginData.appCtx, nullptr);
  EXPECT_EQ(gPluginData.commandArgs, nullptr);
  EXPECT_EQ(gPluginData.rebootEvent, nullptr);
  EXPECT_EQ(gPluginData.newVersionEvent, nullptr);
  EXPECT_EQ(gPluginData.versionTimer.source, nullptr);
  EXPECT_EQ(gPluginData.checkState, 0);
  EXPECT_EQ(gPluginData.firstCheckPending, 0);
  EXPECT_EQ(gPluginData.registration, nullptr);
  EXPECT_EQ(gPluginRegistration.registrations, nullptr);
  EXPECT_EQ(gPluginRegistration.privateData, nullptr);
  // The name is expected to outlast the reset, unlike the pointers around it.
  EXPECT_STREQ(gPluginRegistration.name, "pantrelUpgrade");
  EXPECT_EQ(BrenTools_GetDefaultChannel(), nullptr);
  // and the next load works from scratch
  TestHost again;
  EXPECT_NE(again.Load(), nullptr);
}

} // namespace
} // namespace pttest
