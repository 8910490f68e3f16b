// brensvc: the guest tools service.  Options, logging, then the service.
#include <glib.h>

#include <cstdio>
#include <string>

#include <wincompat/wintypes.h>

#include "logging.h"
#include "service.h"

#ifndef BRENSVC_DEFAULT_PLUGIN_DIR
#define BRENSVC_DEFAULT_PLUGIN_DIR "/usr/lib/brentools/plugins"
#endif
#define BRENSVC_DEFAULT_CONFIG "/etc/brentools/tools.conf"
// under the runtime root, where brenhost listens by default
#define BRENSVC_HOST_SOCKET_NAME "host.sock"

int main(int argc, char **argv) {
  g_autofree char *name = nullptr;
  g_autofree char *pluginDir = nullptr;
  g_autofree char *configPath = nullptr;
  g_autofree char *hostSocket = nullptr;
  gint hostWait = 5;
  gboolean debug = FALSE;
  GOptionEntry entries[] = {
      {"name", 0, 0, G_OPTION_ARG_STRING, &name, "container name (default brensvc)", "NAME"},
      {"plugins", 0, 0, G_OPTION_ARG_FILENAME, &pluginDir,
       "plug-in folder (default " BRENSVC_DEFAULT_PLUGIN_DIR ")", "DIR"},
      {"config", 0, 0, G_OPTION_ARG_FILENAME, &configPath,
       "configuration file (default " BRENSVC_DEFAULT_CONFIG ")", "FILE"},
      {"host-socket", 0, 0, G_OPTION_ARG_FILENAME, &hostSocket,
       "the host's RPC socket (default $BRENTOOLS_RUNTIME_ROOT/" BRENSVC_HOST_SOCKET_NAME ")",
       "PATH"},
      {"host-wait", 0, 0, G_OPTION_ARG_INT, &hostWait,
       "seconds to wait for a host before plug-ins load without one (default 5)", "SECONDS"},
      {"debug", 'd', 0, G_OPTION_ARG_NONE, &debug, "log debug and info lines", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) options = g_option_context_new("- the guest tools service");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    fprintf(stderr, "brensvc: %s\n", error->message);
    return 2;
  }
  if (argc > 1) {
    fprintf(stderr, "brensvc: unexpected argument %s\n", argv[1]);
    return 2;
  }
  if (hostWait < 0 || (name != nullptr && name[0] == '\0')) {
    fprintf(stderr, "brensvc: --host-wait must not be negative, --name not empty\n");
    return 2;
  }

  brensvc::InstallLogWriter(debug != FALSE);

  brensvc::ServiceOptions opts;
  if (name != nullptr) {
    opts.name = name;
  }
  opts.pluginDir = pluginDir != nullptr ? pluginDir : BRENSVC_DEFAULT_PLUGIN_DIR;
  opts.configPath = configPath != nullptr ? configPath : BRENSVC_DEFAULT_CONFIG;
  opts.hostSocket = hostSocket != nullptr
                        ? std::string(hostSocket)
                        : std::string(WinCompat_RuntimeRoot()) + "/" BRENSVC_HOST_SOCKET_NAME;
  opts.hostWaitSeconds = static_cast<unsigned>(hostWait);
  opts.debug = debug != FALSE;

  brensvc::Service service(std::move(opts));
  return service.Run();
}
