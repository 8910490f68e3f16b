// The host's two commands: every refusal and acceptance with its exact reply
// and log lines, what an accepted start leaves for the run, and the cancel
// of a run that ends on the pool thread while the cancel is being handled.
#include "testHost.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ptUpgradeInt.h"

namespace pttest {
namespace {

constexpr int kWarning = G_LOG_LEVEL_WARNING;
constexpr int kDebug = G_LOG_LEVEL_DEBUG;

using Line = std::pair<int, std::string>; // level, exact text

const char kStart[] = "pantrelUpgrade.start";
const char kCancel[] = "pantrelUpgrade.cancel";

const char kDeactivated[] = "pantrelupgrade manual upgrade is deactivated";
const char kTransforms[] = "pantrelupgrade manual upgrade with TRANSFORMS disallowed";
const char kFeatures[] = "pantrelupgrade manual upgrade modify features disallowed";
const char kFailed[] = "pantrelupgrade manual upgrade attempt failed";
const char kSkipped[] = "pantrelupgrade manual upgrade attempt skipped";
const char kNoRun[] = "pantrelupgrade no manual upgrade in progress";

const char kTransformsLine[] = "PTUpgradeStart: command args with TRANSFORMS property disallowed\n";
const char kFeaturesLine[] = "PTUpgradeStart: command args to modify features disallowed\n";
const char kSplitLine[] = "PTUpgradeStart: command args cannot be split into words: ";

// GLib's own words for why text does not split, as the log shows them
std::string SplitFailure(const char *args) {
  GError *error = nullptr;
  gchar **words = nullptr;
  EXPECT_FALSE(g_shell_parse_argv(args, nullptr, &words, &error));
  g_strfreev(words);
  std::string why = error != nullptr ? error->message : "(no error)";
  g_clear_error(&error);
  return kSplitLine + LogEscaped(why) + "\n";
}

// Dispatches a registered command as the service does, with an argument
// length of the test's choosing (the service's is the text's length).
RpcReply Call(TestHost &host, const char *command, const char *args,
              std::optional<size_t> argsSize = std::nullopt) {
  RpcReply reply;
  for (const RpcHandlerEntry &e : host.RpcEntries()) {
    if (strcmp(e.command, command) != 0) {
      continue;
    }
    RpcRequest request{};
    request.name = e.command;
    request.args = args;
    request.argsSize = argsSize.value_or(args != nullptr ? strlen(args) : 0);
    request.handlerData = e.handlerData;
    reply.handlerResult = e.handler(&request);
    reply.replied = request.replied != FALSE;
    reply.ok = request.resultOk != FALSE;
    if (request.result != nullptr) {
      reply.text.assign(request.result, request.resultLen);
    }
    free(request.result); // the service's
    return reply;
  }
  ADD_FAILURE() << "no handler registered for " << command;
  return reply;
}

// the commands' own lines, entry lines included
std::vector<Line> CommandLines() {
  std::vector<Line> out;
  for (const testsupport::LogLine &l : testsupport::LogCapture::Get().Lines()) {
    if (l.domain != PT_LOG_DOMAIN) {
      continue;
    }
    for (const char *p : {"PTUpgradeStart:", "PTUpgradeCancel:", "Entering PTUpgradeStart.",
                          "Entering PTUpgradeCancel."}) {
      if (l.text.rfind(p, 0) == 0) {
        out.emplace_back(static_cast<int>(l.level), l.text);
        break;
      }
    }
  }
  return out;
}

// the keys of the library's configuration that were read and found invalid, in order
std::vector<std::string> InvalidKeysRead() {
  std::vector<std::string> out;
  const std::string prefix = "Invalid value for key ";
  for (const testsupport::LogLine &l : testsupport::LogCapture::Get().Lines()) {
    if (l.domain == BRENTOOLS_LOG_DOMAIN && l.text.rfind(prefix, 0) == 0) {
      out.push_back(l.text.substr(prefix.size(), l.text.find(' ', prefix.size()) - prefix.size()));
    }
  }
  return out;
}

// what the commands may change in the record
struct RunRecord {
  int32_t trigger;
  int32_t flags;
  std::optional<std::string> commandArgs;
  uint8_t cancelRequested;
  bool operator==(const RunRecord &) const = default;
};

RunRecord Record() {
  const PluginData &pd = gPluginData;
  return {pd.trigger.load(), pd.flags.load(),
          pd.commandArgs != nullptr ? std::optional<std::string>(pd.commandArgs) : std::nullopt,
          pd.cancelRequested.load()};
}

void PrintTo(const RunRecord &r, std::ostream *os) {
  *os << "{trigger " << r.trigger << ", flags 0x" << std::hex << r.flags << std::dec
      << ", args " << (r.commandArgs ? "\"" + *r.commandArgs + "\"" : "null") << ", cancel "
      << int(r.cancelRequested) << "}";
}

// The reboot-pending event as the earlier install's process holds it.
struct RebootPending {
  HANDLE handle = nullptr;
  RebootPending() {
    handle = CreateEventW(nullptr, TRUE, TRUE, u"Global\\BrenToolsNeedReboot");
  }
  ~RebootPending() {
    if (handle != nullptr) {
      CloseHandle(handle);
    }
  }
};

// --- the table ----------------------------------------------------------------

enum class Command { Start, Cancel };
// what is going on when the command arrives
enum class Before {
  Idle,
  TimerRun,      // a version check of the timers (3, 0x1)
  HostRun,       // an earlier "pantrelUpgrade.start" (1, 0xF)
  PowerOnRun,    // the host's power-on policy at a power cycle (1, 0x7)
  PowercycleRun, // the guest's own "powercycle" policy (2, 0x3)
  RebootPending, // an earlier install waits for a reboot
  PoolRefuses,
  NoPool,
};

struct CommandRow {
  const char *name;
  Command command;
  const char *args = nullptr;
  std::optional<size_t> argsSize = std::nullopt; // default: the text's length
  std::vector<std::pair<const char *, bool>> config = {}; // "autoupgrade" keys
  bool feature = true;
  Before before = Before::Idle;
  // expected
  const char *reply = "";          // "" is the success reply
  bool argsLine = false;           // "command args" is logged
  const char *reason = nullptr;    // the line before the refusal line
  bool splitFails = false;         // the reason is that the text does not split
};

TEST(UpgradeCommands, RepliesLinesAndRecord) {
  const CommandRow rows[] = {
      // --- start: switched off
      {.name = "start with the feature off", .command = Command::Start, .args = "ADDLOCAL=ALL",
       .feature = false, .reply = kDeactivated},
      {.name = "start with allow-upgrade false", .command = Command::Start,
       .config = {{"allow-upgrade", false}}, .reply = kDeactivated},
      {.name = "start with allow-upgrade false and arguments", .command = Command::Start,
       .args = "REBOOT=R", .config = {{"allow-upgrade", false}}, .reply = kDeactivated},
      // --- start: without arguments
      {.name = "start without arguments", .command = Command::Start},
      {.name = "start with an empty text", .command = Command::Start, .args = ""},
      {.name = "start with text but length 0 has no arguments", .command = Command::Start,
       .args = "TRANSFORMS=x.mst", .argsSize = 0},
      // --- start: properties
      {.name = "plain properties are passed on", .command = Command::Start,
       .args = "/qn REBOOT=ReallySuppress", .argsLine = true},
      {.name = "TRANSFORMS refused by default", .command = Command::Start,
       .args = "/qn TRANSFORMS=x.mst", .reply = kTransforms, .argsLine = true,
       .reason = kTransformsLine},
      {.name = "transforms in lower case refused by default", .command = Command::Start,
       .args = "/qn transforms=x.mst", .reply = kTransforms, .argsLine = true,
       .reason = kTransformsLine},
      {.name = "TRANSFORMS allowed by configuration", .command = Command::Start,
       .args = "/qn TRANSFORMS=x.mst", .config = {{"allow-msi-transforms", true}},
       .argsLine = true},
      {.name = "TRANSFORMS and ADDLOCAL with all refused: TRANSFORMS is tested first",
       .command = Command::Start, .args = "ADDLOCAL=ALL TRANSFORMS=x.mst",
       .config = {{"allow-add-feature", false},
                  {"allow-remove-feature", false},
                  {"allow-msi-transforms", false}},
       .reply = kTransforms, .argsLine = true, .reason = kTransformsLine},
      {.name = "ADDLOCAL accepted by default", .command = Command::Start, .args = "ADDLOCAL=ALL",
       .argsLine = true},
      {.name = "REMOVE accepted by default", .command = Command::Start, .args = "REMOVE=Drivers",
       .argsLine = true},
      {.name = "ADDLOCAL refused", .command = Command::Start, .args = "/qn ADDLOCAL=ALL",
       .config = {{"allow-add-feature", false}}, .reply = kFeatures, .argsLine = true,
       .reason = kFeaturesLine},
      {.name = "addlocal in lower case refused", .command = Command::Start,
       .args = "addlocal=ALL", .config = {{"allow-add-feature", false}}, .reply = kFeatures,
       .argsLine = true, .reason = kFeaturesLine},
      {.name = "REMOVE refused", .command = Command::Start, .args = "Remove=Drivers",
       .config = {{"allow-remove-feature", false}}, .reply = kFeatures, .argsLine = true,
       .reason = kFeaturesLine},
      {.name = "ADDLOCAL passes when only removing is refused", .command = Command::Start,
       .args = "ADDLOCAL=ALL", .config = {{"allow-remove-feature", false}}, .argsLine = true},
      {.name = "REMOVE passes when only adding is refused", .command = Command::Start,
       .args = "REMOVE=Drivers", .config = {{"allow-add-feature", false}}, .argsLine = true},
      {.name = "a name without = is no property", .command = Command::Start,
       .args = "/l*v ADDLOCAL.log", .config = {{"allow-add-feature", false}}, .argsLine = true},
      // quotes and backslashes are gone by the time the installer reads its words
      {.name = "quoted TRANSFORMS name refused", .command = Command::Start,
       .args = "/qn TRANS\"FORMS\"=x.mst", .reply = kTransforms, .argsLine = true,
       .reason = kTransformsLine},
      {.name = "single-quoted ADDLOCAL name refused", .command = Command::Start,
       .args = "'ADDLOCAL'=ALL", .config = {{"allow-add-feature", false}}, .reply = kFeatures,
       .argsLine = true, .reason = kFeaturesLine},
      {.name = "escaped = after REMOVE refused", .command = Command::Start,
       .args = "REMOVE\\=Drivers", .config = {{"allow-remove-feature", false}},
       .reply = kFeatures, .argsLine = true, .reason = kFeaturesLine},
      {.name = "quoted property allowed by configuration passes", .command = Command::Start,
       .args = "\"TRANSFORMS=a b.mst\"", .config = {{"allow-msi-transforms", true}},
       .argsLine = true},
      // --- start: host text in the log is one line, escaped; stored as sent
      {.name = "a newline cannot start a line of its own", .command = Command::Start,
       .args = "REBOOT=R\nWARNING pantrelUpgrade: PTUpgradeStart: forged", .argsLine = true},
      {.name = "carriage return, escape sequence and DEL", .command = Command::Start,
       .args = "A=1\r\x1b[31mB=2\x7f", .argsLine = true},
      {.name = "an unterminated quote after a newline", .command = Command::Start,
       .args = "A=1\n\x1b[2J\"", .reply = kFailed, .argsLine = true, .splitFails = true},
      // --- start: text that the launch could not split into words
      {.name = "an unterminated quote fails before any run", .command = Command::Start,
       .args = "PROP=\"unterminated", .reply = kFailed, .argsLine = true, .splitFails = true},
      {.name = "an unterminated single quote fails", .command = Command::Start,
       .args = "/qn 'REBOOT=R", .reply = kFailed, .argsLine = true, .splitFails = true},
      {.name = "a backslash at the end fails", .command = Command::Start, .args = "/qn \\",
       .reply = kFailed, .argsLine = true, .splitFails = true},
      {.name = "a refused property is named first", .command = Command::Start,
       .args = "TRANSFORMS=\"x.mst", .reply = kTransforms, .argsLine = true,
       .reason = kTransformsLine},
      // after the installer's path these are no arguments at all, which launches
      {.name = "blanks only are accepted", .command = Command::Start, .args = "  \t",
       .argsLine = true},
      {.name = "a comment only is accepted", .command = Command::Start, .args = "# just a note",
       .argsLine = true},
      // --- start: the run
      {.name = "start during a timer's version check is skipped", .command = Command::Start,
       .args = "REBOOT=R", .before = Before::TimerRun, .reply = kSkipped, .argsLine = true},
      {.name = "start during a host run is skipped", .command = Command::Start,
       .before = Before::HostRun, .reply = kSkipped},
      {.name = "start while a reboot is pending fails", .command = Command::Start,
       .args = "REBOOT=R", .before = Before::RebootPending, .reply = kFailed, .argsLine = true},
      {.name = "start whose task the pool refuses fails", .command = Command::Start,
       .args = "REBOOT=R", .before = Before::PoolRefuses, .reply = kFailed, .argsLine = true},
      {.name = "start without a pool fails", .command = Command::Start,
       .before = Before::NoPool, .reply = kFailed},
      // --- cancel
      {.name = "cancel with the feature off", .command = Command::Cancel, .feature = false,
       .reply = kDeactivated},
      {.name = "cancel of a host run with the feature off", .command = Command::Cancel,
       .feature = false, .before = Before::HostRun, .reply = kDeactivated},
      {.name = "cancel with no run", .command = Command::Cancel, .reply = kNoRun},
      {.name = "cancel during a timer's version check", .command = Command::Cancel,
       .before = Before::TimerRun, .reply = kNoRun},
      {.name = "cancel during the guest's power-cycle run", .command = Command::Cancel,
       .before = Before::PowercycleRun, .reply = kNoRun},
      {.name = "cancel of a host run", .command = Command::Cancel, .before = Before::HostRun},
      {.name = "cancel of the host's power-on run", .command = Command::Cancel,
       .before = Before::PowerOnRun},
      {.name = "cancel does not consult allow-upgrade", .command = Command::Cancel,
       .config = {{"allow-upgrade", false}}, .before = Before::HostRun},
  };

  for (const CommandRow &row : rows) {
    SCOPED_TRACE(row.name);
    TestHost host; // first: it makes the roots the event lives under
    std::unique_ptr<RebootPending> reboot;
    if (row.before == Before::RebootPending) {
      reboot = std::make_unique<RebootPending>();
    }
    ASSERT_NE(host.Load(), nullptr);
    PluginData *pd = &gPluginData;
    if (reboot != nullptr) {
      ASSERT_NE(reboot->handle, nullptr);
      ASSERT_TRUE(host.RunUntil([&] { return PTNotify_IsSet(pd->rebootEvent) != FALSE; }));
    }
    if (row.feature) {
      host.EmitPantrelState(TRUE);
      ASSERT_TRUE(pd->featureEnabled.load());
    }
    switch (row.before) {
    case Before::TimerRun:
      ASSERT_EQ(PTUpgradeCheckPantrel(pd, nullptr, TRIGGER_TIMER, CHECK_FLAG_VERSION), START_OK);
      break;
    case Before::HostRun:
      // whatever the feature is now, the run was claimed while it was on
      pd->checkState = CHECK_NOT_STARTED;
      ASSERT_EQ(PTUpgradeCheckPantrel(pd, "EARLIER=1", TRIGGER_HOST, 0xF), START_OK);
      break;
    case Before::PowerOnRun:
      ASSERT_EQ(PTUpgradeCheckPantrel(pd, nullptr, TRIGGER_HOST, 0x7), START_OK);
      break;
    case Before::PowercycleRun:
      ASSERT_EQ(PTUpgradeCheckPantrel(pd, nullptr, TRIGGER_POWERCYCLE, 0x3), START_OK);
      break;
    case Before::PoolRefuses:
      host.SetPoolMode(PoolMode::Refuse);
      break;
    case Before::NoPool:
      host.SetPoolMode(PoolMode::NoPool);
      break;
    default:
      break;
    }
    for (const auto &[key, value] : row.config) {
      host.SetBoolean("autoupgrade", key, value);
    }
    RunRecord before = Record();
    size_t submitsBefore = host.SubmitCalls().size();
    testsupport::LogCapture::Get().Clear();
    host.ClearMessages();

    const char *command = row.command == Command::Start ? kStart : kCancel;
    RpcReply reply = Call(host, command, row.args, row.argsSize);

    const bool accepted = row.reply[0] == '\0';
    EXPECT_TRUE(reply.replied);
    EXPECT_EQ(reply.text, row.reply);
    EXPECT_EQ(reply.ok, accepted);
    EXPECT_EQ(reply.handlerResult, accepted ? TRUE : FALSE);

    const char *op = row.command == Command::Start ? "PTUpgradeStart" : "PTUpgradeCancel";
    std::vector<Line> lines = {{kDebug, std::string("Entering ") + op + ".\n"}};
    if (row.argsLine) {
      lines.push_back(
          {kDebug, std::string("PTUpgradeStart: command args \"") + LogEscaped(row.args) + "\"\n"});
    }
    if (row.reason != nullptr) {
      lines.push_back({kWarning, row.reason});
    }
    if (row.splitFails) {
      lines.push_back({kWarning, SplitFailure(row.args)});
    }
    if (!accepted) {
      lines.push_back({kWarning, std::string(op) + ": Exit: Error " + row.reply + "\n"});
    }
    EXPECT_EQ(CommandLines(), lines);
    for (const Line &l : CommandLines()) {
      EXPECT_TRUE(IsOneLogLine(l.second)) << l.second;
    }

    RunRecord after = Record();
    size_t newSubmits = host.SubmitCalls().size() - submitsBefore;
    bool hasArgs = row.args != nullptr && row.args[0] != '\0' && row.argsSize.value_or(1) > 0;
    if (row.command == Command::Start && accepted) {
      ASSERT_EQ(newSubmits, 1u);
      EXPECT_EQ(host.SubmitCalls().back().task, &PTUpgradePantrelCheckTask);
      EXPECT_EQ(after.trigger, TRIGGER_HOST);
      EXPECT_EQ(after.flags, 0xF);
      EXPECT_EQ(after.cancelRequested, 0);
      if (hasArgs) {
        ASSERT_NE(pd->commandArgs, nullptr);
        EXPECT_STREQ(pd->commandArgs, row.args);
        EXPECT_NE(pd->commandArgs, row.args); // a copy of its own, the request's text goes
      } else {
        EXPECT_EQ(pd->commandArgs, nullptr);
      }
      EXPECT_EQ(pd->checkState.load(), CHECK_IN_PROGRESS);
    } else if (row.command == Command::Cancel && accepted) {
      RunRecord expected = before;
      expected.cancelRequested = 1;
      EXPECT_EQ(after, expected);
    } else {
      // a refused, skipped or failed command leaves the record as it was
      EXPECT_EQ(after, before);
      size_t expectedSubmits =
          (row.before == Before::PoolRefuses && std::string(row.reply) == kFailed) ? 1u : 0u;
      EXPECT_EQ(newSubmits, expectedSubmits);
    }
    // nothing of this goes to the host
    EXPECT_TRUE(host.Messages().empty() || row.before == Before::RebootPending);
    if (row.reason != nullptr || row.splitFails) {
      // refused for its arguments before any run: nothing is claimed, nothing
      // fetched, and the next start is taken at once
      EXPECT_TRUE(host.SubmitCalls().empty());
      RpcReply next = Call(host, kStart, nullptr);
      EXPECT_TRUE(next.ok) << next.text;
      EXPECT_EQ(host.SubmitCalls().size(), 1u);
    }
  }
}

// --- the configuration, read at each use ---------------------------------------

struct ReadsCase {
  const char *name;
  const char *args;
  std::optional<size_t> argsSize;
  std::vector<std::string> keysRead; // in order
};

// Every key holds a text that is no boolean: each read logs the key, and the
// defaults (allow, allow, refuse transforms) apply.
TEST(UpgradeCommandsConfig, FeatureKeysAreReadOnlyWithArgumentsAndInOrder) {
  const std::vector<std::string> all = {"allow-upgrade", "allow-add-feature",
                                        "allow-remove-feature", "allow-msi-transforms"};
  const ReadsCase cases[] = {
      {"null text", nullptr, std::nullopt, {"allow-upgrade"}},
      {"empty text", "", std::nullopt, {"allow-upgrade"}},
      {"length 0", "ADDLOCAL=ALL", 0, {"allow-upgrade"}},
      {"arguments", "ADDLOCAL=ALL REMOVE=X", std::nullopt, all},
  };
  for (const ReadsCase &c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    ASSERT_NE(host.Load(), nullptr);
    host.EmitPantrelState(TRUE);
    for (const std::string &key : all) {
      host.SetString("autoupgrade", key.c_str(), "perhaps");
    }
    testsupport::LogCapture::Get().Clear();

    RpcReply reply = Call(host, kStart, c.args, c.argsSize);

    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(InvalidKeysRead(), c.keysRead);
  }
}

class UpgradeCommandsLoaded : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_NE(host().Load(), nullptr);
    host().EmitPantrelState(TRUE);
    pd = &gPluginData;
  }
  PluginData *pd = nullptr;
};

TEST_F(UpgradeCommandsLoaded, ConfigurationChangesApplyToTheNextCommandWithoutReload) {
  EXPECT_EQ(Call(host(), kStart, "TRANSFORMS=x.mst").text, kTransforms);
  host().SetBoolean("autoupgrade", "allow-msi-transforms", true);
  EXPECT_TRUE(Call(host(), kStart, "TRANSFORMS=x.mst").ok);
  EXPECT_STREQ(pd->commandArgs, "TRANSFORMS=x.mst");
  ASSERT_TRUE(host().RunQueuedTaskOnWorker());

  host().SetBoolean("autoupgrade", "allow-upgrade", false);
  EXPECT_EQ(Call(host(), kStart, nullptr).text, kDeactivated);
  host().RemoveKey("autoupgrade", "allow-upgrade");
  EXPECT_TRUE(Call(host(), kStart, nullptr).ok);
}

// The installer could never be launched with such arguments: no run is
// claimed, nothing is stored, and the next start is taken at once.
TEST_F(UpgradeCommandsLoaded, UnsplittableArgumentsClaimNothingAndTheNextStartRuns) {
  RpcReply refused = Call(host(), kStart, "PROP=\"unterminated");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, kFailed);
  EXPECT_TRUE(host().SubmitCalls().empty());
  EXPECT_EQ(pd->checkState.load(), CHECK_NOT_STARTED);
  EXPECT_EQ(Record(), (RunRecord{0, 0, std::nullopt, 0}));
  size_t warnings = 0;
  for (const Line &l : CommandLines()) {
    warnings += l.first == kWarning ? 1 : 0;
  }
  EXPECT_EQ(warnings, 2u); // the cause, then the refusal

  RpcReply next = Call(host(), kStart, "PROP=\"terminated\"");
  EXPECT_TRUE(next.ok);
  ASSERT_EQ(host().SubmitCalls().size(), 1u);
  EXPECT_STREQ(pd->commandArgs, "PROP=\"terminated\"");
  EXPECT_EQ(pd->checkState.load(), CHECK_IN_PROGRESS);
}

// --- the run that the start hands on --------------------------------------------

TEST_F(UpgradeCommandsLoaded, CancelReachesTheRunAndIsRefusedOnceItEnded) {
  ASSERT_TRUE(Call(host(), kStart, "REBOOT=R").ok);
  RpcReply cancel = Call(host(), kCancel, nullptr);
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.text, "");
  EXPECT_EQ(pd->cancelRequested.load(), 1);

  ASSERT_TRUE(host().RunQueuedTaskOnWorker());
  EXPECT_EQ(Record(), (RunRecord{0, 0, std::nullopt, 0}));
  EXPECT_EQ(Call(host(), kCancel, nullptr).text, kNoRun);
  EXPECT_EQ(pd->cancelRequested.load(), 0);
  // the next start is not cancelled before it begins
  ASSERT_TRUE(Call(host(), kStart, nullptr).ok);
  EXPECT_EQ(pd->cancelRequested.load(), 0);
}

// A run ends on the pool thread (trigger, then cancelRequested cleared) while
// the main loop keeps cancelling: however the two interleave, no cancel may
// outlive the run and wait for the next one.
TEST_F(UpgradeCommandsLoaded, CancelRacingTheEndOfARunLeavesNoCancelBehind) {
  // runs as short as they come, so that many ends meet the cancels: a
  // temporary root that cannot be made ends each run at its first step
  const std::string notAFolder = host().Roots().Top() + "/not-a-folder";
  ASSERT_TRUE(g_file_set_contents(notAFolder.c_str(), "", 0, nullptr));
  setenv("BRENTOOLS_TMP_ROOT", notAFolder.c_str(), 1);
  for (int i = 0; i < 2000; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Call(host(), kStart, nullptr).ok);
    size_t done = host().CompletedTasks();
    ASSERT_TRUE(host().StartQueuedTaskOnWorker());
    gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (host().CompletedTasks() == done) {
      Call(host(), kCancel, nullptr);
      ASSERT_LT(g_get_monotonic_time(), deadline) << "the run did not end";
    }
    ASSERT_TRUE(host().WaitForWorkers());
    ASSERT_EQ(pd->checkState.load(), CHECK_NOT_STARTED);
    ASSERT_EQ(pd->cancelRequested.load(), 0);
    testsupport::LogCapture::Get().Clear();
    host().ClearMessages();
  }
}

} // namespace
} // namespace pttest
