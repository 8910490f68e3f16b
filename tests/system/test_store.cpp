// The host's Pantrel store over HTTP: files served whole, confined to the
// store folder, and the three fault knobs.
#include <glib.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
  Raw RawGet(const std::string &path) {
    Raw raw;
    int port = std::stoi(url_.substr(strlen("http://127.0.0.1:")));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect to the store";
      if (fd >= 0) {
        close(fd);
      }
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

} // namespace
} // namespace systest
