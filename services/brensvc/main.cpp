// brensvc: the guest tools service.  Options, logging, then the service.
#include <glib.h>

#include <cstdio>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>

#include <wincompat/wintypes.h>

#include "commandLine.h"
#include "configCheck.h"
#include "instanceLock.h"
#include "service.h"

#ifndef BRENSVC_DEFAULT_PLUGIN_DIR
#define BRENSVC_DEFAULT_PLUGIN_DIR "/usr/lib/brentools/plugins"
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
  g_autofree char *hostSocket = nullptr;
  g_autofree char *hostPort = nullptr;
  gboolean checkConfig = FALSE;
  const GOptionEntry hostEntries[] = {
      {"host-socket", 0, 0, G_OPTION_ARG_FILENAME, &hostSocket,
       "the host's RPC socket (default $BRENTOOLS_RUNTIME_ROOT/" BRENSVC_HOST_SOCKET_NAME ")",
       "PATH"},
      {"host-port", 0, 0, G_OPTION_ARG_FILENAME, &hostPort,
       "the host's virtio-serial port instead of its socket (default, where it is: "
       BRENSVC_DEFAULT_HOST_PORT ")",
       "PATH"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  const GOptionEntry formEntries[] = {
      {"check-config", 0, 0, G_OPTION_ARG_NONE, &checkConfig,
       "judge the configuration as the service would load it, print each mistake and exit "
       "(status 1 when there is one)",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  const brensvc::CommandLineForm form = {
      "plug-in folder (default " BRENSVC_DEFAULT_PLUGIN_DIR ")",
      "configuration file (default " BRENSVC_DEFAULT_CONFIG ")", hostEntries, formEntries};
  brensvc::CommandLine line;
  int status = 0;
  if (!brensvc::ParseCommandLine(argc, argv, form, &line, &status)) {
    return status;
  }
  bool bad = line.bad;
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
    return brensvc::CheckConfigFile(
        line.configPath != nullptr ? line.configPath : BRENSVC_DEFAULT_CONFIG,
        line.configPath != nullptr);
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

  brensvc::InstanceLock lock;
  if (!brensvc::BeginService(&lock, line.debug != FALSE)) {
    return 1;
  }

  // With neither a port nor a socket no host can answer: waiting for one
  // would only hold whoever started the service.  It ends at once; udev
  // starts it again when the port appears.
  struct stat socketStat;
  if (!named && hostPort == nullptr && lstat(socketPath.c_str(), &socketStat) != 0) {
    return brensvc::EndWithoutHost(BRENSVC_DEFAULT_HOST_PORT, socketPath);
  }

  brensvc::ServiceOptions opts;
  brensvc::FillServiceOptions(line, BRENSVC_DEFAULT_PLUGIN_DIR, BRENSVC_DEFAULT_CONFIG, &opts);
  opts.hostSocket = socketPath;
  if (hostPort != nullptr) {
    opts.hostPort = hostPort;
  }

  brensvc::Service service(std::move(opts));
  return service.Run();
}
