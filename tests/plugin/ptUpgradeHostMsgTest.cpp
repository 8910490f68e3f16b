// What the plug-in sends to the host: the exact bytes, the reply rules and
// the hide and skip rules of the version status.
#include "testHost.h"

#include "ptUpgradeInt.h"

namespace pttest {
namespace {

constexpr int kWarning = G_LOG_LEVEL_WARNING;
constexpr int kInfo = G_LOG_LEVEL_INFO;
constexpr int kDebug = G_LOG_LEVEL_DEBUG;

class HostMessages : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    // the record as a load leaves it, without the events
    gPluginData.appCtx = host().Ctx();
    gPluginData.versionStatus = VERSION_UNDETERMINED;
    gPluginData.firstCheckPending = 1;
  }
};

struct BytesCase {
  const char *label;
  std::function<void()> send;
  std::string bytes;
};

TEST_F(HostMessages, EveryMessageTravelsByteExact) {
  using namespace std::string_literals;
  BytesCase cases[] = {
      {"install state 2", [] { PTUpgradeSetInstallState(&gPluginData, INSTALL_DOWNLOADING); },
       "hyx.tools.set_install_state 2"},
      {"install state 0", [] { PTUpgradeSetInstallState(&gPluginData, INSTALL_IDLE); },
       "hyx.tools.set_install_state 0"},
      {"version status 9",
       [] { PTUpgradeSetVersionStatus(&gPluginData, VERSION_UNDETERMINED); },
       "hyx.tools.set_version_status 9"},
      {"capability on", [] { PTUpgradeSetCapabilities(&gPluginData, TRUE); },
       "tools.capability.features 34=1\0"s},
      {"capability off", [] { PTUpgradeSetCapabilities(&gPluginData, FALSE); },
       "tools.capability.features 34=0\0"s},
      {"installer end", [] { PTUpgradeSendInstallerEnd('0'); }, "toolinstall.end 0"},
      {"negative value", [] { PTUpgradeSendRpcMessage(&gPluginData, "pt.test", -17); },
       "pt.test -17"},
  };
  for (const BytesCase &c : cases) {
    SCOPED_TRACE(c.label);
    host().ClearMessages();
    c.send();
    EXPECT_EQ(host().Messages(), std::vector<std::string>{c.bytes});
  }
  EXPECT_EQ(cases[0].bytes.size(), 29u);
  EXPECT_EQ(cases[3].bytes.size(), 31u); // the NUL travels only here
}

// The host's answer is kept as plain members and made into an RpcResult in
// the test: a std::optional<std::string> in a gtest parameter draws GCC 12's
// maybe-uninitialized false positive at -O2 when the table is copied.
struct ReplyCase {
  const char *label;
  bool ok;
  const char *reply; // nullptr: no reply text
  gboolean accepted;
  std::string line; // what PTUpgradeSendRpcMessage logs after sending
  int level;
};
void PrintTo(const ReplyCase &c, std::ostream *os) {
  *os << c.label;
}

class SendRpcReplies : public HostMessages, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SendRpcReplies, OnlyAnEmptyReplyIsSuccess) {
  const ReplyCase &c = GetParam();
  RpcResult answer{c.ok, std::nullopt};
  if (c.reply != nullptr) {
    answer.reply = c.reply;
  }
  host().SetReply("hyx.tools.set_install_state", answer);
  EXPECT_EQ(PTUpgradeSendRpcMessage(&gPluginData, "hyx.tools.set_install_state", 3), c.accepted);
  std::vector<std::string> expected = {
      "PTUpgradeSendRpcMessage: Sending hyx.tools.set_install_state 3\n", c.line};
  EXPECT_EQ(TestHost::PluginLog(), expected);
  EXPECT_EQ(TestHost::PluginLogCount(c.line, c.level), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    HostMessages, SendRpcReplies,
    ::testing::Values(
        ReplyCase{"Empty", true, "", TRUE,
                  "PTUpgradeSendRpcMessage: Success: RPC cmd: hyx.tools.set_install_state: reply \n",
                  kDebug},
        ReplyCase{"OK", true, "OK", FALSE,
                  "PTUpgradeSendRpcMessage: Success: RPC cmd: hyx.tools.set_install_state: reply "
                  "OK\n",
                  kDebug},
        ReplyCase{"NoReply", true, nullptr, FALSE,
                  "PTUpgradeSendRpcMessage: Success: RPC cmd: hyx.tools.set_install_state: reply "
                  "(NULL)\n",
                  kDebug},
        // the reply of a failed send is released too (the leak check watches)
        ReplyCase{"FailedWithReply", false, "busy", FALSE,
                  "PTUpgradeSendRpcMessage: Failed: sending RPC cmd: "
                  "hyx.tools.set_install_state: reply: busy\n",
                  kInfo},
        ReplyCase{"FailedEmptyReply", false, "", FALSE,
                  "PTUpgradeSendRpcMessage: Failed: sending RPC cmd: "
                  "hyx.tools.set_install_state: reply: \n",
                  kInfo},
        // host text: a line of its own or a colour it cannot make
        ReplyCase{"ReplyWithALine", true, "OK\nWARNING pantrelUpgrade: forged\x1b[0m", FALSE,
                  "PTUpgradeSendRpcMessage: Success: RPC cmd: hyx.tools.set_install_state: reply "
                  "OK\\nWARNING pantrelUpgrade: forged\\033[0m\n",
                  kDebug},
        ReplyCase{"FailedWithALine", false, "busy\r\n\\", FALSE,
                  "PTUpgradeSendRpcMessage: Failed: sending RPC cmd: "
                  "hyx.tools.set_install_state: reply: busy\\r\\n\\\\\n",
                  kInfo},
        ReplyCase{"FailedNoReply", false, nullptr, FALSE,
                  "PTUpgradeSendRpcMessage: Failed: sending RPC cmd: "
                  "hyx.tools.set_install_state: reply: (NULL)\n",
                  kInfo}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return info.param.label; });

TEST_F(HostMessages, RefusedReportsAreLoggedByTheirCallers) {
  host().SetReply("hyx.tools.set_install_state", {true, std::string("OK")});
  host().SetReply("hyx.tools.set_version_status", {true, std::nullopt});
  PTUpgradeSetInstallState(&gPluginData, INSTALL_STARTED);
  PTUpgradeSetVersionStatus(&gPluginData, VERSION_CURRENT);
  EXPECT_EQ(TestHost::PluginLogCount("PTUpgradeSetInstallState: Entering (1)\n", kDebug), 1u);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTUpgradeSetInstallState: Failed: sending the install state 1\n", kWarning),
            1u);
  EXPECT_EQ(TestHost::PluginLogCount("PTUpgradeSetVersionStatus: Entering (3)\n", kDebug), 1u);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTUpgradeSetVersionStatus: Failed: sending the version status 3\n", kInfo),
            1u);
}

TEST_F(HostMessages, AcceptedReportsLogNoFailure) {
  PTUpgradeSetInstallState(&gPluginData, INSTALL_STARTED);
  PTUpgradeSetVersionStatus(&gPluginData, VERSION_CURRENT);
  for (const std::string &line : TestHost::PluginLog()) {
    EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
  }
  EXPECT_EQ(host().Messages().size(), 2u);
}

TEST_F(HostMessages, InstallStateIsSentEveryTime) {
  PTUpgradeSetInstallState(&gPluginData, INSTALL_NOT_LAUNCHED);
  PTUpgradeSetInstallState(&gPluginData, INSTALL_NOT_LAUNCHED);
  EXPECT_EQ(host().Messages(), std::vector<std::string>(2, "hyx.tools.set_install_state 4"));
}

TEST_F(HostMessages, CapabilityReplyIsOnlyLogged) {
  using namespace std::string_literals;
  PTUpgradeSetCapabilities(&gPluginData, TRUE);
  std::vector<std::string> expected = {
      "Entering PTUpgradeSetCapabilities.\n",
      "PTUpgradeSetCapabilities: TOOLS_CAP_NEW: tools.capability.features 34=1\n",
      "PTUpgradeSetCapabilities: Success: sending tools.capability.features 34=1: reply: \n",
  };
  EXPECT_EQ(TestHost::PluginLog(), expected);

  testsupport::LogCapture::Get().Clear();
  host().SetReply("tools.capability.features", {false, std::string("no")});
  PTUpgradeSetCapabilities(&gPluginData, FALSE);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTUpgradeSetCapabilities: Failed: sending tools.capability.features 34=0: "
                "reply: no\n",
                kWarning),
            1u);
  host().SetReply("tools.capability.features", {false, std::nullopt});
  PTUpgradeSetCapabilities(&gPluginData, TRUE);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTUpgradeSetCapabilities: Failed: sending tools.capability.features 34=1: "
                "reply: (NULL)\n",
                kWarning),
            1u);
}

TEST_F(HostMessages, InstallerEndLogsItsSendingAndItsFailure) {
  PTUpgradeSendInstallerEnd('0');
  EXPECT_EQ(TestHost::PluginLog(),
            std::vector<std::string>{
                "PTUpgradeSendInstallerEnd: Sending: 'toolinstall.end 0' command\n"});
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTUpgradeSendInstallerEnd: Sending: 'toolinstall.end 0' command\n", kInfo),
            1u);

  host().SetReply("toolinstall.end", {false, std::nullopt});
  PTUpgradeSendInstallerEnd('0');
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTUpgradeSendInstallerEnd: Error: 'toolinstall.end 0' command failed\n",
                kWarning),
            1u);
}

// One report of the version status and what it must lead to.
struct Report {
  bool hide;             // "hide-tools-version" at the time of the report
  uint8_t pending;       // firstCheckPending at the time of the report
  int32_t status;        // what the check found
  int32_t sent;          // the value sent, or -1 for nothing sent
  int32_t storedAfter;   // versionStatus afterwards
  bool hostRefuses = false;
};

struct VersionCase {
  const char *label;
  std::vector<Report> reports;
};
void PrintTo(const VersionCase &c, std::ostream *os) {
  *os << c.label;
}

class VersionStatusRules : public HostMessages,
                           public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionStatusRules, HideAndSkip) {
  int n = 0;
  for (const Report &r : GetParam().reports) {
    SCOPED_TRACE(n++);
    host().SetBoolean("brentools", "hide-tools-version", r.hide);
    host().ClearReplies();
    if (r.hostRefuses) {
      host().SetReply("hyx.tools.set_version_status", {false, std::nullopt});
    }
    gPluginData.firstCheckPending = r.pending;
    host().ClearMessages();
    testsupport::LogCapture::Get().Clear();

    PTUpgradeSetVersionStatus(&gPluginData, r.status);

    std::vector<std::string> expected;
    if (r.sent >= 0) {
      expected.push_back("hyx.tools.set_version_status " + std::to_string(r.sent));
    } else {
      // skipped: nothing logged beyond the entry line
      EXPECT_EQ(TestHost::PluginLog(),
                std::vector<std::string>{"PTUpgradeSetVersionStatus: Entering (" +
                                         std::to_string(r.status) + ")\n"});
    }
    EXPECT_EQ(host().Messages(), expected);
    EXPECT_EQ(gPluginData.versionStatus, r.storedAfter);
    EXPECT_EQ(gPluginData.firstCheckPending, r.pending); // never changed here
  }
}

INSTANTIATE_TEST_SUITE_P(
    HostMessages, VersionStatusRules,
    ::testing::Values(
        VersionCase{"FirstReportOfTheInitialValueIsSent", {{false, 1, 9, 9, 9}}},
        VersionCase{"UnchangedIsSkippedOnceTheFirstCheckIsDone",
                    {{false, 0, 9, -1, 9}, {false, 0, 2, 2, 2}, {false, 0, 2, -1, 2}}},
        VersionCase{"UnchangedIsSentWhileTheFirstCheckIsPending",
                    {{false, 0, 3, 3, 3}, {false, 1, 3, 3, 3}}},
        VersionCase{"DifferentIsAlwaysSent", {{false, 0, 4, 4, 4}, {false, 1, 2, 2, 2}}},
        VersionCase{"HiddenReplacesEveryValue",
                    {{true, 1, 2, 8, 8}, {true, 0, 3, -1, 8}, {true, 0, 9, -1, 8},
                     {true, 1, 4, 8, 8}}},
        VersionCase{"UnhidingMakesTheNextReportDiffer", {{true, 0, 2, 8, 8}, {false, 0, 2, 2, 2}}},
        VersionCase{"RefusedReportStillStoresTheValue",
                    {{false, 0, 2, 2, 2, true}, {false, 0, 2, -1, 2}}}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return info.param.label; });

TEST_F(HostMessages, HideKeyIsReadAtEveryReport) {
  ASSERT_TRUE(host().ReplaceConfig("[brentools]\nhide-tools-version=true\n"));
  gPluginData.firstCheckPending = 0;
  PTUpgradeSetVersionStatus(&gPluginData, VERSION_NEWER_AVAILABLE);
  ASSERT_TRUE(host().ReplaceConfig("[brentools]\n"));
  PTUpgradeSetVersionStatus(&gPluginData, VERSION_NEWER_AVAILABLE);
  std::vector<std::string> expected = {"hyx.tools.set_version_status 8",
                                       "hyx.tools.set_version_status 2"};
  EXPECT_EQ(host().Messages(), expected);
}

} // namespace
} // namespace pttest
