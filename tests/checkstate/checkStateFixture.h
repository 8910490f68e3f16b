// What the check-state and scheduling tests share: a loaded plug-in on the
// test host, and the plug-in's log filtered to the lines a test is about.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ptUpgradeInt.h"
#include "testHost.h"

namespace checkstate {

using Line = std::pair<int, std::string>; // level, exact text

// The plug-in loaded with the configuration the test set before SetUp ends;
// the log and the channel start empty.
class LoadedPluginTest : public pttest::PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    Configure();
    ASSERT_NE(host().Load(), nullptr);
    pd = &gPluginData;
    ClearRecords();
  }
  // runs before the load
  virtual void Configure() {}

  void ClearRecords() {
    testsupport::LogCapture::Get().Clear();
    host().ClearMessages();
  }

  PluginData *pd = nullptr;
};

// Lines of the plug-in's domain whose text starts with one of the prefixes,
// with their levels, in order.
inline std::vector<Line> LinesStartingWith(std::initializer_list<const char *> prefixes) {
  std::vector<Line> out;
  for (const testsupport::LogLine &l : testsupport::LogCapture::Get().Lines()) {
    if (l.domain != PT_LOG_DOMAIN) {
      continue;
    }
    for (const char *p : prefixes) {
      if (l.text.rfind(p, 0) == 0) {
        out.emplace_back(static_cast<int>(l.level), l.text);
        break;
      }
    }
  }
  return out;
}

// Index of the first plug-in line with exactly this text, or -1.
inline long IndexOfLine(const std::string &text) {
  std::vector<std::string> texts = pttest::TestHost::PluginLog();
  for (size_t i = 0; i < texts.size(); i++) {
    if (texts[i] == text) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

inline size_t DeactivateCommonRuns() {
  return pttest::TestHost::PluginLogCount("Entering PTUpgradeDeactivateCommon.\n");
}

inline bool IsFirstCheckInterval(int32_t ms) {
  return ms >= 15000 && ms < 60000;
}

} // namespace checkstate
