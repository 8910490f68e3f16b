// brensvc.exe: the guest tools service on Windows.  Options, logging, then
// the service, as a console program or (--service) under the service
// control manager, which starts it with the arguments of its command line
// (the ones given to StartService come after them).
#include <windows.h>

#include <glib.h>

#include <wincompat/wintypes.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../instanceLock.h"
#include "../logging.h"
#include "../service.h"
#include "serviceControl.h"

#ifndef BRENSVC_VERSION
#define BRENSVC_VERSION "unknown"
#endif
// the port a Windows guest's virtio-serial driver offers
#define BRENSVC_DEFAULT_HOST_PORT "\\\\.\\Global\\org.brennic.tools.0"
#define BRENSVC_SERVICE_NAME L"brensvc"

namespace {

// the folder brensvc.exe is in
std::string OwnFolder() {
  g_autofree char *folder = g_win32_get_package_installation_directory_of_module(nullptr);
  return folder != nullptr ? folder : ".";
}

struct Parsed {
  brensvc::ServiceOptions options;
  bool service = false;
};

// 0: go on; otherwise the exit status
int ParseOptions(int argc, char **argv, Parsed *parsed) {
  g_autofree char *name = nullptr;
  g_autofree char *pluginDir = nullptr;
  g_autofree char *configPath = nullptr;
  g_autofree char *hostPort = nullptr;
  gint hostWait = 5;
  gboolean debug = FALSE;
  gboolean version = FALSE;
  gboolean service = FALSE;
  GOptionEntry entries[] = {
      {"name", 0, 0, G_OPTION_ARG_STRING, &name, "container name (default brensvc)", "NAME"},
      {"plugins", 0, 0, G_OPTION_ARG_FILENAME, &pluginDir,
       "plug-in folder (default: plugins beside brensvc.exe)", "DIR"},
      {"config", 0, 0, G_OPTION_ARG_FILENAME, &configPath,
       "configuration file (default %ProgramData%\\Brennic\\Tools\\tools.conf)", "FILE"},
      {"host-port", 0, 0, G_OPTION_ARG_FILENAME, &hostPort,
       "the host's port (default " BRENSVC_DEFAULT_HOST_PORT "; \\\\.\\COM5 for a serial port)",
       "PATH"},
      {"host-wait", 0, 0, G_OPTION_ARG_INT, &hostWait,
       "seconds to wait for a host before plug-ins load without one (default 5)", "SECONDS"},
      {"debug", 'd', 0, G_OPTION_ARG_NONE, &debug, "log debug and info lines", nullptr},
      {"service", 0, 0, G_OPTION_ARG_NONE, &service,
       "run under the service control manager (its service's command line has it)", nullptr},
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
    return -1;
  }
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
  if (pluginDir != nullptr && !g_file_test(pluginDir, G_FILE_TEST_IS_DIR)) {
    fprintf(stderr, "brensvc: --plugins %s: no such folder\n", pluginDir);
    bad = true;
  }
  if (hostPort != nullptr && hostPort[0] == '\0') {
    fprintf(stderr, "brensvc: --host-port: must not be empty\n");
    bad = true;
  }
  if (bad) {
    return 2;
  }
  brensvc::ServiceOptions &opts = parsed->options;
  if (name != nullptr) {
    opts.name = name;
  }
  g_autofree char *defaultPlugins = g_build_filename(OwnFolder().c_str(), "plugins", nullptr);
  g_autofree char *defaultConfig = g_build_filename(WinCompat_StateRoot(), "tools.conf", nullptr);
  opts.pluginDir = pluginDir != nullptr ? pluginDir : defaultPlugins;
  opts.configPath = configPath != nullptr ? configPath : defaultConfig;
  opts.configNamed = configPath != nullptr;
  opts.hostPort = hostPort != nullptr ? hostPort : BRENSVC_DEFAULT_HOST_PORT;
  opts.hostWaitSeconds = static_cast<unsigned>(hostWait);
  opts.debug = debug != FALSE;
  if (const char *ms = g_getenv("BRENSVC_TEST_REPLY_TIMEOUT_MS")) {
    opts.replyTimeoutMs = static_cast<unsigned>(g_ascii_strtoull(ms, nullptr, 10));
  }
  parsed->service = service != FALSE;
  return 0;
}

int RunService(brensvc::ServiceOptions options) {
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
  brensvc::InstallLogWriter(options.debug);
  brensvc::Service service(std::move(options));
  return service.Run();
}

// the service form: what the dispatcher's thread runs
Parsed *gParsed = nullptr;
int gServiceStatus = 0;

DWORD WINAPI ControlHandler(DWORD control, DWORD, void *, void *) {
  switch (control) {
  case SERVICE_CONTROL_STOP:
  case SERVICE_CONTROL_SHUTDOWN:
    brensvc::ReportServiceState(SERVICE_STOP_PENDING);
    brensvc::RaiseStop();
    return NO_ERROR;
  case SERVICE_CONTROL_INTERROGATE:
    return NO_ERROR;
  default:
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t **) {
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(BRENSVC_SERVICE_NAME, ControlHandler, nullptr);
  if (handle == nullptr) {
    gServiceStatus = 1;
    return;
  }
  brensvc::SetServiceStatusHandle(handle);
  brensvc::ReportServiceState(SERVICE_START_PENDING);
  gServiceStatus = RunService(gParsed->options);
  brensvc::ReportServiceState(SERVICE_STOPPED, static_cast<DWORD>(gServiceStatus));
}

} // namespace

int main() {
  // the arguments as UTF-8, whatever the console's code page
  gchar **args = g_win32_get_command_line();
  int argc = static_cast<int>(g_strv_length(args));
  // g_option_context_parse rearranges the array it is given; the strings
  // are freed from the copy
  std::vector<char *> argv(args, args + argc);
  argv.push_back(nullptr);
  Parsed parsed;
  int status = ParseOptions(argc, argv.data(), &parsed);
  g_strfreev(args);
  if (status != 0) {
    return status < 0 ? 0 : status;
  }
  if (!parsed.service) {
    brensvc::HandleConsoleStops();
    status = RunService(std::move(parsed.options));
    brensvc::MarkStopped();
    return status;
  }
  gParsed = &parsed;
  wchar_t serviceName[] = BRENSVC_SERVICE_NAME;
  SERVICE_TABLE_ENTRYW table[] = {{serviceName, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD code = GetLastError();
    fprintf(stderr, "brensvc: --service: not started by the service control manager (error %lu)\n",
            static_cast<unsigned long>(code));
    return 1;
  }
  return gServiceStatus;
}
