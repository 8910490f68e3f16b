// The socket channel against a small host peer in the test.
#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>
#include <brentools/rpcWire.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logCapture.h"
#include "tempRoots.h"

namespace {

using brentools::HostCommand;
using brentools::SocketRpcChannel;
namespace wire = brentools::wire;

constexpr int kWaitMs = 10000; // only a hung test waits this long

// The host's end: listens, accepts the channel and speaks frames.
class TestPeer {
public:
  explicit TestPeer(const std::string &path) : path_(path) {
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listenFd_, 1), 0);
  }
  ~TestPeer() {
    Close();
    close(listenFd_);
  }
  void Accept() {
    fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  // the next frame, or nullopt when none came in time
  std::optional<wire::Frame> Read() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) {
      return std::nullopt;
    }
    char buffer[sizeof(wire::Header) + wire::kMaxPayload];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    return wire::Decode(buffer, static_cast<size_t>(n));
  }
  void Write(const wire::Frame &frame) { WriteRaw(wire::Encode(frame)); }
  void WriteRaw(const std::string &bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void Reply(uint32_t id, bool ok, std::optional<std::string> text) {
    Write({wire::Kind::Reply, ok, text.has_value(), id, text.value_or("")});
  }
  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

private:
  std::string path_;
  int listenFd_ = -1;
  int fd_ = -1;
};

class SocketChannelTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
    path_ = roots_.Runtime() + "/host.sock";
    peer_ = std::make_unique<TestPeer>(path_);
  }
  void Connect(SocketRpcChannel::CommandCallback onCommand = nullptr) {
    channel_ = SocketRpcChannel::Connect(path_, std::move(onCommand), [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      lostCalls_++;
      changed_.notify_all();
    });
    ASSERT_NE(channel_, nullptr);
    peer_->Accept();
  }
  int LostCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lostCalls_;
  }

  testsupport::TempRoots roots_;
  std::string path_;
  std::unique_ptr<TestPeer> peer_;
  std::unique_ptr<SocketRpcChannel> channel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int lostCalls_ = 0;
};

TEST_F(SocketChannelTest, ConnectFailsWhenNobodyListens) {
  errno = 0;
  EXPECT_EQ(SocketRpcChannel::Connect(roots_.Runtime() + "/none.sock", nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SocketChannelTest, AHostOfAnotherUserIsRefused) {
  // another account listens at a path of its own
  // (outside the test's roots, whose top only root may enter)
  char dirTemplate[] = "/tmp/pt-test-other-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  std::string path = dir + "/host.sock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(2);
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 1) != 0 || write(ready[1], "r", 1) != 1) {
      _exit(3);
    }
    alarm(30); // never outlives a test that failed before it could kill us
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  errno = 0;
  EXPECT_EQ(SocketRpcChannel::Connect(path, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(testsupport::LogCapture::Get().Contains(
      BRENTOOLS_LOG_DOMAIN,
      "SocketRpcChannel: refusing the host at " + path + ": it runs as uid 65534\n",
      G_LOG_LEVEL_WARNING));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  testsupport::RemoveTree(dir);
}

TEST_F(SocketChannelTest, RequestTravelsExactlyAndGetsItsReply) {
  Connect();
  const std::string message("tools.capability.features 34=1\0", 31);
  auto pending = std::async(std::launch::async, [&] { return channel_->Send(message); });
  auto request = peer_->Read();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, wire::Kind::Request);
  EXPECT_EQ(request->payload, message);
  peer_->Reply(request->id, true, std::string());
  RpcResult result = pending.get();
  EXPECT_TRUE(result.ok);
  ASSERT_TRUE(result.reply.has_value());
  EXPECT_EQ(*result.reply, "");

  // no reply text and a failure flag come through as such
  pending = std::async(std::launch::async, [&] { return channel_->Send("x"); });
  request = peer_->Read();
  ASSERT_TRUE(request);
  peer_->Reply(request->id, false, std::nullopt);
  result = pending.get();
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.reply.has_value());
}

TEST_F(SocketChannelTest, AHostThatNeverAnswersFailsTheSendAfterTheTimeout) {
  Connect();
  channel_->SetReplyTimeout(std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  RpcResult result = channel_->Send("hyx.tools.set_install_state 1");
  // the wait may run long, never short
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.reply.has_value());
  EXPECT_TRUE(testsupport::LogCapture::Get().Contains(
      BRENTOOLS_LOG_DOMAIN, "SocketRpcChannel: no reply within 200 ms; the message counts as failed\n",
      G_LOG_LEVEL_WARNING));

  // the late reply finds no waiter and does not answer the next message
  auto late = peer_->Read();
  ASSERT_TRUE(late);
  peer_->Reply(late->id, true, std::string("late"));
  channel_->SetReplyTimeout(SocketRpcChannel::kDefaultReplyTimeout);
  auto pending = std::async(std::launch::async, [&] { return channel_->Send("next"); });
  auto request = peer_->Read();
  ASSERT_TRUE(request);
  EXPECT_NE(request->id, late->id);
  peer_->Reply(request->id, true, std::string("own"));
  result = pending.get();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.reply.value_or(""), "own");
  EXPECT_TRUE(channel_->IsConnected());
}

TEST_F(SocketChannelTest, ConcurrentSendsGetTheirOwnReplies) {
  Connect();
  constexpr int kSenders = 6;
  std::vector<std::future<RpcResult>> results;
  for (int i = 0; i < kSenders; i++) {
    results.push_back(std::async(std::launch::async, [this, i] {
      return channel_->Send("msg-" + std::to_string(i));
    }));
  }
  // every request first, then the replies in reverse order
  std::vector<wire::Frame> requests;
  std::set<uint32_t> ids;
  for (int i = 0; i < kSenders; i++) {
    auto request = peer_->Read();
    ASSERT_TRUE(request);
    ids.insert(request->id);
    requests.push_back(*request);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kSenders)) << "ids must differ";
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    peer_->Reply(it->id, true, "reply-" + it->payload);
  }
  for (int i = 0; i < kSenders; i++) {
    RpcResult result = results[i].get();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reply.value_or(""), "reply-msg-" + std::to_string(i));
  }
}

TEST_F(SocketChannelTest, HostRequestReachesTheCallbackAndIsAnsweredOnce) {
  std::promise<HostCommand> received;
  Connect([&](HostCommand command) { received.set_value(std::move(command)); });
  peer_->Write({wire::Kind::Request, false, false, 77, "pantrelUpgrade.start /qn"});
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  HostCommand command = future.get();
  EXPECT_EQ(command.text, "pantrelUpgrade.start /qn");
  // answered from another thread, as the main loop would
  std::thread([&] { command.reply(true, ""); }).join();
  command.reply(false, "twice"); // ignored
  auto reply = peer_->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, wire::Kind::Reply);
  EXPECT_EQ(reply->id, 77u);
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(reply->hasText);
  EXPECT_EQ(reply->payload, "");
  // the next frame is a new request, not a second reply
  auto pending = std::async(std::launch::async, [&] { return channel_->Send("ping"); });
  auto next = peer_->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, wire::Kind::Request);
  EXPECT_EQ(next->payload, "ping");
  peer_->Reply(next->id, true, std::string("pong"));
  EXPECT_EQ(pending.get().reply.value_or(""), "pong");
}

TEST_F(SocketChannelTest, MalformedFramesAreDroppedWithoutHarm) {
  Connect();
  auto pending = std::async(std::launch::async, [&] { return channel_->Send("query"); });
  auto request = peer_->Read();
  ASSERT_TRUE(request);
  std::string badMagic = wire::Encode({wire::Kind::Reply, true, true, request->id, "evil"});
  badMagic[0] ^= 0x55;
  std::string badKind = wire::Encode({wire::Kind::Reply, true, true, request->id, "evil"});
  badKind[4] = 9;
  std::string oversized = wire::Encode({wire::Kind::Reply, true, true, request->id, ""});
  oversized.append(wire::kMaxPayload + 1, 'z');
  peer_->WriteRaw(badMagic);
  peer_->WriteRaw(badKind);
  peer_->WriteRaw("abc");     // shorter than a header
  peer_->WriteRaw("");        // an empty packet is not the end of the peer
  peer_->WriteRaw(oversized);
  // frames that could be read two ways: a reserved byte set, a payload on a
  // reply that says it has no text
  std::string reserved = wire::Encode({wire::Kind::Reply, true, true, request->id, "evil"});
  reserved[7] = 1;
  peer_->WriteRaw(reserved);
  peer_->WriteRaw(wire::Encode({wire::Kind::Reply, true, false, request->id, "evil"}));
  peer_->Reply(request->id + 1000, true, std::string("stray")); // nobody asked
  peer_->Reply(request->id, true, std::string("answer"));
  RpcResult result = pending.get();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.reply.value_or(""), "answer");
  EXPECT_TRUE(channel_->IsConnected());
  EXPECT_EQ(LostCalls(), 0);
  auto &log = testsupport::LogCapture::Get();
  EXPECT_EQ(log.Count(BRENTOOLS_LOG_DOMAIN, "SocketRpcChannel: malformed frame of 16 bytes dropped\n"),
            4u);
  EXPECT_TRUE(log.Contains(BRENTOOLS_LOG_DOMAIN, "SocketRpcChannel: malformed frame of 3 bytes dropped\n"));
  EXPECT_TRUE(log.Contains(BRENTOOLS_LOG_DOMAIN, "SocketRpcChannel: malformed frame of 0 bytes dropped\n"));
  EXPECT_TRUE(log.Contains(BRENTOOLS_LOG_DOMAIN,
                           "SocketRpcChannel: malformed frame of " +
                               std::to_string(oversized.size()) + " bytes dropped\n"));
  EXPECT_TRUE(log.Contains(BRENTOOLS_LOG_DOMAIN,
                           "SocketRpcChannel: reply to unknown request " +
                               std::to_string(request->id + 1000) + " dropped\n",
                           G_LOG_LEVEL_WARNING));
}

TEST_F(SocketChannelTest, PeerLossFailsWaitersAndTellsOnce) {
  Connect();
  constexpr int kWaiters = 3;
  std::vector<std::future<RpcResult>> results;
  for (int i = 0; i < kWaiters; i++) {
    results.push_back(std::async(std::launch::async, [this] { return channel_->Send("wait"); }));
  }
  for (int i = 0; i < kWaiters; i++) {
    ASSERT_TRUE(peer_->Read());
  }
  peer_->Close();
  for (auto &r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_FALSE(r.get().ok);
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                  [this] { return lostCalls_ > 0; }));
  }
  EXPECT_FALSE(channel_->IsConnected());
  RpcResult later = channel_->Send("after");
  EXPECT_FALSE(later.ok);
  EXPECT_FALSE(later.reply.has_value());
  channel_.reset();
  EXPECT_EQ(LostCalls(), 1);
}

TEST_F(SocketChannelTest, DestroyingTheChannelKeepsLateRepliesHarmless) {
  std::promise<HostCommand> received;
  Connect([&](HostCommand command) { received.set_value(std::move(command)); });
  peer_->Write({wire::Kind::Request, false, false, 5, "reset"});
  HostCommand command = received.get_future().get();
  channel_.reset();
  EXPECT_EQ(LostCalls(), 0); // closed on purpose
  command.reply(true, "");   // the channel is gone: nothing is sent, nothing breaks
  EXPECT_TRUE(testsupport::LogCapture::Get().Contains(
      BRENTOOLS_LOG_DOMAIN, "SocketRpcChannel: reply to request 5 not sent\n"));
}

TEST_F(SocketChannelTest, MessageTooLongIsRefusedUnsent) {
  Connect();
  RpcResult result = channel_->Send(std::string(wire::kMaxPayload + 1, 'a'));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(channel_->IsConnected());
}

} // namespace
