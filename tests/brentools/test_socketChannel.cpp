// The socket channel against a small host peer in the test.
#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>
#include <brentools/rpcWire.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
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
  bool WaitLost() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [this] { return lostCalls_ > 0; });
  }
  static size_t CountStartingWith(const std::string &prefix) {
    size_t n = 0;
    for (const auto &text : testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN)) {
      n += text.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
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

// Another account listening at path; its pid, or -1.
pid_t ListenAs(uid_t uid, const std::string &path) {
  unlink(path.c_str());
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
      _exit(2);
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0 || write(ready[1], "r", 1) != 1) {
      _exit(3);
    }
    alarm(30); // never outlives a test that failed before it could kill us
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  bool up = child > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!up && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return up ? child : -1;
}

TEST_F(SocketChannelTest, AHostOfAnotherUserIsRefused_AndSaidSoOnceUntilItChanges) {
  // another account listens at a path of its own
  // (outside the test's roots, whose top only root may enter)
  char dirTemplate[] = "/tmp/pt-test-other-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  std::string path = dir + "/host.sock";
  auto &log = testsupport::LogCapture::Get();
  auto refusal = [&](uid_t uid) {
    return "SocketRpcChannel: refusing the host at " + path + ": it runs as uid " +
           std::to_string(uid) + "\n";
  };
  // the caller retries: each refusal of the same listener after the first
  // is a debug line; another listener is news again
  struct Step {
    uid_t uid;
    int connects;
    size_t warnings;
    size_t debugs;
  } steps[] = {{65534, 3, 1, 2}, {65533, 2, 1, 1}, {65534, 1, 2, 2}};
  for (const Step &step : steps) {
    pid_t child = ListenAs(step.uid, path);
    ASSERT_GT(child, 0);
    for (int i = 0; i < step.connects; i++) {
      errno = 0;
      EXPECT_EQ(SocketRpcChannel::Connect(path, nullptr, nullptr), nullptr);
      EXPECT_EQ(errno, EPERM);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(log.Count(BRENTOOLS_LOG_DOMAIN, refusal(step.uid), G_LOG_LEVEL_WARNING),
              step.warnings)
        << step.uid;
    EXPECT_EQ(log.Count(BRENTOOLS_LOG_DOMAIN, refusal(step.uid), G_LOG_LEVEL_DEBUG), step.debugs)
        << step.uid;
  }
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
  // the first in full, the other six summed up when the channel ends
  EXPECT_EQ(log.Count(BRENTOOLS_LOG_DOMAIN, "SocketRpcChannel: malformed frame of 16 bytes dropped\n",
                      G_LOG_LEVEL_WARNING),
            1u);
  EXPECT_TRUE(log.Contains(BRENTOOLS_LOG_DOMAIN,
                           "SocketRpcChannel: reply to unknown request " +
                               std::to_string(request->id + 1000) + " dropped\n",
                           G_LOG_LEVEL_WARNING));
  channel_.reset();
  EXPECT_EQ(CountStartingWith("SocketRpcChannel: 6 more malformed frames in the last "), 1u);
  EXPECT_EQ(CountStartingWith("SocketRpcChannel: malformed frame of"), 1u);
}

// A peer that sends junk as fast as it can gets one line for the first and
// a summary, not a line per frame.
TEST_F(SocketChannelTest, AFloodOfJunkIsOneWarningAndASummary) {
  struct Case {
    const char *what;
    std::function<std::string(int)> frame;
    std::string first;
    std::string summary;
  } cases[] = {
      {"junk frames", [](int i) { return std::string(static_cast<size_t>(i % 11), 'j'); },
       "SocketRpcChannel: malformed frame of 0 bytes dropped\n",
       "SocketRpcChannel: 1999 more malformed frames in the last "},
      {"stray replies",
       [](int i) {
         return wire::Encode({wire::Kind::Reply, true, true, 90000u + static_cast<uint32_t>(i), "x"});
       },
       "SocketRpcChannel: reply to unknown request 90000 dropped\n",
       "SocketRpcChannel: 1999 more replies to unknown requests in the last "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture::Get().Clear();
    peer_ = std::make_unique<TestPeer>(path_ + "." + std::to_string(&c - cases));
    path_ += "." + std::to_string(&c - cases);
    Connect();
    for (int i = 0; i < 2000; i++) {
      peer_->WriteRaw(c.frame(i));
    }
    // a round trip after the flood: every junk frame has been read by then
    auto pending = std::async(std::launch::async, [&] { return channel_->Send("ping"); });
    std::optional<wire::Frame> request;
    do {
      request = peer_->Read();
    } while (request && request->kind != wire::Kind::Request);
    ASSERT_TRUE(request);
    peer_->Reply(request->id, true, std::string("pong"));
    EXPECT_EQ(pending.get().reply.value_or(""), "pong");
    EXPECT_TRUE(channel_->IsConnected());
    channel_.reset();
    EXPECT_EQ(testsupport::LogCapture::Get().Count(BRENTOOLS_LOG_DOMAIN, c.first,
                                                   G_LOG_LEVEL_WARNING),
              1u);
    EXPECT_EQ(CountStartingWith(c.summary), 1u);
    // and nothing else of the kind: 2 lines for 2000 frames
    EXPECT_LE(testsupport::LogCapture::Get().Texts(BRENTOOLS_LOG_DOMAIN).size(), 4u);
  }
}

// The rate limit over time, with the clock in the test's hands.
TEST(RepeatedWarningTest, FirstInFullThenAtMostOneSummaryPerInterval) {
  using brentools::RepeatedWarning;
  using namespace std::chrono_literals;
  const RepeatedWarning::Clock::time_point t0{};
  enum Op { Hit, Tick, Flush };
  struct Step {
    Op op;
    std::chrono::milliseconds at;
    bool full;          // Hit: logged in full
    int summaryCount;   // -1: no summary
    std::chrono::milliseconds span;
  } steps[] = {
      {Hit, 0ms, true, -1, 0ms},     // the first
      {Hit, 1ms, false, -1, 0ms},    // counted
      {Hit, 2ms, false, -1, 0ms},
      {Tick, 500ms, false, -1, 0ms}, // within the interval: nothing due
      {Hit, 1000ms, false, 3, 1000ms}, // the interval is over: 3 summed up
      {Hit, 1500ms, false, -1, 0ms},
      {Tick, 2100ms, false, 1, 1100ms}, // quiet since: the count, then closed
      {Hit, 2200ms, true, -1, 0ms},     // news again
      {Flush, 2300ms, false, -1, 0ms},  // nothing counted since
      {Hit, 5000ms, true, -1, 0ms},
      {Hit, 5001ms, false, -1, 0ms},
      {Flush, 5002ms, false, 1, 2ms},   // the end says what was left
  };
  RepeatedWarning repeated(1000ms);
  for (const Step &step : steps) {
    SCOPED_TRACE(step.at.count());
    std::optional<RepeatedWarning::Summary> summary;
    auto now = t0 + step.at;
    if (step.op == Hit) {
      EXPECT_EQ(repeated.Hit(summary, now), step.full);
    } else if (step.op == Tick) {
      summary = repeated.Tick(now);
    } else {
      summary = repeated.Flush(now);
    }
    ASSERT_EQ(summary.has_value(), step.summaryCount >= 0);
    if (summary) {
      EXPECT_EQ(summary->count, static_cast<unsigned>(step.summaryCount));
      EXPECT_EQ(summary->span, step.span);
    }
  }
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

// A host that never reads its socket: once the socket is full, a frame
// that it does not take within the send timeout makes it a lost host, for
// the requests the guest sends and for its replies to host commands alike.
TEST_F(SocketChannelTest, AHostThatNeverReadsIsLostAfterTheSendTimeout) {
  enum class Traffic { Requests, Replies };
  for (Traffic traffic : {Traffic::Requests, Traffic::Replies}) {
    SCOPED_TRACE(traffic == Traffic::Requests ? "requests" : "replies");
    testsupport::LogCapture::Get().Clear();
    std::string path = path_ + (traffic == Traffic::Requests ? ".req" : ".rep");
    peer_ = std::make_unique<TestPeer>(path);
    path_ = path;
    lostCalls_ = 0;
    const std::string big(60000, 'b');
    std::vector<std::future<void>> answered;
    Connect([&](HostCommand command) {
      // answered on a thread of its own, as the main loop would: the
      // reader goes on reading meanwhile
      answered.push_back(std::async(std::launch::async, [command = std::move(command), &big] {
        command.reply(true, big);
      }));
    });
    channel_->SetSendTimeout(std::chrono::milliseconds(200));
    std::vector<std::future<RpcResult>> sends;
    for (int i = 0; i < 12; i++) {
      if (traffic == Traffic::Requests) {
        sends.push_back(std::async(std::launch::async, [&] { return channel_->Send(big); }));
      } else {
        peer_->Write({wire::Kind::Request, false, false, static_cast<uint32_t>(i + 1), "give"});
      }
    }
    ASSERT_TRUE(WaitLost());
    for (auto &r : sends) {
      ASSERT_EQ(r.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
      EXPECT_FALSE(r.get().ok);
    }
    for (auto &a : answered) {
      ASSERT_EQ(a.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    }
    EXPECT_FALSE(channel_->IsConnected());
    EXPECT_EQ(testsupport::LogCapture::Get().Count(
                  BRENTOOLS_LOG_DOMAIN,
                  "SocketRpcChannel: the host took no frame within 200 ms; treating it as lost\n",
                  G_LOG_LEVEL_WARNING),
              1u);
    EXPECT_FALSE(channel_->Send("after").ok);
    channel_.reset();
    EXPECT_EQ(LostCalls(), 1);
    answered.clear();
  }
}

// A deadline (a stop that must not wait for a silent host) ends every send
// by then: one already waiting, one that cannot be written, one made later;
// it does not make the host a lost one.
TEST_F(SocketChannelTest, ADeadlineEndsEverySendByThen) {
  Connect();
  auto waiting = std::async(std::launch::async, [&] { return channel_->Send("waits"); });
  ASSERT_TRUE(peer_->Read()); // it is waiting for its reply (30 s)
  auto started = std::chrono::steady_clock::now();
  channel_->SetDeadline(started + std::chrono::milliseconds(300));
  // the peer reads no more: these fill the socket, and a write is cut short
  std::vector<std::future<RpcResult>> filling;
  for (int i = 0; i < 12; i++) {
    filling.push_back(
        std::async(std::launch::async, [&] { return channel_->Send(std::string(60000, 'f')); }));
  }
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_FALSE(waiting.get().ok);
  for (auto &f : filling) {
    ASSERT_EQ(f.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_FALSE(f.get().ok);
  }
  // not before the deadline, and well before any timeout of the channel
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, SocketRpcChannel::kDefaultSendTimeout);
  auto &log = testsupport::LogCapture::Get();
  EXPECT_GE(log.Count(BRENTOOLS_LOG_DOMAIN,
                      "SocketRpcChannel: no reply by the deadline; the message counts as failed\n",
                      G_LOG_LEVEL_WARNING),
            1u);
  EXPECT_GE(log.Count(BRENTOOLS_LOG_DOMAIN,
                      "SocketRpcChannel: the host took no frame by the deadline; message not sent\n",
                      G_LOG_LEVEL_WARNING),
            1u);
  // past it a send fails at once, unsent
  testsupport::LogCapture::Get().Clear();
  EXPECT_FALSE(channel_->Send("late").ok);
  EXPECT_TRUE(log.Contains(BRENTOOLS_LOG_DOMAIN,
                           "SocketRpcChannel: past the deadline; message not sent\n",
                           G_LOG_LEVEL_DEBUG));
  EXPECT_TRUE(channel_->IsConnected());
  EXPECT_EQ(LostCalls(), 0);
  // lifted, the channel works as before
  channel_->SetDeadline(std::nullopt);
  std::optional<wire::Frame> frame;
  auto pending = std::async(std::launch::async, [&] { return channel_->Send("after"); });
  do {
    frame = peer_->Read();
  } while (frame && frame->payload != "after");
  ASSERT_TRUE(frame);
  peer_->Reply(frame->id, true, std::string("ok"));
  EXPECT_EQ(pending.get().reply.value_or(""), "ok");
}

// A send's own limit, brought forward while it waits (a stop cutting the
// main loop's wait), ends its wait for a reply and its write at once; other
// sends and the connection stay as they were.
TEST_F(SocketChannelTest, ASendsOwnLimitMovedWhileItWaitsEndsItAtOnce) {
  Connect();
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> cutAt{std::numeric_limits<Clock::rep>::max()};
  SocketRpcChannel::SendLimit limit = [&]() -> std::optional<Clock::time_point> {
    Clock::rep ticks = cutAt.load();
    if (ticks == std::numeric_limits<Clock::rep>::max()) {
      return std::nullopt;
    }
    return Clock::time_point(Clock::duration(ticks));
  };
  auto cut = std::async(std::launch::async, [&] { return channel_->Send("cut", limit); });
  std::optional<wire::Frame> cutFrame = peer_->Read(); // waiting for its reply now
  ASSERT_TRUE(cutFrame);
  auto free = std::async(std::launch::async, [&] { return channel_->Send("free"); });
  std::optional<wire::Frame> freeFrame = peer_->Read();
  ASSERT_TRUE(freeFrame);
  // the peer reads no more: these fill the socket and wait in their write
  std::vector<std::future<RpcResult>> writes;
  for (int i = 0; i < 12; i++) {
    writes.push_back(std::async(std::launch::async,
                                [&] { return channel_->Send(std::string(60000, 'w'), limit); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto started = Clock::now();
  cutAt = started.time_since_epoch().count();
  channel_->Interrupt();
  ASSERT_EQ(cut.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_FALSE(cut.get().ok);
  for (auto &w : writes) {
    ASSERT_EQ(w.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_FALSE(w.get().ok);
  }
  // at once: well before the send timeout, let alone the reply timeout
  EXPECT_LT(Clock::now() - started, SocketRpcChannel::kDefaultSendTimeout / 2);
  // past its limit a send fails unsent
  EXPECT_FALSE(channel_->Send("late", limit).ok);
  // the send without a limit still waits, and gets its reply
  EXPECT_EQ(free.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  peer_->Reply(freeFrame->id, true, std::string("still here"));
  EXPECT_EQ(free.get().reply.value_or(""), "still here");
  EXPECT_TRUE(channel_->IsConnected());
  EXPECT_EQ(LostCalls(), 0);
}

TEST_F(SocketChannelTest, MessageTooLongIsRefusedUnsent) {
  Connect();
  RpcResult result = channel_->Send(std::string(wire::kMaxPayload + 1, 'a'));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(channel_->IsConnected());
}

} // namespace
