// The system-test harness.
#include "systemHarness.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace systest {

namespace {

// A file that does not exist yet reads as empty, so the polls below can begin before a child has
// written anything.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void AppendUtf8(std::string *out, uint32_t cp) {
  char buf[8];
  int n = g_unichar_to_utf8(cp, buf);
  out->append(buf, n);
}

// Expects *pos at the opening quote and leaves it just past the closing one. Decoded text is
// appended to *out; on failure both may have moved part of the way.
bool ParseString(const std::string &s, size_t *pos, std::string *out) {
  if (*pos >= s.size() || s[*pos] != '"') {
    return false;
  }
  (*pos)++;
  while (*pos < s.size()) {
    char c = s[(*pos)++];
    if (c == '"') {
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (*pos >= s.size()) {
      return false;
    }
    char e = s[(*pos)++];
    switch (e) {
    case '"':
    case '\\':
    case '/':
      *out += e;
      break;
    case 'b':
      *out += '\b';
      break;
    case 'f':
      *out += '\f';
      break;
    case 'n':
      *out += '\n';
      break;
    case 'r':
      *out += '\r';
      break;
    case 't':
      *out += '\t';
      break;
    case 'u': {
      if (*pos + 4 > s.size()) {
        return false;
      }
      std::string hex = s.substr(*pos, 4);
      *pos += 4;
      char *end = nullptr;
      unsigned long cp = strtoul(hex.c_str(), &end, 16);
      if (end != hex.c_str() + 4) {
        return false;
      }
      AppendUtf8(out, static_cast<uint32_t>(cp));
      break;
    }
    default:
      return false;
    }
  }
  return false;
}

} // namespace

// One pass from left to right, with pos at the next unread character. A nested object or array
// falls through to the number branch, where nothing can be converted, and gives nullopt. A
// repeated key keeps its last value.
std::optional<std::map<std::string, JsonValue>> ParseFlatJson(const std::string &line) {
  std::map<std::string, JsonValue> out;
  size_t pos = 0;
  auto skip = [&] {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
      pos++;
    }
  };
  skip();
  if (pos >= line.size() || line[pos++] != '{') {
    return std::nullopt;
  }
  skip();
  if (pos < line.size() && line[pos] == '}') {
    return out;
  }
  for (;;) {
    skip();
    std::string key;
    if (!ParseString(line, &pos, &key)) {
      return std::nullopt;
    }
    skip();
    if (pos >= line.size() || line[pos++] != ':') {
      return std::nullopt;
    }
    skip();
    JsonValue v;
    if (pos < line.size() && line[pos] == '"') {
      v.type = JsonValue::Type::String;
      if (!ParseString(line, &pos, &v.string)) {
        return std::nullopt;
      }
    } else if (line.compare(pos, 4, "null") == 0) {
      // v already has type Null by default, so just the position moves.
      pos += 4;
    } else if (line.compare(pos, 4, "true") == 0) {
      v.type = JsonValue::Type::Bool;
      v.boolean = true;
      pos += 4;
    } else if (line.compare(pos, 5, "false") == 0) {
      v.type = JsonValue::Type::Bool;
      pos += 5;
    } else {
      // pos may equal line.size() here. strtod then meets the string's terminator and consumes
      // nothing, so a line cut off after a colon is refused.
      const char *start = line.c_str() + pos;
      char *end = nullptr;
      v.type = JsonValue::Type::Number;
      v.number = g_ascii_strtod(start, &end);
      if (end == start) {
        return std::nullopt;
      }
      pos += end - start;
    }
    out[key] = v;
    skip();
    if (pos >= line.size()) {
      return std::nullopt;
    }
    char c = line[pos++];
    if (c == '}') {
      break;
    }
    if (c != ',') {
      return std::nullopt;
    }
  }
  skip();
  // Text after the closing brace makes the whole line invalid.
  return pos == line.size() ? std::optional(out) : std::nullopt;
}

NotifySocket::NotifySocket(const std::string &path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (!bound_) {
    return;
  }
  // The thread starts only after a successful bind. reader_ is the last member declared, so the
  // descriptor, flag, mutex and vector that the thread uses are constructed before it.
  reader_ = std::thread([this] {
    char buf[4096];
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits for the thread to notice stop_ when
      // no datagram arrives.
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      ssize_t n;
      // The socket is non-blocking, so this drains what is queued and then goes back to poll when
      // recv returns -1.
      while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        got_.emplace_back(buf, static_cast<size_t>(n));
      }
    }
  });
}

NotifySocket::~NotifySocket() {
  // The order matters: the thread must have ended before the descriptor is closed, or it could
  // poll a number that has since been given to another file.
  stop_ = true;
  if (reader_.joinable()) {
    reader_.join();
  }
  if (fd_ >= 0) {
    close(fd_);
  }
  unlink(path_.c_str());
}

std::vector<std::string> NotifySocket::Received() const {
  // The caller gets a copy made under the lock, so it can go through the datagrams while the
  // reader thread adds more.
  std::lock_guard<std::mutex> lock(mutex_);
  return got_;
}

size_t NotifySocket::Count(const std::string &text) const {
  std::vector<std::string> all = Received();
  return static_cast<size_t>(std::count(all.begin(), all.end(), text));
}

// cond is tested before the clock, so it runs at least once even with a zero timeout, and once
// more after the last sleep. It is called repeatedly and must bear that.
bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

const char *BrensvcPath() {
  return PT_BRENSVC_PATH;
}

const char *BrenhostPath() {
  return PT_BRENHOST_PATH;
}

// ---- Child

Child::~Child() {
  Kill();
}

bool Child::Start(const std::vector<std::string> &argv, const std::string &outPath,
                  const std::string &errPath) {
  int pipeFds[2];
  // Close-on-exec keeps the pipe's write end out of the children. A child that inherited it would
  // never see end of file on its own input after CloseStdin. The dup2 below gives the child a
  // standard input without that flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char *> args;
  for (const auto &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] must be a path, as posix_spawn does not search PATH. environ is passed as it stands
  // now, which is how the roots set by TempRoots reach the child.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's read end closed, a write after the child has gone fails instead of filling a
  // pipe that nobody reads.
  close(pipeFds[0]);
  if (rc != 0) {
    close(pipeFds[1]);
    return false;
  }
  pid_ = pid;
  stdin_ = pipeFds[1];
  return true;
}

// Repeats after a short write or an interrupted call. When the child has ended, write fails with
// EPIPE and this returns false; that relies on SIGPIPE being ignored, which the SystemHarness
// constructor sets up.
bool Child::WriteStdin(const std::string &text) {
  if (stdin_ < 0) {
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void Child::CloseStdin() {
  if (stdin_ >= 0) {
    close(stdin_);
    stdin_ = -1;
  }
}

bool Child::Signal(int sig) {
  // The check on pid_ is essential: it is -1 without a child, and kill(-1) would signal every
  // process this one may signal.
  return pid_ > 0 && kill(pid_, sig) == 0;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  int status = 0;
  bool ended = WaitUntil(
      [&] {
        // WNOHANG makes waitpid return 0 while the child still runs, so WaitUntil keeps polling.
        // After a timeout pid_ is kept, and the caller can wait again or kill.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        return r == pid_ || (r < 0 && errno != EINTR);
      },
      timeout);
  if (!ended) {
    return std::nullopt;
  }
  // The child has been reaped and its number may be reused, so it is forgotten here. Later calls
  // to Signal and Kill then reach no process.
  pid_ = -1;
  CloseStdin();
  // An exit status is returned as it is; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    // SIGKILL cannot be caught or ignored, so this blocking wait reaps the child without a
    // timeout.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  CloseStdin();
}

// ---- SystemHarness

SystemHarness::SystemHarness() {
  // roots_ is the first member, so Top() already exists when these two folders are made in it.
  for (const auto &d : {PluginDir(), StoreDir()}) {
    mkdir(d.c_str(), 0755);
  }
  // a child must not leave the test's roots, whatever the environment says
  signal(SIGPIPE, SIG_IGN);
}

// Whatever a test left running is stopped the ordinary way, and must end
// with status 0: a crash or (under the sanitizers) a leak at shutdown fails
// the test that caused it.
SystemHarness::~SystemHarness() {
  if (service_.Running()) {
    std::optional<int> status = StopService(SIGTERM);
    EXPECT_EQ(status, 0) << "brensvc did not end cleanly on SIGTERM";
  }
  if (host_.Running()) {
    std::optional<int> status = StopHost();
    EXPECT_EQ(status, 0) << "brenhost did not end cleanly on quit";
  }
  // This comes after both stops, so that a failure they report leads to a dump as well, and before
  // roots_ is destroyed and takes the output files with it.
  DumpOnFailure();
  service_.Kill();
  host_.Kill();
}

void SystemHarness::DumpOnFailure() {
  if (!::testing::Test::HasFailure()) {
    return;
  }
  // Runs are numbered from 1 and each has its own files, so the output of a restarted process is
  // shown beside that of its predecessors.
  for (int i = 1; i <= hostRuns_; i++) {
    std::string base = Top() + "/host-" + std::to_string(i);
    fprintf(stderr, "---- brenhost run %d stdout\n%s---- brenhost run %d stderr\n%s", i,
            ReadAll(base + ".out").c_str(), i, ReadAll(base + ".err").c_str());
  }
  for (int i = 1; i <= serviceRuns_; i++) {
    std::string base = Top() + "/service-" + std::to_string(i);
    fprintf(stderr, "---- brensvc run %d stderr\n%s", i, ReadAll(base + ".err").c_str());
  }
}

void SystemHarness::AddRealPlugin() {
  std::string link = PluginDir() + "/libpantrelUpgrade.so";
  ASSERT_EQ(symlink(PT_PLUGIN_PATH, link.c_str()), 0) << g_strerror(errno);
}

void SystemHarness::AddTestPlugins() {
  ASSERT_EQ(symlink(PT_TEST_PLUGIN_ALPHA, (PluginDir() + "/alpha.so").c_str()), 0);
  ASSERT_EQ(symlink(PT_TEST_PLUGIN_BETA, (PluginDir() + "/beta.so").c_str()), 0);
}

void SystemHarness::AddNotAPlugin() {
  ASSERT_EQ(symlink(PT_NOT_A_PLUGIN, (PluginDir() + "/notAPlugin.so").c_str()), 0);
}

void SystemHarness::AddFile(const std::string &relPath, const std::string &contents) {
  // The folder part of relPath must exist already, because g_file_set_contents creates no parent
  // folders.
  std::string path = Top() + "/" + relPath;
  ASSERT_TRUE(g_file_set_contents(path.c_str(), contents.data(),
                                  static_cast<gssize>(contents.size()), nullptr));
}

void SystemHarness::WriteConfig(const std::string &contents, bool atomic) {
  if (atomic) {
    ASSERT_TRUE(g_file_set_contents(ConfigPath().c_str(), contents.data(),
                                    static_cast<gssize>(contents.size()), nullptr));
    return;
  }
  // Opening with "w" empties the existing file and keeps its inode, so a reader may briefly find
  // it empty or incomplete. The rename in the atomic case shows the old contents or the new.
  FILE *f = fopen(ConfigPath().c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), f), contents.size());
  // fwrite may only have filled the buffer; an error in writing it out shows up here.
  ASSERT_EQ(fclose(f), 0);
}

bool SystemHarness::StartHost(const HostSettings &settings, const std::string &chardevPath) {
  // Counted before the start, so a run that fails to start still has its own number. The new
  // transcript path also means that Transcript and Count begin again from nothing for each host.
  hostRuns_++;
  std::string base = Top() + "/host-" + std::to_string(hostRuns_);
  transcriptPath_ = base + ".jsonl";
  bool chardev = !chardevPath.empty();
  std::vector<std::string> argv = {PT_BRENHOST_PATH,
                                   chardev ? "--chardev" : "--socket",
                                   chardev ? chardevPath : HostSocket(),
                                   "--transcript",
                                   transcriptPath_,
                                   "--host-type",
                                   std::to_string(settings.hostType),
                                   "--store",
                                   StoreDir()};
  argv.insert(argv.end(), settings.extraArgs.begin(), settings.extraArgs.end());
  if (!host_.Start(argv, base + ".out", base + ".err")) {
    return false;
  }
  std::string out = base + ".out";
  // Readiness is read from the host's standard output. If the expected words do not come within
  // the default timeout the result is false, but the host is left running.
  return WaitUntil([&] {
    std::string text = ReadAll(out);
    if (chardev) {
      return text.find("connected to the chardev at ") != std::string::npos ||
             text.find("waiting for QEMU's chardev socket") != std::string::npos;
    }
    return text.find("listening on ") != std::string::npos;
  });
}

std::optional<int> SystemHarness::StopHost() {
  // The result of the write is not needed: if the host has already ended, the write fails and Wait
  // still collects its status.
  host_.WriteStdin("quit\n");
  return host_.Wait(kTimeout);
}

bool SystemHarness::StartService(const ServiceSettings &settings) {
  serviceRuns_++;
  std::string base = Top() + "/service-" + std::to_string(serviceRuns_);
  serviceErrPath_ = base + ".err";
  std::vector<std::string> argv = {PT_BRENSVC_PATH,
                                   "--debug",
                                   "--name",
                                   settings.name,
                                   "--plugins",
                                   PluginDir(),
                                   "--config",
                                   ConfigPath(),
                                   settings.hostPort.empty() ? "--host-socket" : "--host-port",
                                   settings.hostPort.empty() ? HostSocket() : settings.hostPort,
                                   "--host-wait",
                                   std::to_string(settings.hostWaitSeconds)};
  argv.insert(argv.end(), settings.extraArgs.begin(), settings.extraArgs.end());
  std::map<std::string, std::string> env = settings.env;
  // A non-zero firstCheckMs replaces an entry of the same name in settings.env; zero adds nothing.
  if (settings.firstCheckMs != 0) {
    env["BRENTOOLS_TEST_FIRST_CHECK_MS"] = std::to_string(settings.firstCheckMs);
  }
  // the child inherits this process's environment at the spawn; ours is
  // put back afterwards
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto &[name, value] : env) {
    const char *old = getenv(name.c_str());
    // nullopt records that the variable was not set, so that it is unset again later rather than
    // left as an empty string.
    saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
  bool started = service_.Start(argv, base + ".out", serviceErrPath_);
  // Restored before started is looked at, so a failed spawn leaves the environment as it was too.
  for (const auto &[name, old] : saved) {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (!started) {
    return false;
  }
  // The log path is new for each run, so the start line of an earlier service cannot satisfy this
  // wait.
  return WaitForLog(" starting: ");
}

std::optional<int> SystemHarness::StopService(int sig) {
  service_.Signal(sig);
  return service_.Wait(kTimeout);
}

void SystemHarness::Console(const std::string &line) {
  // A failed assertion returns from this function alone; the caller carries on.
  ASSERT_TRUE(host_.WriteStdin(line + "\n"));
}

std::optional<Record> SystemHarness::ToGuest(const std::string &consoleLine,
                                             const std::string &text) {
  auto match = [&](const Record &r) { return r.dir == "to-guest" && r.text == text; };
  // Counted before the line is sent, as a quick reply could otherwise be included. With two equal
  // records already there, the wait is for a third.
  size_t before = Count(match);
  Console(consoleLine);
  if (!WaitForRecords(match, before + 1)) {
    return std::nullopt;
  }
  std::vector<Record> records = Transcript();
  // Searched from the end, so the newest match is returned and not an earlier exchange with the
  // same text.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (match(*it)) {
      return *it;
    }
  }
  return std::nullopt;
}

std::vector<Record> SystemHarness::Transcript() const {
  std::vector<Record> out;
  std::string all = ReadAll(transcriptPath_);
  size_t pos = 0;
  size_t nl;
  // a line without its newline is still being written
  while ((nl = all.find('\n', pos)) != std::string::npos) {
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    std::optional<std::map<std::string, JsonValue>> fields = ParseFlatJson(line);
    // A malformed line fails the test but is skipped, so the records around it stay usable.
    EXPECT_TRUE(fields.has_value()) << "transcript line is not JSON: " << line;
    if (!fields) {
      continue;
    }
    Record r;
    // Copied rather than moved, because get still looks things up in fields below.
    r.fields = *fields;
    auto get = [&](const char *key) -> const JsonValue * {
      auto it = fields->find(key);
      return it == fields->end() ? nullptr : &it->second;
    };
    if (const JsonValue *v = get("dir")) {
      r.dir = v->string;
    }
    if (const JsonValue *v = get("text")) {
      r.text = v->string;
    }
    // A null reply leaves r.reply without a value, which keeps it distinct from a reply that is an
    // empty string.
    if (const JsonValue *v = get("reply"); v != nullptr && v->type == JsonValue::Type::String) {
      r.reply = v->string;
    }
    if (const JsonValue *v = get("ok")) {
      r.ok = v->boolean;
    }
    if (const JsonValue *v = get("t")) {
      r.t = v->number;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string SystemHarness::HostStdout() const {
  return ReadAll(Top() + "/host-" + std::to_string(hostRuns_) + ".out");
}

std::string SystemHarness::HostStderr() const {
  return ReadAll(Top() + "/host-" + std::to_string(hostRuns_) + ".err");
}

std::string SystemHarness::StoreUrl() const {
  // The first store record that has a url decides; later ones are not looked at.
  for (const Record &r : Transcript()) {
    auto url = r.fields.find("url");
    if (r.dir == "store" && url != r.fields.end()) {
      return url->second.string;
    }
  }
  return "";
}

size_t SystemHarness::Count(const std::function<bool(const Record &)> &pred) const {
  size_t n = 0;
  for (const auto &r : Transcript()) {
    if (pred(r)) {
      n++;
    }
  }
  return n;
}

bool SystemHarness::WaitForRecords(const std::function<bool(const Record &)> &pred, size_t n,
                                   std::chrono::milliseconds timeout) const {
  // Each poll reads and parses the whole transcript again and calls pred on its records, so pred
  // should have no side effects.
  return WaitUntil([&] { return Count(pred) >= n; }, timeout);
}

std::function<bool(const Record &)> SystemHarness::FromGuest(const std::string &text) {
  // text is captured by value, since the returned function outlives the argument.
  return [text](const Record &r) { return r.dir == "from-guest" && r.text == text; };
}

std::string SystemHarness::ServiceLog() const {
  return ReadAll(serviceErrPath_);
}

size_t SystemHarness::CountLog(const std::string &needle) const {
  std::string log = ServiceLog();
  size_t n = 0;
  // The search resumes after each match, so matches do not overlap: "aa" occurs twice in "aaaa".
  // needle must not be empty, or the position would never advance.
  for (size_t pos = log.find(needle); pos != std::string::npos;
       pos = log.find(needle, pos + needle.size())) {
    n++;
  }
  return n;
}

bool SystemHarness::WaitForLog(const std::string &needle, size_t n,
                               std::chrono::milliseconds timeout) const {
  // Counts from the start of this run's log, so a line that has appeared once already needs n = 2
  // to wait for its next appearance.
  return WaitUntil([&] { return CountLog(needle) >= n; }, timeout);
}

size_t SystemHarness::LogPosition(const std::string &needle, size_t from) const {
  // The result counts from the start of the log, not from the offset given, so positions found
  // with different offsets can be compared directly.
  return ServiceLog().find(needle, from);
}

std::optional<std::vector<std::string>> FullMatch(const std::string &text,
                                                  const std::string &pattern) {
  g_autoptr(GError) error = nullptr;
  // The group keeps alternatives together: without it "a|b" would mean "^a" or "b$". It does not
  // capture, so the pattern's own group numbers stay. DOLLAR_ENDONLY stops $ from also matching
  // before a final newline.
  g_autoptr(GRegex) regex = g_regex_new(("^(?:" + pattern + ")$").c_str(), G_REGEX_DOLLAR_ENDONLY,
                                        G_REGEX_MATCH_DEFAULT, &error);
  if (regex == nullptr) {
    ADD_FAILURE() << "bad pattern " << pattern << ": " << error->message;
    return std::nullopt;
  }
  g_autoptr(GMatchInfo) match = nullptr;
  if (!g_regex_match_full(regex, text.data(), static_cast<gssize>(text.size()), 0,
                          G_REGEX_MATCH_DEFAULT, &match, nullptr)) {
    return std::nullopt;
  }
  std::vector<std::string> groups;
  // Group 0 is the whole match and is left out, so the pattern's first group is element 0 of the
  // result. A pattern without groups gives an empty vector, which still differs from nullopt.
  for (int i = 1; i < g_match_info_get_match_count(match); i++) {
    g_autofree gchar *group = g_match_info_fetch(match, i);
    groups.push_back(group != nullptr ? group : "");
  }
  return groups;
}

} // namespace systest
