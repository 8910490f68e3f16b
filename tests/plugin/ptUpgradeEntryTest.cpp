// Loading, registration and shutdown of the plug-in.
#include "testHost.h"

#include <cstring>

#include "ptUpgradeInt.h"

namespace pttest {
namespace {

// Checks what ToolsOnLoad leaves in the plug-in's two global records, gPluginRegistration and
// gPluginData, after a refused load, an accepted load and a shutdown. Refusals are rows of a
// parameterized suite that pair load options with the exact log expected; the accepted load is
// examined through its tables, its initial data and the order of its log lines. The tests read the
// globals directly, so each one depends on starting from untouched records. Where shutdown or a
// command is the subject, the load comes first and the captured log is cleared after it, so that
// load lines do not mix with the lines being compared.
constexpr int kInfo = G_LOG_LEVEL_INFO;
constexpr int kDebug = G_LOG_LEVEL_DEBUG;

// The name is there before any load. An accepted load fills in registrations and privateData, so
// null in both shows that a refusal returned before building the tables.
void ExpectRegistrationUntouched() {
  EXPECT_STREQ(gPluginRegistration.name, "pantrelUpgrade");
  EXPECT_EQ(gPluginRegistration.registrations, nullptr);
  EXPECT_EQ(gPluginRegistration.reserved, nullptr);
  EXPECT_EQ(gPluginRegistration.privateData, nullptr);
}

// A refused load must stop before the data is initialised. An accepted one would show here at
// once, for example through firstCheckPending, which becomes 1, or appCtx. The fields are listed
// by hand, so a new field is not covered until it gets a line.
void ExpectPluginDataZero() {
  const PluginData &pd = gPluginData;
  EXPECT_EQ(pd.appCtx, nullptr);
  EXPECT_EQ(pd.policy, 0);
  EXPECT_EQ(pd.versionStatus, 0);
  EXPECT_EQ(pd.firstCheckPending, 0);
  EXPECT_EQ(pd.rebootEventName, nullptr);
  EXPECT_EQ(pd.rebootEvent, nullptr);
  EXPECT_EQ(pd.newVersionEventName, nullptr);
  EXPECT_EQ(pd.newVersionEvent, nullptr);
  EXPECT_EQ(pd.checkState, 0);
  EXPECT_EQ(pd.registration, nullptr);
}

// One refused load. The label also becomes the test's name, so it must be unique and made of
// letters and digits; line is the complete log expected, newline included.
struct RefusalCase {
  const char *label;
  LoadOptions opts;
  const char *line;
  bool asksHost; // the host query comes only after the two local checks
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the bytes of
// the struct.
void PrintTo(const RefusalCase &c, std::ostream *os) {
  *os << c.label;
}

class LoadRefusal : public PluginTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LoadRefusal, ReturnsNullLogsOneLineAndLeavesEverythingUntouched) {
  const RefusalCase &c = GetParam();
  EXPECT_EQ(host().Load(c.opts), nullptr);
  // Comparing the whole list makes an additional line fail too; the count after it adds the level,
  // which the list does not carry.
  EXPECT_EQ(TestHost::PluginLog(), std::vector<std::string>{c.line});
  EXPECT_EQ(TestHost::PluginLogCount(c.line, kInfo), 1u);
  ExpectRegistrationUntouched();
  ExpectPluginDataZero();
  std::vector<std::string> expected;
  // With HostType1 the version query has gone out before the refusal, so one message is expected;
  // with NotInVm the load ends earlier and the list stays empty.
  if (c.asksHost) {
    expected.push_back(BRENCHECK_VERSION_COMMAND);
  }
  EXPECT_EQ(host().Messages(), expected);
  // neither event was made
  EXPECT_FALSE(g_file_test((host().Roots().Runtime() + "/events/BrenToolsNewVersion").c_str(),
                           G_FILE_TEST_EXISTS));
}

// This and the next three helpers change one option each and leave the rest at their defaults, so
// a refusal can be put down to that option.
LoadOptions Container(const char *name) {
  LoadOptions o;
  o.containerName = name;
  return o;
}
LoadOptions NotInVm() {
  LoadOptions o;
  o.inVirtualMachine = FALSE;
  return o;
}
LoadOptions HostType(int type) {
  LoadOptions o;
  o.hostType = type;
  return o;
}
LoadOptions HostQueryFails() {
  LoadOptions o;
  o.hostQueryFails = true;
  return o;
}
// Both local checks would refuse this one. The row expects the container line alone, which pins
// the order of the checks.
LoadOptions WrongContainerOutsideVm() {
  LoadOptions o = NotInVm();
  o.containerName = "other";
  return o;
}

// The container rows pin an exact, case-sensitive match: "brens" and "brensvc-user" would slip
// through a prefix comparison in one direction or the other. A failed host query must end in the
// same line as a wrong host type.
INSTANTIATE_TEST_SUITE_P(
    Entry, LoadRefusal,
    ::testing::Values(
        RefusalCase{"CaseDiffers", Container("Brensvc"),
                    "Not running in brensvc daemon: container name='Brensvc'.\n", false},
        RefusalCase{"AllUpper", Container("BRENSVC"),
                    "Not running in brensvc daemon: container name='BRENSVC'.\n", false},
        RefusalCase{"Prefix", Container("brensvc-user"),
                    "Not running in brensvc daemon: container name='brensvc-user'.\n", false},
        RefusalCase{"PrefixOfName", Container("brens"),
                    "Not running in brensvc daemon: container name='brens'.\n", false},
        RefusalCase{"Empty", Container(""), "Not running in brensvc daemon: container name=''.\n",
                    false},
        RefusalCase{"ContainerCheckedFirst", WrongContainerOutsideVm(),
                    "Not running in brensvc daemon: container name='other'.\n", false},
        RefusalCase{"NotInVm", NotInVm(), "Not running in a Brennic VM.\n", false},
        RefusalCase{"HostType1", HostType(1), "VM is not running on Tarsk host.\n", true},
        RefusalCase{"HostType3", HostType(3), "VM is not running on Tarsk host.\n", true},
        RefusalCase{"HostQueryFails", HostQueryFails(), "VM is not running on Tarsk host.\n",
                    true}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.label; });

using Entry = PluginTest;

TEST_F(Entry, RefusalOfANullContainerNameIsLogged) {
  // Set on the context directly and passed to ToolsOnLoad without the Load helper. A null name
  // must be refused without a crash and logged as (null), unlike the empty name, which is logged
  // as ''.
  host().Ctx()->containerName = nullptr;
  EXPECT_EQ(ToolsOnLoad(host().Ctx()), nullptr);
  EXPECT_EQ(TestHost::PluginLog(),
            std::vector<std::string>{"Not running in brensvc daemon: container name='(null)'.\n"});
  ExpectRegistrationUntouched();
}

TEST_F(Entry, LoadReturnsTheStaticRegistrationWithBothTables) {
  PluginRegistration *reg = host().Load();
  ASSERT_EQ(reg, &gPluginRegistration);
  EXPECT_STREQ(reg->name, "pantrelUpgrade");
  EXPECT_EQ(reg->privateData, &gPluginData);
  EXPECT_EQ(reg->reserved, nullptr);
  ASSERT_NE(reg->registrations, nullptr);
  ASSERT_EQ(reg->registrations->len, 2u);
  // g_array_index casts without checking, so the element size has to be confirmed before the
  // entries are read as this type. The same holds for both inner tables.
  ASSERT_EQ(g_array_get_element_size(reg->registrations), sizeof(AppRegistration));

  const AppRegistration &rpc = g_array_index(reg->registrations, AppRegistration, 0);
  EXPECT_EQ(rpc.kind, APP_REGISTRATION_RPC);
  ASSERT_NE(rpc.entries, nullptr);
  ASSERT_EQ(rpc.entries->len, 2u);
  ASSERT_EQ(g_array_get_element_size(rpc.entries), sizeof(RpcHandlerEntry));
  struct {
    const char *command;
    RpcHandlerFunc handler;
  } rpcExpected[] = {{"pantrelUpgrade.start", PTUpgradeStart},
                     {"pantrelUpgrade.cancel", PTUpgradeCancel}};
  // Entries are compared by position, so reordering the plug-in's table fails here even if its
  // contents are the same.
  for (guint i = 0; i < 2; i++) {
    const RpcHandlerEntry &e = g_array_index(rpc.entries, RpcHandlerEntry, i);
    SCOPED_TRACE(i);
    EXPECT_STREQ(e.command, rpcExpected[i].command);
    EXPECT_EQ(e.handler, rpcExpected[i].handler);
    EXPECT_EQ(e.handlerData, &gPluginData);
    EXPECT_EQ(e.reserved1, nullptr);
    EXPECT_EQ(e.reserved2, nullptr);
    EXPECT_EQ(e.reserved3, nullptr);
  }

  const AppRegistration &sig = g_array_index(reg->registrations, AppRegistration, 1);
  EXPECT_EQ(sig.kind, APP_REGISTRATION_SIGNAL);
  ASSERT_NE(sig.entries, nullptr);
  ASSERT_EQ(sig.entries->len, 5u);
  ASSERT_EQ(g_array_get_element_size(sig.entries), sizeof(SignalHandlerEntry));
  // The handlers are held as untyped pointers, hence the casts. The data pointer matters as much
  // as the handler: tcs_capabilities gets the registration, the other four get the plug-in data.
  struct {
    const char *name;
    gpointer handler;
    gpointer data;
  } sigExpected[] = {
      {"tcs_shutdown", reinterpret_cast<gpointer>(PTUpgradeShutdown), &gPluginData},
      {"tcs_capabilities", reinterpret_cast<gpointer>(PTUpgradeCapabilities),
       &gPluginRegistration},
      {"tcs_conf_reload", reinterpret_cast<gpointer>(PTUpgradeConfReload), &gPluginData},
      {"tcs_reset", reinterpret_cast<gpointer>(PTUpgradeReset), &gPluginData},
      {"tcs_pantrel_state", reinterpret_cast<gpointer>(PTUpgradePTStateChanged), &gPluginData},
  };
  for (guint i = 0; i < 5; i++) {
    const SignalHandlerEntry &e = g_array_index(sig.entries, SignalHandlerEntry, i);
    SCOPED_TRACE(i);
    EXPECT_STREQ(e.signalName, sigExpected[i].name);
    EXPECT_EQ(e.handler, sigExpected[i].handler);
    EXPECT_EQ(e.handlerData, sigExpected[i].data);
  }
  // the capabilities handler finds the same record the others get
  EXPECT_EQ(static_cast<PluginRegistration *>(sigExpected[1].data)->privateData, &gPluginData);
}

TEST_F(Entry, LoadInitialisesPluginData) {
  // Set before the load, because the policy is expected in the data as soon as the load returns.
  host().SetString("pantrelupgrade", "policy", "powercycle");
  ASSERT_NE(host().Load(), nullptr);
  const PluginData &pd = gPluginData;
  EXPECT_EQ(pd.appCtx, host().Ctx());
  EXPECT_EQ(pd.policy, POLICY_POWERCYCLE);
  EXPECT_EQ(pd.versionStatus, VERSION_UNDETERMINED);
  EXPECT_EQ(pd.firstCheckPending, 1);
  EXPECT_EQ(pd.resetPending, 0);
  EXPECT_EQ(pd.pantrelEnabled, 0);
  EXPECT_EQ(pd.featureEnabled, 0);
  EXPECT_EQ(pd.commandArgs, nullptr);
  EXPECT_EQ(Narrow(pd.rebootEventName), "BrenToolsNeedReboot");
  EXPECT_EQ(Narrow(pd.newVersionEventName), "BrenToolsNewVersion");
  // the reboot event does not exist yet: pending, with a retry armed
  ASSERT_NE(pd.rebootEvent, nullptr);
  // An invalid handle in a non-null record means that the open is still pending. The new-version
  // event differs: it is created during the load, so its handle must be valid at once.
  EXPECT_EQ(pd.rebootEvent->handle, INVALID_HANDLE_VALUE);
  EXPECT_NE(pd.rebootEvent->retryTimer, nullptr);
  EXPECT_EQ(pd.rebootEvent->appCtx, host().Ctx());
  ASSERT_NE(pd.newVersionEvent, nullptr);
  EXPECT_NE(pd.newVersionEvent->handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(pd.versionTimer.source, nullptr);
  EXPECT_EQ(pd.versionTimer.intervalMs, 0);
  EXPECT_EQ(pd.checkState, CHECK_STOPPED);
  EXPECT_EQ(pd.trigger, 0);
  EXPECT_EQ(pd.flags, 0);
  EXPECT_EQ(pd.cancelRequested, 0);
  EXPECT_EQ(pd.registration, &gPluginRegistration);
  EXPECT_EQ(host().Messages(), std::vector<std::string>{BRENCHECK_VERSION_COMMAND});
}

TEST_F(Entry, LoadLogsItsStepsInOrder) {
  ASSERT_NE(host().Load(), nullptr);
  std::vector<std::string> expected = {
      "Entering InitPluginData.\n",
      "PTInitNotify: init: BrenToolsNeedReboot\n",
      "PTNotifyOpenWithRetry: Retry open:  Global\\BrenToolsNeedReboot\n",
      "PTOpenNotify: Error: Opening Global\\BrenToolsNeedReboot = 2\n",
      "PTInitNotify: Pending open Global\\BrenToolsNeedReboot event\n",
      "PTInitCreateNotify: init: BrenToolsNewVersion\n",
  };
  EXPECT_EQ(TestHost::PluginLog(), expected);
  // The list above compares text and order but no levels, so two lines are checked again with
  // theirs.
  EXPECT_EQ(TestHost::PluginLogCount("Entering InitPluginData.\n", kDebug), 1u);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTInitNotify: Pending open Global\\BrenToolsNeedReboot event\n", kInfo),
            1u);
}

TEST_F(Entry, ShutdownReleasesBothEventsAndTheArguments) {
  ASSERT_NE(host().Load(), nullptr);
  PluginData &pd = gPluginData;
  // A heap copy, since the shutdown releases this string; a literal must not be put here.
  pd.commandArgs = g_strdup("/qn");
  // The additional reference keeps the source's memory valid after the shutdown drops it, so that
  // it can still be asked whether it was destroyed.
  GSource *retry = g_source_ref(pd.rebootEvent->retryTimer);
  // a version timer is not the shutdown's to stop
  GSource *timer = g_timeout_source_new_seconds(3600);
  g_source_attach(timer, host().MainContext());
  // 3600 seconds are 3600000 ms, far longer than the test runs, so the timer cannot fire and end
  // by itself.
  pd.versionTimer = TimerSource{timer, 3600000, 3600000, 0, TIMER_CONFIGURED};
  // Neither value is what a load leaves (CHECK_STOPPED and 0), so finding them unchanged
  // afterwards shows that the shutdown did not reset them.
  pd.checkState = CHECK_NOT_STARTED;
  pd.featureEnabled = 1;
  testsupport::LogCapture::Get().Clear();

  host().EmitShutdown();

  EXPECT_EQ(pd.newVersionEvent, nullptr);
  EXPECT_EQ(pd.rebootEvent, nullptr);
  EXPECT_EQ(pd.commandArgs, nullptr);
  EXPECT_TRUE(g_source_is_destroyed(retry)); // the pending retry never fires
  g_source_unref(retry);
  EXPECT_FALSE(g_source_is_destroyed(timer));
  EXPECT_EQ(pd.versionTimer.source, timer);
  EXPECT_EQ(pd.checkState, CHECK_NOT_STARTED);
  EXPECT_EQ(pd.featureEnabled, 1);
  EXPECT_EQ(pd.appCtx, host().Ctx());
  // The events are released in the reverse of the order in which the load set them up.
  std::vector<std::string> expected = {
      "Entering PTUpgradeShutdown.\n",
      "PTShutdownNotify: shutdown: Global\\BrenToolsNewVersion\n",
      "PTShutdownNotify: shutdown: Global\\BrenToolsNeedReboot\n",
  };
  EXPECT_EQ(TestHost::PluginLog(), expected);
}

TEST_F(Entry, ShutdownWithoutEventsOrArgumentsOnlyLogsEntry) {
  ASSERT_NE(host().Load(), nullptr);
  // Takes the address of the pointer so that it can clear it; the shutdown then finds null in both
  // places and has to skip them.
  PTShutdownNotify(&gPluginData.newVersionEvent);
  PTShutdownNotify(&gPluginData.rebootEvent);
  testsupport::LogCapture::Get().Clear();

  PTUpgradeShutdown(host().ServiceObject(), host().Ctx(), &gPluginData);
  EXPECT_EQ(TestHost::PluginLog(), std::vector<std::string>{"Entering PTUpgradeShutdown.\n"});
  // a second shutdown finds nothing to release twice
  PTUpgradeShutdown(host().ServiceObject(), host().Ctx(), &gPluginData);
  // The log was not cleared between the calls, so two lines are one entry line from each call and
  // no release line from either.
  EXPECT_EQ(TestHost::PluginLog().size(), 2u);
}

struct CommandCase {
  const char *command;
  const char *entryLine;
};
void PrintTo(const CommandCase &c, std::ostream *os) {
  *os << c.command;
}

// Right after loading the feature is still off: both commands reach their
// handlers through the registration and are refused as deactivated.
class CommandsBeforeTheFeature : public PluginTest,
                                 public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandsBeforeTheFeature, AreRefusedAsDeactivated) {
  ASSERT_NE(host().Load(), nullptr);
  testsupport::LogCapture::Get().Clear();
  // Without the cast the braced list would mix nullptr with a string literal, and no single
  // element type could be deduced.
  for (const char *args : {static_cast<const char *>(nullptr), "REBOOT=R"}) {
    RpcReply reply = host().Rpc(GetParam().command, args);
    // A refusal is still an answer: the handler returns false, yet the request must be marked as
    // replied and carry the text for the host.
    EXPECT_FALSE(reply.handlerResult);
    EXPECT_TRUE(reply.replied);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "pantrelupgrade manual upgrade is deactivated");
  }
  // One entry line for each of the two argument values, which shows that both calls reached the
  // handler itself.
  EXPECT_EQ(TestHost::PluginLogCount(GetParam().entryLine, kDebug), 2u);
  EXPECT_EQ(host().SubmitCalls().size(), 0u); // nothing was started
}

INSTANTIATE_TEST_SUITE_P(Entry, CommandsBeforeTheFeature,
                         ::testing::Values(CommandCase{"pantrelUpgrade.start",
                                                       "Entering PTUpgradeStart.\n"},
                                           CommandCase{"pantrelUpgrade.cancel",
                                                       "Entering PTUpgradeCancel.\n"}));

} // namespace
} // namespace pttest
