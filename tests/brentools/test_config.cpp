// Configuration getters and array wrapping.
#include <brentools/brentools.h>

#include <gtest/gtest.h>

#include "logCapture.h"

namespace {

// The junk and huge values exist but cannot be read as their type: 12x has trailing text,
// 99999999999 is above the gint maximum of 2147483647, and maybe is no boolean.
constexpr const char *kConfig = "[g]\n"
                                "text=hello world\n"
                                "empty=\n"
                                "number=42\n"
                                "negative=-7\n"
                                "flag=true\n"
                                "off=false\n"
                                "junkNumber=12x\n"
                                "hugeNumber=99999999999\n"
                                "junkFlag=maybe\n";

class ConfigTest : public ::testing::Test {
protected:
  // Clearing after installing drops messages left by earlier tests, so the tests here see only
  // their own. The length -1 tells GLib that the text ends at its null character.
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
    ASSERT_TRUE(g_key_file_load_from_data(config_, kConfig, -1, G_KEY_FILE_NONE, nullptr));
  }
  // Releases the reference taken by the member initializer below. gtest calls this even if the
  // ASSERT in SetUp fails, so the key file is released then too.
  void TearDown() override { g_key_file_unref(config_); }
  GKeyFile *config_ = g_key_file_new();
};

struct StringCase {
  const char *group;
  const char *key;
  const char *defValue;
  const char *expected; // nullptr: NULL expected
};

// An absent key or group gives the default without a log message, as the check after the loop
// demands. Each result belongs to the test, which frees it; g_free accepts the NULL of the last
// case.
TEST_F(ConfigTest, GetStringPresentAbsentAndNullDefault) {
  const StringCase cases[] = {
      {"g", "text", "dflt", "hello world"},
      {"g", "empty", "dflt", ""},           // present but empty is still present
      {"g", "number", nullptr, "42"},       // any value reads as text
      {"g", "missing", "dflt", "dflt"},     // absent key
      {"nogroup", "text", "dflt", "dflt"},  // absent group
      {"g", "missing", nullptr, nullptr},   // absent with a NULL default
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.group) + "." + c.key);
    gchar *value = BrenTools_ConfigGetString(config_, c.group, c.key, c.defValue);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.expected);
      // the default comes back as a copy the caller may free
      EXPECT_NE(value, c.defValue);
    }
    g_free(value);
  }
  EXPECT_TRUE(testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN).empty());
}

// An absent key falls back to the default silently, while a value that is no gint falls back with
// exactly one message. The default 3600 occurs nowhere in kConfig, so a fallback cannot be
// mistaken for a value that was read.
TEST_F(ConfigTest, GetIntegerPresentAbsentAndWrongType) {
  struct Case {
    const char *group, *key;
    gint expected;
    bool warns;
  } const cases[] = {
      {"g", "number", 42, false},     {"g", "negative", -7, false},
      {"g", "missing", 3600, false},  {"nogroup", "number", 3600, false},
      {"g", "junkNumber", 3600, true}, {"g", "hugeNumber", 3600, true},
      {"g", "text", 3600, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    // Cleared for each case, because the count below must be that case's alone.
    testsupport::LogCapture::Get().Clear();
    EXPECT_EQ(BrenTools_ConfigGetInteger(config_, c.group, c.key, 3600), c.expected);
    EXPECT_EQ(testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN).size(), c.warns ? 1u : 0u);
  }
}

// The readable flags are given the opposite default, so the result must come from the file. The
// missing and junk ones are tried with both defaults, so a fixed result would fail one of them.
TEST_F(ConfigTest, GetBooleanPresentAbsentAndWrongType) {
  struct Case {
    const char *key;
    gboolean defValue, expected;
  } const cases[] = {
      {"flag", FALSE, TRUE},     {"off", TRUE, FALSE},     {"missing", TRUE, TRUE},
      {"missing", FALSE, FALSE}, {"junkFlag", TRUE, TRUE}, {"junkFlag", FALSE, FALSE},
      {"number", FALSE, FALSE}, // "42" is no boolean
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(BrenTools_ConfigGetBoolean(config_, "g", c.key, c.defValue), c.expected);
  }
}

// A NULL key file acts like one without the key: the results are the defaults passed in, 5 and not
// the 42 of kConfig.
TEST_F(ConfigTest, NoConfigurationGivesDefaults) {
  gchar *value = BrenTools_ConfigGetString(nullptr, "g", "text", "dflt");
  EXPECT_STREQ(value, "dflt");
  g_free(value);
  EXPECT_EQ(BrenTools_ConfigGetInteger(nullptr, "g", "number", 5), 5);
  EXPECT_EQ(BrenTools_ConfigGetBoolean(nullptr, "g", "flag", FALSE), FALSE);
}

struct Record {
  int32_t a;
  uint32_t b;
};

TEST(WrapArray, HoldsACopyOfTheElements) {
  Record records[3] = {{1, 10}, {2, 20}, {3, 30}};
  GArray *array = BrenTools_WrapArray(records, sizeof(Record), 3);
  ASSERT_NE(array, nullptr);
  // Changed after wrapping: an array that merely pointed at records would now show 99 at index 1,
  // where 2 and 20 are expected.
  records[1] = {99, 99}; // the array must not see this
  ASSERT_EQ(array->len, 3u);
  // g_array_index casts the data without checking the type, so the reads below hold only if the
  // element size matches Record.
  EXPECT_EQ(g_array_get_element_size(array), sizeof(Record));
  EXPECT_EQ(g_array_index(array, Record, 0).a, 1);
  EXPECT_EQ(g_array_index(array, Record, 1).a, 2);
  EXPECT_EQ(g_array_index(array, Record, 1).b, 20u);
  EXPECT_EQ(g_array_index(array, Record, 2).b, 30u);
  // TRUE frees the elements along with the GArray.
  g_array_free(array, TRUE);
}

// NULL data is valid with a count of 0 and gives an empty array that the caller must free. An
// element size of 0, or NULL data with a count of 1, gives NULL instead.
TEST(WrapArray, EmptyAndInvalid) {
  GArray *empty = BrenTools_WrapArray(nullptr, sizeof(Record), 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->len, 0u);
  g_array_free(empty, TRUE);
  testsupport::LogCapture::Get().Install();
  Record r{1, 2};
  EXPECT_EQ(BrenTools_WrapArray(&r, 0, 1), nullptr);
  EXPECT_EQ(BrenTools_WrapArray(nullptr, sizeof r, 1), nullptr);
}

} // namespace
