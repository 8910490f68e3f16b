// brensvc: the guest tools service.  Options, logging, then the service.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>

#include <wincompat/wintypes.h>

#include "configCheck.h"
#include "instanceLock.h"
#include "logging.h"
#include "service.h"

#ifndef BRENSVC_DEFAULT_PLUGIN_DIR
#define BRENSVC_DEFAULT_PLUGIN_DIR "/usr/lib/brentools/plugins"
#endif
#ifndef BRENSVC_VERSION
#define BRENSVC_VERSION "unknown"
#endif
#define BRENSVC_DEFAULT_CONFIG "/etc/brentools/tools.conf"
// under the runtime root, where brenhost listens by default
#define BRENSVC_HOST_SOCKET_NAME "host.sock"
// a virtual machine's port for the service (60-brensvc-port.rules)
#define BRENSVC_DEFAULT_HOST_PORT "/dev/virtio-ports/org.brennic.tools.0"

int main(int argc, char **argv) {
  // Two malloc arenas: the main loop's and one for every other thread.  A
  // service that mostly waits gains nothing from an arena per thread but
  // each one's resident pages.
  mallopt(M_ARENA_MAX, 2);
  g_autofree char *name = nullptr;
  g_autofree char *pluginDir = nullptr;
  g_autofree char *configPath = nullptr;
  g_autofree char *hostSocket = nullptr;
  g_autofree char *hostPort = nullptr;
  gint hostWait = 5;
  gboolean debug = FALSE;
  gboolean version = FALSE;
  gboolean checkConfig = FALSE;
  GOptionEntry entries[] = {
      {"name", 0, 0, G_OPTION_ARG_STRING, &name, "container name (default brensvc)", "NAME"},
      {"plugins", 0, 0, G_OPTION_ARG_FILENAME, &pluginDir,
       "plug-in folder (default " BRENSVC_DEFAULT_PLUGIN_DIR ")", "DIR"},
      {"config", 0, 0, G_OPTION_ARG_FILENAME, &configPath,
       "configuration file (default " BRENSVC_DEFAULT_CONFIG ")", "FILE"},
      {"host-socket", 0, 0, G_OPTION_ARG_FILENAME, &hostSocket,
       "the host's RPC socket (default $BRENTOOLS_RUNTIME_ROOT/" BRENSVC_HOST_SOCKET_NAME ")",
       "PATH"},
      {"host-port", 0, 0, G_OPTION_ARG_FILENAME, &hostPort,
       "the host's virtio-serial port instead of its socket (default, where it is: "
       BRENSVC_DEFAULT_HOST_PORT ")",
       "PATH"},
      {"host-wait", 0, 0, G_OPTION_ARG_INT, &hostWait,
       "seconds to wait for a host before plug-ins load without one (default 5)", "SECONDS"},
      {"debug", 'd', 0, G_OPTION_ARG_NONE, &debug, "log debug and info lines", nullptr},
      {"check-config", 0, 0, G_OPTION_ARG_NONE, &checkConfig,
       "judge the configuration as the service would load it, print each mistake and exit "
       "(status 1 when there is one)",
       nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) options = g_option_context_new("- the guest tools service");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    fprintf(stderr, "brensvc: %s\n", error->message);
    return 2;
  }
  if (version) {
    printf("brensvc %s\n", BRENSVC_VERSION);
    return 0;
  }
  // every bad option gets its own line, then the usage status
  bool bad = false;
  for (int i = 1; i < argc; i++) {
    fprintf(stderr, "brensvc: unexpected argument %s\n", argv[i]);
    bad = true;
  }
  if (hostWait < 0) {
    fprintf(stderr, "brensvc: --host-wait %d: must not be negative\n", hostWait);
    bad = true;
  }
  if (name != nullptr && name[0] == '\0') {
    fprintf(stderr, "brensvc: --name: must not be empty\n");
    bad = true;
  }
  // the default folder may be absent (no plug-in installed); a named one not
  if (pluginDir != nullptr && !g_file_test(pluginDir, G_FILE_TEST_IS_DIR)) {
    fprintf(stderr, "brensvc: --plugins %s: no such folder\n", pluginDir);
    bad = true;
  }
  if (hostSocket != nullptr && hostPort != nullptr) {
    fprintf(stderr, "brensvc: --host-socket and --host-port: the host is reached one way; give one "
                    "of them\n");
    bad = true;
  }
  // an absent port is waited for (it appears when the host offers it); a
  // path that is something else never becomes one
  struct stat portStat;
  if (hostPort != nullptr &&
      (hostPort[0] == '\0' || (stat(hostPort, &portStat) == 0 && !S_ISCHR(portStat.st_mode)))) {
    fprintf(stderr, "brensvc: --host-port %s: not a character device\n", hostPort);
    bad = true;
  }
  if (bad) {
    return 2;
  }
  // before the lock: a check runs beside the service (systemctl reload)
  if (checkConfig) {
    return brensvc::CheckConfigFile(configPath != nullptr ? configPath : BRENSVC_DEFAULT_CONFIG,
                                    configPath != nullptr);
  }
  // Neither named: the host's virtio-serial port where there is one (a
  // virtual machine), else the socket (a container, a host on this machine).
  bool named = hostSocket != nullptr || hostPort != nullptr;
  if (!named && stat(BRENSVC_DEFAULT_HOST_PORT, &portStat) == 0 && S_ISCHR(portStat.st_mode)) {
    hostPort = g_strdup(BRENSVC_DEFAULT_HOST_PORT);
  }
  std::string socketPath = hostSocket != nullptr
                               ? std::string(hostSocket)
                               : std::string(WinCompat_RuntimeRoot()) + "/" BRENSVC_HOST_SOCKET_NAME;
  // no retry makes a socket path fit: a configuration error, not a wait
  if (hostPort == nullptr &&
      (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path))) {
    fprintf(stderr, "brensvc: the host socket path %s is %s (a UNIX socket path has at most %zu bytes)\n",
            socketPath.c_str(), socketPath.empty() ? "empty" : "too long",
            sizeof(sockaddr_un::sun_path) - 1);
    return 1;
  }

  // before anything touches the roots: a second service must change nothing
  brensvc::InstanceLock lock;
  std::string lockError, lockNote;
  if (!lock.Take(WinCompat_RuntimeRoot(), &lockError, &lockNote)) {
    fprintf(stderr, "brensvc: %s\n", lockError.c_str());
    return 1;
  }
  if (!lockNote.empty()) {
    fprintf(stderr, "brensvc: %s\n", lockNote.c_str());
  }

  brensvc::InstallLogWriter(debug != FALSE);

  // With neither a port nor a socket no host can answer: waiting for one
  // would only hold whoever started the service.  It ends at once; udev
  // starts it again when the port appears.
  struct stat socketStat;
  if (!named && hostPort == nullptr && lstat(socketPath.c_str(), &socketStat) != 0) {
    return brensvc::EndWithoutHost(BRENSVC_DEFAULT_HOST_PORT, socketPath);
  }

  brensvc::ServiceOptions opts;
  if (name != nullptr) {
    opts.name = name;
  }
  opts.pluginDir = pluginDir != nullptr ? pluginDir : BRENSVC_DEFAULT_PLUGIN_DIR;
  opts.configPath = configPath != nullptr ? configPath : BRENSVC_DEFAULT_CONFIG;
  opts.configNamed = configPath != nullptr;
  opts.hostSocket = socketPath;
  if (hostPort != nullptr) {
    opts.hostPort = hostPort;
  }
  opts.hostWaitSeconds = static_cast<unsigned>(hostWait);
  opts.debug = debug != FALSE;
  // test seam: a short reply timeout, so a slow host shows in a second
  if (const char *ms = getenv("BRENSVC_TEST_REPLY_TIMEOUT_MS")) {
    opts.replyTimeoutMs = static_cast<unsigned>(g_ascii_strtoull(ms, nullptr, 10));
  }

  brensvc::Service service(std::move(opts));
  return service.Run();
}
