// The C RPC calls over the memory channel, the default channel and the host
// check.
#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logCapture.h"

namespace {

using brentools::MemoryRpcChannel;

// The test framework builds a new fixture for each test, so recorded messages and the responder in
// channel_ start fresh. The default channel and the log capture outlive a test, which is why SetUp
// and TearDown reset them.
class RpcTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    // Lines captured during an earlier test would otherwise satisfy a Contains check here or break
    // a check that a domain logged nothing.
    testsupport::LogCapture::Get().Clear();
  }
  // channel_ is destroyed after this, so a default channel left pointing at it would dangle. The
  // tests that expect no default channel also depend on it.
  void TearDown() override { BrenTools_SetDefaultChannel(nullptr); }
  MemoryRpcChannel channel_;
};

TEST_F(RpcTest, SendRecordsBytesExactlyWithNuls) {
  const char message[] = "tools.capability.features 34=1";
  char *reply = nullptr;
  // A starting value no reply has, so the later check for 0 proves that the call wrote the length.
  size_t replyLen = 99;
  // sizeof counts the terminator: 30 characters plus the NUL give the 31 bytes checked below.
  ASSERT_TRUE(RpcChannel_Send(&channel_, message, sizeof message, &reply, &replyLen));
  const char plain[] = "a\0b";
  // Length 3 takes 'a', NUL and 'b' but not the literal's own terminator. A caller that wants no
  // reply passes null for both outputs.
  ASSERT_TRUE(RpcChannel_Send(&channel_, plain, 3, nullptr, nullptr));
  auto messages = channel_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], std::string(message, sizeof message)); // the trailing NUL travelled
  EXPECT_EQ(messages[0].size(), 31u);
  EXPECT_EQ(messages[1], std::string("a\0b", 3));
  // the default answer: success with an empty reply text
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "");
  EXPECT_EQ(replyLen, 0u);
  // The caller owns the reply, even an empty one, and releases it with bren_free.
  bren_free(reply);
  channel_.ClearMessages();
  EXPECT_TRUE(channel_.Messages().empty());
}

TEST_F(RpcTest, SendReplyTextNullOrEmptyAndFailureFlag) {
  struct Case {
    RpcResult answer;
    gboolean ok;
    const char *reply; // nullptr: NULL reply expected
    // Counts the reply's bytes without the terminator that Send puts after them.
    size_t replyLen;
  };
  const Case cases[] = {
      {{true, std::string()}, TRUE, "", 0},
      {{true, std::nullopt}, TRUE, nullptr, 0},
      {{true, std::string("OK")}, TRUE, "OK", 2},
      {{false, std::string("Unknown command")}, FALSE, "Unknown command", 15},
      {{false, std::nullopt}, FALSE, nullptr, 0},
      {{true, std::string("x\0y", 3)}, TRUE, "x\0y", 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.replyLen);
    channel_.SetResponder([&](const std::string &) { return c.answer; });
    // A non-null marker that must not be read or freed: finding NULL afterwards proves that Send
    // wrote the pointer.
    char *reply = reinterpret_cast<char *>(0x1);
    size_t replyLen = 99;
    EXPECT_EQ(RpcChannel_Send(&channel_, "cmd", 3, &reply, &replyLen), c.ok);
    EXPECT_EQ(replyLen, c.replyLen);
    if (c.reply == nullptr) {
      EXPECT_EQ(reply, nullptr);
    } else {
      ASSERT_NE(reply, nullptr);
      // memcmp, because a string compare would stop at the NUL inside "x\0y" and never look at the
      // 'y'.
      EXPECT_EQ(memcmp(reply, c.reply, c.replyLen), 0);
      EXPECT_EQ(reply[c.replyLen], '\0');
      bren_free(reply);
    }
  }
}

TEST_F(RpcTest, SendWithoutChannelFails) {
  char *reply = reinterpret_cast<char *>(0x1);
  size_t replyLen = 99;
  // Failure without a channel still sets both outputs, to NULL and 0, so a caller can test or free
  // the reply without preparing it.
  EXPECT_FALSE(RpcChannel_Send(nullptr, "cmd", 3, &reply, &replyLen));
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(replyLen, 0u);
}

TEST_F(RpcTest, SetRetValsStoresACopyAndReplacesAnEarlierOne) {
  // Zeroed so that result starts as null: the first SetRetVals call has no earlier answer to
  // replace.
  RpcRequest request = {};
  char text[] = "pantrelupgrade busy";
  // The return value is the passed success flag handed back, so FALSE here does not mean that
  // storing the text failed.
  EXPECT_FALSE(RpcChannel_SetRetVals(&request, text, FALSE));
  text[0] = 'X'; // the request holds its own copy
  ASSERT_NE(request.result, nullptr);
  EXPECT_STREQ(request.result, "pantrelupgrade busy");
  EXPECT_EQ(request.resultLen, strlen("pantrelupgrade busy"));
  EXPECT_FALSE(request.resultOk);
  EXPECT_TRUE(request.replied);
  // a second answer replaces the first (which must not leak)
  EXPECT_TRUE(RpcChannel_SetRetVals(&request, "", TRUE));
  EXPECT_STREQ(request.result, "");
  EXPECT_EQ(request.resultLen, 0u);
  EXPECT_TRUE(request.resultOk);
  // Null text leaves result null, whereas "" above gave a real, empty string; both have length 0.
  EXPECT_TRUE(RpcChannel_SetRetVals(&request, nullptr, TRUE));
  EXPECT_EQ(request.result, nullptr);
  EXPECT_EQ(request.resultLen, 0u);
  free(request.result);
}

TEST_F(RpcTest, SendOneFormatsOnTheDefaultChannel) {
  // No default channel is set yet, so the send fails; the same call succeeds once one is.
  EXPECT_FALSE(RpcOut_sendOne(nullptr, nullptr, "toolinstall.end %c", '0'));
  BrenTools_SetDefaultChannel(&channel_);
  EXPECT_EQ(BrenTools_GetDefaultChannel(), &channel_);
  EXPECT_TRUE(RpcOut_sendOne(nullptr, nullptr, "toolinstall.end %c", '0'));
  auto messages = channel_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "toolinstall.end 0"); // no NUL appended

  channel_.SetResponder([](const std::string &) { return RpcResult{false, "refused"}; });
  char *reply = nullptr;
  size_t replyLen = 0;
  // A refused command returns FALSE but still hands over the host's text, which the caller must
  // free.
  EXPECT_FALSE(RpcOut_sendOne(&reply, &replyLen, "%s", "x"));
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "refused");
  EXPECT_EQ(replyLen, 7u);
  bren_free(reply);
}

TEST_F(RpcTest, MemoryChannelRecordsEverySenderFromManyThreads) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; i++) {
        std::string m = "t" + std::to_string(t) + "-" + std::to_string(i);
        RpcChannel_Send(&channel_, m.data(), m.size(), nullptr, nullptr);
      }
    });
  }
  for (auto &th : threads) {
    // Joining first makes sure that all sends are done before the count, and that no thread uses
    // channel_ after the test.
    th.join();
  }
  // 4 threads with 50 sends each must leave 200 messages; a lost one lowers the count. Their order
  // is left open.
  EXPECT_EQ(channel_.Messages().size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(RpcTest, LogToHostGoesOverTheDefaultChannel) {
  BrenTools_SetDefaultChannel(&channel_);
  BrenTools_Log(BRENTOOLS_LOG_HOST, G_LOG_LEVEL_MESSAGE, "pantrelUpgrade",
                "%s: A prior install/upgrade requires a system reboot\n", "PTUpgradeCheckPantrel");
  auto messages = channel_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The host receives "log " followed by the formatted text, without the log domain.
  EXPECT_EQ(messages[0],
            "log PTUpgradeCheckPantrel: A prior install/upgrade requires a system reboot\n");
  EXPECT_TRUE(testsupport::LogCapture::Get().Texts("pantrelUpgrade").empty());
}

TEST_F(RpcTest, LogToHostWithoutChannelIsKeptLocally) {
  // With no channel, the text falls back to the library's own domain at debug level, not the
  // domain and level passed in.
  BrenTools_Log(BRENTOOLS_LOG_HOST, G_LOG_LEVEL_MESSAGE, "pantrelUpgrade", "%s\n", "lost line");
  EXPECT_TRUE(testsupport::LogCapture::Get().Contains(
      BRENTOOLS_LOG_DOMAIN, "host log line not delivered: lost line\n", G_LOG_LEVEL_DEBUG));
}

TEST_F(RpcTest, LogToGuestLandsInTheGLibLog) {
  // A channel is set so that the check for no messages shows the guest route avoids it, not that
  // it had nowhere to send.
  BrenTools_SetDefaultChannel(&channel_);
  BrenTools_Log(BRENTOOLS_LOG_GUEST, G_LOG_LEVEL_MESSAGE, "pantrelUpgrade",
                "A prior tools install/upgrade requires a guest reboot\n");
  EXPECT_TRUE(testsupport::LogCapture::Get().Contains(
      "pantrelUpgrade", "A prior tools install/upgrade requires a guest reboot\n",
      G_LOG_LEVEL_MESSAGE));
  EXPECT_TRUE(channel_.Messages().empty());
  Log("plain %d\n", 5);
  EXPECT_TRUE(testsupport::LogCapture::Get().Contains(BRENTOOLS_LOG_DOMAIN, "plain 5\n",
                                                      G_LOG_LEVEL_MESSAGE));
}

TEST_F(RpcTest, GetVersionParsesTheHostsReply) {
  // Accepted replies are a decimal version, one space and a type, with nothing before or after.
  // 4294967295 is the largest 32-bit version; 4294967296 is refused, not wrapped to 0. The last
  // row's length of 5 adds a NUL to "12 2", which is refused too.
  struct Case {
    RpcResult answer;
    gboolean ok;
    uint32_t version;
    int type;
  } const cases[] = {
      {{true, std::string("12 2")}, TRUE, 12, 2},
      {{true, std::string("4294967295 3")}, TRUE, 4294967295u, 3},
      {{true, std::string("0 1")}, TRUE, 0, 1},
      {{false, std::string("12 2")}, FALSE, 0, 0},
      {{true, std::nullopt}, FALSE, 0, 0},
      {{true, std::string()}, FALSE, 0, 0},
      {{true, std::string("12")}, FALSE, 0, 0},
      {{true, std::string("12 2 ")}, FALSE, 0, 0},
      {{true, std::string(" 12 2")}, FALSE, 0, 0},
      {{true, std::string("12  2")}, FALSE, 0, 0},
      {{true, std::string("x 2")}, FALSE, 0, 0},
      {{true, std::string("-1 2")}, FALSE, 0, 0},
      {{true, std::string("4294967296 2")}, FALSE, 0, 0},
      {{true, std::string("12 2\0", 5)}, FALSE, 0, 0},
  };
  BrenTools_SetDefaultChannel(&channel_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer.reply.value_or("(none)"));
    channel_.ClearMessages();
    channel_.SetResponder([&](const std::string &) { return c.answer; });
    // No row uses 777, so finding it again shows that a failed call left the outputs alone. The
    // zeros in the failing rows are therefore never compared.
    uint32_t version = 777;
    int type = 777;
    EXPECT_EQ(BrenCheck_GetVersion(&version, &type), c.ok);
    EXPECT_EQ(version, c.ok ? c.version : 777u);
    EXPECT_EQ(type, c.ok ? c.type : 777);
    // One command goes out per call, whether or not its reply can be parsed.
    ASSERT_EQ(channel_.Messages().size(), 1u);
    EXPECT_EQ(channel_.Messages()[0], BRENCHECK_VERSION_COMMAND);
  }
}

TEST_F(RpcTest, GetVersionWithoutChannelFails) {
  uint32_t version = 0;
  int type = 0;
  EXPECT_FALSE(BrenCheck_GetVersion(&version, &type));
}

} // namespace
