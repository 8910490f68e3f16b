// The service's texts of a run, without processes: the idle STATUS= line
// (one line whatever the store sent) and the history's JSON line.
#include <gtest/gtest.h>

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

} // namespace
