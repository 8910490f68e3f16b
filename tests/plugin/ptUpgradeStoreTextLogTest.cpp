// Text from the store in the check task's log: whatever bytes a store
// document puts in a value, every record of a run is one line and the value
// shows escaped.  The runs are real ones, from a file:// store on disk.
#include "testHost.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../resources/resourceTestUtil.h"
#include "ptUpgradeInt.h"

namespace pttest {
namespace {

using restest::kDebug;
using restest::kWarning;
using restest::Line;

const std::string kSha0(64, '0');

struct StoreTextCase {
  const char *name;
  std::string versionFolder; // the collection's "brentools" value
  std::string version, file, sha256;
  std::vector<Line> shown; // records the run must log, among its others
};

class StoreTextLog : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_NE(host().Load(), nullptr);
    host().EmitPantrelState(TRUE);
    store_ = host().Roots().Top() + "/store";
    host().SetString("brentools", "pantrel-url", ("file://" + store_ + "/").c_str());
  }

  // the two documents, written raw: the bytes of each value as given
  void WriteStore(const StoreTextCase &c) {
    const std::string resource = store_ + "/brennic/apps/brentools/windows32/";
    ASSERT_EQ(g_mkdir_with_parents((resource + "12.4.7").c_str(), 0755), 0);
    restest::MakeFile(resource + "metadata.json",
                      "{\"type\": \"collection\", \"brentools\": \"" + c.versionFolder + "\"}");
    restest::MakeFile(resource + "12.4.7/metadata.json",
                      "{\"type\": \"leaf\", \"installer\": {\"version\": \"" + c.version +
                          "\", \"file\": \"" + c.file + "\", \"sha-256\": \"" + c.sha256 +
                          "\"}}");
  }

  std::string store_;
};

TEST_F(StoreTextLog, EveryRecordOfARunIsOneLineAndStoreValuesShowEscaped) {
  const std::string forged = "\nWARNING pantrelUpgrade: PTUpgradePantrelCheckTask: forged";
  const std::vector<StoreTextCase> cases = {
      // the version parser ignores what follows the third number, so the
      // run goes on to fetch an installer that is not there
      {"a version text with a line after it",
       "12.4.7/",
       "12.4.7" + forged,
       "setup.bin",
       kSha0,
       {{kDebug, "PTUpgradeGetAppKeyValues: App installer key version: value: " +
                     LogEscaped("12.4.7" + forged) + "\n"},
        {kDebug, "PTUpgradePantrelCheckTask: Found Group: installer value: version: " +
                     LogEscaped("12.4.7" + forged) + ".\n"},
        {kWarning, "PTUpgradePantrelCheckTask: Failed: Fetching: setup.bin\n"}}},
      {"a digest text with an escape sequence and a backslash",
       "12.4.7/",
       "12.4.7",
       "setup.bin",
       kSha0 + "\x1b[2J\\n" + forged,
       {{kDebug, "PTUpgradeGetAppKeyValues: App installer key sha-256: value: " +
                     LogEscaped(kSha0 + "\x1b[2J\\n" + forged) + "\n"}}},
      {"a version folder that climbs out, with a carriage return",
       "../\r" + forged + "/",
       "12.4.7",
       "setup.bin",
       kSha0,
       {{kWarning, "PTUpgradePantrelCheckTask: Rejected brentools value \"" +
                       LogEscaped("../\r" + forged + "/") +
                       "\": it would leave the temporary folder.\n"}}},
      {"a file value that climbs out, with DEL and a tab",
       "12.4.7/",
       "12.4.7",
       "../\x7f\t" + forged,
       kSha0,
       {{kWarning, "PTUpgradePantrelCheckTask: Rejected file value \"" +
                       LogEscaped("../\x7f\t" + forged) +
                       "\": it would leave the temporary folder.\n"}}},
  };
  for (const StoreTextCase &c : cases) {
    SCOPED_TRACE(c.name);
    WriteStore(c);
    testsupport::LogCapture::Get().Clear();
    ASSERT_EQ(PTUpgradeCheckPantrel(&gPluginData, nullptr, TRIGGER_HOST, 0xF), START_OK);
    ASSERT_TRUE(host().RunQueuedTaskOnWorker());

    std::vector<Line> lines = restest::PluginLines();
    ASSERT_FALSE(lines.empty());
    for (const Line &l : lines) {
      EXPECT_TRUE(IsOneLogLine(l.second)) << l.second;
    }
    for (const Line &wanted : c.shown) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), wanted), 1) << wanted.second;
    }
    // the run ended as any failed run does
    EXPECT_EQ(gPluginData.checkState.load(), CHECK_NOT_STARTED);
  }
}

} // namespace
} // namespace pttest
