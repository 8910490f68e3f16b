// Panic never returns: it logs its line and aborts.
#include <brentools/brentools.h>

#include <gtest/gtest.h>

namespace {

// no log capture in this program, so the line reaches stderr where the death
// test can see it
TEST(PanicDeathTest, LogsCriticalAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Panic("NOT_REACHED %s:%d\n", "ptUpgrade.cpp", 2873),
               "brentools-CRITICAL.*NOT_REACHED ptUpgrade.cpp:2873");
}

} // namespace
