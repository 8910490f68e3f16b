// The transfer wrapper and its two callbacks (progress lines at each new
// five-percent step, the watch on the run's cancel flag), and the fetch of
// one file from the host's own HTTP store with its faults: failed requests,
// a short body, a slow body cancelled halfway.
#include "testHost.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <brentools/runStatus.h>
#include <wincompat/events.h>

#include "../resources/resourceTestUtil.h"
#include "ptUpgradeInt.h"
#include "storeClient.h"
#include "systemHarness.h"

namespace pttest {
namespace {

using restest::kDebug;
using restest::kInfo;
using restest::kWarning;
using restest::Line;
using systest::JsonValue;

constexpr const char *kEnteringClient = "Entering PTClient_GetContent.\n";

void ClearLog() { testsupport::LogCapture::Get().Clear(); }

size_t CountLines(const std::string &prefix) {
  size_t n = 0;
  for (const Line &l : restest::PluginLines()) {
    n += l.second.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

std::string Bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) {
    out[i] = static_cast<char>('a' + i % 26);
  }
  return out;
}

// One progress line, as read back from the log.
struct Progress {
  int64_t received = 0, total = 0;
  int percent = 0;
};

std::vector<Progress> ProgressLines() {
  std::vector<Progress> out;
  for (const Line &l : restest::PluginLines()) {
    Progress p;
    char tail = 0;
    if (sscanf(l.second.c_str(),
               "PTClientProgress: Received bytes: %" SCNd64 " of %" SCNd64 " (%d%%)%c",
               &p.received, &p.total, &p.percent, &tail) == 4 &&
        tail == '\n') {
      EXPECT_EQ(l.first, kDebug);
      out.push_back(p);
    }
  }
  return out;
}

// brenhost serving a store folder of its own, with the fault knobs given
class StoreHost {
public:
  StoreHost(const std::string &top, const std::vector<std::string> &knobs) {
    // files of its own: a transcript left by an earlier host would name its address
    static int runs = 0;
    std::string base = top + "/store-host-" + std::to_string(++runs);
    dir_ = base + ".store";
    transcript_ = base + ".jsonl";
    EXPECT_EQ(mkdir(dir_.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((dir_ + "/v").c_str(), 0755), 0);
    std::vector<std::string> argv = {PT_BRENHOST_PATH, "--socket",  base + ".sock",
                                     "--transcript",   transcript_, "--store",
                                     dir_,             "--no-console"};
    argv.insert(argv.end(), knobs.begin(), knobs.end());
    EXPECT_TRUE(child_.Start(argv, base + ".out", base + ".err"));
    systest::WaitUntil([this] {
      for (const auto &record : Records()) {
        auto url = record.find("url");
        if (url != record.end()) {
          url_ = url->second.string;
          return true;
        }
      }
      return false;
    });
    EXPECT_FALSE(url_.empty()) << "the store did not come up";
  }
  ~StoreHost() {
    child_.Signal(SIGTERM);
    EXPECT_EQ(child_.Wait(systest::kTimeout), 0) << "brenhost did not end cleanly";
  }
  const std::string &Url() const { return url_; }
  void Put(const std::string &name, const std::string &bytes) {
    g_autofree gchar *folder = g_path_get_dirname((dir_ + "/v/" + name).c_str());
    ASSERT_EQ(g_mkdir_with_parents(folder, 0755), 0);
    restest::MakeFile(dir_ + "/v/" + name, bytes);
  }
  // the GET requests of the store path that the host has finished
  std::vector<std::map<std::string, JsonValue>> Gets(const std::string &path) const {
    std::vector<std::map<std::string, JsonValue>> out;
    for (auto &record : Records()) {
      auto method = record.find("method");
      auto p = record.find("path");
      if (method != record.end() && method->second.string == "GET" && p != record.end() &&
          p->second.string == path) {
        out.push_back(record);
      }
    }
    return out;
  }
  // waits for n of them; then a moment more, so that one too many shows
  std::vector<std::map<std::string, JsonValue>> WaitForGets(const std::string &path,
                                                            size_t n) const {
    systest::WaitUntil([&] { return Gets(path).size() >= n; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Gets(path);
  }

private:
  std::vector<std::map<std::string, JsonValue>> Records() const {
    std::vector<std::map<std::string, JsonValue>> out;
    std::ifstream in(transcript_);
    for (std::string line; std::getline(in, line);) {
      auto fields = systest::ParseFlatJson(line);
      auto dir = fields ? fields->find("dir") : decltype(fields->find("dir")){};
      if (fields && dir != fields->end() && dir->second.string == "store") {
        out.push_back(*fields);
      }
    }
    return out;
  }

  std::string dir_, transcript_, url_;
  systest::Child child_;
};

class StoreClient : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    local_ = host().Roots().Tmp() + "/run/";
    ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
  }
  std::unique_ptr<StoreHost> StartStore(const std::vector<std::string> &knobs = {}) {
    auto store = std::make_unique<StoreHost>(host().Roots().Top(), knobs);
    host().SetString("brentools", "pantrel-url", store->Url().c_str());
    return store;
  }
  std::string local_;
};

// ---- the callbacks -----------------------------------------------------

// What the plug-in reports to the service while it is set: the status
// texts systemd would hear, and the runs the history would keep.
class StatusRecorder {
public:
  struct Run {
    std::string trigger, outcome;
  };
  StatusRecorder() {
    BrenToolsStatusSink sink = {};
    sink.setStatus = [](const char *text, void *data) {
      auto *self = static_cast<StatusRecorder *>(data);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->texts_.push_back(text);
      self->order_.push_back(std::string("status ") + text);
    };
    sink.recordRun = [](const BrenToolsRunRecord *record, void *data) {
      auto *self = static_cast<StatusRecorder *>(data);
      std::function<void()> onRun;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->runs_.push_back({record->trigger, record->outcome});
        self->order_.push_back(std::string("run ") + record->outcome);
        onRun = self->onRun_;
      }
      if (onRun) {
        onRun();
      }
    };
    sink.data = this;
    BrenTools_SetStatusSink(&sink);
  }
  ~StatusRecorder() { BrenTools_SetStatusSink(nullptr); }
  StatusRecorder(const StatusRecorder &) = delete;
  StatusRecorder &operator=(const StatusRecorder &) = delete;
  // the status texts since the last call
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(texts_, {});
  }
  std::vector<Run> Runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  // statuses and runs, as "status TEXT" and "run OUTCOME", in order
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  // called on the reporting thread as each run is recorded
  void OnRun(std::function<void()> onRun) {
    std::lock_guard<std::mutex> lock(mutex_);
    onRun_ = std::move(onRun);
  }

private:
  std::mutex mutex_;
  std::vector<std::string> texts_, order_;
  std::vector<Run> runs_;
  std::function<void()> onRun_;
};

TEST_F(StoreClient, ProgressLogsEachNewFivePercentStepAndTheStepCarriesOver) {
  struct Call {
    int64_t total, received;
    const char *line; // nullptr: none
    int32_t stepAfter;
  };
  const std::vector<Call> calls = {
      {0, 0, nullptr, 0}, // the size is not known yet: no percentage
      {1000, 0, nullptr, 0},
      {1000, 49, nullptr, 0},
      {1000, 50, "50 of 1000 (5%)", 1},
      {1000, 99, nullptr, 1},
      {1000, 100, "100 of 1000 (10%)", 2},
      {1000, 399, "399 of 1000 (39%)", 7}, // over several steps: one line
      {1000, 1000, "1000 of 1000 (100%)", 20},
      // the next transfer: its 0 % is a new step after the 100 % before
      {0, 0, nullptr, 20},
      {2000, 0, "0 of 2000 (0%)", 0},
      {2000, 0, nullptr, 0},
      {2000, 2000, "2000 of 2000 (100%)", 20},
  };
  StatusRecorder status;
  gLastProgressStep = 0; // as at load
  gLastStatusStep = 0;
  uint8_t logging = 0;
  for (size_t i = 0; i < calls.size(); i++) {
    const Call &c = calls[i];
    SCOPED_TRACE(testing::Message() << "call " << i << ": " << c.received << " of " << c.total);
    ClearLog();
    EXPECT_TRUE(PTClientProgress(c.total, c.received, &logging));
    std::vector<Line> expected;
    std::vector<std::string> expectedStatus;
    if (c.line != nullptr) {
      expected.push_back(
          {kDebug, std::string("PTClientProgress: Received bytes: ") + c.line + "\n"});
      // the service hears the same steps
      std::string line = c.line;
      expectedStatus.push_back("downloading " + line.substr(line.find('(') + 1,
                                                            line.find(')') - line.find('(') - 1));
    }
    EXPECT_EQ(restest::PluginLines(), expected);
    EXPECT_EQ(status.Take(), expectedStatus);
    EXPECT_EQ(gLastProgressStep, c.stepAfter);
  }

  // while its byte is set it neither logs nor moves the step
  uint8_t quiet = 1;
  ClearLog();
  EXPECT_TRUE(PTClientProgress(1000, 500, &quiet));
  EXPECT_TRUE(restest::PluginLines().empty());
  EXPECT_TRUE(status.Take().empty());
  EXPECT_EQ(gLastProgressStep, 20);
}

// A run with a cancel reference logs no progress and leaves the step of
// the progress lines alone; the service's status still shows how far its
// download has come.
TEST_F(StoreClient, CancelCallbackStopsTheTransferOnceTheFlagIsSet) {
  StatusRecorder status;
  std::atomic<uint8_t> cancel{0};
  gLastProgressStep = 3;
  gLastStatusStep = 0;
  EXPECT_TRUE(PTUpgradeGetFileIsCancelCb(1000, 300, &cancel));
  EXPECT_TRUE(PTUpgradeGetFileIsCancelCb(1000, 320, &cancel));
  EXPECT_TRUE(PTUpgradeGetFileIsCancelCb(1000, 350, &cancel));
  EXPECT_TRUE(restest::PluginLines().empty());
  EXPECT_EQ(status.Take(), (std::vector<std::string>{"downloading 30%", "downloading 35%"}));
  EXPECT_EQ(gLastProgressStep, 3);
  cancel = 1;
  // a new step, but cancelled: the warning alone
  EXPECT_FALSE(PTUpgradeGetFileIsCancelCb(1000, 500, &cancel));
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{
                {kWarning, "PTUpgradeGetFileIsCancelCb: Canceled with bytes: 500 of 1000\n"}}));
  EXPECT_TRUE(status.Take().empty());
  EXPECT_EQ(gLastProgressStep, 3);
}

TEST_F(StoreClient, FailureCarriesTheLibrarysCode) {
  // no store address configured
  EXPECT_FALSE(PTClient_GetContent("/v/a.bin", (local_ + "a.bin").c_str(), nullptr, nullptr));
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{
                {kDebug, kEnteringClient},
                {kWarning, "PTClient_GetContent: Failed: get content of /v/a.bin, Error: " +
                               std::to_string(PANTREL_E_NO_URL) + "\n"}}));
}

TEST_F(StoreClient, ACallbackGivenReplacesTheProgressLines) {
  auto store = StartStore();
  store->Put("a.bin", Bytes(3000));
  struct Seen {
    int calls = 0;
    int64_t lastReceived = -1, lastTotal = -1;
  } seen;
  TransferCallback count = [](int64_t total, int64_t received, void *data) -> gboolean {
    auto *s = static_cast<Seen *>(data);
    s->calls++;
    s->lastReceived = received;
    s->lastTotal = total;
    return TRUE;
  };
  ASSERT_TRUE(PTClient_GetContent("/v/a.bin", (local_ + "a.bin").c_str(), count, &seen));
  EXPECT_GT(seen.calls, 0);
  EXPECT_EQ(seen.lastReceived, 3000);
  EXPECT_EQ(seen.lastTotal, 3000);
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{{kDebug, kEnteringClient},
                               {kInfo, "PTClient_GetContent: Success: get content of /v/a.bin\n"}}));
}

// ---- fetches from the host's store ------------------------------------

TEST_F(StoreClient, FetchRetriesOnceAfterAFailedTransfer) {
  struct Case {
    const char *name;
    std::vector<std::string> knobs;
    bool fetched;
    std::vector<int> clientErrors; // the codes PTClient_GetContent logs, in order
    std::vector<bool> complete;    // the host's GETs
  };
  const std::vector<Case> cases = {
      {"whole file", {}, true, {}, {true}},
      {"the first request fails", {"--store-fail-first", "1"}, true,
       {PANTREL_E_HTTP_STATUS}, {true, true}},
      {"both requests fail", {"--store-fail-first", "2"}, false,
       {PANTREL_E_HTTP_STATUS, PANTREL_E_HTTP_STATUS}, {true, true}},
      {"the body ends early", {"--store-truncate", "100"}, false,
       {PANTREL_E_SHORT_BODY, PANTREL_E_SHORT_BODY}, {false, false}},
  };
  const std::string content = Bytes(5000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((local_ + "a.bin").c_str());
    auto store = StartStore(c.knobs);
    store->Put("a.bin", content);
    ClearLog();
    gchar *path = PTUpgradePantrelGetFile("/v/", local_.c_str(), "a.bin", nullptr,
                                          PT_VERSION_ANY, nullptr);
    EXPECT_EQ(path != nullptr, c.fetched);
    if (path != nullptr) {
      EXPECT_EQ(std::string(path), local_ + "a.bin");
      gchar *bytes = nullptr;
      gsize length = 0;
      ASSERT_TRUE(g_file_get_contents(path, &bytes, &length, nullptr));
      EXPECT_EQ(std::string(bytes, length), content);
      g_free(bytes);
    } else {
      // the transfer leaves no partial file behind
      EXPECT_NE(access((local_ + "a.bin").c_str(), F_OK), 0);
    }
    g_free(path);

    std::vector<std::string> client;
    for (const Line &l : restest::PluginLines()) {
      if (l.second.rfind("PTClient_GetContent: Failed", 0) == 0) {
        client.push_back(l.second);
      }
    }
    std::vector<std::string> expectedClient;
    for (int code : c.clientErrors) {
      expectedClient.push_back("PTClient_GetContent: Failed: get content of /v/a.bin, Error: " +
                               std::to_string(code) + "\n");
    }
    EXPECT_EQ(client, expectedClient);
    EXPECT_EQ(CountLines(kEnteringClient), c.complete.size());
    EXPECT_EQ(CountLines("PTUpgradePantrelGetFile: Failed: Fetching: /v/a.bin.\n"),
              c.fetched ? 0u : 1u);
    auto gets = store->WaitForGets("/v/a.bin", c.complete.size());
    ASSERT_EQ(gets.size(), c.complete.size());
    for (size_t i = 0; i < gets.size(); i++) {
      EXPECT_EQ(gets[i]["complete"].boolean, c.complete[i]) << "request " << i;
    }
  }
}

TEST_F(StoreClient, CancelDuringASlowTransferStopsItWithoutASecondAttempt) {
  constexpr int64_t kSize = 200000; // ten seconds at the rate below
  auto store = StartStore({"--store-rate", "20000"});
  store->Put("slow.bin", Bytes(kSize));
  std::atomic<uint8_t> cancel{0};
  gLastProgressStep = 0; // as at load
  gchar *path = reinterpret_cast<gchar *>(1);
  std::thread run([&] {
    path = PTUpgradePantrelGetFile("/v/", local_.c_str(), "slow.bin", nullptr, PT_VERSION_ANY,
                                   &cancel);
  });
  // the host's cancel command, once a tenth is on disk: past a new step
  std::string local = local_ + "slow.bin";
  bool started = systest::WaitUntil([&] {
    struct stat st;
    return stat(local.c_str(), &st) == 0 && st.st_size >= kSize / 10;
  });
  cancel = 1;
  run.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(path, nullptr);

  std::vector<std::string> canceled;
  for (const Line &l : restest::PluginLines()) {
    long long received = 0, total = 0;
    char tail = 0;
    if (sscanf(l.second.c_str(), "PTUpgradeGetFileIsCancelCb: Canceled with bytes: %lld of %lld%c",
               &received, &total, &tail) == 3 &&
        tail == '\n') {
      EXPECT_EQ(l.first, kWarning);
      EXPECT_GT(received, 0);
      EXPECT_LT(received, kSize);
      EXPECT_EQ(total, kSize);
      canceled.push_back(l.second);
    }
  }
  EXPECT_EQ(canceled.size(), 1u);
  EXPECT_EQ(CountLines(kEnteringClient), 1u);
  EXPECT_EQ(CountLines("PTClient_GetContent: Failed: get content of /v/slow.bin, Error: " +
                       std::to_string(PANTREL_E_ABORTED) + "\n"),
            1u);
  EXPECT_EQ(restest::PluginLines().back(),
            (Line{kDebug, "PTUpgradePantrelGetFile: Exit Pantrel file: (NULL)\n"}));
  EXPECT_EQ(CountLines("PTUpgradePantrelGetFile: Canceled: Fetching: /v/slow.bin.\n"), 1u);
  // a run with a cancel reference logs no progress
  EXPECT_TRUE(ProgressLines().empty());
  auto gets = store->WaitForGets("/v/slow.bin", 1);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_FALSE(gets[0]["complete"].boolean);
  EXPECT_NE(access(local.c_str(), F_OK), 0);
}

// The service's stop abandons a transfer as a cancel does, for a fetch with
// a cancel reference and for one without: one attempt, "Canceled", no file.
TEST_F(StoreClient, StopDuringASlowTransferEndsItAsACancelWithoutASecondAttempt) {
  constexpr int64_t kSize = 200000; // ten seconds at the rate below
  for (bool withCancelReference : {true, false}) {
    SCOPED_TRACE(withCancelReference ? "with a cancel reference" : "without one");
    auto store = StartStore({"--store-rate", "20000"});
    store->Put("slow.bin", Bytes(kSize));
    ClearLog();
    std::atomic<uint8_t> cancel{0};
    gchar *path = reinterpret_cast<gchar *>(1);
    std::thread run([&] {
      path = PTUpgradePantrelGetFile("/v/", local_.c_str(), "slow.bin", nullptr, PT_VERSION_ANY,
                                     withCancelReference ? &cancel : nullptr);
    });
    std::string local = local_ + "slow.bin";
    bool started = systest::WaitUntil([&] {
      struct stat st;
      return stat(local.c_str(), &st) == 0 && st.st_size > 0;
    });
    PTClient_SetStopping(TRUE); // what the service's "capabilities off" does
    run.join();
    PTClient_SetStopping(FALSE);
    ASSERT_TRUE(started);
    EXPECT_EQ(path, nullptr);

    EXPECT_EQ(CountLines("PTClient_GetContent: Service stopping: abandoned with bytes: "), 1u);
    EXPECT_EQ(CountLines(kEnteringClient), 1u) << "a second attempt after the stop";
    EXPECT_EQ(CountLines("PTUpgradePantrelGetFile: Canceled: Fetching: /v/slow.bin.\n"), 1u);
    EXPECT_EQ(CountLines("PTUpgradePantrelGetFile: Failed: Fetching: "), 0u);
    auto gets = store->WaitForGets("/v/slow.bin", 1);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_FALSE(gets[0]["complete"].boolean);
    EXPECT_NE(access(local.c_str(), F_OK), 0);
  }
}

// ---- a whole run stopped by the service ---------------------------------

// The plug-in loaded and switched on, its store folder "/v/" on the host's
// store: a collection naming "12.4.7/" and a leaf of version 12.4.7.
class WholeRun : public StoreClient {
protected:
  void SetUp() override {
    StoreClient::SetUp();
    ASSERT_NE(host().Load(), nullptr);
    host().EmitPantrelState(TRUE);
    host().SetString("pantrelupgrade", "resource", "/v/");
    pd_ = &gPluginData;
  }
  void TearDown() override {
    host().SetResponder(nullptr);
    StoreClient::TearDown();
  }

  // collectionBytes pads the collection document (a slow store then takes
  // a while over it)
  static void Publish(StoreHost &store, size_t collectionBytes, size_t installerBytes) {
    Publish(store, collectionBytes, Bytes(installerBytes));
  }
  static void Publish(StoreHost &store, size_t collectionBytes, const std::string &installer) {
    std::string collection = "{\"type\":\"collection\",\"brentools\":\"12.4.7/\"}";
    collection.resize(std::max(collection.size(), collectionBytes), ' ');
    store.Put("metadata.json", collection);
    g_autofree gchar *digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(installer.data()), installer.size());
    store.Put("12.4.7/metadata.json",
              std::string("{\"type\":\"leaf\",\"installer\":{\"version\":\"12.4.7\",\"file\":"
                          "\"brentools-installer\",\"sha-256\":\"") +
                  digest + "\"}}");
    store.Put("12.4.7/brentools-installer", installer);
  }

  // the local path of the last fetch of storePath, once it holds a byte
  bool WaitForFirstBytes(const std::string &storePath) {
    const std::string prefix = "PTUpgradePantrelGetFile: Fetching: " + storePath + "->";
    return host().RunUntil(
        [&] {
          std::string local;
          for (const Line &l : restest::PluginLines()) {
            if (l.second.rfind(prefix, 0) == 0) {
              local = l.second.substr(prefix.size(), l.second.size() - prefix.size() - 1);
            }
          }
          struct stat st;
          return !local.empty() && stat(local.c_str(), &st) == 0 && st.st_size > 0;
        },
        static_cast<int>(std::chrono::milliseconds(systest::kTimeout).count()));
  }

  // what the host heard of runs: install states, statuses and the end notice
  std::vector<std::string> RunMessages() const {
    std::vector<std::string> out;
    for (const std::string &m : host_->Messages()) {
      if (m.rfind("hyx.tools.", 0) == 0 || m.rfind("toolinstall.", 0) == 0) {
        out.push_back(m);
      }
    }
    return out;
  }

  // resets of the new-version event, the run's own ones (before the stop's
  // switch-off resets it) and all
  static size_t EventResets(bool beforeSwitchOff) {
    size_t n = 0;
    for (const Line &l : restest::PluginLines()) {
      if (beforeSwitchOff && l.second == "Entering PTUpgradeDeactivateCommon.\n") {
        break;
      }
      n += l.second.rfind("PTNotify_Set: ", 0) == 0 &&
                   l.second.find(" set state 0 ") != std::string::npos
               ? 1
               : 0;
    }
    return n;
  }

  static bool NewVersionEventSet() {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\BrenToolsNewVersion");
    if (event == nullptr) {
      ADD_FAILURE() << "the new-version event cannot be opened: " << GetLastError();
      return false;
    }
    bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    CloseHandle(event);
    return set;
  }

  PluginData *pd_ = nullptr;
};

class StopDuringRun : public WholeRun {};

// A host "start" stopped while its installer comes in ends as its cancel
// would: the installer fetched once, no status 9 (the host keeps the 2 of
// the version check), the event left as the check set it, and 4, the end
// notice and 0 sent before the run lets the service go on with its stop.
TEST_F(StopDuringRun, HostStartStoppedDuringTheInstallerEndsAsACancel) {
  auto store = StartStore({"--store-rate", "20000"});
  Publish(*store, 0, 200000); // the installer: ten seconds at this rate
  std::optional<bool> eventAtEndNotice;
  host().SetResponder([&](const std::string &message) -> std::optional<RpcResult> {
    if (message.rfind("toolinstall.end", 0) == 0) {
      eventAtEndNotice = NewVersionEventSet();
    }
    return std::nullopt;
  });
  host().ClearMessages();
  ASSERT_TRUE(host().Rpc("pantrelUpgrade.start").ok);
  ASSERT_TRUE(host().StartQueuedTaskOnWorker());
  ASSERT_TRUE(WaitForFirstBytes("/v/12.4.7/brentools-installer"));

  host().EmitCapabilities(FALSE); // the service's stop
  ASSERT_TRUE(host().WaitForWorkers());

  EXPECT_EQ(RunMessages(), (std::vector<std::string>{
                               "hyx.tools.set_install_state 1", "hyx.tools.set_version_status 2",
                               "hyx.tools.set_install_state 2", "hyx.tools.set_install_state 4",
                               "toolinstall.end 0", "hyx.tools.set_install_state 0"}));
  EXPECT_EQ(CountLines(kEnteringClient), 3u) << "the installer was fetched again";
  EXPECT_EQ(CountLines("PTClient_GetContent: Service stopping: abandoned with bytes: "), 1u);
  EXPECT_EQ(CountLines("PTUpgradePantrelCheckTask: Canceled: Fetching: brentools-installer.\n"),
            1u);
  EXPECT_EQ(CountLines("PTUpgradePantrelCheckTask: Failed: Fetching: "), 0u);
  // its summary names the stop, not a cancel by the host
  EXPECT_EQ(CountLines("PTUpgradePantrelCheckTask: run ended: trigger host, offered 12.4.7, "
                       "installed 12.4.6, outcome stopped, "),
            1u);
  ASSERT_TRUE(eventAtEndNotice.has_value());
  EXPECT_TRUE(*eventAtEndNotice) << "the run reset the new-version event";
  EXPECT_EQ(EventResets(true), 0u);
  // then the stop switches the feature off, which resets it as with no run
  EXPECT_EQ(EventResets(false), 1u);
  EXPECT_EQ(store->WaitForGets("/v/12.4.7/brentools-installer", 1).size(), 1u);
}

// A timer run stopped while its first document comes in sends no status
// (the 2 of the check before stays the host's) and leaves the event alone.
TEST_F(StopDuringRun, TimerRunStoppedDuringItsDocumentsSendsNoStatus) {
  {
    auto fast = StartStore();
    Publish(*fast, 0, 100);
    ASSERT_EQ(PTUpgradeCheckPantrel(pd_, nullptr, TRIGGER_TIMER, CHECK_FLAG_VERSION), START_OK);
    ASSERT_TRUE(host().RunQueuedTaskOnWorker());
    ASSERT_EQ(RunMessages(), std::vector<std::string>{"hyx.tools.set_version_status 2"});
    ASSERT_TRUE(NewVersionEventSet());
  }
  auto slow = StartStore({"--store-rate", "20000"});
  Publish(*slow, 400000, 100); // the collection: twenty seconds at this rate
  host().ClearMessages();
  ClearLog();
  ASSERT_EQ(PTUpgradeCheckPantrel(pd_, nullptr, TRIGGER_TIMER, CHECK_FLAG_VERSION), START_OK);
  ASSERT_TRUE(host().StartQueuedTaskOnWorker());
  ASSERT_TRUE(WaitForFirstBytes("/v/metadata.json"));

  host().EmitCapabilities(FALSE);
  ASSERT_TRUE(host().WaitForWorkers());

  EXPECT_EQ(RunMessages(), std::vector<std::string>{});
  EXPECT_EQ(CountLines(kEnteringClient), 1u) << "the document was fetched again";
  EXPECT_EQ(CountLines("PTUpgradePantrelGetFile: Canceled: Fetching: /v/metadata.json.\n"), 1u);
  EXPECT_EQ(EventResets(true), 0u) << "the run reset the new-version event";
  EXPECT_EQ(CountLines("Exiting PTUpgradePantrelCheckTask\n"), 1u);
  EXPECT_EQ(CountLines("PTUpgradePantrelCheckTask: run ended: trigger timer, offered none, "
                       "installed 12.4.6, outcome stopped, "),
            1u);
}

// ---- how a run's end is reported -----------------------------------------

// A host command that comes while the run waits on its pool thread: Send()
// there blocks until the main loop has dispatched the command.
class CommandMeanwhile {
public:
  explicit CommandMeanwhile(std::string command) : command_(std::move(command)) {}
  // on the run's thread
  void Send() {
    wanted_ = true;
    EXPECT_TRUE(systest::WaitUntil([this] { return done_.load(); })) << command_ << " not sent";
  }
  // on the main loop: sends it once it is wanted
  void DispatchWhenWanted(TestHost &host) {
    if (wanted_.load() && !done_.load()) {
      reply_ = host.Rpc(command_);
      done_ = true;
    }
  }
  bool Sent() const { return done_.load(); }
  const RpcReply &Reply() const { return reply_; }

private:
  std::string command_;
  std::atomic<bool> wanted_{false}, done_{false};
  RpcReply reply_;
};

class RunEnd : public WholeRun {
protected:
  // the installer stand-in of version 12.4.7, which nothing has signed
  static std::string UnsignedInstaller() {
    gchar *bytes = nullptr;
    gsize length = 0;
    EXPECT_TRUE(g_file_get_contents(PT_FIXTURE_INSTALLER, &bytes, &length, nullptr));
    std::string out(bytes != nullptr ? bytes : "", length);
    g_free(bytes);
    return out;
  }
  // steps the main loop, sending the command when the run asks for it,
  // until the task started on a worker has ended
  bool RunUntilTheTaskEnds(CommandMeanwhile &command) {
    const size_t before = host().CompletedTasks();
    bool ended = host().RunUntil(
        [&] {
          command.DispatchWhenWanted(host());
          return host().CompletedTasks() > before;
        },
        static_cast<int>(std::chrono::milliseconds(systest::kTimeout).count()));
    return ended && host().WaitForWorkers();
  }
};

// A host that cancels as it hears that trust verification failed: the run
// still ended because of the trust failure, and says so.
TEST_F(RunEnd, ACancelAfterATrustFailureKeepsTheTrustFailureAsTheOutcome) {
  auto store = StartStore();
  Publish(*store, 0, UnsignedInstaller());
  StatusRecorder recorder;
  CommandMeanwhile cancel("pantrelUpgrade.cancel");
  host().SetResponder([&](const std::string &message) -> std::optional<RpcResult> {
    if (message == "hyx.tools.set_version_status 9") {
      cancel.Send();
    }
    return std::nullopt;
  });
  ASSERT_TRUE(host().Rpc("pantrelUpgrade.start").ok);
  ASSERT_TRUE(host().StartQueuedTaskOnWorker());
  ASSERT_TRUE(RunUntilTheTaskEnds(cancel));

  ASSERT_TRUE(cancel.Sent());
  EXPECT_TRUE(cancel.Reply().ok) << "the cancel did not reach the run: " << cancel.Reply().text;
  EXPECT_EQ(CountLines("PTUpgradePantrelCheckTask: Trust verification failed for '"), 1u);
  EXPECT_EQ(RunMessages(), (std::vector<std::string>{
                               "hyx.tools.set_install_state 1", "hyx.tools.set_version_status 2",
                               "hyx.tools.set_install_state 2", "hyx.tools.set_version_status 9",
                               "hyx.tools.set_install_state 4", "toolinstall.end 0",
                               "hyx.tools.set_install_state 0"}));
  std::vector<StatusRecorder::Run> runs = recorder.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, "trust-failed");
  EXPECT_EQ(CountLines("PTUpgradePantrelCheckTask: run ended: trigger host, offered 12.4.7, "
                       "installed 12.4.6, outcome trust-failed, "),
            1u);
}

// A start that comes while the history of the run before is written is
// taken, not skipped: the state was given back first.  The summary line
// comes after the record, so whoever waits for it finds the history written.
TEST_F(RunEnd, AStartWhileTheHistoryIsWrittenIsTakenAndTheSummaryComesLast) {
  auto store = StartStore();
  Publish(*store, 0, 100);
  StatusRecorder recorder;
  CommandMeanwhile start("pantrelUpgrade.start");
  std::atomic<size_t> summariesAtTheRecord{0};
  std::atomic<bool> first{true};
  recorder.OnRun([&] {
    if (first.exchange(false)) {
      summariesAtTheRecord = CountLines("PTUpgradePantrelCheckTask: run ended: ");
      start.Send();
    }
  });
  ASSERT_EQ(PTUpgradeCheckPantrel(pd_, nullptr, TRIGGER_TIMER, CHECK_FLAG_VERSION), START_OK);
  ASSERT_TRUE(host().StartQueuedTaskOnWorker());
  ASSERT_TRUE(RunUntilTheTaskEnds(start));

  ASSERT_TRUE(start.Sent());
  EXPECT_TRUE(start.Reply().ok) << "the start was refused: " << start.Reply().text;
  EXPECT_EQ(summariesAtTheRecord.load(), 0u) << "the summary line came before the record";
  EXPECT_EQ(CountLines("PTUpgradePantrelCheckTask: run ended: trigger timer, offered 12.4.7, "
                       "installed 12.4.6, outcome qualified, "),
            1u);

  // the run it started comes next, and is heard after the one before
  ASSERT_EQ(host().QueuedCount(), 1u);
  ASSERT_TRUE(host().RunQueuedTaskOnWorker());
  std::vector<StatusRecorder::Run> runs = recorder.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].outcome, "qualified");
  EXPECT_EQ(runs[1].trigger, "host");
  std::vector<std::string> order = recorder.Order();
  auto firstRun = std::find(order.begin(), order.end(), "run qualified");
  ASSERT_NE(firstRun, order.end());
  EXPECT_NE(std::find(firstRun, order.end(), "status checking the store"), order.end())
      << "the second run's status came before the first run's record";
}

// What started a run, as the history and the summary line name it.
TEST_F(RunEnd, TheTriggerNamesWhatStartedTheRun) {
  struct Case {
    TriggerKind trigger;
    uint32_t flags;
    const char *name;
  };
  const Case cases[] = {
      {TRIGGER_TIMER, CHECK_FLAG_VERSION, "timer"},
      {TRIGGER_HOST, 0xF, "host"},                      // a host "start"
      {TRIGGER_POWERCYCLE, 0x3, "powercycle"},          // the guest's policy
      {TRIGGER_HOST, 0x7, "power cycle, host policy"},  // the host's power-on policy
  };
  auto store = StartStore();
  Publish(*store, 0, 100);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StatusRecorder recorder;
    ClearLog();
    ASSERT_EQ(PTUpgradeCheckPantrel(pd_, nullptr, c.trigger, c.flags), START_OK);
    ASSERT_TRUE(host().RunQueuedTaskOnWorker());
    std::vector<StatusRecorder::Run> runs = recorder.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].trigger, c.name);
    EXPECT_EQ(CountLines(std::string("PTUpgradePantrelCheckTask: run ended: trigger ") + c.name +
                         ", offered 12.4.7, "),
              1u);
  }
}

// Real transfers without a cancel reference log their steps, the step
// carried from one to the next; one with a cancel reference that stays
// clear logs none, and the service's status follows it to the end.
TEST_F(StoreClient, ProgressLinesOfRealTransfersAndTheStepCarriedBetweenThem) {
  // four slices of 1000 bytes, 100 ms apart
  auto store = StartStore({"--store-rate", "10000"});
  for (const char *name : {"a.bin", "b.bin", "c.bin"}) {
    store->Put(name, Bytes(4000));
  }
  for (const char *name : {"a.bin", "b.bin"}) {
    SCOPED_TRACE(name);
    int32_t stepBefore = gLastProgressStep;
    ClearLog();
    ASSERT_TRUE(PTClient_GetContent((std::string("/v/") + name).c_str(),
                                    (local_ + name).c_str(), nullptr, nullptr));
    std::vector<Progress> lines = ProgressLines();
    // slices 100 ms apart: the callback sees the body come in piece by piece
    ASSERT_GE(lines.size(), 2u);
    std::vector<int> percents;
    int32_t step = stepBefore;
    for (const Progress &p : lines) {
      EXPECT_EQ(p.total, 4000);
      EXPECT_EQ(p.percent, static_cast<int>(p.received * 100 / p.total));
      EXPECT_NE(p.percent / 5, step) << "a line without a new step";
      step = p.percent / 5;
      percents.push_back(p.percent);
    }
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(gLastProgressStep, 20);
    if (stepBefore == 20) {
      // carried over from the transfer before: the first step of this one is new again
      EXPECT_LT(percents.front(), 100);
    }
  }

  StatusRecorder status;
  std::atomic<uint8_t> notCancelled{0};
  ClearLog();
  ASSERT_TRUE(PTClient_GetContent("/v/c.bin", (local_ + "c.bin").c_str(),
                                  PTUpgradeGetFileIsCancelCb, &notCancelled));
  EXPECT_TRUE(ProgressLines().empty());
  std::vector<std::string> statuses = status.Take();
  ASSERT_GE(statuses.size(), 2u) << "the status saw the body come in piece by piece";
  EXPECT_EQ(statuses.back(), "downloading 100%");
}

} // namespace
} // namespace pttest
