// brensvc.exe: the guest tools service on Windows.  Options, logging, then
// the service, as a console program or (--service) under the service
// control manager, which starts it with the arguments of its command line
// (the ones given to StartService come after them).
#include <windows.h>

#include <glib.h>

#include <wincompat/wintypes.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../commandLine.h"
#include "../instanceLock.h"
#include "../service.h"
#include "serviceControl.h"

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

// 0: go on; otherwise the exit status (-1: exit 0)
int ParseOptions(int argc, char **argv, Parsed *parsed) {
  g_autofree char *hostPort = nullptr;
  gboolean service = FALSE;
  const GOptionEntry hostEntries[] = {
      {"host-port", 0, 0, G_OPTION_ARG_FILENAME, &hostPort,
       "the host's port (default " BRENSVC_DEFAULT_HOST_PORT "; \\\\.\\COM5 for a serial port)",
       "PATH"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  const GOptionEntry formEntries[] = {
      {"service", 0, 0, G_OPTION_ARG_NONE, &service,
       "run under the service control manager (its service's command line has it)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  const brensvc::CommandLineForm form = {
      "plug-in folder (default: plugins beside brensvc.exe)",
      "configuration file (default %ProgramData%\\Brennic\\Tools\\tools.conf)", hostEntries,
      formEntries};
  brensvc::CommandLine line;
  int status = 0;
  if (!brensvc::ParseCommandLine(argc, argv, form, &line, &status)) {
    return status == 0 ? -1 : status;
  }
  bool bad = line.bad;
  if (hostPort != nullptr && hostPort[0] == '\0') {
    fprintf(stderr, "brensvc: --host-port: must not be empty\n");
    bad = true;
  }
  if (bad) {
    return 2;
  }
  brensvc::ServiceOptions &opts = parsed->options;
  g_autofree char *defaultPlugins = g_build_filename(OwnFolder().c_str(), "plugins", nullptr);
  g_autofree char *defaultConfig = g_build_filename(WinCompat_StateRoot(), "tools.conf", nullptr);
  brensvc::FillServiceOptions(line, defaultPlugins, defaultConfig, &opts);
  opts.hostPort = hostPort != nullptr ? hostPort : BRENSVC_DEFAULT_HOST_PORT;
  parsed->service = service != FALSE;
  return 0;
}

int RunService(brensvc::ServiceOptions options) {
  brensvc::InstanceLock lock;
  if (!brensvc::BeginService(&lock, options.debug)) {
    return 1;
  }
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
