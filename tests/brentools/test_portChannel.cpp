// The channel over a virtio-serial port, against a pty standing in for the
// port: the test holds the pty's master, the host's end.
#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>
#include <brentools/rpcStream.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logCapture.h"
#include "tempRoots.h"

namespace {

using brentools::HostCommand;
using brentools::SocketRpcChannel;
namespace wire = brentools::wire;
using namespace std::chrono_literals;

constexpr int kWaitMs = 10000; // only a hung test waits this long

class PortChannelTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      GTEST_SKIP() << "no pty to stand in for the port: " << g_strerror(errno);
    }
    struct termios t;
    ASSERT_EQ(tcgetattr(master_, &t), 0);
    cfmakeraw(&t); // no byte of a frame translated
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &t), 0);
    port_ = ptsname(master_);
  }
  void TearDown() override {
    channel_.reset();
    if (master_ >= 0) {
      close(master_);
    }
  }

  void Open(SocketRpcChannel::CommandCallback onCommand = nullptr) {
    channel_ = SocketRpcChannel::OpenPort(port_, std::move(onCommand), [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      lost_++;
      changed_.notify_all();
    });
    ASSERT_NE(channel_, nullptr) << g_strerror(errno);
  }
  bool WaitLost() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return lost_ > 0; });
  }
  void HostWrites(const std::string &bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // the next frame the guest wrote, or nullopt when none came in time
  std::optional<wire::Frame> HostReads() {
    for (;;) {
      if (std::optional<wire::Frame> f = decoder_.Next()) {
        return f;
      }
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) != 1) {
        return std::nullopt;
      }
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        return std::nullopt;
      }
      decoder_.Feed(buffer, static_cast<size_t>(n));
    }
  }
  static size_t Count(const std::string &text) {
    size_t n = 0;
    for (const auto &t : testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN)) {
      n += t == text ? 1 : 0;
    }
    return n;
  }

  testsupport::TempRoots roots_;
  int master_ = -1;
  std::string port_;
  wire::StreamDecoder decoder_;
  std::unique_ptr<SocketRpcChannel> channel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int lost_ = 0;
};

TEST_F(PortChannelTest, AbsentPortIsWaitedFor) {
  errno = 0;
  EXPECT_EQ(SocketRpcChannel::OpenPort(roots_.Top() + "/none", nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// a file where the port should be is never taken for one; said once
TEST_F(PortChannelTest, NoCharacterDeviceIsRefusedOnce) {
  std::string path = roots_.Top() + "/file";
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "x", 1, nullptr));
  for (int i = 0; i < 3; i++) {
    errno = 0;
    EXPECT_EQ(SocketRpcChannel::OpenPort(path, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, ENODEV);
  }
  std::string line = "SocketRpcChannel: refusing the port " + path +
                     ": it is not a character device\n";
  EXPECT_EQ(testsupport::LogCapture::Get().Count(BRENTOOLS_LOG_DOMAIN, line, G_LOG_LEVEL_WARNING),
            1u);
}

TEST_F(PortChannelTest, RequestsAndRepliesBothWays) {
  std::promise<std::string> command;
  Open([&command](HostCommand c) {
    command.set_value(c.text);
    c.reply(true, "done");
  });
  // a host command, answered
  HostWrites(wire::EncodeStream({wire::Kind::Request, false, false, 41, "reset"}));
  auto got = command.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(got.get(), "reset");
  std::optional<wire::Frame> reply = HostReads();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, wire::Kind::Reply);
  EXPECT_EQ(reply->id, 41u);
  EXPECT_EQ(reply->payload, "done");
  // a message of ours, with a NUL in it, answered by the host
  auto sent = std::async(std::launch::async,
                         [this] { return channel_->Send(std::string("caps 34=1\0", 10)); });
  std::optional<wire::Frame> request = HostReads();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->payload, std::string("caps 34=1\0", 10));
  HostWrites(wire::EncodeStream({wire::Kind::Reply, true, true, request->id, "ok"}));
  RpcResult result = sent.get();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.reply, "ok");
}

// The host goes with half a frame sent: the guest drops it and the channel
// is lost, so the next one starts afresh.
TEST_F(PortChannelTest, HostGoneMidFrameIsLost) {
  std::promise<void> pinged;
  Open([&pinged](HostCommand c) {
    if (c.text == "ping") {
      pinged.set_value();
    }
    c.reply(true, "");
  });
  std::string half = wire::EncodeStream({wire::Kind::Request, false, false, 5, "pantrelUpgrade.start"});
  half.resize(20);
  // a whole frame first: once it is heard, the half behind it has reached
  // the port too (a pty moves what is written to its reader a little later)
  HostWrites(wire::EncodeStream({wire::Kind::Request, false, false, 4, "ping"}) + half);
  ASSERT_EQ(pinged.get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
            std::future_status::ready);
  int slave = open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  int queued = -1;
  while ((ioctl(slave, FIONREAD, &queued) != 0 || queued != 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  close(slave);
  ASSERT_EQ(queued, 0);
  close(master_);
  master_ = -1;
  ASSERT_TRUE(WaitLost());
  EXPECT_FALSE(channel_->IsConnected());
  EXPECT_EQ(Count("SocketRpcChannel: 20 bytes of an unfinished frame dropped\n"), 1u);
  EXPECT_FALSE(channel_->Send("after").ok);
}

// A frame begun and never finished, while the host stays: after the send
// timeout the stream is given up rather than waited on for good.
TEST_F(PortChannelTest, UnfinishedFrameEndsTheStream) {
  Open();
  channel_->SetSendTimeout(300ms);
  std::string half = wire::EncodeStream({wire::Kind::Request, false, false, 6, "pantrelUpgrade.start"});
  half.resize(half.size() - 3);
  auto start = std::chrono::steady_clock::now();
  HostWrites(half);
  ASSERT_TRUE(WaitLost());
  // never before the timeout; a generous bound after it
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(Count("SocketRpcChannel: the host left a frame unfinished for 300 ms; starting afresh\n"),
            1u);
}

// Junk before a frame is skipped with one warning; the frame after it is
// still a command.
TEST_F(PortChannelTest, JunkIsSkippedWithOneWarning) {
  std::promise<std::string> command;
  Open([&command](HostCommand c) {
    command.set_value(c.text);
    c.reply(true, "");
  });
  std::string junk = "\r\nlogin: BRNS\xff\xff\xff\xff";
  HostWrites(junk + wire::EncodeStream({wire::Kind::Request, false, false, 9, "reset"}));
  auto got = command.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(got.get(), "reset");
  size_t warnings = 0;
  for (const auto &t : testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN)) {
    warnings += t.find("bytes that were no frame skipped") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(channel_->IsConnected());
}

// The summary of the junk after the first says how many bytes it was, not
// how many times junk came.
TEST_F(PortChannelTest, SkippedJunkIsSummedUpInBytes) {
  std::mutex m;
  std::condition_variable cv;
  int commands = 0;
  Open([&](HostCommand c) {
    c.reply(true, "");
    std::lock_guard<std::mutex> lock(m);
    commands++;
    cv.notify_all();
  });
  const std::string junk[] = {"\r\nlogin: ", std::string(100, 'x'), std::string(23, '\xff')};
  std::string stream;
  for (uint32_t i = 0; i < 3; i++) {
    stream += junk[i] + wire::EncodeStream({wire::Kind::Request, false, false, i + 1, "reset"});
  }
  HostWrites(stream);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return commands == 3; }));
  }
  channel_.reset(); // what is counted and not yet said is said at the end
  EXPECT_EQ(Count("SocketRpcChannel: 9 bytes that were no frame skipped\n"), 1u);
  size_t summaries = 0;
  for (const auto &t : testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN)) {
    if (t.find("more bytes that were no frame") != std::string::npos) {
      summaries++;
      EXPECT_EQ(t.rfind("SocketRpcChannel: 123 more bytes that were no frame in the last ", 0), 0u)
          << t;
    }
  }
  EXPECT_EQ(summaries, 1u);
}

// A host that takes no byte: the frame cannot go, the send fails within
// the send timeout and the channel is given up (a half frame may be out).
TEST_F(PortChannelTest, HostThatTakesNothingIsGivenUp) {
  Open();
  channel_->SetSendTimeout(300ms);
  channel_->SetReplyTimeout(60s);
  std::string big(wire::kMaxPayload, 'x'); // more than the pty holds
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel_->Send(big).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_TRUE(WaitLost());
  EXPECT_EQ(Count("SocketRpcChannel: the host took no frame within 300 ms; treating it as lost\n"),
            1u);
}

} // namespace
