// The service's texts of a run, without processes: the idle STATUS= line
// (one line whatever the store sent) and the history's JSON line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <brentools/runStatus.h>

#include "runReport.h"

namespace {

using brensvc::RunReport;

BrenToolsRunRecord Record(const char *offered, const char *outcome, int32_t status,
                          const char *reason = nullptr) {
  return {"host", offered, "12.4.6", outcome, status, 2097152, 1.4, reason};
}

TEST(RunReportText, IdleStatusNamesTheOfferAndAnyEndingThatIsNoPlainCheck) {
  struct Case {
    const char *offered, *outcome;
    int32_t status;
    std::string expected;
    const char *reason = nullptr;
  } cases[] = {
      {"12.4.7", "qualified", 2,
       "idle; last check 12:00:31: store 12.4.7, installed 12.4.6, version status 2 (newer "
       "available)"},
      {"12.4.5", "not-qualifying", 4,
       "idle; last check 12:00:31: store 12.4.5, installed 12.4.6, version status 4 (store "
       "older)"},
      {"12.4.7", "trust-failed", 9,
       "idle; last check 12:00:31: store 12.4.7, installed 12.4.6, version status 9 "
       "(undetermined), outcome trust-failed"},
      {nullptr, "store-document-failed", 9,
       "idle; last check 12:00:31: store unknown, installed 12.4.6, version status 9 "
       "(undetermined), outcome store-document-failed"},
      {"12.4.7", "trust-failed", 9,
       "idle; last check 12:00:31: store 12.4.7, installed 12.4.6, version status 9 "
       "(undetermined), outcome trust-failed (trust 0x800B0109 CERT_E_UNTRUSTEDROOT: the signer "
       "is no anchor\\nREADY=1)",
       "trust 0x800B0109 CERT_E_UNTRUSTEDROOT: the signer is no anchor\nREADY=1"},
      // a plain check says all without a reason
      {"12.4.7", "qualified", 2,
       "idle; last check 12:00:31: store 12.4.7, installed 12.4.6, version status 2 (newer "
       "available)",
       "ignored"},
      // sd_notify reads one assignment a line: store text cannot add one
      {"12.4.7\nREADY=1", "qualified", 3,
       "idle; last check 12:00:31: store 12.4.7\\nREADY=1, installed 12.4.6, version status 3 "
       "(current)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(RunReport::IdleText(Record(c.offered, c.outcome, c.status, c.reason), "12:00:31"),
              c.expected);
  }
}

TEST(RunReportText, HistoryLineIsOneJsonObjectWithTheStoreTextEscaped) {
  EXPECT_EQ(RunReport::RunLine(Record("12.4.7", "launched", 2), "2026-12-25T12:00:31Z",
                               "{\"pid\":42,\"program\":\"/x\"}"),
            "{\"time\":\"2026-12-25T12:00:31Z\",\"trigger\":\"host\",\"offered\":\"12.4.7\","
            "\"installed\":\"12.4.6\",\"outcome\":\"launched\",\"version-status\":2,\"bytes\":"
            "2097152,\"seconds\":1.400,\"installer\":{\"pid\":42,\"program\":\"/x\"}}");
  EXPECT_EQ(RunReport::RunLine(Record("1\n\"}", "fetch-failed", 9), "t", ""),
            "{\"time\":\"t\",\"trigger\":\"host\",\"offered\":\"1\\n\\\"}\",\"installed\":"
            "\"12.4.6\",\"outcome\":\"fetch-failed\",\"version-status\":9,\"bytes\":2097152,"
            "\"seconds\":1.400}");
  // the reason after the old members, so that old readers see what they knew
  EXPECT_EQ(RunReport::RunLine(Record("12.4.7", "fetch-failed", 9, "store: http://s/x: \"404\"\n"),
                               "t", ""),
            "{\"time\":\"t\",\"trigger\":\"host\",\"offered\":\"12.4.7\",\"installed\":"
            "\"12.4.6\",\"outcome\":\"fetch-failed\",\"version-status\":9,\"bytes\":2097152,"
            "\"seconds\":1.400,\"reason\":\"store: http://s/x: \\\"404\\\"\\n\"}");
  EXPECT_EQ(RunReport::RunLine(Record(nullptr, "no-temp-root", 9), "t", "")
                .find("\"offered\":null,"),
            std::string("{\"time\":\"t\",\"trigger\":\"host\",").size());
}

// What an idle service adds, for each reason it may have to do nothing.
TEST(RunReportText, IdleFactsSayWhyNothingHappens) {
  // 2027-01-03 12:00:00 UTC, local time as the machine has it
  const int64_t now = 1798977600LL * G_USEC_PER_SEC;
  g_autoptr(GDateTime) at = g_date_time_new_from_unix_local(now / G_USEC_PER_SEC + 3600);
  g_autofree gchar *inAnHour = g_date_time_format(at, "%H:%M:%S");
  g_autoptr(GDateTime) later = g_date_time_new_from_unix_local(now / G_USEC_PER_SEC + 3 * 86400);
  g_autofree gchar *inThreeDays = g_date_time_format(later, "%Y-%m-%d %H:%M:%S");
  auto facts = [](bool loaded, const char *why, const char *policy, std::optional<bool> store,
                  int64_t next) {
    brensvc::ServiceFacts f;
    f.known = true;
    f.pluginLoaded = loaded;
    f.pluginWhyNot = why;
    f.policy = policy;
    f.storeOn = store;
    f.nextCheckUs = next;
    return f;
  };
  struct Case {
    brensvc::ServiceFacts facts;
    std::string text;
    std::string json;
  } cases[] = {
      {facts(false, "not in a virtual machine", "", std::nullopt, 0),
       "upgrade plug-in not loaded: not in a virtual machine; policy manual: waits for a host "
       "start (the default); feature off; host's store unknown; next check none",
       "\"upgrade-plugin\":{\"loaded\":false,\"reason\":\"not in a virtual machine\"},"
       "\"policy\":\"manual\",\"policy-meaning\":\"waits for a host start (the default)\","
       "\"feature\":\"off\",\"store\":null,\"next-check\":null"},
      {facts(true, "", "manual", true, now + 3600LL * G_USEC_PER_SEC),
       std::string("policy manual: waits for a host start; feature on; host's store on; next "
                   "check ") + inAnHour,
       "\"upgrade-plugin\":{\"loaded\":true,\"reason\":null},\"policy\":\"manual\","
       "\"policy-meaning\":\"waits for a host start\",\"feature\":\"on\",\"store\":\"on\","
       "\"next-check\":\"2027-01-03T13:00:00Z\""},
      {facts(true, "", "powercycle", true, now + 3LL * 86400 * G_USEC_PER_SEC),
       std::string("policy powercycle: upgrades at the first start after a power cycle; feature "
                   "on; host's store on; next check ") + inThreeDays,
       ""},
      // the policy off: no check, whatever timer a stale report names
      {facts(true, "", "off", true, now + 3600LL * G_USEC_PER_SEC),
       "policy off: never checks or upgrades; feature off; host's store on; next check none", ""},
      {facts(true, "", "manual", false, 0),
       "policy manual: waits for a host start; feature off; host's store off; next check none",
       ""},
      // what the plug-in does with a policy it does not know: the default
      {facts(true, "", "always", true, 0),
       "policy manual: waits for a host start (the default; \"always\" is no policy); feature "
       "on; host's store on; next check none",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RunReport::FactsText(c.facts, now), c.text);
    if (!c.json.empty()) {
      EXPECT_EQ(RunReport::FactsJson(c.facts), c.json);
    }
  }
}

} // namespace
