// brensvc against a hostile or silent host, played by a scripted peer on the
// service's socket: one that stops reading, one that floods commands, one
// that never answers while the service starts or stops, one that never
// accepts, one that sends junk and names made to forge log lines.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <brentools/rpcWire.h>

#include "systemHarness.h"

namespace systest {
namespace {

namespace wire = brentools::wire;

const std::string kCapsOn = std::string("tools.capability.features 7=1 8=1") + '\0';
const std::string kCapsOff = std::string("tools.capability.features 7=0 8=0") + '\0';

// The host's end of the service's socket.  Requests of the service are
// recorded and answered as the answer function says (nullopt: never); the
// test sends commands of its own and sees the replies they got.  While
// reading is off, the peer takes nothing from its socket.
class HostilePeer {
public:
  using Answer = std::function<std::optional<std::string>(const std::string &request)>;

  HostilePeer(const std::string &path, Answer answer) : path_(path), answer_(std::move(answer)) {
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    listening_ = bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                 listen(listen_, 4) == 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~HostilePeer() {
    StopFlood();
    stop_ = true;
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ >= 0) {
      close(conn_);
    }
    close(listen_);
    unlink(path_.c_str());
  }
  bool Listening() const { return listening_; }
  void SetReading(bool reading) { reading_ = reading; }
  int Connections() const { return connections_; }

  size_t Requests(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(requests_.begin(), requests_.end(), text));
  }
  // replies to our commands with this text
  size_t Replies(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = replies_.find(text);
    return it == replies_.end() ? 0 : it->second;
  }
  // one packet to the current connection, never blocking for long
  bool SendRaw(const std::string &bytes) {
    for (int tries = 0; tries < 500 && !stop_; tries++) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = conn_;
      }
      if (fd < 0) {
        return false;
      }
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(bytes.size())) {
        return true;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
    return false;
  }
  bool Command(const std::string &text) {
    return SendRaw(wire::Encode({wire::Kind::Request, false, false, nextId_++, text}));
  }
  // "text" over and over, until StopFlood() (or a bounded count)
  void StartFlood(const std::string &text) {
    flooding_ = true;
    flood_ = std::thread([this, text] {
      for (int i = 0; i < 2000000 && flooding_; i++) {
        if (!Command(text)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  void StopFlood() {
    flooding_ = false;
    if (flood_.joinable()) {
      flood_.join();
    }
  }

private:
  void Run() {
    std::string buf(sizeof(wire::Header) + wire::kMaxPayload, '\0');
    while (!stop_) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = conn_;
      }
      struct pollfd p[2] = {{listen_, POLLIN, 0}, {fd, POLLIN, 0}};
      int n = poll(p, fd >= 0 && reading_ ? 2 : 1, 20);
      if (n <= 0) {
        continue;
      }
      if ((p[0].revents & POLLIN) != 0) {
        int next = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (next >= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (conn_ >= 0) {
            close(conn_);
          }
          conn_ = next;
          connections_++;
        }
        continue;
      }
      if (fd < 0 || !reading_ || p[1].revents == 0) {
        continue;
      }
      ssize_t got = recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn_ == fd) {
          close(conn_);
          conn_ = -1;
        }
        continue;
      }
      std::optional<wire::Frame> frame = wire::Decode(buf.data(), static_cast<size_t>(got));
      if (!frame) {
        continue;
      }
      if (frame->kind == wire::Kind::Reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[frame->payload]++;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(frame->payload);
      }
      std::optional<std::string> reply = answer_(frame->payload);
      if (reply) {
        std::string out = wire::Encode({wire::Kind::Reply, true, true, frame->id, *reply});
        send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  std::string path_;
  Answer answer_;
  int listen_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::atomic<bool> flooding_{false};
  std::atomic<int> connections_{0};
  std::atomic<uint32_t> nextId_{1};
  std::thread thread_;
  std::thread flood_;
  std::mutex mutex_;
  int conn_ = -1;
  std::vector<std::string> requests_;
  std::map<std::string, size_t> replies_;
};

// a host that answers everything: who it is, and an empty success
std::optional<std::string> AnswerAll(const std::string &request) {
  return request == "brencheck.host_version" ? "1 2" : "";
}

class HostileTest : public ::testing::Test {
protected:
  void SetUp() override { h.AddTestPlugins(); }
  // the service up with this peer as its host, its capabilities taken
  void StartWith(HostilePeer &peer, std::map<std::string, std::string> env = {}) {
    ASSERT_TRUE(peer.Listening());
    ServiceSettings settings;
    settings.env = std::move(env);
    ASSERT_TRUE(h.StartService(settings));
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests(kCapsOn) == 1; }));
  }
  // SIGTERM, and the exit status within a time that no wait of the
  // service's own (30 s for a reply) fits in
  std::optional<int> Stop(std::chrono::seconds within = std::chrono::seconds(10)) {
    h.Service().Signal(SIGTERM);
    return h.Service().Wait(within);
  }
  SystemHarness h;
};

// A host that stops reading: replies pile up in the socket until one is not
// taken within the send timeout; the host is then lost (and reconnected),
// and the main loop never hangs in send().
TEST_F(HostileTest, AHostThatStopsReadingIsLost_AndTheServiceStillStops) {
  HostilePeer peer(h.HostSocket(), AnswerAll);
  StartWith(peer, {{"BRENTOOLS_TEST_SEND_TIMEOUT_MS", "300"}});
  peer.SetReading(false);
  // each reply echoes 60 000 bytes: a few fill the socket
  const std::string big = "alpha.echo " + std::string(60000, 'e');
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(peer.Command(big));
  }
  ASSERT_TRUE(h.WaitForLog("SocketRpcChannel: the host took no frame within 300 ms; treating it "
                           "as lost"));
  ASSERT_TRUE(h.WaitForLog("host link: lost the host; reconnecting"));
  peer.SetReading(true);
  // the next connection is served as any: the host is back
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(kCapsOn) == 2; }));
  EXPECT_EQ(h.CountLog("alpha: tcs_reset"), 1u);
  EXPECT_EQ(Stop(), 0);
}

// A flood of "reset": the queue is bounded (the rest is refused at once,
// said in one line), and SIGTERM is heard while the flood goes on.
TEST_F(HostileTest, AFloodOfCommandsIsBounded_AndSigtermIsHeardDuringIt) {
  HostilePeer peer(h.HostSocket(), AnswerAll);
  StartWith(peer);
  peer.StartFlood("reset");
  ASSERT_TRUE(WaitUntil([&] { return peer.Replies("Service is busy") >= 300; }));
  // the flood never ends by itself, so stopping at all is the proof; a
  // reset's capability update that waits for a host too busy flooding to
  // answer is cut by the stop, and the bound stays generous for a loaded
  // two-core machine
  EXPECT_EQ(Stop(std::chrono::seconds(50)), 0);
  peer.StopFlood();
  size_t busy = peer.Replies("Service is busy");
  size_t warnings = h.CountLog("host commands are waiting; refusing more with \"Service is busy\"");
  EXPECT_GE(warnings, 1u);
  // a line per burst, not per command
  EXPECT_LE(warnings * 50, busy) << warnings << " warnings for " << busy << " refusals";
  EXPECT_EQ(h.CountLog("alpha: tcs_shutdown"), 1u);
}

// A host that goes silent: the stop sends the capabilities switched off
// and waits for a plug-in task whose message has no answer, both within the
// stop's own deadline instead of a reply timeout each.
TEST_F(HostileTest, ASilentHostCannotStretchTheStop) {
  std::atomic<bool> silent{false};
  HostilePeer peer(h.HostSocket(), [&](const std::string &request) -> std::optional<std::string> {
    if (silent) {
      return std::nullopt;
    }
    return AnswerAll(request);
  });
  StartWith(peer, {{"BRENSVC_TEST_STOP_DEADLINE_MS", "400"}});
  silent = true;
  // a pool task that waits for the host's answer to its message
  ASSERT_TRUE(peer.Command("alpha.pool x"));
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests("alpha.task ran x") == 1; }));
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(peer.Requests(kCapsOff), 1u);
  EXPECT_EQ(h.CountLog("alpha: task sent: 0"), 1u);
  EXPECT_EQ(h.CountLog("alpha: tcs_shutdown"), 1u);
  EXPECT_GE(h.CountLog("SocketRpcChannel: no reply by the deadline; the message counts as failed"),
            1u);
}

// A stop signal cuts what the main loop waits for: here the service's own
// capability update after a "reset", which a silent host never answers
// (30 s).  The stop then goes on within its own deadline, and the watchdog
// is fed all along.
TEST_F(HostileTest, SigtermWhileTheMainLoopWaitsForASilentHostEndsTheServiceAtOnce) {
  std::atomic<bool> silent{false};
  HostilePeer peer(h.HostSocket(), [&](const std::string &request) -> std::optional<std::string> {
    if (silent) {
      return std::nullopt;
    }
    return AnswerAll(request);
  });
  NotifySocket notify(h.Top() + "/notify.sock");
  ASSERT_TRUE(notify.Bound());
  StartWith(peer, {{"NOTIFY_SOCKET", h.Top() + "/notify.sock"},
                   {"WATCHDOG_USEC", "100000"},
                   {"BRENSVC_TEST_STOP_DEADLINE_MS", "1000"}});
  silent = true;
  ASSERT_TRUE(peer.Command("reset"));
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests(kCapsOn) == 2; }));
  // the main loop waits for the reply now; keep-alives go on meanwhile
  size_t fed = notify.Count("WATCHDOG=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_GE(notify.Count("WATCHDOG=1"), fed + 2);
  auto signalled = std::chrono::steady_clock::now();
  // a wait of 30 s before the stop could begin would not fit in here
  EXPECT_EQ(Stop(std::chrono::seconds(6)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(6));
  // the stop itself still took place in full, in its order
  EXPECT_EQ(peer.Requests(kCapsOff), 1u);
  EXPECT_EQ(h.CountLog("alpha: tcs_shutdown"), 1u);
  EXPECT_EQ(notify.Count("STOPPING=1"), 1u);
}

// READY within --host-wait + 1 s whatever the host does once it accepted
// the connection.  A host that never answers leaves the plug-ins to load
// outside a virtual machine; one that said who it is and then went silent
// is a host: the plug-ins load inside one, and the real plug-in gets the
// host type that the host gave without asking it again.
struct SilentCase {
  const char *name;
  int answered; // requests answered before the host goes silent
  const char *alpha;
  const char *pantrelUpgrade;
};

void PrintTo(const SilentCase &c, std::ostream *os) {
  *os << c.name;
}

class SilentHostTest : public HostileTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentHostTest, ReadyComesWithinTheHostWait) {
  const SilentCase &c = GetParam();
  std::atomic<int> seen{0};
  HostilePeer peer(h.HostSocket(), [&](const std::string &request) -> std::optional<std::string> {
    if (seen++ >= c.answered) {
      return std::nullopt;
    }
    return AnswerAll(request);
  });
  ASSERT_TRUE(peer.Listening());
  h.AddRealPlugin();
  NotifySocket notify(h.Top() + "/notify.sock");
  ASSERT_TRUE(notify.Bound());
  ServiceSettings settings;
  settings.hostWaitSeconds = 1;
  settings.env = {{"NOTIFY_SOCKET", h.Top() + "/notify.sock"},
                  {"BRENSVC_TEST_STOP_DEADLINE_MS", "500"}};
  ASSERT_TRUE(h.StartService(settings));
  // from the service's own start, not the process's
  ASSERT_TRUE(h.WaitForLog("brensvc starting: "));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return notify.Count("READY=1") == 1; }));
  EXPECT_LE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1 + 1));
  EXPECT_EQ(h.CountLog(c.alpha), 1u);
  EXPECT_EQ(h.CountLog(c.pantrelUpgrade), 1u);
  EXPECT_GE(peer.Requests("brencheck.host_version"), 1u);
  EXPECT_EQ(Stop(std::chrono::seconds(6)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, SilentHostTest,
    ::testing::Values(SilentCase{"NeverAnswers", 0, "alpha: loaded in brensvc inVirtualMachine=0",
                                 "Not running in a Brennic VM."},
                      SilentCase{"AnswersTheFirstMessageOnly", 1,
                                 "alpha: loaded in brensvc inVirtualMachine=1",
                                 "Entering InitPluginData."}),
    [](const ::testing::TestParamInfo<SilentCase> &info) { return info.param.name; });

// A stop while the service still waits for a silent host to say who it is:
// nothing loaded, nothing to wait for, the service ends at once.
TEST_F(HostileTest, SigtermDuringTheHostWaitEndsTheServiceAtOnce) {
  HostilePeer peer(h.HostSocket(), [](const std::string &) { return std::nullopt; });
  ASSERT_TRUE(peer.Listening());
  ServiceSettings settings;
  settings.hostWaitSeconds = 20;
  ASSERT_TRUE(h.StartService(settings));
  ASSERT_TRUE(WaitUntil([&] { return peer.Requests("brencheck.host_version") == 1; }));
  EXPECT_EQ(Stop(std::chrono::seconds(6)), 0);
  EXPECT_EQ(h.CountLog("alpha: loaded"), 0u);
  EXPECT_EQ(h.CountLog("brensvc stopped"), 1u);
}

// A host that listens but never accepts, its backlog full: the connect
// does not block the service; it waits for a host as for an absent one.
TEST_F(HostileTest, AListenerThatNeverAcceptsDoesNotHoldTheStartOrTheStop) {
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, h.HostSocket().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  // a connection of our own, never accepted, fills the backlog
  int filler = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ServiceSettings settings;
  settings.hostWaitSeconds = 1;
  ASSERT_TRUE(h.StartService(settings));
  EXPECT_TRUE(h.WaitForLog("alpha: loaded in brensvc inVirtualMachine=0"));
  EXPECT_EQ(Stop(std::chrono::seconds(6)), 0);
  close(filler);
  close(listener);
}

// the N of each "N more WHAT" in the log
size_t SumOfSummaries(const std::string &log, const std::string &what) {
  size_t sum = 0;
  for (size_t pos = log.find(" more " + what); pos != std::string::npos;
       pos = log.find(" more " + what, pos + 1)) {
    size_t start = pos;
    while (start > 0 && isdigit(static_cast<unsigned char>(log[start - 1]))) {
      start--;
    }
    if (start < pos) {
      sum += std::stoul(log.substr(start, pos - start));
    }
  }
  return sum;
}

// Host text in the log cannot forge lines, and junk is a line now and then,
// not a line per frame.
TEST_F(HostileTest, HostTextIsLoggedEscaped_AndRepeatedJunkIsRateLimited) {
  HostilePeer peer(h.HostSocket(), AnswerAll);
  StartWith(peer, {{"BRENTOOLS_TEST_WARN_INTERVAL_MS", "200"}});
  // a name (up to the first blank) that would start a line of its own
  ASSERT_TRUE(peer.Command("evil\r\nWARNING\tbrensvc:\x1b[31mforged\x7f args"));
  ASSERT_TRUE(WaitUntil([&] { return peer.Replies("Unknown command") == 1; }));
  EXPECT_EQ(h.CountLog("host command evil\\r\\nWARNING\\tbrensvc:\\033[31mforged\\177 is "
                       "unknown\n"),
            1u);
  EXPECT_EQ(h.CountLog("\nWARNING"), 0u);
  EXPECT_EQ(h.CountLog("\x1b"), 0u);

  // two bursts of junk frames and of malformed commands, a quiet spell apart;
  // a slow machine may refuse some commands as busy, but answers every one
  constexpr int kBurst = 400;
  for (int burst = 0; burst < 2; burst++) {
    for (int i = 0; i < kBurst; i++) {
      ASSERT_TRUE(peer.SendRaw(std::string(1 + i % 11, 'j')));
      ASSERT_TRUE(peer.Command(std::string("a\0b", 3)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return peer.Replies("Malformed command") + peer.Replies("Service is busy") == 2 * kBurst;
  }));
  ASSERT_GE(peer.Replies("Malformed command"), 1u);
  EXPECT_EQ(Stop(), 0);
  std::string log = h.ServiceLog();
  // every one is accounted for, in a handful of lines
  size_t frameLines = h.CountLog("SocketRpcChannel: malformed frame of ");
  size_t commandLines = h.CountLog("host command of 3 bytes is malformed");
  EXPECT_EQ(frameLines + SumOfSummaries(log, "malformed frames"), 2u * kBurst);
  EXPECT_LE(frameLines + h.CountLog(" more malformed frames in the last "), 10u);
  EXPECT_GE(commandLines, 1u);
  EXPECT_LE(commandLines + h.CountLog(" more malformed host commands in the last "), 10u);
  EXPECT_GE(SumOfSummaries(log, "malformed host commands"), 1u);
}

} // namespace
} // namespace systest
