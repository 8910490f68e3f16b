// The Pantrel transfer, PantrelClient_GetContent: against the real brenhost
// store (a child process on loopback serving a temporary folder), against
// file://, against a canned HTTP server of the test's own (what brenhost
// never sends: chunked bodies, redirects), against openssl s_server for
// https://, and compared with the curl tool on the same URLs.
#include <brentools/brentools.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logCapture.h"
#include "tempRoots.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// generous: the suite runs on loaded machines and under sanitizers
constexpr auto kStartTimeout = 30s;

// ---- files

bool Exists(const std::string &path) {
  // lstat does not follow a link, so a symbolic link counts as existing even when its target is
  // absent. A failed lstat is taken as "nothing there".
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// nullopt means that the file could not be opened, while an empty file gives "". Tests compare the
// result directly with the expected contents, so a missing file differs even from an empty
// expectation.
std::optional<std::string> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream ss;
  // For an empty file this inserts no characters and sets failbit on ss. str() still returns "",
  // which is what the empty-file cases compare with.
  ss << in.rdbuf();
  return ss.str();
}

// The ASSERT is why this returns void. It leaves only this helper, so a caller goes on after a
// failed write with the failure recorded.
void WriteFile(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  ASSERT_TRUE(out.good()) << path;
}

// every byte value, in an order that no layer can shortcut
std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  // A xorshift generator: the same seed gives the same bytes, and a shorter result is a prefix of
  // a longer one. The state must not be zero, because the shifts could never leave it; the + 1
  // keeps seed 0 away from that, giving 1. Contents that must differ from each other need
  // different seeds, not just different lengths.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each round yields one byte, the top eight bits of the 32-bit state.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Hidden names are included, so a temporary file left beside the target is counted too. A folder
// that cannot be opened gives an empty list, just like an empty folder. The names are sorted
// because readdir promises no order.
std::vector<std::string> List(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- child processes

class Child {
public:
  Child() = default;
  // SIGKILL and a wait, so a test that returns early neither hangs on its server nor leaves a
  // zombie.
  ~Child() { Kill(); }
  // A copy would hold the same pid, and both objects would signal and reap it.
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // argv[0] is looked up in PATH.  The child dies with the test (a test
  // that crashes or a sanitizer that halts must not leave servers behind).
  bool Start(const std::vector<std::string> &argv, const std::string &outPath,
             const std::string &cwd = "") {
    // The path search and the argument array are finished before the fork because both allocate
    // memory. In a process with several threads the child may find the allocator's lock held by a
    // thread that does not exist on its side.
    g_autofree gchar *program = g_find_program_in_path(argv[0].c_str());
    if (program == nullptr) {
      return false;
    }
    std::vector<char *> args;
    for (const auto &a : argv) {
      // The pointers refer to argv's own strings, which outlive the execv. The cast is needed
      // because execv takes char *const[], though it does not write to them.
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    // Taken before the fork, so that the child can tell whether its parent is still the one that
    // made it.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      // only async-signal-safe calls from here on
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // O_CLOEXEC closes this descriptor at the exec, while the copies that dup2 makes on 0, 1 and
      // 2 stay open. Output and errors share one open file and so one offset, which keeps them
      // from overwriting each other.
      int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      // The death signal covers just what happens after the prctl. If the parent ended between
      // fork and prctl, the child has another parent by now, and the getppid check ends it. Linux
      // ties the signal to the thread that forked, so Start belongs on a thread that outlives the
      // child. The chdir comes last, after outPath was opened, so a relative outPath means the
      // test's folder and not cwd.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || out < 0 || in < 0 ||
          dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
          dup2(out, STDERR_FILENO) < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) {
        _exit(127);
      }
      execv(program, args.data());
      _exit(127);
    }
    // When fork fails this is -1, which Stop and Kill treat as no child. A true result means only
    // that the fork worked: a failed exec shows later as exit status 127, or as an output line
    // that does not come.
    pid_ = pid;
    return pid > 0;
  }
  // SIGTERM, then the exit status (128 + signal), nullopt when it hangs
  std::optional<int> Stop(std::chrono::milliseconds timeout = 30s) {
    // With no child running, which includes a second Stop after a successful one, the answer is
    // nullopt and not 0.
    if (pid_ <= 0) {
      return std::nullopt;
    }
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + timeout;
    int status = 0;
    // waitpid gives 0 while the child still runs. When it has ended the same call reaps it, so
    // pid_ is cleared below without another wait.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        Kill();
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    // A child that lets SIGTERM kill it gives 128 + 15 = 143. The fixture expects 0 from the host,
    // so the host has to catch the signal and exit by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      // The wait may block because SIGKILL cannot be caught. Clearing pid_ afterwards keeps a
      // later Stop or destructor from signalling a number that the system may have given to
      // another process.
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
};

// waits until the output file holds a line beginning with prefix; its rest
std::optional<std::string> WaitForLine(const std::string &outPath, const std::string &prefix) {
  auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    // The whole file is read again in each round. Until the child has created it, it counts as
    // empty and the loop goes on waiting.
    std::string out = ReadFile(outPath).value_or("");
    for (size_t pos = 0; pos < out.size();) {
      size_t end = out.find('\n', pos);
      // A last line without its newline may be half written. Taking it could return a URL with
      // some of its port digits missing, so it is left for the next round.
      if (end == std::string::npos) {
        break;
      }
      if (out.compare(pos, prefix.size(), prefix) == 0) {
        // The length is what remains of the line after the prefix. With the prefix "store: " the
        // result is the URL alone, without the newline.
        return out.substr(pos + prefix.size(), end - pos - prefix.size());
      }
      pos = end + 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The real host, serving storeDir on a free loopback port.
class Brenhost {
public:
  bool Start(const std::string &top, const std::string &storeDir,
             const std::vector<std::string> &extra) {
    // Numbers the files of each host in this process. A test that starts a second host must not
    // find the first one's "store: " line in a shared output file and take its old port.
    static int runs = 0;
    std::string base = top + "/brenhost-" + std::to_string(++runs);
    out_ = base + ".out";
    std::vector<std::string> argv = {PT_BRENHOST_PATH, "--socket", base + ".sock", "--store",
                                     storeDir,         "--no-console"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!child_.Start(argv, out_)) {
      return false;
    }
    // The host picks its own port and prints the URL, so this line is both the sign that it is
    // ready and the one source of the address.
    std::optional<std::string> url = WaitForLine(out_, "store: ");
    if (!url) {
      return false;
    }
    url_ = *url;
    // rfind at position 0 asks whether the text begins with this prefix.
    return url_.rfind("http://127.0.0.1:", 0) == 0;
  }
  const std::string &Url() const { return url_; }
  std::string Output() const { return ReadFile(out_).value_or(""); }
  // waits until the output holds needle n times (a request is printed once
  // its response has finished, which may be after the client has it all)
  bool WaitForOutput(const std::string &needle, size_t n = 1) const {
    // The output is counted before the clock is looked at, so it is scanned at least once. The
    // count starts from the beginning in every round, which means that n covers everything since
    // the host started, not what came after the call.
    auto deadline = Clock::now() + kStartTimeout;
    for (;;) {
      std::string out = Output();
      size_t count = 0;
      for (size_t pos = 0; (pos = out.find(needle, pos)) != std::string::npos; pos++) {
        count++;
      }
      if (count >= n) {
        return true;
      }
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::optional<int> Stop() { return child_.Stop(); }

private:
  Child child_;
  std::string out_;
  std::string url_;
};

// ---- a loopback TCP listener with a thread of its own, told to stop
// through a pipe; the servers below each give it their accept loop

class LoopbackListener {
public:
  explicit LoopbackListener(const char *name) {
    // The port in addr is left at 0, so the kernel chooses a free one and getsockname reads it
    // back. The socket already listens when the constructor returns: a client that connects before
    // the accept loop runs waits in the backlog.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      // Googletest's fatal assertions cannot be used in a constructor, so the failure is recorded
      // and port_ stays 0. Start then launches no thread, and the destructor closes whichever
      // descriptors were opened.
      ADD_FAILURE() << name << ": " << strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() {
    if (thread_.joinable()) {
      // One byte is enough. The accept loops poll the pipe without reading from it, so it stays
      // readable, and a wait nested inside a connection and the accept loop outside it both see
      // it. The join comes before the closes because the thread still uses these descriptors.
      char c = 0;
      (void)!write(stop_[1], &c, 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;
  // runs the accept loop, unless the listener could not be made
  void Start(std::function<void()> run) {
    // The thread runs code of the object that owns this listener, so the owner declares it as its
    // last member: it is built after the others and destroyed, with its thread joined, before
    // them.
    if (port_ != 0) {
      thread_ = std::thread(std::move(run));
    }
  }
  int Fd() const { return fd_; }
  int StopFd() const { return stop_[0]; }
  int Port() const { return port_; }

private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// ---- a canned HTTP server: one fixed response to every connection

class CannedServer {
public:
  explicit CannedServer(std::string response)
      : response_(std::move(response)), listener_("canned server") {
    listener_.Start([this] { Run(); });
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/"; }
  // Returns a copy made under the lock, because the server thread may be adding to the list.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  static std::string Chunked(const std::string &body, size_t chunk = 1000) {
    std::string r = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (size_t pos = 0; pos < body.size(); pos += chunk) {
      // With the default chunk, a body of 2500 bytes becomes chunks of 1000, 1000 and 500,
      // announced in hex as 3e8, 3e8 and 1f4. n is at least 1 here, so the zero-length chunk that
      // ends the body comes from the return line alone, also for an empty body.
      size_t n = std::min(chunk, body.size() - pos);
      char head[32];
      snprintf(head, sizeof head, "%zx\r\n", n);
      r += head + body.substr(pos, n) + "\r\n";
    }
    return r + "0\r\n\r\n";
  }

private:
  void Run() {
    for (;;) {
      // Both descriptors are waited on without a time limit, so the thread ends only when the pipe
      // gets its byte or poll fails. The pipe is looked at first: once told to stop, the loop
      // takes no further connection.
      struct pollfd fds[2] = {{listener_.Fd(), POLLIN, 0}, {listener_.StopFd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      int conn = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        continue;
      }
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers. A client that stays silent for 5 seconds
      // or closes early ends the loop, and whatever has arrived is recorded and answered all the
      // same.
      while (request.find("\r\n\r\n") == std::string::npos) {
        struct pollfd p = {conn, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
          break;
        }
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the response goes out, so a test whose transfer has returned finds its
        // request in the list. Just the request line is kept; without a CRLF, substr takes the
        // whole text.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      size_t done = 0;
      while (done < response_.size()) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
        // gone away, as after a refused or aborted transfer, into an error instead of a SIGPIPE.
        ssize_t n = send(conn, response_.data() + done, response_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        done += static_cast<size_t>(n);
      }
      // Ends the response while the other direction stays open. Closing a socket that still holds
      // unread input can send a reset, and the client could then lose data it has not read yet.
      shutdown(conn, SHUT_WR);
      // drain until the client closes, so that it sees the whole response
      struct pollfd p = {conn, POLLIN, 0};
      while (poll(&p, 1, 2000) > 0 && read(conn, buf, sizeof buf) > 0) {
      }
      close(conn);
    }
  }

  // Set before the thread starts and not changed afterwards, so it needs no lock.
  std::string response_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  LoopbackListener listener_; // last: its thread ends before the rest goes
};

// ---- a kept-alive HTTP server: request after request on each connection
// for as long as the client keeps it, counting the connections

class KeepAliveServer {
public:
  // respond(n): the whole response to the n-th request (from 0, over all
  // connections); one that says "Connection: close" ends its connection
  explicit KeepAliveServer(std::function<std::string(int)> respond)
      : respond_(std::move(respond)), listener_("kept-alive server") {
    listener_.Start([this] { Run(); });
  }
  KeepAliveServer(const KeepAliveServer &) = delete;
  KeepAliveServer &operator=(const KeepAliveServer &) = delete;

  static std::string Ok(const std::string &body, bool closeAfter = false) {
    // The length tells the client where the body ends without a close, which is what makes the
    // connection fit for another request.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (closeAfter ? "Connection: close\r\n" : "") + "\r\n" + body;
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/"; }
  // the requests of each connection accepted so far, in order
  std::vector<int> RequestsPerConnection() const {
    // A connection's entry grows before its response is sent, so the count is up to date as soon
    // as the transfer has returned. A connection that was accepted but brought no request shows as
    // 0.
    std::lock_guard<std::mutex> lock(mutex_);
    return perConnection_;
  }
  // true once n connections have ended, whichever side ended them
  bool WaitForClosed(int n) const {
    // The client's close reaches the server thread some time after the client's call has returned,
    // so a test has to wait for it instead of checking once.
    auto deadline = Clock::now() + kStartTimeout;
    while (closed_.load() < n) {
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

private:
  // waits for fd to be readable; false when the server is told to stop
  bool Readable(int fd) const {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {listener_.StopFd(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) {
        return false;
      }
    }
    // A hang-up or an error on fd also ends the poll and gives true here. The read that follows
    // then returns 0 or fails, and Serve ends the connection.
    return fds[1].revents == 0;
  }

  void Run() {
    // The next connection is accepted only when Serve has returned for the current one. A client
    // that opened a second connection while holding the first idle would wait in the backlog, so a
    // test that gets its answers shows that the old connection was given up.
    while (Readable(listener_.Fd())) {
      int conn = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        perConnection_.push_back(0);
      }
      Serve(conn);
      close(conn);
      closed_++;
    }
  }

  // one connection, one client at a time: the transfers under test are
  // made one after the other
  void Serve(int conn) {
    // Holds the bytes read but not yet used, so the start of a following request that came in the
    // same read is kept.
    std::string pending;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!Readable(conn)) {
          return;
        }
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) {
          return; // the client closed it
        }
        pending.append(buf, static_cast<size_t>(n));
      }
      // Removes the request up to and including its blank line. No body is expected after it,
      // since the transfers send GET requests.
      pending.erase(0, end + 4);
      // Counts on across connections, so respond_ gets 0, 1, 2 for three requests whether they
      // share a connection or not.
      int request = requests_++;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        perConnection_.back()++;
      }
      // Runs on the server thread. Whatever the function refers to must outlive the server, so the
      // tests declare their content before it.
      std::string response = respond_(request);
      for (size_t done = 0; done < response.size();) {
        ssize_t n = send(conn, response.data() + done, response.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          return;
        }
        done += static_cast<size_t>(n);
      }
      // The header counts only when it stands before the blank line, so the same text inside a
      // body changes nothing. When it is absent, find gives npos, which is not smaller than the
      // other position, and the connection is kept.
      if (response.find("\r\nConnection: close\r\n") < response.find("\r\n\r\n")) {
        return;
      }
    }
  }

  std::function<std::string(int)> respond_;
  int requests_ = 0; // the server thread's own
  // Atomic because WaitForClosed reads it from the test's thread without taking the mutex.
  std::atomic<int> closed_{0};
  mutable std::mutex mutex_;
  std::vector<int> perConnection_;
  LoopbackListener listener_; // last: its thread ends before the rest goes
};

// ---- callbacks

struct Recorder {
  // Each pair is total and received, in the order of the calls.
  std::vector<std::pair<int64_t, int64_t>> calls;
  // FALSE from here aborts; none: always TRUE
  std::function<bool(int64_t total, int64_t received)> decide;
};

gboolean RecordCb(int64_t total, int64_t received, void *data) {
  auto *r = static_cast<Recorder *>(data);
  // Stored before decide is asked, so the call that refuses is itself the last entry. Tests read
  // from it how far an aborted transfer had come. There is no lock, so threads that run at once
  // each need a Recorder of their own.
  r->calls.emplace_back(total, received);
  return r->decide ? (r->decide(total, received) ? TRUE : FALSE) : TRUE;
}

// ---- the fixture

class PantrelClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Holds for the whole process: a write to a connection that the other side has closed then
    // fails with an error instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
    testsupport::LogCapture::Get().Install();
    // The capture is shared by the whole program, and a warning left by an earlier test would
    // spoil the exact counts made below.
    testsupport::LogCapture::Get().Clear();
    store_ = roots_.Top() + "/store";
    out_ = roots_.Top() + "/out";
    ASSERT_EQ(mkdir(store_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((store_ + "/brennic").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // The library reads this very key file, as SettingsAreReadAtEachCall shows, so it is detached
    // before the fixture drops its reference.
    BrenTools_SetConfig(nullptr);
    g_key_file_unref(config_);
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << "brenhost did not end cleanly";
    }
  }

  // [brentools] pantrel-url=url and the other lines given
  void Configure(const std::string &url, const std::string &more = "") {
    std::string text = "[brentools]\n";
    // An empty url leaves the key out altogether. This lets a test try a missing key, or pass a
    // pantrel-url line of its own through more.
    if (!url.empty()) {
      text += "pantrel-url=" + url + "\n";
    }
    text += more;
    // Settings start afresh with each call; nothing from an earlier Configure carries over.
    // config_ is never null here because the member begins as an empty key file.
    g_key_file_unref(config_);
    config_ = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(config_, text.c_str(), -1, G_KEY_FILE_NONE, nullptr))
        << text;
    BrenTools_SetConfig(config_);
  }
  void StartHost(const std::vector<std::string> &args = {}) {
    host_ = std::make_unique<Brenhost>();
    ASSERT_TRUE(host_->Start(roots_.Top(), store_, args)) << host_->Output();
  }
  void AddStoreFile(const std::string &rel, const std::string &contents) {
    WriteFile(store_ + "/" + rel, contents);
  }
  std::string FileUrl() const { return "file://" + store_ + "/"; }

  static std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto &l : testsupport::LogCapture::Get().Lines()) {
      // Filtering by domain and level keeps messages of other libraries, and the client's own less
      // severe ones, out of the counts.
      if (l.domain == BRENTOOLS_LOG_DOMAIN && l.level == G_LOG_LEVEL_WARNING) {
        out.push_back(l.text);
      }
    }
    return out;
  }
  // exactly one warning since the last Clear, for this URL, with the cause
  static void ExpectOneFailureLine(const std::string &url, const std::string &cause) {
    std::vector<std::string> w = Warnings();
    // Fatal, because w[0] is read below. It leaves only this helper, and the calling test goes on.
    ASSERT_EQ(w.size(), 1u) << ::testing::PrintToString(w);
    // The line must begin with the exact URL, while the cause may stand anywhere in it. That lets
    // callers name just the telling part, such as "HTTP status 404".
    std::string head = "PantrelClient_GetContent: " + url + ": ";
    EXPECT_EQ(w[0].rfind(head, 0), 0u) << w[0] << " does not begin with " << head;
    EXPECT_NE(w[0].find(cause), std::string::npos) << w[0] << " lacks " << cause;
    EXPECT_EQ(w[0].back(), '\n');
  }

  // Declared first and so destroyed last, after host_, whose child keeps its socket and output
  // file under this folder.
  testsupport::TempRoots roots_;
  std::string store_, out_;
  GKeyFile *config_ = g_key_file_new();
  std::unique_ptr<Brenhost> host_;
};

// ---- the table: one store file, one fetch, one outcome

enum class Server { Brenhost, File };
// None passes a null callback. Record lets the transfer run on. AbortOnFirstBytes refuses at the
// first call that reports received bytes.
enum class Callback { None, Record, AbortOnFirstBytes };

struct Case {
  const char *name;
  Server server;
  std::vector<std::string> hostArgs;
  size_t fileBytes;         // of brennic/file.bin
  const char *storePath;    // what is asked for
  const char *config;       // more [brentools] lines
  Callback callback;
  int expected;
  const char *cause;        // in the failure line
  bool fileStays;           // the local file holds the store file afterwards
  // An upper bound that proves an early end. At 200 bytes a second the 100000 bytes of
  // SlowStoreStalls would take 500 s, and at 50000 a second the 1000000 of CallbackAborts would
  // take 20 s; both must be over within 10 s.
  std::chrono::seconds maxSeconds;
};

// Googletest makes the name part of the test's own, so the names in the table have to be distinct
// and free of spaces.
std::string PrintCase(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }
// Googletest finds this function by its parameter type. Without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class TableTest : public PantrelClientTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TableTest, Outcome) {
  const Case &c = GetParam();
  std::string content = Pattern(c.fileBytes);
  AddStoreFile("brennic/file.bin", content);
  std::string base;
  if (c.server == Server::Brenhost) {
    StartHost(c.hostArgs);
    base = host_->Url();
  } else {
    base = FileUrl();
  }
  Configure(base, c.config);
  std::string local = out_ + "/file.bin";
  Recorder rec;
  if (c.callback == Callback::AbortOnFirstBytes) {
    // Goes on while nothing has arrived and refuses at the first call with bytes, so the abort
    // falls into the body and not before it.
    rec.decide = [](int64_t, int64_t received) { return received == 0; };
  }
  auto start = Clock::now();
  int rc = PantrelClient_GetContent(c.storePath, local.c_str(),
                                    c.callback == Callback::None ? nullptr : RecordCb, &rec);
  auto took = Clock::now() - start;
  EXPECT_EQ(rc, c.expected);
  EXPECT_LE(took, c.maxSeconds);
  // base ends in a slash, so a leading slash of the store path is dropped to get the URL that the
  // client is expected to report.
  std::string url = base + (c.storePath[0] == '/' ? c.storePath + 1 : c.storePath);
  if (c.expected == PANTREL_E_BAD_URL) {
    url = base; // the store path is named in the cause instead
  }
  // The caller owns the returned text. It is null after a success and otherwise the warning
  // without its function name and its newline, which is why the comparison below adds "\n" and
  // cuts the head off.
  g_autofree gchar *said = PantrelClient_LastFailure();
  if (c.expected == PANTREL_OK) {
    EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());
    EXPECT_EQ(said, nullptr) << said;
  } else {
    ExpectOneFailureLine(url, c.cause);
    // what a run records: the warning's URL and cause, word for word
    std::vector<std::string> w = Warnings();
    ASSERT_FALSE(w.empty());
    std::string head = "PantrelClient_GetContent: ";
    EXPECT_EQ(std::string(said != nullptr ? said : "(none)") + "\n", w[0].substr(head.size()));
  }
  if (c.fileStays) {
    std::optional<std::string> got = ReadFile(local);
    ASSERT_TRUE(got.has_value());
    // Compared inside EXPECT_TRUE, so that a mismatch prints the two sizes and not megabytes of
    // binary data.
    EXPECT_TRUE(*got == content) << "got " << got->size() << " bytes, not the store's "
                                 << content.size();
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits as well, so the mode has to be exactly read and
    // write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
  } else {
    EXPECT_FALSE(Exists(local)) << "a failed transfer left its file behind";
  }
  // Counts everything in the folder, so a helper file that the transfer had left under another
  // name would fail the case too.
  EXPECT_EQ(List(out_).size(), c.fileStays ? 1u : 0u);
  if (c.callback == Callback::AbortOnFirstBytes) {
    ASSERT_FALSE(rec.calls.empty());
    // More than nothing and less than the whole: the abort came in the middle of the body.
    EXPECT_GT(rec.calls.back().second, 0);
    EXPECT_LT(rec.calls.back().second, static_cast<int64_t>(c.fileBytes));
  }
}

// Paired rows mark the edges. CapAnnounced has 10000 bytes against a cap of 9999 and is refused,
// while CapExactlyMet has the same file with a cap of 10000 and passes, so the cap itself is still
// allowed. 3 << 20 is 3145728, the size that TruncatedLargeBody expects in its cause. The last
// text of a refused row is matched as a part of the warning, so it may leave out what follows.
const Case kCases[] = {
    {"WholeFile", Server::Brenhost, {}, 3 << 20, "/brennic/file.bin", "", Callback::Record,
     PANTREL_OK, "", true, 30s},
    {"EmptyFile", Server::Brenhost, {}, 0, "/brennic/file.bin", "", Callback::Record,
     PANTREL_OK, "", true, 30s},
    {"Missing404", Server::Brenhost, {}, 100, "/brennic/missing.bin", "", Callback::Record,
     PANTREL_E_HTTP_STATUS, "HTTP status 404", false, 30s},
    {"FolderIs404", Server::Brenhost, {}, 100, "/brennic/", "", Callback::None,
     PANTREL_E_HTTP_STATUS, "HTTP status 404", false, 30s},
    {"ServerError500", Server::Brenhost, {"--store-fail-first", "5"}, 100, "/brennic/file.bin", "",
     Callback::None, PANTREL_E_HTTP_STATUS, "HTTP status 500", false, 30s},
    {"TruncatedBody", Server::Brenhost, {"--store-truncate", "1000"}, 4000, "/brennic/file.bin",
     "", Callback::Record, PANTREL_E_SHORT_BODY, "body ended after 1000 of 4000 bytes", false, 30s},
    {"TruncatedLargeBody", Server::Brenhost, {"--store-truncate", "2000000"}, 3 << 20,
     "/brennic/file.bin", "", Callback::None, PANTREL_E_SHORT_BODY,
     "body ended after 2000000 of 3145728 bytes", false, 30s},
    {"CapAnnounced", Server::Brenhost, {}, 10000, "/brennic/file.bin",
     "transfer-max-bytes=9999\n", Callback::Record, PANTREL_E_TOO_LARGE,
     "announced 10000 bytes, more than transfer-max-bytes=9999", false, 30s},
    {"CapExactlyMet", Server::Brenhost, {}, 10000, "/brennic/file.bin",
     "transfer-max-bytes=10000\n", Callback::Record, PANTREL_OK, "", true, 30s},
    {"SlowStoreStalls", Server::Brenhost, {"--store-rate", "200"}, 100000, "/brennic/file.bin",
     "low-speed-limit=10000\nlow-speed-time=1\n", Callback::Record, PANTREL_E_STALLED,
     "stalled: below low-speed-limit=10000 bytes/s for low-speed-time=1 s", false, 10s},
    {"CallbackAborts", Server::Brenhost, {"--store-rate", "50000"}, 1000000, "/brennic/file.bin",
     "", Callback::AbortOnFirstBytes, PANTREL_E_ABORTED, "aborted by the callback after ", false,
     10s},
    {"FileWhole", Server::File, {}, 3 << 20, "/brennic/file.bin", "", Callback::Record,
     PANTREL_OK, "", true, 30s},
    {"FileEmpty", Server::File, {}, 0, "brennic/file.bin", "", Callback::None, PANTREL_OK, "",
     true, 30s},
    {"FileMissing", Server::File, {}, 100, "/brennic/missing.bin", "", Callback::None,
     PANTREL_E_STORE_READ, "cannot read the store file", false, 30s},
    {"FileCap", Server::File, {}, 10000, "/brennic/file.bin", "transfer-max-bytes=4096\n",
     Callback::None, PANTREL_E_TOO_LARGE, "more than transfer-max-bytes=4096", false, 30s},
    {"FileDotDotRefused", Server::File, {}, 100, "/brennic/../brennic/file.bin", "",
     Callback::None, PANTREL_E_BAD_URL, "has a \"..\" segment", false, 30s},
};

INSTANTIATE_TEST_SUITE_P(Cases, TableTest, ::testing::ValuesIn(kCases), PrintCase);

// ---- the callback's arguments

void ExpectWellFormedProgress(const std::vector<std::pair<int64_t, int64_t>> &calls,
                              int64_t size, bool totalKnown) {
  // Fatal, as the last entry is read at the end.
  ASSERT_FALSE(calls.empty());
  int64_t last = 0;
  bool sawTotal = false;
  for (const auto &[total, received] : calls) {
    EXPECT_GE(received, last) << "received went back";
    last = received;
    if (totalKnown) {
      // The total may be 0 until the length is known. From the first call that gives the size, 0
      // is no longer accepted.
      EXPECT_TRUE(total == 0 || total == size) << total;
      EXPECT_FALSE(sawTotal && total == 0) << "the total was forgotten";
      sawTotal = sawTotal || total == size;
    } else {
      EXPECT_EQ(total, 0);
    }
    EXPECT_LE(received, size);
  }
  // The final call has to report the complete body. Its total is the size when a length was
  // announced and still 0 when none was.
  EXPECT_EQ(calls.back(), std::make_pair(totalKnown ? size : int64_t{0}, size));
}

TEST_F(PantrelClientTest, CallbackSeesTheTotalAndGrowingCounts) {
  const size_t size = 200000;
  AddStoreFile("brennic/file.bin", Pattern(size));
  // five slices of 40000 bytes, a tenth of a second apart
  StartHost({"--store-rate", "400000"});
  Configure(host_->Url());
  Recorder rec;
  std::string local = out_ + "/file.bin";
  ASSERT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), RecordCb, &rec),
            PANTREL_OK);
  ExpectWellFormedProgress(rec.calls, size, true);
  // Calls that repeat a count are folded into one, because the callback may also run when nothing
  // new has come. The 200000 bytes arrive in five slices; four distinct values are enough, which
  // leaves room for two slices seen together.
  std::vector<int64_t> distinct;
  for (const auto &c : rec.calls) {
    if (distinct.empty() || distinct.back() != c.second) {
      distinct.push_back(c.second);
    }
  }
  EXPECT_GE(distinct.size(), 4u) << "expected the slices to show one by one";
}

TEST_F(PantrelClientTest, CallbackSeesZeroWhenNoLengthIsAnnounced) {
  std::string body = Pattern(250000);
  CannedServer server(CannedServer::Chunked(body));
  Configure(server.Url());
  Recorder rec;
  std::string local = out_ + "/file.bin";
  ASSERT_EQ(PantrelClient_GetContent("/chunked.bin", local.c_str(), RecordCb, &rec), PANTREL_OK);
  EXPECT_TRUE(ReadFile(local) == body);
  ExpectWellFormedProgress(rec.calls, static_cast<int64_t>(body.size()), false);
  // Exactly one request: the client asked once and did not try again.
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET /chunked.bin HTTP/1.1"});
}

// ---- the cap when nothing is announced

TEST_F(PantrelClientTest, CapHoldsForABodyOfUnannouncedLength) {
  // The chunked form carries no length, so the cap of 50000 can be noticed only while the 100000
  // bytes come in. By then the local file may hold data, which has to go again.
  CannedServer server(CannedServer::Chunked(Pattern(100000)));
  Configure(server.Url(), "transfer-max-bytes=50000\n");
  std::string local = out_ + "/file.bin";
  Recorder rec;
  EXPECT_EQ(PantrelClient_GetContent("/big.bin", local.c_str(), RecordCb, &rec),
            PANTREL_E_TOO_LARGE);
  ExpectOneFailureLine(server.Url() + "big.bin",
                       "received more than transfer-max-bytes=50000 bytes (no length announced)");
  EXPECT_FALSE(Exists(local));
  // The callback must not be told of a count above the cap, not even in the call before the
  // refusal.
  for (const auto &c : rec.calls) {
    EXPECT_LE(c.second, 50000);
  }
}

// ---- a cap of the caller's own

// The smaller of the caller's cap and transfer-max-bytes holds, and the
// failure line names whichever of the two refused the file; a length
// announced over it is refused before a byte reaches the local file.
TEST_F(PantrelClientTest, CallersCapAndTheSettingTheSmallerHolds) {
  struct Case {
    const char *name;
    uint64_t callerCap; // 0: none
    const char *config;
    int expected;
    const char *cause;
  };
  // The file has 10000 bytes in all rows. Caps of 5000 and 9999 give 5000 and the caller's
  // wording, and caps of 1048576 and 9999 give 9999 and the setting's wording. A caller's cap of 0
  // stands for none, or the third row would be refused in the caller's name.
  const Case cases[] = {
      {"the caller's cap below the file", 9999, "", PANTREL_E_TOO_LARGE,
       "announced 10000 bytes, more than this transfer's cap of 9999 bytes"},
      {"the caller's cap exactly met", 10000, "", PANTREL_OK, ""},
      {"no cap of the caller's", 0, "transfer-max-bytes=9999\n", PANTREL_E_TOO_LARGE,
       "announced 10000 bytes, more than transfer-max-bytes=9999"},
      {"the setting is the smaller", 1048576, "transfer-max-bytes=9999\n", PANTREL_E_TOO_LARGE,
       "announced 10000 bytes, more than transfer-max-bytes=9999"},
      {"the caller's is the smaller", 5000, "transfer-max-bytes=9999\n", PANTREL_E_TOO_LARGE,
       "announced 10000 bytes, more than this transfer's cap of 5000 bytes"},
  };
  const std::string content = Pattern(10000);
  AddStoreFile("brennic/file.bin", content);
  StartHost();
  const std::string local = out_ + "/file.bin";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Configure(host_->Url(), c.config);
    testsupport::LogCapture::Get().Clear();
    Recorder rec;
    EXPECT_EQ(PantrelClient_GetContentCapped("/brennic/file.bin", local.c_str(), c.callerCap,
                                             RecordCb, &rec),
              c.expected);
    if (c.expected == PANTREL_OK) {
      EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());
      EXPECT_TRUE(ReadFile(local) == content);
    } else {
      ExpectOneFailureLine(host_->Url() + "brennic/file.bin", c.cause);
      EXPECT_FALSE(Exists(local)) << "a refused transfer left its file behind";
      // The callback may run before the refusal, but with nothing received, because the announced
      // length alone decides.
      for (const auto &call : rec.calls) {
        EXPECT_EQ(call.second, 0) << "a byte was taken of a file announced over the cap";
      }
    }
    // The rows share one local path, so a file left by a passing row would make the next row's
    // Exists check fail.
    unlink(local.c_str());
  }
}

TEST_F(PantrelClientTest, CallersCapHoldsForABodyOfUnannouncedLength) {
  CannedServer server(CannedServer::Chunked(Pattern(100000)));
  Configure(server.Url());
  std::string local = out_ + "/file.bin";
  Recorder rec;
  EXPECT_EQ(PantrelClient_GetContentCapped("/big.bin", local.c_str(), 50000, RecordCb, &rec),
            PANTREL_E_TOO_LARGE);
  ExpectOneFailureLine(server.Url() + "big.bin",
                       "received more than this transfer's cap of 50000 bytes (no length "
                       "announced)");
  EXPECT_FALSE(Exists(local));
  // Without a recorded call the loop below would check nothing and pass.
  ASSERT_FALSE(rec.calls.empty());
  for (const auto &c : rec.calls) {
    EXPECT_LE(c.second, 50000);
  }
}

// ---- retries start over

TEST_F(PantrelClientTest, SecondAttemptAfterAFailureStartsFromByteZero) {
  std::string content = Pattern(300000, 7);
  AddStoreFile("brennic/file.bin", content);
  StartHost({"--store-fail-first", "1"});
  Configure(host_->Url());
  std::string local = out_ + "/file.bin";
  // what an earlier run left there, longer than the store's file
  WriteFile(local, std::string(700000, 'x'));
  // A mode wider than the 0600 of a finished transfer, on a file that was there before.
  ASSERT_EQ(chmod(local.c_str(), 0644), 0);
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
            PANTREL_E_HTTP_STATUS);
  ExpectOneFailureLine(host_->Url() + "brennic/file.bin", "HTTP status 500");
  EXPECT_FALSE(Exists(local)) << "the emptied file must not stay";

  // Written anew, so its mode comes from the umask. The 700000 bytes are more than the store's
  // 300000: if the transfer did not empty the file first, a tail of "y" would remain after the
  // content.
  WriteFile(local, std::string(700000, 'y'));
  testsupport::LogCapture::Get().Clear();
  // The host was told to fail one request, and the first attempt has used that up.
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
            PANTREL_OK);
  EXPECT_TRUE(ReadFile(local) == content) << "not the store's bytes from byte 0";
  struct stat st;
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Warnings().empty());
  // and once more over a complete file of its own
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
            PANTREL_OK);
  EXPECT_TRUE(ReadFile(local) == content);
}

// ---- the same bytes as curl

TEST_F(PantrelClientTest, SameBytesAndSameVerdictAsCurl) {
  g_autofree gchar *curl = g_find_program_in_path("curl");
  if (curl == nullptr) {
    GTEST_SKIP() << "no curl tool";
  }
  std::string content = Pattern(5 << 20, 3);
  AddStoreFile("brennic/file.bin", content);
  StartHost();
  Configure(host_->Url());
  std::string ours = out_ + "/ours.bin";
  std::string theirs = roots_.Top() + "/theirs.bin";
  ASSERT_EQ(PantrelClient_GetContent("/brennic/file.bin", ours.c_str(), nullptr, nullptr),
            PANTREL_OK);
  std::string url = host_->Url() + "brennic/file.bin";
  // The quotes are for the shell that system starts. curl gets the same URL that the client forms
  // from the base and the store path.
  int status = system(("curl -s -o '" + theirs + "' '" + url + "'").c_str());
  ASSERT_EQ(status, 0);
  std::optional<std::string> a = ReadFile(ours), b = ReadFile(theirs);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b) << a->size() << " bytes against curl's " << b->size();
  EXPECT_TRUE(*a == content);
  // Stopped here and then dropped, because TearDown stops whichever host is left and expects 0. A
  // second Stop on this one would give nullopt.
  ASSERT_TRUE(host_->Stop() == 0);

  // a short body: curl says 18 (partial file), we say short body
  host_ = nullptr;
  StartHost({"--store-truncate", "1000"});
  Configure(host_->Url());
  url = host_->Url() + "brennic/file.bin";
  status = system(("curl -s -o '" + theirs + "' '" + url + "'").c_str());
  // system returns a wait status, which has to be taken apart to get at curl's exit code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 18) << status;
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", ours.c_str(), nullptr, nullptr),
            PANTREL_E_SHORT_BODY);
  EXPECT_FALSE(Exists(ours));
}

// ---- how the URL is formed

TEST_F(PantrelClientTest, ExactlyOneSlashJoinsTheUrlAndTheStorePath) {
  std::string content = Pattern(5000);
  AddStoreFile("brennic/file.bin", content);
  StartHost();
  std::string withSlash = host_->Url(); // "http://127.0.0.1:PORT/"
  std::string noSlash = withSlash.substr(0, withSlash.size() - 1);
  std::string fileWith = FileUrl(), fileNo = fileWith.substr(0, fileWith.size() - 1);
  std::string local = out_ + "/file.bin";
  // Five bases with three paths make 15 transfers. Three of the bases are the host's and two are
  // file URLs, so the host sees 3 * 3 = 9 requests, the number awaited below.
  for (const std::string &base : {withSlash, noSlash, withSlash + "/", fileWith, fileNo}) {
    for (const char *path : {"/brennic/file.bin", "brennic/file.bin", "//brennic/file.bin"}) {
      SCOPED_TRACE(base + " + " + path);
      Configure(base);
      testsupport::LogCapture::Get().Clear();
      EXPECT_EQ(PantrelClient_GetContent(path, local.c_str(), nullptr, nullptr), PANTREL_OK);
      EXPECT_TRUE(ReadFile(local) == content);
      EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());
      // Removed in each round, so that the next success cannot be a file left by the one before.
      ASSERT_EQ(unlink(local.c_str()), 0);
    }
  }
  // the store saw one slash between the parts every time
  ASSERT_TRUE(host_->WaitForOutput("store GET ", 9)) << host_->Output();
  std::string log = host_->Output();
  size_t requests = 0;
  const std::string expected = "store GET \"/brennic/file.bin\" -> 200, 5000 bytes\n";
  for (size_t pos = 0; (pos = log.find("store GET ", pos)) != std::string::npos; pos++) {
    requests++;
    // Compared as a whole from the match on: a doubled slash, another status or another size would
    // all differ from the expected line.
    EXPECT_EQ(log.compare(pos, expected.size(), expected), 0)
        << log.substr(pos, log.find('\n', pos) - pos);
  }
  EXPECT_EQ(requests, 9u);
  // a base below the root keeps its folder
  AddStoreFile("brennic/sub.bin", content);
  Configure(withSlash + "brennic");
  EXPECT_EQ(PantrelClient_GetContent("sub.bin", local.c_str(), nullptr, nullptr), PANTREL_OK);
  EXPECT_TRUE(host_->WaitForOutput("store GET \"/brennic/sub.bin\" -> 200")) << host_->Output();
}

TEST_F(PantrelClientTest, StorePathIsPercentEncodedButKeepsItsSlashes) {
  // Holds characters that mean something in a URL. "%41" must stay three characters and not turn
  // into "A", and the two bytes after the "=;" are one UTF-8 letter, encoded byte by byte.
  const std::string name = "a b#c?d%41+&=;\xc3\xa9~.bin";
  // on the wire: every byte but "/" and the unreserved ones encoded
  CannedServer canned(CannedServer::Chunked("x"));
  Configure(canned.Url());
  std::string local = out_ + "/file.bin";
  EXPECT_EQ(PantrelClient_GetContent(("/brennic/" + name).c_str(), local.c_str(), nullptr,
                                     nullptr),
            PANTREL_OK);
  std::vector<std::string> requests = canned.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // the case of the hex digits is libcurl's choice
  g_autofree gchar *lower = g_ascii_strdown(requests[0].c_str(), -1);
  EXPECT_STREQ(lower, "get /brennic/a%20b%23c%3fd%2541%2b%26%3d%3b%c3%a9~.bin http/1.1");
  ASSERT_EQ(unlink(local.c_str()), 0);
  // file:// finds the very name
  std::string content = Pattern(3000, 9);
  AddStoreFile("brennic/" + name, content);
  Configure(FileUrl());
  EXPECT_EQ(PantrelClient_GetContent(("/brennic/" + name).c_str(), local.c_str(), nullptr,
                                     nullptr),
            PANTREL_OK);
  EXPECT_TRUE(ReadFile(local) == content);
  ASSERT_EQ(unlink(local.c_str()), 0);
  // and so does brenhost (which decodes a request path twice, so no "%" here)
  const std::string plain = "a b#c?d+&=;\xc3\xa9~.bin";
  AddStoreFile("brennic/" + plain, content);
  StartHost();
  Configure(host_->Url());
  EXPECT_EQ(PantrelClient_GetContent(("/brennic/" + plain).c_str(), local.c_str(), nullptr,
                                     nullptr),
            PANTREL_OK);
  EXPECT_TRUE(ReadFile(local) == content);
}

TEST_F(PantrelClientTest, CredentialsInTheUrlAreNotLogged) {
  StartHost();
  std::string url = host_->Url();
  std::string withUser = "http://someone:s3cret@" + url.substr(strlen("http://"));
  Configure(withUser);
  std::string local = out_ + "/file.bin";
  EXPECT_EQ(PantrelClient_GetContent("/missing", local.c_str(), nullptr, nullptr),
            PANTREL_E_HTTP_STATUS);
  // The expected URL is the one without the user part, so the line must still name the store, with
  // only the user name and password taken out.
  ExpectOneFailureLine(url + "missing", "HTTP status 404");
  for (const auto &w : Warnings()) {
    EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
  }
}

// ---- schemes and configuration

TEST_F(PantrelClientTest, OtherSchemesAreRefusedBeforeAnythingHappens) {
  std::string local = out_ + "/file.bin";
  // libcurl can be built to speak the first eight of these, so refusing them is a rule of the
  // client. The last is no known scheme and gets the same answer.
  for (const char *base : {"ftp://127.0.0.1/", "gopher://127.0.0.1/", "scp://127.0.0.1/",
                           "dict://127.0.0.1/", "ldap://127.0.0.1/", "smb://127.0.0.1/x/",
                           "tftp://127.0.0.1/", "telnet://127.0.0.1/", "foo://127.0.0.1/"}) {
    SCOPED_TRACE(base);
    Configure(base);
    testsupport::LogCapture::Get().Clear();
    EXPECT_EQ(PantrelClient_GetContent("/a.bin", local.c_str(), nullptr, nullptr),
              PANTREL_E_UNSUPPORTED_SCHEME);
    std::vector<std::string> w = Warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("unsupported scheme"), std::string::npos) << w[0];
    EXPECT_FALSE(Exists(local));
  }
}

TEST_F(PantrelClientTest, ARedirectIsNotFollowed) {
  AddStoreFile("brennic/secret.bin", "not to be fetched");
  // The first target is a file that exists and could be read, so a client that followed the
  // redirect would succeed and show it. The second uses a scheme that the client refuses as a
  // base.
  for (std::string target : {"file://" + store_ + "/brennic/secret.bin",
                             std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(target);
    CannedServer server("HTTP/1.1 302 Found\r\nLocation: " + target +
                        "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
    Configure(server.Url());
    testsupport::LogCapture::Get().Clear();
    std::string local = out_ + "/file.bin";
    EXPECT_EQ(PantrelClient_GetContent("/r.bin", local.c_str(), nullptr, nullptr),
              PANTREL_E_HTTP_STATUS);
    ExpectOneFailureLine(server.Url() + "r.bin", "HTTP status 302");
    EXPECT_FALSE(Exists(local)) << "the redirect's body became the file";
    // One request in all: the client did not ask the server again after the 302.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST_F(PantrelClientTest, NoUrlConfigured) {
  std::string local = out_ + "/file.bin";
  // With no store URL there is none to report, so this line has a form of its own, with the store
  // path at its end, and is compared in full.
  const std::string line =
      "PantrelClient_GetContent: no store URL configured ([brentools] pantrel-url), cannot "
      "fetch /brennic/x.json\n";
  // no configuration at all, no key, an empty key
  BrenTools_SetConfig(nullptr);
  EXPECT_EQ(PantrelClient_GetContent("/brennic/x.json", local.c_str(), nullptr, nullptr),
            PANTREL_E_NO_URL);
  Configure("");
  EXPECT_EQ(PantrelClient_GetContent("/brennic/x.json", local.c_str(), nullptr, nullptr),
            PANTREL_E_NO_URL);
  Configure("", "pantrel-url=  \n");
  EXPECT_EQ(PantrelClient_GetContent("/brennic/x.json", local.c_str(), nullptr, nullptr),
            PANTREL_E_NO_URL);
  // The log is not cleared between the calls, so the three cases must have given the same line
  // three times.
  EXPECT_EQ(Warnings(), std::vector<std::string>(3, line));
  EXPECT_FALSE(Exists(local));
}

TEST_F(PantrelClientTest, BadUrlsAndArguments) {
  std::string local = out_ + "/file.bin";
  for (const char *base : {"not a url", "http://[::1/", "127.0.0.1/store"}) {
    SCOPED_TRACE(base);
    Configure(base);
    testsupport::LogCapture::Get().Clear();
    int rc = PantrelClient_GetContent("/a.bin", local.c_str(), nullptr, nullptr);
    // Text without a proper scheme may be turned down for the scheme or for the URL as a whole;
    // either result will do, as long as there is one warning and no file.
    EXPECT_TRUE(rc == PANTREL_E_BAD_URL || rc == PANTREL_E_UNSUPPORTED_SCHEME) << rc;
    EXPECT_EQ(Warnings().size(), 1u);
    EXPECT_FALSE(Exists(local));
  }
  // Nothing is expected to listen on this port. A path that got past the check would end in a
  // connection error, so PANTREL_E_BAD_URL shows that it was refused earlier.
  Configure("http://127.0.0.1:1/");
  testsupport::LogCapture::Get().Clear();
  EXPECT_EQ(PantrelClient_GetContent("/a/../../etc/passwd", local.c_str(), nullptr, nullptr),
            PANTREL_E_BAD_URL);
  EXPECT_EQ(PantrelClient_GetContent(nullptr, local.c_str(), nullptr, nullptr),
            PANTREL_E_INVALID_ARG);
  EXPECT_EQ(PantrelClient_GetContent("", local.c_str(), nullptr, nullptr), PANTREL_E_INVALID_ARG);
  EXPECT_EQ(PantrelClient_GetContent("/a.bin", nullptr, nullptr, nullptr),
            PANTREL_E_INVALID_ARG);
  EXPECT_EQ(PantrelClient_GetContent("/a.bin", "", nullptr, nullptr), PANTREL_E_INVALID_ARG);
  // One warning for each of the five calls: the path with ".." and the four bad arguments.
  EXPECT_EQ(Warnings().size(), 5u);
  EXPECT_FALSE(Exists(local));
}

TEST_F(PantrelClientTest, InvalidSettingsWarnAndTakeTheirDefaults) {
  std::string content = Pattern(20000);
  AddStoreFile("brennic/file.bin", content);
  // Four ways to be invalid: below the smallest value, not a number, negative, and too large for
  // 64 bits. The transfer uses a file URL, yet the connection settings are checked as well.
  Configure(FileUrl(), "transfer-max-bytes=0\nconnect-timeout=soon\nlow-speed-limit=-5\n"
                       "low-speed-time=99999999999999999999\n");
  std::string local = out_ + "/file.bin";
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
            PANTREL_OK);
  EXPECT_TRUE(ReadFile(local) == content);
  std::vector<std::string> w = Warnings();
  // The warnings are expected in the order in which the keys stand above. The count is fatal, as
  // the entries are then read by index.
  ASSERT_EQ(w.size(), 4u) << ::testing::PrintToString(w);
  EXPECT_EQ(w[0], "PantrelClient_GetContent: invalid value \"0\" for key transfer-max-bytes in "
                  "group brentools (want 1 to 9223372036854775807), using the default "
                  "209715200\n");
  EXPECT_EQ(w[1], "PantrelClient_GetContent: invalid value \"soon\" for key connect-timeout in "
                  "group brentools (want 1 to 86400), using the default 30\n");
  EXPECT_NE(w[2].find("\"-5\" for key low-speed-limit"), std::string::npos) << w[2];
  EXPECT_NE(w[3].find("for key low-speed-time"), std::string::npos) << w[3];
}

TEST_F(PantrelClientTest, SettingsAreReadAtEachCall) {
  AddStoreFile("brennic/file.bin", Pattern(20000));
  Configure(FileUrl(), "transfer-max-bytes=1000\n");
  std::string local = out_ + "/file.bin";
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
            PANTREL_E_TOO_LARGE);
  // the same key file, changed in place as the service does at a reload
  g_key_file_set_string(config_, "brentools", "transfer-max-bytes", "20000");
  // The file has 20000 bytes and the cap is now 20000, so it just fits. No new BrenTools_SetConfig
  // is needed for the change to count.
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
            PANTREL_OK);
  g_key_file_set_string(config_, "brentools", "pantrel-url", "gopher://127.0.0.1/");
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
            PANTREL_E_UNSUPPORTED_SCHEME);
}

// ---- connections

TEST_F(PantrelClientTest, ConnectionRefused) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 makes the kernel pick a free port. The socket does not listen, so after the
  // close a connection to that number is refused.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  close(fd); // nobody listens there now
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  Configure(url, "connect-timeout=1\n");
  std::string local = out_ + "/file.bin";
  EXPECT_EQ(PantrelClient_GetContent("/a.bin", local.c_str(), nullptr, nullptr),
            PANTREL_E_CONNECT);
  ExpectOneFailureLine(url + "a.bin", "cannot connect: ");
  EXPECT_FALSE(Exists(local));
}

TEST_F(PantrelClientTest, ConnectTimeout) {
  // a listener whose accept queue is full drops every further SYN
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // Even with a backlog of 0, Linux lets a connection into the queue. Nothing here accepts, so it
  // stays there and the queue remains full.
  ASSERT_EQ(listen(fd, 0), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    // Non-blocking, because the later fillers get no answer and a plain connect would hang the
    // test itself.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  // Lets the fillers' handshakes settle, so that the queue is full before the transfer tries.
  std::this_thread::sleep_for(200ms);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  Configure(url, "connect-timeout=1\n");
  std::string local = out_ + "/file.bin";
  auto start = Clock::now();
  EXPECT_EQ(PantrelClient_GetContent("/a.bin", local.c_str(), nullptr, nullptr),
            PANTREL_E_CONNECT_TIMEOUT);
  auto took = Clock::now() - start;
  // The lower bound shows that the client really waited instead of failing at once; 900 ms leaves
  // some play around the second that was set.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  ExpectOneFailureLine(url + "a.bin", "no connection within connect-timeout=1 s");
  EXPECT_FALSE(Exists(local));
  for (int c : fillers) {
    close(c);
  }
  close(fd);
}

// ---- the local path

TEST_F(PantrelClientTest, ASymbolicLinkAtTheLocalPathIsRefusedAndLeftAlone) {
  AddStoreFile("brennic/file.bin", "store bytes");
  Configure(FileUrl());
  std::string target = roots_.Top() + "/target.txt";
  WriteFile(target, "keep me");
  std::string missing = roots_.Top() + "/not-there.txt";
  // The two links fail in different ways if they are followed: the first would overwrite an
  // existing file, and the second would create the missing one.
  for (const std::string &to : {target, missing}) {
    SCOPED_TRACE(to);
    std::string local = out_ + "/file.bin";
    ASSERT_EQ(symlink(to.c_str(), local.c_str()), 0);
    testsupport::LogCapture::Get().Clear();
    EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
              PANTREL_E_LOCAL_FILE);
    ExpectOneFailureLine(FileUrl() + "brennic/file.bin",
                         "refusing the local path " + local + ": a symbolic link");
    char buf[PATH_MAX];
    ssize_t n = readlink(local.c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the link is gone";
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), to);
    ASSERT_EQ(unlink(local.c_str()), 0);
  }
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_FALSE(Exists(missing)) << "the link's target was created";
}

TEST_F(PantrelClientTest, AFifoAtTheLocalPathIsRefusedWithoutBlocking) {
  AddStoreFile("brennic/file.bin", "store bytes");
  Configure(FileUrl());
  std::string local = out_ + "/fifo";
  ASSERT_EQ(mkfifo(local.c_str(), 0600), 0);
  // Without a reader, opening a FIFO for writing blocks. With one the open works, so the refusal
  // has to come from the kind of file and not from a failing open.
  for (bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader is there" : "no reader");
    int reader = withReader ? open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    testsupport::LogCapture::Get().Clear();
    // Runs on another thread, so that a transfer that blocks can be noticed after 10 seconds and
    // let go.
    auto result = std::async(std::launch::async, [&] {
      return PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr);
    });
    if (result.wait_for(10s) != std::future_status::ready) {
      // unblock it, so that the test fails instead of hanging
      int r = open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      // The future of such a task waits for its thread when it is destroyed, so leaving the test
      // before the transfer is free would hang here again.
      result.wait();
      close(r);
      FAIL() << "the transfer blocked on the FIFO";
    }
    EXPECT_EQ(result.get(), PANTREL_E_LOCAL_FILE);
    ExpectOneFailureLine(FileUrl() + "brennic/file.bin",
                         "refusing the local path " + local + ": a FIFO");
    if (reader >= 0) {
      char buf[16];
      // With no writer the read gives 0, and with a writer but no data it gives -1 because of
      // O_NONBLOCK. A positive result would mean that store bytes were written.
      EXPECT_LE(read(reader, buf, sizeof buf), 0) << "something was written into the FIFO";
      close(reader);
    }
    struct stat st;
    ASSERT_EQ(lstat(local.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

TEST_F(PantrelClientTest, OtherThingsAtTheLocalPathAreRefusedAndLeftAlone) {
  AddStoreFile("brennic/file.bin", "store bytes");
  Configure(FileUrl());
  const std::string url = FileUrl() + "brennic/file.bin";
  // a folder
  std::string folder = out_ + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", folder.c_str(), nullptr, nullptr),
            PANTREL_E_LOCAL_FILE);
  ExpectOneFailureLine(url, "a folder");
  // a file with a second hard link: the other name would see our bytes
  std::string linked = out_ + "/linked", other = roots_.Top() + "/other";
  WriteFile(other, "other file");
  // Both names now lead to the same file, so writing through one would change what the other
  // shows.
  ASSERT_EQ(link(other.c_str(), linked.c_str()), 0);
  testsupport::LogCapture::Get().Clear();
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", linked.c_str(), nullptr, nullptr),
            PANTREL_E_LOCAL_FILE);
  ExpectOneFailureLine(url, "it has 2 hard links");
  EXPECT_EQ(ReadFile(other), "other file");
  // a device
  std::string device = "/dev/null";
  testsupport::LogCapture::Get().Clear();
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", device.c_str(), nullptr, nullptr),
            PANTREL_E_LOCAL_FILE);
  ExpectOneFailureLine(url, "a device");
  struct stat st;
  // Run as root, a transfer could replace or remove the device itself, so the test makes sure that
  // it is still a character device.
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // a file of another user (only root can make one)
  if (geteuid() == 0) {
    std::string foreign = out_ + "/foreign";
    WriteFile(foreign, "theirs");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    testsupport::LogCapture::Get().Clear();
    EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", foreign.c_str(), nullptr, nullptr),
              PANTREL_E_LOCAL_FILE);
    ExpectOneFailureLine(url, "owned by uid 65534, not 0");
    EXPECT_EQ(ReadFile(foreign), "theirs");
  }
}

TEST_F(PantrelClientTest, AFileThatReplacedOursMidwayIsNotRemoved) {
  AddStoreFile("brennic/file.bin", Pattern(1000000));
  // At this rate the 1000000 bytes take about 10 seconds, which leaves time for the rename while
  // the transfer runs.
  StartHost({"--store-rate", "100000"});
  Configure(host_->Url());
  std::string local = out_ + "/file.bin";
  std::string theirs = out_ + "/theirs";
  // Kept in the same folder as the target, so the rename stays within one file system and replaces
  // the name in a single step.
  WriteFile(theirs, "someone else's");
  Recorder rec;
  // once bytes arrive, another file takes the name, and the transfer stops
  rec.decide = [&](int64_t, int64_t received) {
    // True until bytes arrive. Then rename returns 0 when it worked, which makes this false and
    // stops the transfer. If the rename failed the transfer would go on, and the result would not
    // be PANTREL_E_ABORTED.
    return received == 0 || rename(theirs.c_str(), local.c_str()) != 0;
  };
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), RecordCb, &rec),
            PANTREL_E_ABORTED);
  ExpectOneFailureLine(host_->Url() + "brennic/file.bin",
                       "; the path now names another file, left alone");
  EXPECT_EQ(ReadFile(local), "someone else's");
}

TEST_F(PantrelClientTest, BackslashesInTheLocalPathReadAsSlashes) {
  AddStoreFile("brennic/file.bin", "store bytes");
  Configure(FileUrl());
  std::string windowsStyle = out_ + "\\file.bin";
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", windowsStyle.c_str(), nullptr, nullptr),
            PANTREL_OK);
  EXPECT_EQ(ReadFile(out_ + "/file.bin"), "store bytes");
}

// a read-only mount over dir, for root (whom folder modes do not stop)
class Mount {
public:
  Mount(const std::string &dir, unsigned long flags, const std::string &options) : dir_(dir) {
    ok_ = mount("tmpfs", dir.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options.c_str()) ==
          0;
    // Has a meaning only when the mount failed; error() is read in that case alone.
    err_ = errno;
  }
  ~Mount() {
    if (ok_) {
      // Detaches the mount at once, even if something in it is still open.
      umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  bool ok() const { return ok_; }
  const char *error() const { return strerror(err_); }

private:
  std::string dir_;
  bool ok_ = false;
  int err_ = 0;
};

TEST_F(PantrelClientTest, AReadOnlyFolderIsAWriteError) {
  AddStoreFile("brennic/file.bin", "store bytes");
  Configure(FileUrl());
  std::string dir = out_ + "/ro";
  ASSERT_EQ(mkdir(dir.c_str(), 0500), 0);
  std::unique_ptr<Mount> mounted;
  const char *why = "Permission denied";
  // The folder's mode 0500 already stops other users, who get the permission error.
  if (geteuid() == 0) {
    mounted = std::make_unique<Mount>(dir, MS_RDONLY, "size=64k");
    if (!mounted->ok()) {
      GTEST_SKIP() << "root, and no read-only mount: " << mounted->error();
    }
    why = "Read-only file system";
  }
  std::string local = dir + "/file.bin";
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
            PANTREL_E_WRITE);
  ExpectOneFailureLine(FileUrl() + "brennic/file.bin",
                       "cannot create the local file " + local + ": " + why);
  EXPECT_FALSE(Exists(local));
  // The mount goes first: while it covers the folder, the chmod would reach the read-only file
  // system and not the folder below it. The mode is then widened again so that the folder can be
  // cleaned up.
  mounted.reset();
  chmod(dir.c_str(), 0700);
  // and a folder that is not there
  testsupport::LogCapture::Get().Clear();
  std::string nowhere = out_ + "/none/file.bin";
  EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", nowhere.c_str(), nullptr, nullptr),
            PANTREL_E_WRITE);
  ExpectOneFailureLine(FileUrl() + "brennic/file.bin", "No such file or directory");
}

TEST_F(PantrelClientTest, AFullDiskFailsAndLeavesNothing) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a small tmpfs";
  }
  std::string dir = out_ + "/small";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Mount mounted(dir, 0, "size=256k,mode=0700");
  if (!mounted.ok()) {
    GTEST_SKIP() << "no tmpfs mount: " << mounted.error();
  }
  // 2 << 20 is 2097152 bytes, eight times the 256 KiB that the small file system holds.
  AddStoreFile("brennic/file.bin", Pattern(2 << 20));
  StartHost();
  for (const std::string &base : {host_->Url(), FileUrl()}) {
    SCOPED_TRACE(base);
    Configure(base);
    testsupport::LogCapture::Get().Clear();
    std::string local = dir + "/file.bin";
    EXPECT_EQ(PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr),
              PANTREL_E_DISK_FULL);
    ExpectOneFailureLine(base + "brennic/file.bin", "No space left on device");
    EXPECT_TRUE(List(dir).empty()) << "the partial file stayed";
  }
}

TEST_F(PantrelClientTest, AWriteErrorMidwayRemovesThePartialFile) {
  AddStoreFile("brennic/file.bin", Pattern(3 << 20));
  Configure(FileUrl());
  std::string local = out_ + "/file.bin";
  // the file-size limit makes write() fail with EFBIG after 1 MiB
  struct sigaction ignore = {}, old = {};
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write that passes
  // the limit returns an error that the client can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  limited.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  int rc = PantrelClient_GetContent("/brennic/file.bin", local.c_str(), nullptr, nullptr);
  // The limit holds for the whole process, including a log written to a file, so both settings are
  // put back before anything is checked. 1 << 20 is the 1048576 bytes named in the expected line.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(rc, PANTREL_E_WRITE);
  ExpectOneFailureLine(FileUrl() + "brennic/file.bin",
                       "cannot write the local file " + local +
                           " after 1048576 bytes: File too large");
  EXPECT_FALSE(Exists(local));
}

// ---- https

class Tls {
public:
  // a self-signed certificate for the names given (subjectAltName form)
  static bool MakeCert(const std::string &dir, const std::string &names) {
    // The key is written without a passphrase, so that the server can start unattended. Both files
    // get fixed names in dir, which Start relies on.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=pantrel-test -days 2 -addext 'subjectAltName=" +
                      names + "' -keyout '" + dir + "/key.pem' -out '" + dir +
                      "/cert.pem' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
  }
  // openssl s_server serving dir (HTTP/1.0, no length announced)
  bool Start(const std::string &certDir, const std::string &dir, const std::string &outPath) {
    // Port 0 lets the kernel choose, and the ACCEPT line tells which port it was. With -WWW the
    // server looks up paths from its working folder, which is why dir is handed to the child as
    // its cwd.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     certDir + "/cert.pem", "-key", certDir + "/key.pem", "-WWW"};
    if (!child_.Start(argv, outPath, dir)) {
      return false;
    }
    std::optional<std::string> accept = WaitForLine(outPath, "ACCEPT 127.0.0.1:");
    if (!accept) {
      return false;
    }
    url_ = "https://127.0.0.1:" + *accept + "/";
    return true;
  }
  const std::string &Url() const { return url_; }

private:
  Child child_;
  std::string url_;
};

TEST_F(PantrelClientTest, HttpsVerifiesThePeerAndTheHostName) {
  g_autofree gchar *openssl = g_find_program_in_path("openssl");
  if (openssl == nullptr) {
    GTEST_SKIP() << "no openssl tool";
  }
  std::string good = roots_.Top() + "/good", wrong = roots_.Top() + "/wrong";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(wrong.c_str(), 0700), 0);
  ASSERT_TRUE(Tls::MakeCert(good, "IP:127.0.0.1"));
  ASSERT_TRUE(Tls::MakeCert(wrong, "DNS:elsewhere.invalid"));
  // a CA folder: the certificate under its hash name
  std::string hashed = roots_.Top() + "/cadir";
  ASSERT_EQ(mkdir(hashed.c_str(), 0700), 0);
  // OpenSSL finds a certificate in a folder by the hash of its subject followed by a number, here
  // .0. The double quotes let the shell run the inner openssl command.
  ASSERT_EQ(system(("ln -s '" + good + "/cert.pem' \"" + hashed + "/$(openssl x509 -hash -noout "
                    "-in '" + good + "/cert.pem').0\"").c_str()),
            0);
  std::string content = Pattern(300000, 5);
  AddStoreFile("brennic/file.bin", content);
  std::string local = out_ + "/file.bin";
  const std::string path = "/brennic/file.bin";

  Tls server;
  ASSERT_TRUE(server.Start(good, store_, roots_.Top() + "/s_server.out"));
  const std::string url = server.Url() + "brennic/file.bin";
  struct Row {
    std::string config;
    int expected;
    const char *cause;
  } rows[] = {
      {"ca-path=" + good + "/cert.pem\n", PANTREL_OK, ""},
      {"ca-path=" + hashed + "\n", PANTREL_OK, ""},
      {"", PANTREL_E_TLS, "TLS: "},                                // the system's CAs
      {"ca-path=" + wrong + "/cert.pem\n", PANTREL_E_TLS, "TLS: "}, // another issuer
      {"ca-path=" + roots_.Top() + "/none.pem\n", PANTREL_E_CONFIG,
       "is neither a CA file nor a folder"},
      // no length is announced: the cap holds on what arrives
      {"ca-path=" + good + "/cert.pem\ntransfer-max-bytes=100000\n", PANTREL_E_TOO_LARGE,
       "received more than transfer-max-bytes=100000 bytes (no length announced)"},
  };
  // All rows talk to the same server with the good certificate; only the client's settings change,
  // so a different result comes from them.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.config);
    Configure(server.Url(), row.config);
    testsupport::LogCapture::Get().Clear();
    EXPECT_EQ(PantrelClient_GetContent(path.c_str(), local.c_str(), nullptr, nullptr),
              row.expected);
    if (row.expected == PANTREL_OK) {
      EXPECT_TRUE(ReadFile(local) == content);
      EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());
      ASSERT_EQ(unlink(local.c_str()), 0);
    } else {
      ExpectOneFailureLine(url, row.cause);
      EXPECT_FALSE(Exists(local));
    }
  }

  // a certificate that the CA file trusts but that names another host
  Tls misnamed;
  ASSERT_TRUE(misnamed.Start(wrong, store_, roots_.Top() + "/s_server2.out"));
  // The client trusts this certificate, so the chain is accepted and the failure must come from
  // the name, which does not cover the address connected to.
  Configure(misnamed.Url(), "ca-path=" + wrong + "/cert.pem\n");
  testsupport::LogCapture::Get().Clear();
  EXPECT_EQ(PantrelClient_GetContent(path.c_str(), local.c_str(), nullptr, nullptr),
            PANTREL_E_TLS);
  ExpectOneFailureLine(misnamed.Url() + "brennic/file.bin", "TLS: ");
  std::vector<std::string> w = Warnings();
  ASSERT_EQ(w.size(), 1u);
  // libcurl says that the name did not match
  EXPECT_NE(w[0].find("host name", w[0].find("TLS: ")), std::string::npos) << w[0];
  EXPECT_FALSE(Exists(local));
}

// ---- threads

TEST_F(PantrelClientTest, ConcurrentTransfersFromPoolThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 3;
  std::vector<std::string> contents;
  for (int i = 0; i < kThreads; i++) {
    // Contents differ in both size and seed: thread 0 expects 400000 bytes from seed 11 and thread
    // 7 expects 407000 from seed 18. Data that landed in the wrong transfer would therefore be
    // noticed.
    contents.push_back(Pattern(400000 + i * 1000, static_cast<uint32_t>(i + 11)));
    AddStoreFile("brennic/f" + std::to_string(i) + ".bin", contents.back());
  }
  StartHost();
  for (const std::string &base : {host_->Url(), FileUrl()}) {
    SCOPED_TRACE(base);
    Configure(base);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      // i is captured by value because the loop changes it while the threads run. The rest is
      // shared: contents is only read, and each thread writes its own file names.
      threads.emplace_back([&, i] {
        for (int k = 0; k < kEach; k++) {
          std::string local = out_ + "/t" + std::to_string(i) + "-" + std::to_string(k);
          Recorder rec;
          int rc = PantrelClient_GetContent(("/brennic/f" + std::to_string(i) + ".bin").c_str(),
                                            local.c_str(), RecordCb, &rec);
          if (rc != PANTREL_OK || ReadFile(local) != contents[i] || rec.calls.empty() ||
              rec.calls.back().second != static_cast<int64_t>(contents[i].size())) {
            // The workers only count; the check is made after the joins, on the test's own thread.
            failures++;
          }
          unlink(local.c_str());
        }
      });
    }
    for (auto &t : threads) {
      t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());
  }
}

} // namespace

// ---- sessions: one connection for a run's transfers

namespace {

struct SessionDeleter {
  // unique_ptr does not call this for a null pointer, so the test below passes nullptr to the
  // function directly to cover that case.
  void operator()(PantrelSession *s) const { PantrelClient_SessionFree(s); }
};
using Session = std::unique_ptr<PantrelSession, SessionDeleter>;

TEST_F(PantrelClientTest, SessionTransfersShareOneKeptAliveConnection) {
  const std::string content = Pattern(300000, 21);
  KeepAliveServer server([&](int) { return KeepAliveServer::Ok(content); });
  Configure(server.Url());
  Session session(PantrelClient_SessionNew());
  ASSERT_NE(session, nullptr);
  for (int i = 0; i < 3; i++) {
    std::string local = out_ + "/s" + std::to_string(i);
    Recorder rec;
    ASSERT_EQ(PantrelClient_SessionGetContent(session.get(), "/brennic/file.bin", local.c_str(), 0,
                                              RecordCb, &rec),
              PANTREL_OK);
    EXPECT_TRUE(ReadFile(local) == content);
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.back(), std::make_pair(static_cast<int64_t>(content.size()),
                                               static_cast<int64_t>(content.size())));
  }
  // One entry with the value 3: a single connection carried the three requests.
  EXPECT_EQ(server.RequestsPerConnection(), std::vector<int>{3});
  // the session's end is its connection's
  session.reset();
  // Has to come before the transfers below. The server handles one connection at a time, so they
  // would get no answer while the session still held its own.
  EXPECT_TRUE(server.WaitForClosed(1));
  PantrelClient_SessionFree(nullptr);

  // without a session, each transfer makes a connection of its own
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(PantrelClient_GetContent("/brennic/file.bin", (out_ + "/one").c_str(), nullptr,
                                       nullptr),
              PANTREL_OK);
  }
  // The second transfer without a session was served, so the first had already closed its
  // connection when it returned.
  EXPECT_EQ(server.RequestsPerConnection(), (std::vector<int>{3, 1, 1}));
  EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());
}

// What ends a connection between or during transfers: the next transfer of
// the session connects anew and gets its file.
struct ReconnectCase {
  const char *name;
  const char *config;                        // more [brentools] lines
  // Each transfer makes one request, so n is also the index of the transfer.
  std::function<std::string(int)> respond;   // to the n-th request
  std::vector<int> results;                  // of three transfers
  const char *cause;                         // in the failure line, if any
  // One number for each connection, in order. {2, 1} means that the first two transfers shared a
  // connection and the third made a new one.
  std::vector<int> requestsPerConnection;
};

void PrintTo(const ReconnectCase &c, std::ostream *os) { *os << c.name; }

class SessionReconnectTest : public PantrelClientTest,
                             public ::testing::WithParamInterface<ReconnectCase> {};

// 20000 bytes, which is less than the 30000 that the short-body case announces.
const std::string kSessionBody = Pattern(20000, 22);

TEST_P(SessionReconnectTest, NextTransferConnectsAnew) {
  const ReconnectCase &c = GetParam();
  KeepAliveServer server(c.respond);
  Configure(server.Url(), c.config);
  Session session(PantrelClient_SessionNew());
  ASSERT_NE(session, nullptr);
  for (size_t i = 0; i < c.results.size(); i++) {
    SCOPED_TRACE(i);
    testsupport::LogCapture::Get().Clear();
    std::string local = out_ + "/r" + std::to_string(i);
    EXPECT_EQ(PantrelClient_SessionGetContent(session.get(), "/brennic/file.bin", local.c_str(),
                                              0, nullptr, nullptr),
              c.results[i]);
    if (c.results[i] == PANTREL_OK) {
      EXPECT_TRUE(ReadFile(local) == kSessionBody);
      EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());
    } else {
      ExpectOneFailureLine(server.Url() + "brennic/file.bin", c.cause);
      EXPECT_FALSE(Exists(local));
    }
  }
  // In each case the numbers add up to the three transfers, so a hidden second try by the client
  // would show here.
  EXPECT_EQ(server.RequestsPerConnection(), c.requestsPerConnection);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionReconnectTest,
    ::testing::Values(
        ReconnectCase{"ServerClosesAfterEveryResponse", "",
                      [](int) { return KeepAliveServer::Ok(kSessionBody, true); },
                      {PANTREL_OK, PANTREL_OK, PANTREL_OK}, "", {1, 1, 1}},
        ReconnectCase{"ServerClosesAfterTheFirst", "",
                      [](int n) { return KeepAliveServer::Ok(kSessionBody, n == 0); },
                      {PANTREL_OK, PANTREL_OK, PANTREL_OK}, "", {1, 2}},
        ReconnectCase{"ShortBodyThenWhole", "",
                      [](int n) {
                        // Only the second response is cut short: it announces 30000 bytes, sends
                        // 20000 and then the server closes. It still came over the first
                        // connection, hence {2, 1}.
                        return n != 1 ? KeepAliveServer::Ok(kSessionBody)
                                      : "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n"
                                        "Connection: close\r\n\r\n" +
                                            kSessionBody;
                      },
                      {PANTREL_OK, PANTREL_E_SHORT_BODY, PANTREL_OK},
                      "body ended after 20000 of 30000 bytes", {2, 1}},
        ReconnectCase{"NotFoundThenWhole", "",
                      [](int n) {
                        // The response is complete and the server would keep the connection, yet
                        // {2, 1} expects the client to make a new one for the transfer that
                        // follows.
                        return n != 1 ? KeepAliveServer::Ok(kSessionBody)
                                      : std::string("HTTP/1.1 404 Not Found\r\n"
                                                    "Content-Length: 10\r\n\r\nnot found\n");
                      },
                      {PANTREL_OK, PANTREL_E_HTTP_STATUS, PANTREL_OK}, "HTTP status 404", {2, 1}},
        // on a connection made by an earlier transfer, a stall is still a
        // stall, not a connection that never came
        ReconnectCase{"StallOnTheKeptConnection", "low-speed-limit=1000\nlow-speed-time=1\n",
                      [](int n) {
                        // Sends 100 bytes and then waits for another request. The client has to
                        // give up on its own, and its close is what frees the server for the third
                        // transfer.
                        return n != 1 ? KeepAliveServer::Ok(kSessionBody)
                                      : "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" +
                                            kSessionBody.substr(0, 100);
                      },
                      {PANTREL_OK, PANTREL_E_STALLED, PANTREL_OK},
                      "stalled: below low-speed-limit=1000 bytes/s for low-speed-time=1 s, after "
                      "100 of 30000 bytes",
                      {2, 1}}),
    [](const ::testing::TestParamInfo<ReconnectCase> &info) {
      return std::string(info.param.name);
    });

// A session carries its connection from one transfer to the next, and
// nothing else: each transfer's cap, callback and settings are its own.
TEST_F(PantrelClientTest, SessionLimitsAndCallbacksArePerTransfer) {
  const std::string content = Pattern(300000, 23);
  KeepAliveServer server([&](int) { return KeepAliveServer::Ok(content); });
  Configure(server.Url());
  Session session(PantrelClient_SessionNew());
  ASSERT_NE(session, nullptr);
  const std::string local = out_ + "/file.bin";
  // A cap of 0 means none of the caller's. A null rec passes no callback at all, so a Recorder
  // from the call before would be reached only if the session had kept it.
  auto fetch = [&](uint64_t cap, Recorder *rec) {
    testsupport::LogCapture::Get().Clear();
    return PantrelClient_SessionGetContent(session.get(), "/brennic/file.bin", local.c_str(), cap,
                                           rec != nullptr ? RecordCb : nullptr, rec);
  };
  const std::string url = server.Url() + "brennic/file.bin";

  // The cap of 1000 belongs to this call alone; the later calls on the same session pass 0 and
  // must not meet it again.
  EXPECT_EQ(fetch(1000, nullptr), PANTREL_E_TOO_LARGE);
  ExpectOneFailureLine(url, "announced 300000 bytes, more than this transfer's cap of 1000 bytes");
  EXPECT_FALSE(Exists(local));

  Recorder aborting;
  aborting.decide = [](int64_t, int64_t received) { return received == 0; };
  EXPECT_EQ(fetch(0, &aborting), PANTREL_E_ABORTED);
  ExpectOneFailureLine(url, "aborted by the callback");
  // aborting stays alive until the end of the test, so a stray call during a later transfer would
  // be counted here. Its decide would also refuse and so break that transfer.
  const size_t abortingCalls = aborting.calls.size();

  Recorder whole;
  EXPECT_EQ(fetch(0, &whole), PANTREL_OK);
  EXPECT_TRUE(ReadFile(local) == content);
  ASSERT_FALSE(whole.calls.empty());
  EXPECT_EQ(whole.calls.back().second, static_cast<int64_t>(content.size()));
  EXPECT_EQ(aborting.calls.size(), abortingCalls) << "an earlier transfer's callback was called";

  // the settings of the moment, as for any transfer
  Configure(server.Url(), "transfer-max-bytes=2000\n");
  EXPECT_EQ(fetch(0, nullptr), PANTREL_E_TOO_LARGE);
  ExpectOneFailureLine(url, "more than transfer-max-bytes=2000");
  // Takes the limit away again while the session stays the same, and the transfer after a refused
  // one must still get the whole file.
  Configure(server.Url());
  EXPECT_EQ(fetch(0, nullptr), PANTREL_OK);
  EXPECT_TRUE(ReadFile(local) == content);
  EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());
}

} // namespace
