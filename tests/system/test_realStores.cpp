// The upgrade against stores that nobody here wrote: the published store
// served by Debian's nginx on loopback, over HTTP and over HTTPS with
// authorities and certificates the test makes with openssl, and the same
// store as a local folder.  brenhost still plays the host; its own store
// must see no request.  nginx runs as the test's child with everything it
// writes (pid, logs, temporary folders) in the test's own folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "upgradeFixture.h"

namespace systest {
namespace {

// Debian puts it in /usr/sbin, which a user's PATH may lack
std::string FindNginx() {
  g_autofree gchar *found = g_find_program_in_path("nginx");
  if (found != nullptr) {
    return found;
  }
  return g_file_test("/usr/sbin/nginx", G_FILE_TEST_IS_EXECUTABLE) ? "/usr/sbin/nginx" : "";
}

// a loopback port nobody listens on now
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

struct TlsFiles {
  std::string cert, key;
};

// nginx serving one folder on 127.0.0.1, in the foreground under a prefix
// of its own; stopped gracefully by Stop() or at the latest when it goes
class Nginx {
public:
  Nginx(std::string binary, std::string prefix)
      : binary_(std::move(binary)), prefix_(std::move(prefix)) {}
  ~Nginx() {
    if (child_.Running()) {
      EXPECT_EQ(Stop(), 0) << "nginx did not end cleanly";
    }
  }
  Nginx(const Nginx &) = delete;
  Nginx &operator=(const Nginx &) = delete;

  // requests nginx serves on one connection before it closes it ("Connection:
  // close" on the last); 0: nginx's default (1000)
  void SetKeepaliveRequests(int n) { keepaliveRequests_ = n; }

  // true once it accepts connections; tls: HTTPS with this certificate
  bool Start(const std::string &root, const std::optional<TlsFiles> &tls = std::nullopt) {
    if (g_mkdir_with_parents((prefix_ + "/temp").c_str(), 0700) != 0) {
      ADD_FAILURE() << "cannot make " << prefix_;
      return false;
    }
    // another process may take the free port before nginx binds it: a few tries
    for (int attempt = 0; attempt < 5; attempt++) {
      port_ = FreePort();
      if (port_ <= 0) {
        continue;
      }
      tls_ = tls.has_value();
      WriteFile(Conf(), Config(root, tls));
      unlink(Pid().c_str());
      runs_++;
      std::string base = prefix_ + "/run-" + std::to_string(runs_);
      if (!child_.Start({binary_, "-p", prefix_ + "/", "-c", Conf(), "-e", ErrorLog()},
                        base + ".out", base + ".err")) {
        ADD_FAILURE() << "cannot run " << binary_;
        return false;
      }
      // the pid file comes after the listening socket; an nginx that ended
      // is left for Wait() to collect
      auto ready = [&] {
        return g_file_test(Pid().c_str(), G_FILE_TEST_EXISTS) && Accepts(port_);
      };
      auto ended = [&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(child_.Pid()), &info,
                      WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != 0;
      };
      WaitUntil([&] { return ended() || ready(); });
      if (!ended() && ready()) {
        return true;
      }
      std::optional<int> status = child_.Wait(kTimeout);
      if (!status || ReadFile(ErrorLog()).find("Address already in use") == std::string::npos) {
        child_.Kill(); // one that hangs goes too
        ADD_FAILURE() << "nginx did not start (status " << status.value_or(-1) << "):\n"
                      << ReadFile(ErrorLog()) << ReadFile(base + ".err");
        return false;
      }
    }
    ADD_FAILURE() << "nginx found no free port";
    return false;
  }

  // SIGQUIT: the workers finish what they serve, then the master ends
  std::optional<int> Stop() {
    child_.Signal(SIGQUIT);
    return child_.Wait(kTimeout);
  }

  int Port() const { return port_; }
  // "METHOD URI STATUS BYTES", a request a line
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(prefix_ + "/access.log"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  std::string ErrorLogText() const { return ReadFile(ErrorLog()); }

  // each request with the serial number of the connection it came on and
  // its own number on that connection (nginx's $connection and
  // $connection_requests), in the order they ended
  struct Served {
    long connection = 0;
    int onConnection = 0;
    std::string uri;
    std::string tls; // the TLS version, "-" over plain HTTP
  };
  // the connections open now, as nginx counts them (its own status request
  // among them); -1 when unreadable
  int ActiveConnections() const {
    std::string out;
    std::string url = std::string(tls_ ? "https" : "http") + "://127.0.0.1:" +
                      std::to_string(port_) + "/nginx-status";
    // -k: this probe is the test's, not the guest's
    if (!RunCommand({"curl", "-sk", url}, &out) || out.rfind("Active connections: ", 0) != 0) {
      return -1;
    }
    return atoi(out.c_str() + strlen("Active connections: "));
  }
  // true once no connection but the probe's is open
  bool WaitUntilOnlyTheProbeIsConnected() const {
    return WaitUntil([&] { return ActiveConnections() == 1; });
  }

  std::vector<Served> ServedRequests() const {
    std::vector<Served> served;
    std::istringstream in(ReadFile(prefix_ + "/connections.log"));
    for (std::string line; std::getline(in, line);) {
      Served r;
      std::istringstream fields(line);
      if (!(fields >> r.connection >> r.onConnection >> r.uri >> r.tls)) {
        ADD_FAILURE() << "connection log line: " << line;
        continue;
      }
      served.push_back(r);
    }
    return served;
  }

private:
  std::string Conf() const { return prefix_ + "/nginx.conf"; }
  std::string Pid() const { return prefix_ + "/nginx.pid"; }
  std::string ErrorLog() const { return prefix_ + "/error.log"; }

  std::string Config(const std::string &root, const std::optional<TlsFiles> &tls) const {
    const std::string &p = prefix_;
    std::string c;
    // as root the workers would otherwise switch to nobody, who may not
    // read the test's folder; as anyone else nginx cannot switch at all
    if (geteuid() == 0) {
      c += "user root;\n";
    }
    c += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    c += "pid " + p + "/nginx.pid;\nerror_log " + p + "/error.log info;\n";
    c += "events { worker_connections 64; }\n";
    c += "http {\n";
    c += "  log_format requests '$request_method $request_uri $status $body_bytes_sent';\n";
    c += "  access_log " + p + "/access.log requests;\n";
    c += "  log_format connections '$connection $connection_requests $request_uri "
         "$ssl_protocol';\n";
    c += "  access_log " + p + "/connections.log connections;\n";
    if (keepaliveRequests_ > 0) {
      c += "  keepalive_requests " + std::to_string(keepaliveRequests_) + ";\n";
    }
    for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      c += std::string("  ") + t + "_temp_path " + p + "/temp/" + t + ";\n";
    }
    c += "  default_type application/octet-stream;\n";
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + std::to_string(port_) + (tls ? " ssl" : "") + ";\n";
    c += "    root " + root + ";\n";
    c += "    location = /nginx-status { stub_status; access_log off; }\n";
    if (tls) {
      c += "    ssl_certificate " + tls->cert + ";\n";
      c += "    ssl_certificate_key " + tls->key + ";\n";
    }
    c += "  }\n}\n";
    return c;
  }

  std::string binary_, prefix_;
  Child child_;
  int port_ = -1;
  int runs_ = 0;
  int keepaliveRequests_ = 0;
  bool tls_ = false;
};

// ---- the test's own authorities and server certificates

// a self-signed CA
void MakeCa(const std::string &base, const std::string &name) {
  ASSERT_TRUE(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                          "/CN=" + name, "-keyout", base + ".key", "-out", base + ".crt"}));
}

// a server certificate for subjectAltName san, issued by the CA at caBase
void MakeServerCert(const std::string &base, const std::string &caBase, const std::string &san) {
  ASSERT_TRUE(RunCommand({"openssl", "req", "-x509", "-CA", caBase + ".crt", "-CAkey",
                          caBase + ".key", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                          "/CN=" + san.substr(san.find(':') + 1), "-addext",
                          "subjectAltName=" + san, "-addext", "basicConstraints=critical,CA:FALSE",
                          "-addext", "extendedKeyUsage=serverAuth", "-keyout", base + ".key",
                          "-out", base + ".crt"}));
}

class RealStoreTest : public UpgradeTest {
public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UpgradeTest::SetUp());
    Publish();
  }

  // the three requests of a launched run, as the store saw them
  std::vector<std::string> RunRequests() const {
    std::vector<std::string> requests;
    for (const char *rel :
         {"metadata.json", "12.4.7/metadata.json", "12.4.7/brentools-installer"}) {
      requests.push_back("GET /" + kResource + rel + " 200 " +
                         std::to_string(ReadFile(StorePath(kResource + rel)).size()));
    }
    return requests;
  }

  size_t HostStoreRequests() const {
    return h.Count([](const Record &r) { return r.dir == "store" && r.fields.count("path"); });
  }

  void ExpectLaunched() {
    EXPECT_EQ(InstallStates(), (std::vector<int>{1, 2, 3}));
    std::vector<int> statuses = VersionStatuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), 2);
    EXPECT_EQ(EndNotices(), 0u);
    EXPECT_TRUE(NewVersionEventSet());
    EXPECT_EQ(h.CountLog("MESSAGE pantrelUpgrade: PTUpgradePantrelCheckTask: Trust verification "
                         "successful for '"),
              1u);
    // the root with the installer's copy waits for the installer to end
    std::vector<std::string> left = TempLeft();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(DelayedList().find(left[0]), std::string::npos) << DelayedList();
    ASSERT_TRUE(WaitUntil([] { return InstallerRecords().size() == 1; }));
    EXPECT_NE(InstallerRecords()[0].find("\"args\":[\"/s\",\"/v/qn REBOOT=R\"]"),
              std::string::npos)
        << InstallerRecords()[0];
  }

  void ExpectRefused() {
    EXPECT_EQ(InstallStates(), (std::vector<int>{1, 4, 0}));
    EXPECT_EQ(VersionStatuses(), (std::vector<int>{9}));
    EXPECT_EQ(h.Count(SystemHarness::FromGuest("hyx.tools.set_version_status 9")), 1u);
    EXPECT_EQ(EndNotices(), 1u);
    EXPECT_FALSE(NewVersionEventSet());
    EXPECT_NE(h.ServiceLog().find(
                  "WARNING pantrelUpgrade: PTUpgradePantrelGetFile: Failed: Fetching: /"),
              std::string::npos);
    EXPECT_TRUE(TempLeft().empty());
    EXPECT_EQ(DelayedList(), "");
    EXPECT_TRUE(InstallerRecords().empty());
  }

  // a host "start" and its run to the end
  void StartAndRun() {
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    std::optional<Record> reply = HostStart();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    ASSERT_TRUE(WaitForRunEnd());
    EXPECT_EQ(h.CountLog("DEBUG pantrelUpgrade: Exiting PTUpgradePantrelCheckTask\n"), 1u);
  }
};

// ---- nginx over HTTP and HTTPS -----------------------------------------------

enum class Trust { None, TheServersCa, AnotherCa };

struct ServedStore {
  const char *name;
  bool https;
  const char *san; // the server certificate's subjectAltName
  Trust trust;     // what ca-path names
  bool launched;
  const char *warning;   // the transfer's warning when refused
  const char *serverSaw; // nginx's line for each refused connection
};

void PrintTo(const ServedStore &s, std::ostream *os) { *os << s.name; }

class NginxTest : public RealStoreTest {
public:
  void SetUp() override {
    nginxPath_ = FindNginx();
    if (nginxPath_.empty()) {
      GTEST_SKIP() << "nginx is not installed (scripts/setup-deps installs Debian's): the "
                      "store served by a real web server is not tested here";
    }
    ASSERT_NO_FATAL_FAILURE(RealStoreTest::SetUp());
  }

  std::string nginxPath_;
};

class NginxStoreTest : public NginxTest, public ::testing::WithParamInterface<ServedStore> {};

TEST_P(NginxStoreTest, HostStartAgainstTheServedStore) {
  const ServedStore &s = GetParam();
  std::string tls = h.Top() + "/tls";
  ASSERT_EQ(g_mkdir_with_parents(tls.c_str(), 0700), 0);
  std::optional<TlsFiles> serverFiles;
  if (s.https) {
    ASSERT_NO_FATAL_FAILURE(MakeCa(tls + "/ca", "store test CA"));
    ASSERT_NO_FATAL_FAILURE(MakeCa(tls + "/other-ca", "store test CA"));
    ASSERT_NO_FATAL_FAILURE(MakeServerCert(tls + "/server", tls + "/ca", s.san));
    serverFiles = TlsFiles{tls + "/server.crt", tls + "/server.key"};
  }
  if (s.trust == Trust::TheServersCa) {
    brentoolsExtra_ = "ca-path=" + tls + "/ca.crt\n";
  } else if (s.trust == Trust::AnotherCa) {
    brentoolsExtra_ = "ca-path=" + tls + "/other-ca.crt\n";
  }

  Nginx nginx(nginxPath_, h.Top() + "/nginx");
  ASSERT_TRUE(nginx.Start(h.StoreDir(), serverFiles));
  storeUrl_ = std::string(s.https ? "https" : "http") + "://127.0.0.1:" +
              std::to_string(nginx.Port()) + "/";
  ASSERT_NO_FATAL_FAILURE(StartAndRun());

  if (s.launched) {
    ASSERT_NO_FATAL_FAILURE(ExpectLaunched());
  } else {
    ASSERT_NO_FATAL_FAILURE(ExpectRefused());
    std::string warning = std::string("WARNING brentools: PantrelClient_GetContent: ") +
                          storeUrl_ + kResource + "metadata.json: TLS: " + s.warning;
    // the first try and the plug-in's one retry
    EXPECT_EQ(h.CountLog(warning), 2u) << warning;
  }
  EXPECT_EQ(HostStoreRequests(), 0u);
  // the guest and its store are through; what nginx served is all written
  ASSERT_EQ(nginx.Stop(), 0) << nginx.ErrorLogText();
  std::vector<std::string> expected;
  if (s.launched) {
    expected = RunRequests();
  }
  EXPECT_EQ(nginx.Requests(), expected) << nginx.ErrorLogText();
  if (!s.launched) {
    // nginx's side: both connections refused in TLS
    std::string saw = nginx.ErrorLogText();
    size_t seen = 0;
    for (size_t at = saw.find(s.serverSaw); at != std::string::npos;
         at = saw.find(s.serverSaw, at + 1)) {
      seen++;
    }
    EXPECT_EQ(seen, 2u) << s.serverSaw << " in\n" << saw;
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealStore, NginxStoreTest,
    ::testing::Values(
        ServedStore{"PlainHttp", false, "", Trust::None, true, nullptr, nullptr},
        ServedStore{"HttpsWithTheTestsCa", true, "IP:127.0.0.1", Trust::TheServersCa, true,
                    nullptr, nullptr},
        // another CA of the same name: only the signature tells them apart
        ServedStore{"HttpsWithAnotherCa", true, "IP:127.0.0.1", Trust::AnotherCa, false,
                    "SSL certificate problem: unable to get local issuer certificate",
                    // the guest's alert, in the handshake
                    "SSL routines::tlsv1 alert unknown ca"},
        ServedStore{"HttpsCertificateForAnotherName", true, "DNS:store.other.test",
                    Trust::TheServersCa, false,
                    "SSL: no alternative certificate subject name matches target host name "
                    "'127.0.0.1'",
                    // the name is checked once the handshake is through: no request follows
                    "client closed connection while waiting for request"}),
    [](const ::testing::TestParamInfo<ServedStore> &info) {
      return std::string(info.param.name);
    });

// ---- connections: one a run -------------------------------------------------

struct ConnectionCase {
  const char *name;
  bool https;
  int keepaliveRequests; // nginx's; 1: it closes the connection after each response
};

void PrintTo(const ConnectionCase &c, std::ostream *os) { *os << c.name; }

class NginxConnectionTest : public NginxTest,
                            public ::testing::WithParamInterface<ConnectionCase> {};

// Two host starts, one after the other.  Each run's two documents and its
// installer come over one connection of the run's own (over HTTPS: one
// handshake), no connection serves two runs, and a server that closes the
// connection after every response still gets whole runs, one connection a
// request.
TEST_P(NginxConnectionTest, OneConnectionPerRun) {
  const ConnectionCase &c = GetParam();
  std::optional<TlsFiles> serverFiles;
  if (c.https) {
    std::string tls = h.Top() + "/tls";
    ASSERT_EQ(g_mkdir_with_parents(tls.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(MakeCa(tls + "/ca", "store test CA"));
    ASSERT_NO_FATAL_FAILURE(MakeServerCert(tls + "/server", tls + "/ca", "IP:127.0.0.1"));
    serverFiles = TlsFiles{tls + "/server.crt", tls + "/server.key"};
    brentoolsExtra_ = "ca-path=" + tls + "/ca.crt\n";
  }
  Nginx nginx(nginxPath_, h.Top() + "/nginx");
  nginx.SetKeepaliveRequests(c.keepaliveRequests);
  ASSERT_TRUE(nginx.Start(h.StoreDir(), serverFiles));
  storeUrl_ = std::string(c.https ? "https" : "http") + "://127.0.0.1:" +
              std::to_string(nginx.Port()) + "/";
  ASSERT_NO_FATAL_FAILURE(StartAndRun());
  ASSERT_NO_FATAL_FAILURE(ExpectLaunched());
  std::optional<Record> reply = HostStart();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  ASSERT_TRUE(WaitForRunEnd(2));
  ASSERT_TRUE(WaitUntil([] { return InstallerRecords().size() == 2; }));
  EXPECT_EQ(h.CountLog("MESSAGE pantrelUpgrade: PTUpgradePantrelCheckTask: Trust verification "
                       "successful for '"),
            2u);
  EXPECT_EQ(h.CountLog("WARNING "), 0u) << h.ServiceLog();
  // a run's connection ends with the run
  EXPECT_TRUE(nginx.WaitUntilOnlyTheProbeIsConnected()) << nginx.ActiveConnections();
  ASSERT_EQ(nginx.Stop(), 0) << nginx.ErrorLogText();

  std::vector<std::string> bothRuns = RunRequests();
  std::vector<std::string> again = RunRequests();
  bothRuns.insert(bothRuns.end(), again.begin(), again.end());
  EXPECT_EQ(nginx.Requests(), bothRuns) << nginx.ErrorLogText();
  std::vector<Nginx::Served> served = nginx.ServedRequests();
  ASSERT_EQ(served.size(), 6u);
  const bool keptAlive = c.keepaliveRequests != 1;
  std::set<long> seen;
  for (size_t run = 0; run < 2; run++) {
    std::set<long> ofRun;
    for (size_t i = 0; i < 3; i++) {
      const Nginx::Served &r = served[run * 3 + i];
      ofRun.insert(r.connection);
      EXPECT_EQ(r.onConnection, keptAlive ? static_cast<int>(i) + 1 : 1)
          << "run " << run + 1 << ", " << r.uri << " on connection " << r.connection;
      if (c.https) {
        EXPECT_EQ(r.tls.rfind("TLSv1.", 0), 0u) << r.tls;
      } else {
        EXPECT_EQ(r.tls, "-");
      }
    }
    EXPECT_EQ(ofRun.size(), keptAlive ? 1u : 3u) << "connections of run " << run + 1;
    for (long connection : ofRun) {
      EXPECT_TRUE(seen.insert(connection).second)
          << "connection " << connection << " served both runs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealStore, NginxConnectionTest,
    ::testing::Values(ConnectionCase{"KeptAliveOverHttp", false, 0},
                      ConnectionCase{"KeptAliveOverHttps", true, 0},
                      ConnectionCase{"ServerClosesAfterEachRequestHttp", false, 1},
                      ConnectionCase{"ServerClosesAfterEachRequestHttps", true, 1}),
    [](const ::testing::TestParamInfo<ConnectionCase> &info) {
      return std::string(info.param.name);
    });

// A run that ends without a launch lets its connection go as one that
// launches does.
struct FailedRunCase {
  const char *name;
  std::function<void(RealStoreTest &)> spoil;
  const char *warning; // the run's own
};

void PrintTo(const FailedRunCase &c, std::ostream *os) { *os << c.name; }

class NginxFailedRunTest : public NginxTest, public ::testing::WithParamInterface<FailedRunCase> {};

TEST_P(NginxFailedRunTest, ClosesItsConnection) {
  const FailedRunCase &c = GetParam();
  c.spoil(*this);
  Nginx nginx(nginxPath_, h.Top() + "/nginx");
  ASSERT_TRUE(nginx.Start(h.StoreDir()));
  storeUrl_ = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/";
  ASSERT_NO_FATAL_FAILURE(StartAndRun());
  EXPECT_EQ(InstallStates().back(), 0);
  EXPECT_EQ(h.CountLog(c.warning), 1u) << h.ServiceLog();
  EXPECT_TRUE(InstallerRecords().empty());
  EXPECT_TRUE(nginx.WaitUntilOnlyTheProbeIsConnected()) << nginx.ActiveConnections();
  ASSERT_EQ(nginx.Stop(), 0) << nginx.ErrorLogText();
  EXPECT_FALSE(nginx.ServedRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    RealStore, NginxFailedRunTest,
    ::testing::Values(
        // both documents came and the connection is still open when the
        // run ends
        FailedRunCase{"StoreOffersAnOlderVersion",
                      [](RealStoreTest &t) {
                        const std::string leaf = t.StorePath(kResource + "12.4.7/metadata.json");
                        std::string doc = ReadFile(leaf);
                        doc.replace(doc.find("12.4.7"), 6, "12.4.5");
                        WriteFile(leaf, doc);
                      },
                      "DEBUG pantrelUpgrade: PTUpgradePantrelCheckTask: Compare same or newer "
                      "version Pantrel: 12421 installed: 12422\n"},
        FailedRunCase{"InstallerDigestWrong",
                      [](RealStoreTest &t) {
                        std::string installer = ReadFile(t.PublishedInstaller());
                        installer[2000] ^= 0x55;
                        WriteFile(t.PublishedInstaller(), installer);
                      },
                      "WARNING pantrelUpgrade: PTUpgradePantrelGetFile: Failed: Compute SHA-256: "}),
    [](const ::testing::TestParamInfo<FailedRunCase> &info) {
      return std::string(info.param.name);
    });

// ---- a store document larger than the guest reads, from every kind of store

enum class StoreKind { Brenhost, Nginx, LocalFolder };

struct OversizedDocument {
  const char *name;
  StoreKind store;
  bool leaf; // the version's leaf document; else the collection
};

void PrintTo(const OversizedDocument &c, std::ostream *os) { *os << c.name; }

class OversizedDocumentTest : public RealStoreTest,
                              public ::testing::WithParamInterface<OversizedDocument> {};

// A document of 150 MiB, its length announced by the server or known from
// the file: refused by its transfer before a byte of it is written (the
// guest reads no document over 1 MiB), asked for once, with one warning
// that names the cap; the run ends as for a missing document, and the
// installer is never asked for.
TEST_P(OversizedDocumentTest, IsRefusedBeforeItIsWritten) {
  const OversizedDocument &c = GetParam();
  const std::string collection = kResource + "metadata.json";
  const std::string big = c.leaf ? kResource + "12.4.7/metadata.json" : collection;
  // grown sparse: no disk taken
  ASSERT_EQ(truncate(StorePath(big).c_str(), 150 << 20), 0);
  std::unique_ptr<Nginx> nginx;
  if (c.store == StoreKind::Nginx) {
    std::string path = FindNginx();
    ASSERT_FALSE(path.empty()) << "nginx is not installed (scripts/setup-deps installs it)";
    nginx = std::make_unique<Nginx>(path, h.Top() + "/nginx");
    ASSERT_TRUE(nginx->Start(h.StoreDir()));
    storeUrl_ = "http://127.0.0.1:" + std::to_string(nginx->Port()) + "/";
  } else if (c.store == StoreKind::LocalFolder) {
    storeUrl_ = "file://" + h.StoreDir() + "/";
  }
  ASSERT_NO_FATAL_FAILURE(StartAndRun());
  std::optional<uint64_t> written = BytesWrittenBy(h.Service().Pid());
  const std::string url = storeUrl_.empty() ? h.StoreUrl() : storeUrl_;

  EXPECT_EQ(InstallStates(), (std::vector<int>{1, 4, 0}));
  EXPECT_EQ(VersionStatuses(), std::vector<int>{9});
  EXPECT_EQ(EndNotices(), 1u);
  EXPECT_FALSE(NewVersionEventSet());
  EXPECT_EQ(h.CountLog("WARNING brentools: PantrelClient_GetContent: " + url + big +
                       ": announced 157286400 bytes, more than this transfer's cap of 1048576 "
                       "bytes\n"),
            1u)
      << h.ServiceLog();
  EXPECT_EQ(h.CountLog("WARNING brentools: "), 1u) << "a second warning: tried again?";
  EXPECT_EQ(h.CountLog("PTUpgradePantrelGetFile: Failed: Fetching: /" + big + ".\n"), 1u);
  // the collection, then the leaf once; never the installer
  EXPECT_EQ(h.CountLog("Entering PTClient_GetContent.\n"), c.leaf ? 2u : 1u);
  EXPECT_EQ(h.CountLog("PTUpgradeCreateJsonResCtx: Creating resource: output: "), c.leaf ? 1u : 0u);
  // the transfer told of no byte of it received
  std::istringstream log(h.ServiceLog());
  for (std::string line; std::getline(log, line);) {
    long long received = 0;
    size_t at = line.find("PTClientProgress: Received bytes: ");
    if (at != std::string::npos &&
        sscanf(line.c_str() + at, "PTClientProgress: Received bytes: %lld", &received) == 1 &&
        line.find(" of 157286400 ") != std::string::npos) {
      EXPECT_EQ(received, 0) << line;
    }
  }
  EXPECT_TRUE(TempLeft().empty());
  EXPECT_EQ(DelayedList(), "");
  EXPECT_TRUE(InstallerRecords().empty());
  if (written) {
    // everything the service wrote since it started, its log included
    EXPECT_LT(*written, uint64_t{1} << 20);
  } else {
    printf("no write count of the service in /proc: its writes are not measured here\n");
  }
  // what the store itself saw: each document asked for once, the big one
  // answered with its length, nothing after it
  std::vector<std::string> asked;
  if (c.store == StoreKind::Brenhost) {
    for (const Record &r : h.Transcript()) {
      if (r.dir == "store" && r.fields.count("path")) {
        asked.push_back(r.fields.at("path").string);
      }
    }
  } else if (c.store == StoreKind::Nginx) {
    ASSERT_EQ(nginx->Stop(), 0) << nginx->ErrorLogText();
    for (const std::string &request : nginx->Requests()) {
      EXPECT_NE(request.find(" 200 "), std::string::npos) << request;
      asked.push_back(request.substr(4, request.find(' ', 4) - 4));
    }
    EXPECT_EQ(HostStoreRequests(), 0u);
  }
  if (c.store != StoreKind::LocalFolder) {
    std::vector<std::string> want = {"/" + collection};
    if (c.leaf) {
      want.push_back("/" + big);
    }
    EXPECT_EQ(asked, want);
  } else {
    EXPECT_EQ(HostStoreRequests(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStore, OversizedDocumentTest,
    ::testing::Values(OversizedDocument{"BrenhostLeaf", StoreKind::Brenhost, true},
                      OversizedDocument{"BrenhostCollection", StoreKind::Brenhost, false},
                      OversizedDocument{"NginxLeaf", StoreKind::Nginx, true},
                      OversizedDocument{"NginxCollection", StoreKind::Nginx, false},
                      OversizedDocument{"LocalFolderLeaf", StoreKind::LocalFolder, true},
                      OversizedDocument{"LocalFolderCollection", StoreKind::LocalFolder, false}),
    [](const ::testing::TestParamInfo<OversizedDocument> &info) {
      return std::string(info.param.name);
    });

// ---- the store as a local folder ---------------------------------------------

TEST_F(RealStoreTest, LocalFolderStoreLaunches) {
  storeUrl_ = "file://" + h.StoreDir() + "/";
  ASSERT_NO_FATAL_FAILURE(StartAndRun());
  ASSERT_NO_FATAL_FAILURE(ExpectLaunched());
  EXPECT_EQ(HostStoreRequests(), 0u);
}

} // namespace
} // namespace systest
