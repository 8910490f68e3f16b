// The service's own logic, without processes: host command parsing, the
// capability message, running an RPC handler, the command table, the
// capabilities accumulator, the thread pool, the host link's bounds on what
// the main loop waits for, the configuration watch, and the memory trim at
// idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <brentools/brentools.h>
#include <brentools/rpcWire.h>

#include "commands.h"
#include "config.h"
#include "hostLink.h"
#include "idleTrim.h"
#include "logCapture.h"
#include "logging.h"
#include "serviceObject.h"
#include "tempRoots.h"
#include "threadPool.h"

namespace {

using namespace std::string_literals;
using brensvc::ParsedCommand;

// steps the default main context until cond holds; false after timeoutMs
bool StepUntil(const std::function<bool()> &cond, int timeoutMs = 10000) {
  // Both clock values are in microseconds, so 10000 ms adds 10,000,000. The condition is tested
  // before the deadline, which means one that already holds returns true even with a timeout of 0.
  gint64 deadline = g_get_monotonic_time() + timeoutMs * G_TIME_SPAN_MILLISECOND;
  while (!cond()) {
    if (g_get_monotonic_time() > deadline) {
      return false;
    }
    // The iteration does not block: a condition set by another thread raises no event here and
    // would go unseen in a blocking call. The 1 ms sleep keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The optional keeps two cases apart: no blank gives no arguments, while a trailing blank gives
// empty ones. The split is at the first blank, so the two blanks inside "/qn  X=1" survive. One
// final NUL is dropped before splitting. The s suffix is needed where a text holds a NUL, since a
// plain literal would end there.
TEST(HostCommand, SplitsNameAndArguments) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> args;
  } cases[] = {
      {"pantrelUpgrade.start", "pantrelUpgrade.start", std::nullopt},
      {"pantrelUpgrade.start ", "pantrelUpgrade.start", ""},
      {"pantrelUpgrade.start /qn  X=1", "pantrelUpgrade.start", "/qn  X=1"},
      {"reset\0"s, "reset", std::nullopt},
      {"pantrel.state 1\0"s, "pantrel.state", "1"},
  };
  for (const auto &c : cases) {
    std::optional<ParsedCommand> p = brensvc::ParseHostCommand(c.text);
    // ASSERT rather than EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->args, c.args) << c.text;
  }
  // Refused are texts without a name ("", a lone NUL, a leading blank) and those with a NUL left
  // inside. "a b\0\0" fails because one NUL is taken off and the other remains. The message prints
  // the size, as the text itself may be empty or hold NULs.
  for (std::string bad : {""s, "\0"s, " leading"s, "a\0b"s, "a b\0\0"s}) {
    EXPECT_FALSE(brensvc::ParseHostCommand(bad)) << bad.size();
  }
}

// The match is exact: "1 " and "01" are refused although a number parser would take both as 1, and
// a missing argument is treated like an empty one.
TEST(HostCommand, PantrelStateIsOneOrZero) {
  EXPECT_EQ(brensvc::ParsePantrelState("1"s), true);
  EXPECT_EQ(brensvc::ParsePantrelState("0"s), false);
  for (auto bad : {std::optional<std::string>(), std::optional<std::string>(""),
                   std::optional<std::string>("2"), std::optional<std::string>("1 "),
                   std::optional<std::string>("01")}) {
    EXPECT_FALSE(brensvc::ParsePantrelState(bad));
  }
}

TEST(Capabilities, FormatsFeatureEntriesInOrder) {
  GArray *caps = g_array_new(FALSE, FALSE, sizeof(Capability));
  // An empty array gives no message at all, the same as the null array at the end of the test,
  // rather than a bare prefix without entries.
  EXPECT_FALSE(brensvc::FormatCapabilities(caps));
  // The old-style entry in the middle must be skipped without leaving a gap. The last entry pins
  // the signs: the index prints as signed (-1), the value as unsigned (4294967295, the largest
  // 32-bit number).
  Capability list[] = {{CAPABILITY_KIND_NEW, nullptr, 34, 1},
                       {CAPABILITY_KIND_OLD, "old", 3, 1},
                       {CAPABILITY_KIND_NEW, nullptr, -1, 4294967295u}};
  g_array_append_vals(caps, list, 1);
  EXPECT_EQ(brensvc::FormatCapabilities(caps), "tools.capability.features 34=1");
  // Appends the remaining two entries, starting at list + 1. The expected text grows by one item,
  // since the old-style one yields nothing.
  g_array_append_vals(caps, list + 1, 2);
  EXPECT_EQ(brensvc::FormatCapabilities(caps), "tools.capability.features 34=1 -1=4294967295");
  g_array_free(caps, TRUE);
  EXPECT_FALSE(brensvc::FormatCapabilities(nullptr));
}

// Puts what the handler was given into its reply, so the test can check it from outside. Null
// arguments are written as "NULL" to tell them from empty ones. handlerData must be a
// NUL-terminated string here, because it is appended without a check.
gboolean EchoHandler(RpcRequest *req) {
  std::string text = std::string(req->name) + "|" + (req->args ? req->args : "NULL") + "|" +
                     std::to_string(req->argsSize) + "|" + static_cast<const char *>(req->handlerData);
  return RpcChannel_SetRetVals(req, text.c_str(), TRUE);
}

// Sets two replies with opposite status, so the test can see which text and which status win.
gboolean TwiceHandler(RpcRequest *req) {
  RpcChannel_SetRetVals(req, "first", TRUE);
  return RpcChannel_SetRetVals(req, "second", FALSE);
}

// Reports success without setting a reply. The table test also uses it as a handler that merely
// has to be non-null.
gboolean SilentHandler(RpcRequest *) {
  return TRUE;
}

TEST(RpcHandler, GetsNameArgsAndDataAndItsReplyIsReturned) {
  char data[] = "data";
  RpcHandlerEntry echo = {"x.echo", EchoHandler, data, nullptr, nullptr, nullptr};
  // "a b" reaches the handler whole, with argsSize 3: the blank inside counts and the terminating
  // NUL does not. Without arguments the handler sees a null pointer and size 0.
  brensvc::CommandReply r = brensvc::RunRpcHandler(echo, ParsedCommand{"x.echo", "a b"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "x.echo|a b|3|data");
  r = brensvc::RunRpcHandler(echo, ParsedCommand{"x.echo", std::nullopt});
  EXPECT_EQ(r.text, "x.echo|NULL|0|data");
  // the last reply counts; the first one's text is not leaked
  RpcHandlerEntry twice = {"x.twice", TwiceHandler, nullptr, nullptr, nullptr, nullptr};
  r = brensvc::RunRpcHandler(twice, ParsedCommand{"x.twice", std::nullopt});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "second");
  RpcHandlerEntry silent = {"x.silent", SilentHandler, nullptr, nullptr, nullptr, nullptr};
  r = brensvc::RunRpcHandler(silent, ParsedCommand{"x.silent", std::nullopt});
  // The handler returned TRUE, yet the result is a failure with a fixed text: a return value alone
  // does not count as an answer.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, BRENSVC_REPLY_NO_REPLY);
}

TEST(CommandTable, RefusesNamelessTakenAndServiceNames) {
  brensvc::CommandTable table;
  RpcHandlerEntry entry = {"x.one", SilentHandler, nullptr, nullptr, nullptr, nullptr};
  EXPECT_TRUE(table.Add("p", entry));
  // The same name under another owner is refused too, so names are unique across the whole table
  // and not per owner.
  EXPECT_FALSE(table.Add("q", entry));
  // The first two names belong to the service itself. A name with a blank could not be reached
  // anyway, since ParseHostCommand ends the name at the first blank.
  for (const char *name : {"reset", "pantrel.state", "", "with blank"}) {
    RpcHandlerEntry bad = {name, SilentHandler, nullptr, nullptr, nullptr, nullptr};
    EXPECT_FALSE(table.Add("p", bad)) << name;
  }
  RpcHandlerEntry noHandler = {"x.two", nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_FALSE(table.Add("p", noHandler));
  ASSERT_NE(table.Find("x.one"), nullptr);
  // The refused second Add must not have replaced the first entry, and the entry refused for its
  // null handler must not be found. Lookup is case-sensitive, hence no "X.ONE".
  EXPECT_EQ(table.Find("x.one")->handler, &SilentHandler);
  EXPECT_EQ(table.Find("x.two"), nullptr);
  EXPECT_EQ(table.Find("X.ONE"), nullptr);
}

// The index travels by value inside the data pointer, so two connections of the same function
// yield different entries. The set flag comes back as the value, which shows it reached the
// handler.
GArray *CapsSeven(GObject *, HostAppContext *, gboolean set, gpointer data) {
  Capability cap = {CAPABILITY_KIND_NEW, nullptr, GPOINTER_TO_INT(data), set ? 1u : 0u};
  return BrenTools_WrapArray(&cap, sizeof cap, 1);
}
GArray *CapsNone(GObject *, HostAppContext *, gboolean, gpointer) {
  return nullptr;
}
// Returns an array whose elements are 4 bytes, not the size of a Capability. Reading it as
// capabilities would run past its data, so the collector has to leave it out.
GArray *CapsWrongSize(GObject *, HostAppContext *, gboolean, gpointer) {
  int32_t x = 1;
  return BrenTools_WrapArray(&x, sizeof x, 1);
}

TEST(ServiceObject, CapabilitiesCollectEveryHandlersArray) {
  BrensvcServiceObject *obj = brensvc_service_object_new(nullptr);
  GObject *o = G_OBJECT(obj);
  HostAppContext ctx = {};
  // With no handler connected the result is null, not an empty array.
  EXPECT_EQ(brensvc::EmitCapabilities(o, &ctx, TRUE), nullptr);
  g_signal_connect(o, TOOLS_CORE_SIG_CAPABILITIES, G_CALLBACK(CapsSeven), GINT_TO_POINTER(7));
  g_signal_connect(o, TOOLS_CORE_SIG_CAPABILITIES, G_CALLBACK(CapsNone), nullptr);
  g_signal_connect(o, TOOLS_CORE_SIG_CAPABILITIES, G_CALLBACK(CapsWrongSize), nullptr);
  g_signal_connect(o, TOOLS_CORE_SIG_CAPABILITIES, G_CALLBACK(CapsSeven), GINT_TO_POINTER(9));
  for (gboolean set : {1, 0}) {
    GArray *all = brensvc::EmitCapabilities(o, &ctx, set);
    ASSERT_NE(all, nullptr);
    // Four handlers run but two entries remain: the null array and the one with the wrong element
    // size add nothing, and neither stops the handlers after it. The order is that of connection,
    // 7 before 9.
    ASSERT_EQ(all->len, 2u);
    EXPECT_EQ(g_array_index(all, Capability, 0).index, 7);
    EXPECT_EQ(g_array_index(all, Capability, 1).index, 9);
    EXPECT_EQ(g_array_index(all, Capability, 1).value, set ? 1u : 0u);
    // The collected array belongs to the caller, so each round frees its own.
    g_array_free(all, TRUE);
  }
  // Starts from a non-null junk pointer that is never dereferenced. Finding null afterwards proves
  // that g_object_get wrote the property, not that the variable was left alone.
  ToolsThreadPool *pool = reinterpret_cast<ToolsThreadPool *>(0x1);
  g_object_get(o, TOOLS_CORE_PROP_THREAD_POOL, &pool, nullptr);
  EXPECT_EQ(pool, nullptr);
  g_object_unref(obj);
}

// Shared between the pool's workers, which write it, and the test's thread, which reads it; hence
// the atomics. mainThread is taken at construction, so the object has to be created on the thread
// that counts as the main one.
struct TaskLog {
  std::atomic<int> ran{0};
  std::atomic<int> released{0};
  std::atomic<bool> onWorker{false};
  std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> releaseAfterRun{false};
};

void CountTask(HostAppContext *, gpointer data) {
  auto *log = static_cast<TaskLog *>(data);
  log->onWorker = std::this_thread::get_id() != log->mainThread;
  log->ran++;
}
void CountRelease(gpointer data) {
  auto *log = static_cast<TaskLog *>(data);
  // Records whether the task had already run when its data was released; a release before the run
  // would leave this false.
  log->releaseAfterRun = log->ran.load() > 0;
  log->released++;
}

TEST(ThreadPool, SubmitRunsTaskThenDtorOnAWorker_AndIdleComesOnTheMainContext) {
  brensvc::ThreadPool pool(g_main_context_default(), 2);
  BrensvcServiceObject *obj = brensvc_service_object_new(pool.Record());
  HostAppContext ctx = {};
  ctx.serviceObject = G_OBJECT(obj);
  ToolsThreadPool *record = nullptr;
  g_object_get(ctx.serviceObject, TOOLS_CORE_PROP_THREAD_POOL, &record, nullptr);
  // The property hands out the pool's own record, so a plugin holding just the context can reach
  // submit through the service object.
  ASSERT_EQ(record, pool.Record());

  TaskLog log;
  ASSERT_TRUE(record->submit(&ctx, CountTask, &log, CountRelease));
  bool idle = false;
  // The callback writes a local variable, and the task uses the local log, so the test must see it
  // idle before going on. StepUntil runs the main context, on which the callback arrives.
  pool.WhenIdle([&] { idle = true; });
  ASSERT_TRUE(StepUntil([&] { return idle; }));
  EXPECT_EQ(log.ran, 1);
  EXPECT_EQ(log.released, 1);
  EXPECT_TRUE(log.onWorker);
  EXPECT_TRUE(log.releaseAfterRun);
  EXPECT_EQ(pool.Pending(), 0u);

  // a context without the service object is refused, so is a stopping pool
  HostAppContext stranger = {};
  EXPECT_FALSE(record->submit(&stranger, CountTask, &log, CountRelease));
  pool.StopAccepting();
  EXPECT_FALSE(record->submit(&ctx, CountTask, &log, CountRelease));
  EXPECT_EQ(log.ran, 1);
  EXPECT_EQ(log.released, 1); // a refused task's data stays the caller's
  g_object_unref(obj);
}

// GLib's pool threads of this process, by their names
int PoolThreads() {
  int n = 0;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (struct dirent *e = readdir(tasks)) {
      // Reads the thread's name from its comm file. If the thread ends between the listing and
      // this read, getline fails and it is not counted.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      // Skips "." and "..", and also "pool-spawner", GLib's helper that starts pool threads: it
      // stays alive and would spoil the count.
      if (e->d_name[0] != '.' && std::getline(comm, name) && name.rfind("pool", 0) == 0 &&
          name != "pool-spawner") {
        n++;
      }
    }
    closedir(tasks);
  }
  return n;
}

// A worker that ran out of work ends soon (GLib's half second), not after
// idling 15 s more among GLib's unused threads: a service whose next task is
// an hour away keeps no thread (nor its wake-up) for it.  The bound is
// generous; the fault it catches is the 15 s.
TEST(ThreadPool, AWorkerEndsSoonAfterTheLastTask_AndTheDrainedHookRunsOncePerDrain) {
  brensvc::ThreadPool pool(g_main_context_default(), 2);
  BrensvcServiceObject *obj = brensvc_service_object_new(pool.Record());
  HostAppContext ctx = {};
  ctx.serviceObject = G_OBJECT(obj);
  std::vector<std::string> order;
  pool.OnDrained([&] { order.push_back("drained"); });
  // Taken before the first submit, so threads that other pools in the process already hold are not
  // blamed on this one.
  const int before = PoolThreads();

  for (int round = 1; round <= 2; round++) {
    TaskLog log;
    ASSERT_TRUE(pool.Record()->submit(&ctx, CountTask, &log, CountRelease));
    ASSERT_TRUE(pool.Record()->submit(&ctx, CountTask, &log, CountRelease));
    pool.WhenIdle([&] { order.push_back("idle"); });
    // Two entries are due per round, so size 2 ends round 1 and size 4 ends round 2. Waiting here
    // also keeps the round's log alive until both tasks are through with it.
    ASSERT_TRUE(StepUntil([&] { return order.size() == static_cast<size_t>(2 * round); }));
    EXPECT_EQ(log.ran, 2);
    // once per drain, after what waited for it; never while a task runs
    EXPECT_EQ(order[2 * round - 2], "idle");
    EXPECT_EQ(order[2 * round - 1], "drained");
    // Polled, because the thread ends some time after the drained hook. The 5 s limit lies well
    // above the half second expected and well below the 15 s to be caught.
    EXPECT_TRUE(StepUntil([&] { return PoolThreads() == before; }, 5000))
        << PoolThreads() << " pool threads still there, " << before << " before";
  }
  g_object_unref(obj);
}

// what /proc/self/smaps says is resident of the mapping that begins at start
long MappingRssKiB(const void *start) {
  // smaps begins a mapping with "start-end" in lowercase hex without 0x, so this prefix, dash
  // included, matches the whole start address.
  char head[32];
  snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(start));
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    // Tells a mapping's header from its field lines. The hex digit alone is not enough:
    // "AnonHugePages:" also begins with one, but it has no dash ahead of its first blank.
    if (line.find('-') != std::string::npos && line.find(' ') > line.find('-') &&
        isxdigit(static_cast<unsigned char>(line[0]))) {
      // Set afresh at each header, so an Rss line of the next mapping is not taken for this one.
      inside = line.rfind(head, 0) == 0;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      // Skips the four characters of "Rss:"; atol passes over the blanks and stops before the
      // unit.
      return atol(line.c_str() + 4);
    }
  }
  // No mapping starts exactly at this address. The -1 fails the tests that ask for a minimum, but
  // would pass one that asks for a maximum.
  return -1;
}

// The trim at idle gives back the file pages only this process holds (the
// code a run used); what it wrote and what others map stay.
TEST(IdleTrim, PagesOutAPrivateReadOnlyFileMapping_ButNotAWrittenOne) {
  testsupport::TempRoots roots;
  const std::string path = roots.Tmp() + "/pages.bin";
  constexpr size_t kBytes = 4 << 20;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string chunk(1 << 20, 'x');
  for (size_t done = 0; done < kBytes; done += chunk.size()) {
    ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  ASSERT_EQ(fsync(fd), 0); // clean pages, as a library's are
  auto *readOnly = static_cast<volatile char *>(
      mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE, fd, 0));
  auto *written = static_cast<char *>(
      mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  // The mappings keep the file open by themselves, so the descriptor can go.
  close(fd);
  ASSERT_NE(readOnly, MAP_FAILED);
  ASSERT_NE(written, MAP_FAILED);
  long sum = 0;
  // Touching one byte per 4096 makes the whole page resident. The read faults in the file's page,
  // while the write gives the second mapping a private copy that the file cannot restore. The
  // volatile pointer keeps the reads from being optimised away.
  for (size_t at = 0; at < kBytes; at += 4096) {
    sum += readOnly[at];
    written[at] = 'y';
  }
  // 4 MiB are 1024 steps of 4096, each reading 'x' (120), which makes 122880. Using the sum also
  // proves the mapping shows the file's bytes.
  EXPECT_EQ(sum, 'x' * static_cast<long>(kBytes / 4096));
  const void *ro = const_cast<char *>(readOnly);
  // Asks for 3 of the 4 MiB, to leave some slack. Without this check, a mapping that was never
  // resident would pass the test further down.
  ASSERT_GE(MappingRssKiB(ro), 3 * 1024);

  long noticedKiB = -1;
  size_t noticedMappings = 0;
  long roBeforePageOut = -1;
  // The callback measures the read-only mapping itself, so its value shows whether the notice
  // comes ahead of the page-out.
  brensvc::IdleTrimResult trim = brensvc::TrimIdleMemory([&](long rssKiB, size_t mappings) {
    noticedKiB = rssKiB;
    noticedMappings = mappings;
    roBeforePageOut = MappingRssKiB(ro);
  });
  EXPECT_GE(trim.mappingsPagedOut, 1u);
  EXPECT_GT(noticedKiB, 0);
  // The notice may count more mappings than were paged out in the end, but not fewer.
  EXPECT_GE(noticedMappings, trim.mappingsPagedOut);
  EXPECT_GE(roBeforePageOut, 3 * 1024); // told before, not after
  EXPECT_LE(trim.rssAfterKiB, noticedKiB);
  EXPECT_GT(trim.rssBeforeKiB, 0);
  EXPECT_LT(MappingRssKiB(ro), 1024) << "the read-only file mapping stayed resident";
  // the written copy is this process's data: it stays, and reads back
  EXPECT_GE(MappingRssKiB(written), 3 * 1024);
  for (size_t at = 0; at < kBytes; at += 4096) {
    ASSERT_EQ(written[at], 'y');
    ASSERT_EQ(readOnly[at], 'x'); // faulted back in from the file
  }
  munmap(const_cast<char *>(readOnly), kBytes);
  munmap(written, kBytes);
}

// The host's end for the host link: says who it is, and answers nothing
// else.
class QuietPeer {
public:
  explicit QuietPeer(const std::string &path) {
    // A SEQPACKET socket keeps message boundaries, so one recv gives one frame and Run needs no
    // reassembly.
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is left over, so the path stays NUL-terminated; a
    // longer one would be cut short.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_, 1), 0);
    // Started last, when the socket already listens. A link started after the constructor returns
    // can therefore connect at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~QuietPeer() {
    // The flag comes first, then the join, and the descriptors are closed after that, because Run
    // still uses them. Its 20 ms poll limits how long the join waits for the flag to be seen.
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) {
      close(conn_);
    }
    close(listen_);
  }
  size_t Count(const std::string &text) {
    // The test's threads count while Run appends, so both take the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(requests_.begin(), requests_.end(), text));
  }

private:
  void Run() {
    namespace wire = brentools::wire;
    // Room for the header and the largest payload, so no permitted frame is cut off by recv.
    std::string buf(sizeof(wire::Header) + wire::kMaxPayload, '\0');
    while (!stop_) {
      // Serves a single connection: once one is accepted, the listening socket is no longer
      // polled.
      struct pollfd p = {conn_ >= 0 ? conn_ : listen_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      if (conn_ < 0) {
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      ssize_t n = recv(conn_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        return;
      }
      std::optional<wire::Frame> frame = wire::Decode(buf.data(), static_cast<size_t>(n));
      if (!frame || frame->kind != wire::Kind::Request) {
        continue;
      }
      {
        // Recorded before any reply goes out, so a sender that has its answer also finds its
        // request in Count. The inner block releases the lock ahead of the send.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(frame->payload);
      }
      if (frame->payload == BRENCHECK_VERSION_COMMAND) {
        // The reply carries the request's id, which ties it to the request that is waiting.
        std::string out = wire::Encode({wire::Kind::Reply, true, true, frame->id, "7 2"});
        send(conn_, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }

  int listen_ = -1;
  int conn_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// What the main loop waits for on the host is bounded at start and cut at
// once by a stop heard on another thread; the sends of other threads (the
// pool's) wait for their reply as before.  Who the host is stands for the
// connection.
TEST(HostLink, MainLoopSendsAreBoundAtStartAndCutAtTheStop_OthersAreNot) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  testsupport::TempRoots roots;
  std::string path = roots.Runtime() + "/host.sock";
  QuietPeer peer(path);
  int ups = 0;
  brensvc::HostLink link(path, g_main_context_default(),
                         {[&](bool, bool) { ups++; }, [] {},
                          [](brentools::HostCommand command) { command.reply(false, ""); }});
  constexpr auto kReplyTimeout = 1500ms;
  link.SetReplyTimeout(kReplyTimeout);
  link.Start();
  ASSERT_TRUE(StepUntil([&] { return ups == 1; }));
  RpcResult who = link.Channel()->Send(BRENCHECK_VERSION_COMMAND);
  EXPECT_TRUE(who.ok);
  EXPECT_EQ(who.reply, "7 2");
  // The peer saw the question once in total although the test has just sent it: the answer was
  // known from connecting and no second request went out.
  EXPECT_EQ(peer.Count(BRENCHECK_VERSION_COMMAND), 1u);

  // at start: the main loop's send ends with the bound, not its reply timeout
  Clock::time_point started = Clock::now();
  link.BoundMainSends(started + 200ms);
  EXPECT_FALSE(link.Channel()->Send("bounded").ok);
  EXPECT_GE(Clock::now() - started, 200ms);
  // The window is 200 ms to 1000 ms. A send that ran into its own 1500 ms reply timeout would miss
  // it by half a second.
  EXPECT_LT(Clock::now() - started, kReplyTimeout - 500ms);
  // Lifts the bound, so that the next main send can be ended early by the cut alone.
  link.BoundMainSends(std::nullopt);

  // Runs on a thread of its own and is waiting when the cut comes. It measures its own duration,
  // as the main thread is busy with another send.
  auto pool = std::async(std::launch::async, [&] {
    Clock::time_point start = Clock::now();
    bool ok = link.Channel()->Send("pool").ok;
    return std::make_pair(ok, Clock::now() - start);
  });
  std::thread stopper([&] {
    // Waits up to 10 s (1000 times 10 ms) until the peer has received "main". Cutting sooner could
    // hit the send before it went out, and the test would not show that a waiting send is woken.
    for (int i = 0; i < 1000 && peer.Count("main") == 0; i++) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    link.CutForStop();
  });
  started = Clock::now();
  EXPECT_FALSE(link.Channel()->Send("main").ok);
  EXPECT_LT(Clock::now() - started, kReplyTimeout - 500ms);
  stopper.join();
  // until the stop begins, the main loop's sends fail at once, unsent
  EXPECT_FALSE(link.Channel()->Send("after the cut").ok);
  EXPECT_EQ(peer.Count("after the cut"), 0u);
  auto [ok, took] = pool.get();
  EXPECT_FALSE(ok);
  // The full 1500 ms passed although the cut fell within them, so the cut left this thread's send
  // alone.
  EXPECT_GE(took, kReplyTimeout);
  EXPECT_EQ(peer.Count("pool"), 1u);
  link.Stop();
}

class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    // The capture is shared by the whole process; without clearing, a line from an earlier test
    // could satisfy a wait in this one.
    testsupport::LogCapture::Get().Clear();
  }
  void Write(const std::string &text) {
    // Writes a temporary file and renames it over the path. Readers see the old or the new file,
    // not a partial one, and a symlink at the path is itself replaced instead of its target being
    // written.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                    nullptr));
  }
  std::string Value() {
    g_autofree char *v = BrenTools_ConfigGetString(config.KeyFile(), "g", "k", "absent");
    return v;
  }
  // The order of these members matters: path is built from roots and config from path. Destruction
  // runs the other way, so config goes before the temporary folder.
  testsupport::TempRoots roots;
  std::string path = roots.Top() + "/tools.conf";
  brensvc::ServiceConfig config{path};
  int reloads = 0;
};

TEST_F(ConfigTest, ReloadsEachChangeOnce_KeepsTheOldOneWhenBroken) {
  Write("[g]\nk=1\n");
  config.Load();
  // Kept to check at the end of the reload that the object is the same one: its contents change,
  // while pointers handed out earlier stay good.
  GKeyFile *keyFile = config.KeyFile();
  EXPECT_EQ(Value(), "1");
  std::vector<std::function<void()>> deferred;
  // Stores the apply step instead of running it, which stands in for a service that is busy. The
  // test decides when the safe point has come.
  ASSERT_TRUE(config.Watch([&](std::function<void()> apply) { deferred.push_back(apply); },
                           [&] { reloads++; }));
  Write("[g]\nk=2\n");
  // held back until the safe point comes
  ASSERT_TRUE(StepUntil([&] { return !deferred.empty(); }));
  EXPECT_EQ(Value(), "1");
  // a change while the apply waits joins it: one apply, the newest bytes
  Write("[g]\nk=3\n");
  // Waits for the log line, since a change that joins a waiting apply shows up neither in deferred
  // nor in reloads.
  ASSERT_TRUE(StepUntil([&] {
    return testsupport::LogCapture::Get().Contains(
        BRENSVC_LOG_DOMAIN,
        "config: " + path + " changed again; the waiting reload takes the new file\n");
  }));
  ASSERT_EQ(deferred.size(), 1u);
  deferred[0]();
  deferred.clear();
  // Two changes of the file, one reload: the value goes from 1 straight to 3.
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(Value(), "3");
  EXPECT_EQ(config.KeyFile(), keyFile);

  // unparsable: nothing changes, nothing is announced
  Write("[g\nk=4\n");
  // The parser's own message follows the fixed text, so only the start of the line is compared.
  ASSERT_TRUE(StepUntil([&] {
    std::string start = "config: cannot parse " + path + ", keeping the previous configuration: ";
    for (const auto &line : testsupport::LogCapture::Get().Texts(BRENSVC_LOG_DOMAIN)) {
      if (line.rfind(start, 0) == 0) {
        return true;
      }
    }
    return false;
  }));
  // The broken file did not even queue an apply, so parsing comes before the deferral. The next
  // valid file must still get through.
  EXPECT_TRUE(deferred.empty());
  EXPECT_EQ(Value(), "3");
  Write("[g]\nk=5\n");
  ASSERT_TRUE(StepUntil([&] { return !deferred.empty(); }));
  deferred[0]();
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(Value(), "5");
  // The watch's callbacks refer to the local deferred, while config is a fixture member that
  // outlives it, so watching has to end inside the test.
  config.StopWatching();
}

TEST_F(ConfigTest, BrokenOrMissingFileAtStartGivesTheDefaults) {
  // Nothing has been written yet, so this load meets a missing file; the second one meets a file
  // that does not parse. Both leave a usable key file in which every lookup falls back to its
  // default.
  config.Load();
  EXPECT_EQ(Value(), "absent");
  Write("not a key file\n");
  config.Load();
  EXPECT_EQ(Value(), "absent");
}

// Whatever the path is, when it is no regular file of at most 4 MiB it is
// not read (nothing blocks, nothing grows): the previous configuration stays.
TEST_F(ConfigTest, OnlyARegularFileOfBoundedSizeIsRead) {
  Write("[g]\nk=1\n");
  config.Load();
  // The apply runs at once here, and the test asks for each load itself with Reload, so the count
  // can be checked right after the call.
  ASSERT_TRUE(config.Watch([](std::function<void()> apply) { apply(); }, [&] { reloads++; }));
  std::string other = roots.Top() + "/other";
  struct Case {
    const char *what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "not a regular file"},
      {"link to a fifo",
       [&] {
         ASSERT_EQ(mkfifo(other.c_str(), 0644), 0);
         ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
       },
       "not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
       "not a regular file"},
      {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, "not a regular file"},
      {"too large",
       [&] { Write("[g]\nk=2\n#" + std::string(brensvc::ServiceConfig::kMaxBytes, 'x') + "\n"); },
       "larger than 4 MiB"},
  };
  // The cases share one path, and the value 1 loaded above must survive them all. The last case is
  // too large because its comment line alone holds kMaxBytes characters.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left: rmdir takes a folder, unlink the rest. The call that
    // does not fit simply fails, and its result is ignored.
    rmdir(path.c_str());
    unlink(path.c_str());
    unlink(other.c_str());
    c.make();
    // Cleared after the object is made and before the reload, so the warning found below belongs
    // to this case.
    testsupport::LogCapture::Get().Clear();
    config.Reload();
    EXPECT_TRUE(testsupport::LogCapture::Get().Contains(
        BRENSVC_LOG_DOMAIN,
        "config: cannot read " + path + ": " + c.why + "; keeping the previous configuration\n",
        G_LOG_LEVEL_WARNING));
    EXPECT_EQ(Value(), "1");
    EXPECT_EQ(reloads, 0);
  }
  rmdir(path.c_str());
  unlink(path.c_str());
  // a link to a regular file is fine; the cap itself still loads
  Write("[g]\nk=3\n");
  // Moves the file aside and puts a link in its place. Write cannot be used for later edits, as it
  // would replace the link.
  ASSERT_EQ(rename(path.c_str(), other.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
  config.Reload();
  EXPECT_EQ(Value(), "3");
  EXPECT_EQ(reloads, 1);
  std::string atCap = "[g]\nk=4\n#";
  // The text so far has 9 bytes and the newline takes one more, so with a cap of 4194304 bytes
  // 4194294 fill characters bring the file to exactly the cap.
  atCap += std::string(brensvc::ServiceConfig::kMaxBytes - atCap.size() - 1, 'x') + "\n";
  ASSERT_TRUE(g_file_set_contents(other.c_str(), atCap.data(), static_cast<gssize>(atCap.size()),
                                  nullptr));
  config.Reload();
  EXPECT_EQ(Value(), "4");
  EXPECT_EQ(reloads, 2);
  // the same bytes again are no change
  config.Reload();
  EXPECT_EQ(reloads, 2);
  config.StopWatching();
}

TEST_F(ConfigTest, EditingTheFileALinkPointsToReloads_AlsoAfterTheLinkMoves) {
  std::string dirA = roots.Top() + "/a", dirB = roots.Top() + "/b";
  ASSERT_EQ(mkdir(dirA.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dirB.c_str(), 0755), 0);
  auto put = [](const std::string &p, const std::string &text) {
    ASSERT_TRUE(g_file_set_contents(p.c_str(), text.data(), static_cast<gssize>(text.size()),
                                    nullptr));
  };
  put(dirA + "/tools.conf", "[g]\nk=a1\n");
  put(dirB + "/tools.conf", "[g]\nk=b1\n");
  ASSERT_EQ(symlink((dirA + "/tools.conf").c_str(), path.c_str()), 0);
  config.Load();
  ASSERT_TRUE(config.Watch([](std::function<void()> apply) { apply(); }, [&] { reloads++; }));
  EXPECT_EQ(Value(), "a1");
  // only the target changes: nothing happens in the link's own folder
  put(dirA + "/tools.conf", "[g]\nk=a2\n");
  // The edit replaced the file in the target's folder, so the reload shows that this folder is
  // watched too.
  ASSERT_TRUE(StepUntil([&] { return reloads == 1; }));
  EXPECT_EQ(Value(), "a2");
  // the link points elsewhere: that file now, and edits of it
  std::string tmpLink = roots.Top() + "/link.new";
  // The new link is made under another name and renamed over the path, so the path exists at every
  // moment and a reload cannot find it missing.
  ASSERT_EQ(symlink((dirB + "/tools.conf").c_str(), tmpLink.c_str()), 0);
  ASSERT_EQ(rename(tmpLink.c_str(), path.c_str()), 0);
  ASSERT_TRUE(StepUntil([&] { return reloads == 2; }));
  EXPECT_EQ(Value(), "b1");
  put(dirB + "/tools.conf", "[g]\nk=b2\n");
  ASSERT_TRUE(StepUntil([&] { return reloads == 3; }));
  EXPECT_EQ(Value(), "b2");
  // the old target is not watched any more
  put(dirA + "/tools.conf", "[g]\nk=a3\n");
  // Sleeps three settle times, then steps the context for 50 ms so that any reload that was queued
  // would run. The condition is always false on purpose, which makes StepUntil a plain wait; its
  // result is not needed.
  g_usleep(3 * brensvc::ServiceConfig::kSettleMs * 1000);
  StepUntil([] { return false; }, 50);
  EXPECT_EQ(reloads, 3);
  EXPECT_EQ(Value(), "b2");
  config.StopWatching();
}

TEST(LogLine, TimestampHasMilliseconds) {
  // Built as local time, so the expected text holds in whatever time zone the test runs.
  g_autoptr(GDateTime) t = g_date_time_new_local(2024, 3, 9, 7, 5, 4.0);
  ASSERT_NE(t, nullptr);
  for (int ms : {0, 7, 999}) {
    // The extra 999 microseconds show that the milliseconds are cut, not rounded: 7999 gives .007,
    // and 999999 stays .999 instead of moving to the next second.
    gint64 us = g_date_time_to_unix(t) * G_USEC_PER_SEC + ms * 1000 + 999;
    g_autofree char *text = brensvc::FormatLogTime(us);
    g_autofree char *want = g_strdup_printf("2024-03-09 07:05:04.%03d", ms);
    EXPECT_STREQ(text, want);
  }
}

// lines of one second share its text; each other second gets its own, also
// when an earlier one comes again (lines of two threads may interleave so)
TEST(LogLine, TimestampFollowsTheSecondBackAndForth) {
  g_autoptr(GDateTime) t = g_date_time_new_local(2024, 3, 9, 23, 59, 59.0);
  ASSERT_NE(t, nullptr);
  const gint64 base = g_date_time_to_unix(t) * G_USEC_PER_SEC;
  struct {
    gint64 us;
    const char *want;
  } cases[] = {
      {base + 5000, "2024-03-09 23:59:59.005"},
      {base + G_USEC_PER_SEC, "2024-03-10 00:00:00.000"},
      {base + 999999, "2024-03-09 23:59:59.999"},
      {base + 61 * G_USEC_PER_SEC + 42000, "2024-03-10 00:01:00.042"},
  };
  // The order is the point: one second, the next one across midnight with a new date, back to the
  // first, then 61 s on. A stale text kept from the previous call would show as a wrong date or
  // time.
  for (const auto &c : cases) {
    g_autofree char *text = brensvc::FormatLogTime(c.us);
    EXPECT_STREQ(text, c.want);
  }
}

TEST(LogLine, DebugModeIsForOurOwnDomains) {
  for (const char *own : {"brensvc", "brentools", "wincompat", "pantrelUpgrade", "alpha"}) {
    EXPECT_TRUE(brensvc::IsOwnLogDomain(own)) << own;
  }
  // A message logged without a domain counts as our own.
  EXPECT_TRUE(brensvc::IsOwnLogDomain(nullptr));
  for (const char *glib : {"GLib", "GLib-GIO", "GLib-GObject", "GModule", "GThread", "libsoup"}) {
    EXPECT_FALSE(brensvc::IsOwnLogDomain(glib)) << glib;
  }
}

TEST(LogLine, OneLinePerMessage) {
  // A newline is added just where the message lacks one, so both kinds end in exactly one.
  g_autofree char *a = brensvc::FormatLogLine(G_LOG_LEVEL_INFO, "pantrelUpgrade", "text.\n");
  EXPECT_STREQ(a, "INFO pantrelUpgrade: text.\n");
  g_autofree char *b = brensvc::FormatLogLine(G_LOG_LEVEL_WARNING, "brensvc", "no newline");
  EXPECT_STREQ(b, "WARNING brensvc: no newline\n");
}

// what the journal writer is handed, kept by a writer in its place
std::vector<std::pair<std::string, std::string>> gJournalFields;

GLogWriterOutput KeepJournalFieldsCb(GLogLevelFlags, const GLogField *fields, gsize n, gpointer) {
  // Each call replaces the previous message's fields, so a comparison sees the latest call alone.
  gJournalFields.clear();
  for (gsize i = 0; i < n; i++) {
    const char *value = static_cast<const char *>(fields[i].value);
    // A negative length marks a NUL-terminated value, otherwise it is the byte count. The bytes
    // are copied because the fields belong to the caller and may be gone after the return.
    gsize length = fields[i].length < 0 ? strlen(value) : static_cast<gsize>(fields[i].length);
    gJournalFields.emplace_back(fields[i].key, std::string(value, length));
  }
  return G_LOG_WRITER_HANDLED;
}

// journalctl -o cat showed an empty line after each of our lines: the
// journal keeps MESSAGE as given, and every line of ours ends in "\n"
TEST(LogLine, TheJournalGetsEachMessageWithoutItsFinalNewline) {
  struct Case {
    const char *message;
    gssize length; // as the field gives it; -1: NUL-terminated
    const char *want;
  } cases[] = {
      {"text.\n", -1, "text."},
      {"no newline", -1, "no newline"},
      {"only one goes\n\n", -1, "only one goes\n"},
      {"inner\nlines stay\n", -1, "inner\nlines stay"},
      {"\n", -1, ""},
      {"", -1, ""},
      {"sized\nrest", 6, "sized"},
  };
  for (const Case &c : cases) {
    // The domain ends in a newline on purpose: it must arrive unchanged, since only MESSAGE is
    // trimmed. In the sized case, length 6 covers "sized" and its newline, so the "rest" behind it
    // must neither appear nor hide the newline.
    const GLogField fields[] = {{"PRIORITY", "4", -1},
                                {"GLIB_DOMAIN", "brensvc\n", -1},
                                {"MESSAGE", c.message, c.length},
                                {"CODE_LINE", "12", -1}};
    // The result of the writer passed in is returned to the caller.
    EXPECT_EQ(brensvc::WriteToJournal(G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields),
                                      KeepJournalFieldsCb),
              G_LOG_WRITER_HANDLED);
    std::vector<std::pair<std::string, std::string>> want = {{"PRIORITY", "4"},
                                                              {"GLIB_DOMAIN", "brensvc\n"},
                                                              {"MESSAGE", c.want},
                                                              {"CODE_LINE", "12"}};
    // Compares names, values and order together, so a field that is dropped, added or moved fails
    // as well.
    EXPECT_EQ(gJournalFields, want) << c.message;
  }
}

} // namespace
