// The host's Pantrel store over HTTP: files served whole, confined to the
// store folder, the three fault knobs, and what a hostile or careless client
// (a FIFO in the store, a client that leaves, too many connections, half
// requests and idle connections) must not do to it.
#include <glib.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "store.h"
#include "systemHarness.h"

namespace systest {
namespace {

class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    content_.resize(4000);
    for (size_t i = 0; i < content_.size(); i++) {
      content_[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(mkdir((h.StoreDir() + "/brennic").c_str(), 0755), 0);
    h.AddFile("store/brennic/metadata.json", content_);
    h.AddFile("outside.txt", "secret");
    ASSERT_EQ(symlink("../../outside.txt", (h.StoreDir() + "/brennic/escape").c_str()), 0);
  }
  void StartStore(std::vector<std::string> args = {}) {
    HostSettings settings;
    settings.extraArgs = std::move(args);
    ASSERT_TRUE(h.StartHost(settings));
    std::vector<Record> records = h.Transcript();
    ASSERT_FALSE(records.empty());
    url_ = records[0].fields["url"].string;
    ASSERT_EQ(url_.rfind("http://127.0.0.1:", 0), 0u) << url_;
  }
  // A request written by hand, the path byte for byte as given (no client
  // tidies it), read to the end of the connection.
  struct Raw {
    guint status = 0;
    std::string headers;
    std::string body;
  };
  // a connected socket to the store, -1 (with a failure) when none; reads
  // give up after kTimeout, so a host that hangs fails the test instead
  int Connect() {
    int port = std::stoi(url_.substr(strlen("http://127.0.0.1:")));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval limit = {std::chrono::seconds(kTimeout).count(), 0};
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect to the store";
      if (fd >= 0) {
        close(fd);
      }
      return -1;
    }
    return fd;
  }
  Raw RawGet(const std::string &path) {
    Raw raw;
    int fd = Connect();
    if (fd < 0) {
      return raw;
    }
    std::string response = Exchange(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Connection: close\r\n\r\n");
    size_t end = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.", 0) == 0 && response.size() > 12 && end != std::string::npos) {
      raw.status = static_cast<guint>(std::stoi(response.substr(9, 3)));
      raw.headers = response.substr(0, end);
      raw.body = response.substr(end + 4);
    }
    return raw;
  }
  // writes the request and reads until the server closes; takes fd
  static std::string Exchange(int fd, const std::string &request) {
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string response;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      response.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return response;
  }
  // reads one whole answer with a body of bodySize, leaving the connection
  // open; what came so far when it ends first
  static std::string ReadAnswer(int fd, size_t bodySize) {
    std::string got;
    char buf[4096];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos && got.size() >= end + 4 + bodySize) {
        return got;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // waits (up to the read limit of Connect) for the host to close fd: 0
  // when it did, -1 when the read limit passed or an error came; with
  // drain, whatever was still to read is read first
  static int WaitClosed(int fd, bool drain = false) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) {
        return 0;
      }
      if (n < 0) {
        return errno == ECONNRESET ? 0 : -1;
      }
      if (!drain) {
        return -1; // bytes where none were due
      }
    }
  }
  static std::function<bool(const Record &)> StoreRecord(int status) {
    return [status](const Record &r) {
      auto it = r.fields.find("status");
      return r.dir == "store" && it != r.fields.end() && it->second.number == status;
    };
  }
  SystemHarness h;
  std::string content_;
  std::string url_;
};

TEST_F(StoreTest, ServesFilesWholeAndNothingOutsideTheStore) {
  StartStore();
  Raw f = RawGet("/brennic/metadata.json");
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, content_);
  // a link out of the store is refused as such; the rest finds nothing
  EXPECT_EQ(RawGet("/brennic/escape").status, 403u);
  for (std::string path : {"/brennic/../../outside.txt", "/brennic/%2e%2e/%2e%2e/outside.txt",
                           "/brennic/..%2f..%2foutside.txt", "/missing.json", "/brennic",
                           "/brennic/metadata.json%00"}) {
    Raw r = RawGet(path);
    EXPECT_TRUE(r.status == 400 || r.status == 403 || r.status == 404) << path << ": " << r.status;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
  ASSERT_TRUE(h.WaitForRecords(StoreRecord(200)));
  std::vector<Record> records = h.Transcript();
  auto ok = std::find_if(records.begin(), records.end(), StoreRecord(200));
  EXPECT_EQ(ok->fields["path"].string, "/brennic/metadata.json");
  EXPECT_EQ(ok->fields["bytes"].number, 4000);
  EXPECT_TRUE(ok->fields["complete"].boolean);
}

TEST_F(StoreTest, FailFirstAnswers500ThatManyTimes) {
  StartStore({"--store-fail-first", "2"});
  EXPECT_EQ(RawGet("/brennic/metadata.json").status, 500u);
  EXPECT_EQ(RawGet("/brennic/metadata.json").status, 500u);
  Raw f = RawGet("/brennic/metadata.json");
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, content_);
}

TEST_F(StoreTest, TruncateCutsTheBodyShortOfItsAnnouncedLength) {
  StartStore({"--store-truncate", "1000"});
  Raw r = RawGet("/brennic/metadata.json");
  EXPECT_EQ(r.status, 200u);
  // the whole length is announced, a thousand bytes come, then the end
  EXPECT_NE(r.headers.find("Content-Length: 4000"), std::string::npos) << r.headers;
  EXPECT_EQ(r.body, content_.substr(0, 1000));
  ASSERT_TRUE(h.WaitForRecords(StoreRecord(200)));
  EXPECT_FALSE(h.Transcript().back().fields["complete"].boolean);
}

TEST_F(StoreTest, RateSlowsTheTransfer) {
  StartStore({"--store-rate", "4000"});
  auto start = std::chrono::steady_clock::now();
  Raw f = RawGet("/brennic/metadata.json");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, content_);
  // 4000 bytes at 400 per tick of 100 ms: never faster than nine ticks
  EXPECT_GE(took, 900ms);
}

TEST_F(StoreTest, AClientThatLeavesMidTransferIsRecordedAndTheStoreGoesOn) {
  StartStore({"--store-rate", "2000"});
  int port = std::stoi(url_.substr(strlen("http://127.0.0.1:")));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  std::string request = "GET /brennic/metadata.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buf[256];
  ASSERT_GT(read(fd, buf, sizeof buf), 0); // the first slice is there
  close(fd);
  auto cutShort = [](const Record &r) {
    auto it = r.fields.find("complete");
    return r.dir == "store" && it != r.fields.end() && !it->second.boolean;
  };
  ASSERT_TRUE(h.WaitForRecords(cutShort));
  // a transfer still under way when the host quits is let go too
  int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(slow, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(slow, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_GT(read(slow, buf, sizeof buf), 0);
  EXPECT_EQ(h.StopHost(), 0);
  close(slow);
}

TEST_F(StoreTest, ServesOnAUnixSocket) {
  std::string socketPath = h.Top() + "/store.sock";
  HostSettings settings;
  settings.extraArgs = {"--store-socket", socketPath};
  ASSERT_TRUE(h.StartHost(settings));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  std::string response =
      Exchange(fd, "GET /brennic/metadata.json HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.0 200", 0), 0u) << response.substr(0, 40);
  ASSERT_GE(response.size(), content_.size());
  EXPECT_EQ(response.substr(response.size() - content_.size()), content_);
}

// The request path is decoded once, by the HTTP layer: a second decoding
// made "%2541" serve "A.txt" and left a name with a '%' unservable.
TEST_F(StoreTest, PathsArePercentDecodedOnce) {
  h.AddFile("store/A.txt", "plain A");
  h.AddFile("store/%41.txt", "percent 41");
  h.AddFile("store/100%.txt", "a hundred");
  h.AddFile("store/a b.txt", "with a blank");
  StartStore();
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/%2541.txt", "percent 41"},
      {"/%41.txt", "plain A"},
      {"/A.txt", "plain A"},
      {"/100%25.txt", "a hundred"},
      {"/a%20b.txt", "with a blank"},
      {"/brennic%2Fmetadata.json", content_},
  };
  for (const auto &c : cases) {
    Raw r = RawGet(c.path);
    EXPECT_EQ(r.status, 200u) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // "%2e%2e" decoded once is "..", still refused; "%252e%252e" is a name
  for (std::string path : {"/brennic/%2e%2e/%2e%2e/outside.txt", "/%252e%252e/outside.txt"}) {
    Raw r = RawGet(path);
    EXPECT_TRUE(r.status == 403 || r.status == 404) << path << ": " << r.status;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
}

// A FIFO (or anything else that is not a regular file) answers at once; it
// used to hold the whole host in open() until a writer came.
TEST_F(StoreTest, AFifoInTheStoreAnswersAtOnceAndTheHostGoesOn) {
  ASSERT_EQ(mkfifo((h.StoreDir() + "/brennic/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((h.StoreDir() + "/folder").c_str(), 0755), 0);
  StartStore();
  for (std::string path : {"/brennic/pipe", "/folder"}) {
    Raw r = RawGet(path);
    EXPECT_TRUE(r.status == 403 || r.status == 404) << path << ": " << r.status;
  }
  Raw f = RawGet("/brennic/metadata.json");
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, content_);
}

// A client that goes after the first bytes of a body queued whole (no
// rate limit): the record says how much really went, not what was queued.
TEST_F(StoreTest, AClientThatLeavesMidTransferIsRecordedWithWhatReallyWent) {
  // bigger than any socket buffers between the two ends
  constexpr size_t kSize = 32u << 20;
  {
    std::ofstream big(h.StoreDir() + "/big.bin", std::ios::binary);
    std::string block(1u << 20, 'x');
    for (size_t i = 0; i < kSize / block.size(); i++) {
      big << block;
    }
  }
  StartStore();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buf[4096];
  ASSERT_GT(read(fd, buf, sizeof buf), 0);
  close(fd);
  auto big = [](const Record &r) {
    auto it = r.fields.find("path");
    return r.dir == "store" && it != r.fields.end() && it->second.string == "/big.bin";
  };
  ASSERT_TRUE(h.WaitForRecords(big));
  std::vector<Record> records = h.Transcript();
  auto record = std::find_if(records.begin(), records.end(), big);
  EXPECT_EQ(record->fields["status"].number, 200);
  EXPECT_FALSE(record->fields["complete"].boolean);
  EXPECT_GT(record->fields["bytes"].number, 0);
  EXPECT_LT(record->fields["bytes"].number, static_cast<double>(kSize));
}

// CPU seconds a process has used so far
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // the fields after the command name, which may hold blanks, in ')'
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) { // utime, stime
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t OpenDescriptors(pid_t pid) {
  GDir *dir = g_dir_open(("/proc/" + std::to_string(pid) + "/fd").c_str(), 0, nullptr);
  size_t n = 0;
  while (dir != nullptr && g_dir_read_name(dir) != nullptr) {
    n++;
  }
  if (dir != nullptr) {
    g_dir_close(dir);
  }
  return n;
}

// At its descriptor limit the host used to retry accept() at once, for
// ever, at 100 % CPU.  Now it rests between tries, says so once, and serves
// again when descriptors come free.
TEST_F(StoreTest, AtTheDescriptorLimitTheHostRestsAndRecovers) {
  StartStore();
  pid_t pid = h.Host().Pid();
  // room for a few connections more than it has open now
  rlim_t limit = OpenDescriptors(pid) + 4;
  struct rlimit low = {limit, limit};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << g_strerror(errno);
  std::vector<int> idle;
  for (int i = 0; i < 12; i++) { // the rest of them wait in the backlog
    int fd = Connect();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // the host runs out of descriptors at once; measured from here
  double before = CpuSeconds(pid);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double used = CpuSeconds(pid) - before;
  // a loop that spins takes a whole core; resting takes next to nothing
  EXPECT_LT(used, wall / 4) << used << " s of CPU in " << wall << " s";
  std::string err = h.HostStderr();
  EXPECT_NE(err.find("accept failed: Too many open files"), std::string::npos) << err;
  size_t said = 0;
  for (size_t pos = err.find("accept failed"); pos != std::string::npos;
       pos = err.find("accept failed", pos + 1)) {
    said++;
  }
  EXPECT_LE(said, 2u) << err; // once per listening socket
  for (int fd : idle) {
    close(fd);
  }
  // still at the low limit: freed descriptors are enough
  Raw f = RawGet("/brennic/metadata.json");
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, content_);
}

// Beyond its cap, with every connection being answered (none idle or
// half-sent, which a newcomer could take the place of), the store takes no
// more until one ends: the next waits in the backlog, and is served when a
// slot comes free.
TEST_F(StoreTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  // 10 bytes a tick: every answer goes on for the whole test, taken as it goes
  StartStore({"--store-rate", "100"});
  const std::string request = "GET /brennic/metadata.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> busy;
  for (unsigned i = 0; i < brenhost::StoreServer::kMaxConnections; i++) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    busy.push_back(fd);
  }
  for (int fd : busy) {
    ASSERT_EQ(ReadAnswer(fd, 0).rfind("HTTP/1.1 200", 0), 0u); // each is being answered
  }
  ASSERT_TRUE(WaitUntil([&] { return h.HostStderr().find("connections at once") != std::string::npos; }));
  int next = Connect();
  ASSERT_GE(next, 0);
  ASSERT_EQ(write(next, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // not served while the cap holds (a cap that does not hold answers at once)
  struct timeval brief = {0, 300000};
  ASSERT_EQ(setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief), 0);
  char c;
  EXPECT_LT(read(next, &c, 1), 0);
  struct timeval limit = {std::chrono::seconds(kTimeout).count(), 0};
  ASSERT_EQ(setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  close(busy.back());
  busy.pop_back();
  std::string response = ReadAnswer(next, 0);
  EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response.substr(0, 40);
  close(next);
  for (int fd : busy) {
    close(fd);
  }
}

// A flood of half-sent requests used to fill the connection cap for good,
// and nobody was served.  Now each of them is closed after the request
// timeout, and a real client behind them is served soon after.
TEST_F(StoreTest, HalfSentRequestsHoldTheStoreOnlyForTheRequestTimeout) {
  g_autofree char *curl = g_find_program_in_path("curl");
  if (curl == nullptr) {
    GTEST_SKIP() << "curl is not installed";
  }
  StartStore({"--store-request-timeout", "1"});
  // the cap, and the listen backlog (17 on Linux) but for the place curl
  // waits in: a full backlog would leave curl to the kernel's retries of its
  // connect instead
  constexpr unsigned kHeld = brenhost::StoreServer::kMaxConnections + 16;
  std::string half = "GET /brennic/metadata.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<int> held;
  for (unsigned i = 0; i < kHeld; i++) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  }
  std::string body = h.Top() + "/body";
  auto start = std::chrono::steady_clock::now();
  g_autofree char *code = nullptr;
  gint waitStatus = 0;
  std::vector<const char *> argv = {curl,  "-s", "-o", body.c_str(), "-w", "%{http_code}",
                                    "--max-time", "20", nullptr};
  std::string url = url_ + "brennic/metadata.json";
  argv.insert(argv.end() - 1, url.c_str());
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv.data()), nullptr,
                           G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &code, nullptr,
                           &waitStatus, nullptr));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_STREQ(code, "200");
  std::ifstream in(body, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            content_);
  // a second of the timeout, maybe another for the backlog behind it, and
  // room for a loaded machine; held for good, curl gives up at 20 s
  EXPECT_LT(took, 10s);
  // closed by the host, with no answer to what it never had whole; the
  // first one still open ends the look (each read waits for its limit)
  bool allClosed = true;
  for (int fd : held) {
    char c;
    allClosed = allClosed && read(fd, &c, 1) == 0;
    close(fd);
  }
  EXPECT_TRUE(allClosed);
  EXPECT_NE(h.HostStdout().find("store connection closed: no whole request (1 s)"),
            std::string::npos);
  // what was half sent is no request: only curl's is recorded
  ASSERT_TRUE(h.WaitForRecords(StoreRecord(200)));
  std::vector<Record> records = h.Transcript();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const Record &r) { return r.fields.count("method") > 0; }),
            1);
}

// What libsoup parses of a half request when its connection is closed is
// not served, and does not use up an injected failure.
TEST_F(StoreTest, AHalfRequestThatTimesOutSpendsNoInjectedFailure) {
  StartStore({"--store-request-timeout", "1", "--store-fail-first", "1"});
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::string half = "GET /brennic/metadata.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  EXPECT_EQ(Exchange(fd, half), "");
  EXPECT_EQ(RawGet("/brennic/metadata.json").status, 500u);
  EXPECT_EQ(RawGet("/brennic/metadata.json").status, 200u);
}

// A body that takes longer than both timeouts is under way, not idle.
TEST_F(StoreTest, ASlowDownloadLongerThanBothTimeoutsIsNotCut) {
  StartStore({"--store-request-timeout", "1", "--store-idle-timeout", "1", "--store-rate",
              "1500"});
  auto start = std::chrono::steady_clock::now();
  Raw f = RawGet("/brennic/metadata.json");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, content_);
  ASSERT_TRUE(h.WaitForRecords(StoreRecord(200)));
  EXPECT_TRUE(h.Transcript().back().fields["complete"].boolean);
}

// A client's next request goes over the connection its last answer came
// on: a run fetches its documents and its installer over one connection,
// and a store that closed after each answer made it connect three times.
TEST_F(StoreTest, AnAnsweredConnectionStaysOpenForTheNextRequest) {
  StartStore();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  struct timeval limit = {std::chrono::seconds(kTimeout).count(), 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  const std::string request = "GET /brennic/metadata.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // reads one whole answer of content_'s length; "" when the connection ends first
  auto answer = [&]() {
    std::string got;
    char buf[4096];
    while (true) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos && got.size() >= end + 4 + content_.size()) {
        return got;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        return std::string();
      }
      got.append(buf, static_cast<size_t>(n));
    }
  };
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "first request" : "second request on the same connection");
    // a closed connection fails the send, not the test process
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string response = answer();
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response.substr(0, 40);
    EXPECT_EQ(response.find("Connection: close"), std::string::npos);
  }
  close(fd);
  ASSERT_TRUE(h.WaitForRecords(StoreRecord(200), 2));
}

// A kept-alive connection with nothing more to ask is let go after the
// idle timeout (the request timeout, long here, does not apply to it): the
// close comes within 2 s of the deadline, not when the client gives up.
TEST_F(StoreTest, AConnectionIdleAfterItsAnswerIsClosed) {
  StartStore({"--store-request-timeout", "60", "--store-idle-timeout", "1"});
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::string request = "GET /brennic/metadata.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string response = ReadAnswer(fd, content_.size());
  EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response.substr(0, 40);
  // the answer is whole: from here the connection is idle
  auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitClosed(fd), 0) << "still open, or not closed by the host";
  auto took = std::chrono::steady_clock::now() - answered;
  close(fd);
  EXPECT_LT(took, 1s + 2s);
  EXPECT_GE(took, 900ms); // not before the deadline either
  EXPECT_TRUE(WaitUntil([&] {
    return h.HostStdout().find("store connection closed: idle (1 s)") != std::string::npos;
  })) << h.HostStdout();
}

// A client that asks for a big file and reads none of it used to hold its
// slot for good.  The answer has the send timeout without a byte taken.
TEST_F(StoreTest, AClientThatReadsNothingIsCutAfterTheSendTimeout) {
  constexpr size_t kSize = 32u << 20; // more than the socket buffers between the two ends
  {
    std::ofstream big(h.StoreDir() + "/big.bin", std::ios::binary);
    std::string block(1u << 20, 'x');
    for (size_t i = 0; i < kSize / block.size(); i++) {
      big << block;
    }
  }
  StartStore({"--store-send-timeout", "1", "--store-idle-timeout", "60"});
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  auto cut = [](const Record &r) {
    auto it = r.fields.find("path");
    return r.dir == "store" && it != r.fields.end() && it->second.string == "/big.bin";
  };
  // the buffers fill within moments; then a second without progress
  ASSERT_TRUE(h.WaitForRecords(cut, 1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + 2s);
  std::vector<Record> records = h.Transcript();
  auto record = std::find_if(records.begin(), records.end(), cut);
  EXPECT_EQ(record->fields["status"].number, 200);
  EXPECT_FALSE(record->fields["complete"].boolean);
  EXPECT_TRUE(WaitUntil([&] {
    return h.HostStdout().find("store connection closed: no byte of the answer taken (1 s)") !=
           std::string::npos;
  })) << h.HostStdout();
  // what the buffers held, then the end
  EXPECT_GE(WaitClosed(fd, true), 0);
  close(fd);
}

// Clients that keep their connection alive and then leave without a next
// request give their slot back: libsoup never lets go of a connection that
// reads its end between requests, and once as many such clients had come
// as there are slots the store served nobody.
TEST_F(StoreTest, KeptAliveClientsThatLeaveGiveTheirSlotsBack) {
  StartStore();
  const std::string request = "GET /brennic/metadata.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> kept;
  for (unsigned i = 0; i < brenhost::StoreServer::kMaxConnections; i++) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(ReadAnswer(fd, content_.size()).rfind("HTTP/1.1 200", 0), 0u) << "client " << i;
    kept.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return h.HostStderr().find("connections at once") != std::string::npos; }));
  for (int fd : kept) {
    close(fd);
  }
  // with nobody waiting, nothing is closed for a newcomer: the slots come
  // back because their clients left
  ASSERT_TRUE(WaitUntil([&] {
    return h.HostStderr().find("below " + std::to_string(brenhost::StoreServer::kMaxConnections) +
                               " connections again") != std::string::npos;
  })) << h.HostStderr();
  for (int i = 0; i < 8; i++) {
    Raw f = RawGet("/brennic/metadata.json");
    EXPECT_EQ(f.status, 200u);
  }
  EXPECT_EQ(h.HostStdout().find("store connection closed"), std::string::npos) << h.HostStdout();
}

// With every slot taken by connections that are idle or half-sent, a new
// client does not wait for their deadlines: the one idle or half-sent the
// longest is closed for it.  One being answered is never taken.
TEST_F(StoreTest, WithAllSlotsTakenANewClientEvictsTheLongestIdle) {
  StartStore({"--store-request-timeout", "60", "--store-idle-timeout", "60"});
  const std::string request = "GET /brennic/metadata.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // idle after its answer, the longest of all
  int idle = Connect();
  ASSERT_GE(idle, 0);
  ASSERT_EQ(write(idle, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(ReadAnswer(idle, content_.size()).rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(h.WaitForRecords(StoreRecord(200)));
  // the rest half-sent, after it
  std::vector<int> half;
  for (unsigned i = 1; i < brenhost::StoreServer::kMaxConnections; i++) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    std::string part = request.substr(0, 20);
    ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    half.push_back(fd);
  }
  // how often the store said it was full: once per time it got there
  auto full = [&]() {
    std::string err = h.HostStderr();
    size_t n = 0;
    for (size_t at = err.find("connections at once"); at != std::string::npos;
         at = err.find("connections at once", at + 1)) {
      n++;
    }
    return n;
  };
  for (size_t round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "the idle one goes" : "then the oldest half-sent one");
    // full again: the newcomer of the round before gave its slot back
    ASSERT_TRUE(WaitUntil([&] { return full() == round + 1; }));
    auto start = std::chrono::steady_clock::now();
    int next = Connect();
    ASSERT_GE(next, 0);
    std::string close = "GET /brennic/metadata.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Connection: close\r\n\r\n";
    std::string response = Exchange(next, close);
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response.substr(0, 40);
    // long before any deadline
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (round == 0) {
      EXPECT_EQ(WaitClosed(idle), 0);
      ::close(idle);
      // the slot that the newcomer gave back, taken by the newest half-sent one
      int fd = Connect();
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, request.data(), 20), 20);
      half.push_back(fd);
    } else {
      EXPECT_EQ(WaitClosed(half.front()), 0);
      ::close(half.front());
      half.erase(half.begin());
    }
  }
  // the others are still there
  for (int fd : half) {
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ::close(fd);
  }
  for (const char *why : {"store connection closed: idle the longest, for a new connection",
                          "store connection closed: half-sent the longest, for a new connection"}) {
    EXPECT_TRUE(WaitUntil([&] { return h.HostStdout().find(why) != std::string::npos; }))
        << h.HostStdout();
  }
}

} // namespace
} // namespace systest
