// The main-loop source over event handles.
#include <brentools/brentools.h>

#include <functional>

#include <gtest/gtest.h>
#include <wincompat/events.h>

#include "logCapture.h"
#include "tempRoots.h"

namespace {

constexpr guint kStepTimeoutMs = 5000; // only a hung test waits this long

// Steps ctx until done() holds; false when the timeout passed first.
bool StepUntil(GMainContext *ctx, const std::function<bool()> &done) {
  gint64 deadline = g_get_monotonic_time() + kStepTimeoutMs * G_TIME_SPAN_MILLISECOND;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) {
      return false;
    }
    // a wake-up source keeps one iteration from blocking past the deadline
    GSource *wake = g_timeout_source_new(50);
    g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  return true;
}

// runs whatever is ready now, without waiting
void Drain(GMainContext *ctx) {
  while (g_main_context_iteration(ctx, FALSE)) {
  }
}

struct Counter {
  int fired = 0;
  gboolean keep = G_SOURCE_CONTINUE;
};

gboolean CountCb(gpointer data) {
  auto *counter = static_cast<Counter *>(data);
  counter->fired++;
  return counter->keep;
}

class HandleSourceTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    ctx_ = g_main_context_new();
  }
  void TearDown() override {
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    if (event_ != nullptr) {
      CloseHandle(event_);
    }
    g_main_context_unref(ctx_);
  }
  void Watch(BOOL initialState) {
    event_ = CreateEventW(nullptr, TRUE, initialState, u"Global\\BrenToolsTestEvent");
    ASSERT_NE(event_, nullptr);
    source_ = BrenTools_NewHandleSource(event_);
    ASSERT_NE(source_, nullptr);
    g_source_set_callback(source_, CountCb, &counter_, nullptr);
    g_source_attach(source_, ctx_);
  }

  testsupport::TempRoots roots_;
  GMainContext *ctx_ = nullptr;
  HANDLE event_ = nullptr;
  GSource *source_ = nullptr;
  Counter counter_;
};

TEST_F(HandleSourceTest, FiresWhenSignalledAndOnlyThen) {
  Watch(FALSE);
  Drain(ctx_);
  EXPECT_EQ(counter_.fired, 0);
  ASSERT_TRUE(SetEvent(event_));
  ASSERT_TRUE(StepUntil(ctx_, [&] { return counter_.fired == 1; }));
  // staying signalled is no new change: it does not fire again by itself
  Drain(ctx_);
  EXPECT_EQ(counter_.fired, 1);
  // a reset wakes the source but does not fire it
  ASSERT_TRUE(ResetEvent(event_));
  Drain(ctx_);
  EXPECT_EQ(counter_.fired, 1);
  ASSERT_TRUE(SetEvent(event_));
  ASSERT_TRUE(StepUntil(ctx_, [&] { return counter_.fired == 2; }));
}

TEST_F(HandleSourceTest, AlreadySignalledFiresAtFirstDispatch) {
  Watch(TRUE);
  EXPECT_TRUE(g_main_context_iteration(ctx_, FALSE));
  EXPECT_EQ(counter_.fired, 1);
  Drain(ctx_);
  EXPECT_EQ(counter_.fired, 1);
}

TEST_F(HandleSourceTest, ReturningFalseRemovesTheSource) {
  counter_.keep = G_SOURCE_REMOVE;
  Watch(TRUE);
  ASSERT_TRUE(StepUntil(ctx_, [&] { return counter_.fired == 1; }));
  EXPECT_TRUE(g_source_is_destroyed(source_));
  ASSERT_TRUE(ResetEvent(event_));
  ASSERT_TRUE(SetEvent(event_));
  Drain(ctx_);
  EXPECT_EQ(counter_.fired, 1);
}

TEST_F(HandleSourceTest, RefusesAHandleThatIsNoEvent) {
  EXPECT_EQ(BrenTools_NewHandleSource(nullptr), nullptr);
  EXPECT_EQ(BrenTools_NewHandleSource(INVALID_HANDLE_VALUE), nullptr);
}

} // namespace
