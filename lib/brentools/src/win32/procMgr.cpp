// Starting the installer on Windows.  The command line is split with the
// same shell rules as on Linux (g_shell_parse_argv), so the plug-in's
// quoting means the same on both systems, and then written again with the
// quoting CommandLineToArgvW undoes, the program named on its own (never
// searched for along a path with blanks).  With a token the program runs
// as the token's user in the token's session (CreateProcessAsUserW), with
// that user's environment; without one as the service does.  Either way in
// a process group of its own, so a console's Ctrl-C to the service does not
// reach it, and with the service's standard error as its output.  A thread
// waits for its end, logs it and tells the status sink.
#include <brentools/brentools.h>
#include <brentools/procMgr.h>

#include <windows.h>
#include <userenv.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../internal.h"

struct ProcMgr_AsyncProc {
  pid_t pid;
};

namespace {

#define PM_WARN(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, __VA_ARGS__)
#define PM_DEBUG(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define PM_MESSAGE(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, __VA_ARGS__)

std::string ErrorText(DWORD code) {
  g_autofree gchar *text = g_win32_error_message(static_cast<gint>(code));
  return text != nullptr && text[0] != '\0' ? std::string(text) : "error " + std::to_string(code);
}

std::wstring Wide(const char *utf8) {
  g_autofree gunichar2 *wide = g_utf8_to_utf16(utf8, -1, nullptr, nullptr, nullptr);
  return wide != nullptr ? std::wstring(reinterpret_cast<const wchar_t *>(wide)) : std::wstring();
}

// One argument as CommandLineToArgvW (and the C runtime) read it back:
// quoted when it has a blank or a quote or is empty; backslashes doubled
// only before a quote.
void AppendQuoted(std::wstring &line, const std::wstring &arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; i++) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      backslashes++;
      i++;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The user's environment block (CreateEnvironmentBlock) with the service's
// BRENTOOLS_* roots added, so that what the installer records lands where
// the service looks; empty when there is no token or it cannot be made.
std::vector<wchar_t> EnvironmentFor(HANDLE token) {
  std::vector<wchar_t> block;
  void *env = nullptr;
  if (token == nullptr || !CreateEnvironmentBlock(&env, token, FALSE)) {
    return block;
  }
  const char *kept[] = {"BRENTOOLS_STATE_ROOT", "BRENTOOLS_RUNTIME_ROOT", "BRENTOOLS_TMP_ROOT"};
  for (const wchar_t *p = static_cast<const wchar_t *>(env); *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring entry(p);
    bool replaced = false;
    for (const char *name : kept) {
      std::wstring prefix = Wide(name) + L"=";
      if (g_getenv(name) != nullptr && _wcsnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0) {
        replaced = true;
      }
    }
    if (!replaced) {
      block.insert(block.end(), entry.begin(), entry.end());
      block.push_back(L'\0');
    }
  }
  DestroyEnvironmentBlock(env);
  for (const char *name : kept) {
    if (const char *value = g_getenv(name)) {
      std::wstring entry = Wide(name) + L"=" + Wide(value);
      block.insert(block.end(), entry.begin(), entry.end());
      block.push_back(L'\0');
    }
  }
  block.push_back(L'\0');
  return block;
}

// The child's standard handles: NUL for input, the service's standard error
// for its output; inheritable duplicates, closed after the start.
struct ChildHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  ~ChildHandles() {
    if (input != nullptr) {
      CloseHandle(input);
    }
    if (output != nullptr) {
      CloseHandle(output);
    }
  }
};

void Watch(HANDLE process, pid_t pid, std::string program) {
  std::thread([process, pid, program] {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // a Windows process ends with an exit code, never by a signal
    PM_DEBUG("ProcMgr: process %d (%s) exited with status %lu\n", static_cast<int>(pid),
             program.c_str(), static_cast<unsigned long>(code));
    PM_MESSAGE("ProcMgr: %s (process %d) exited with status %lu\n", program.c_str(),
               static_cast<int>(pid), static_cast<unsigned long>(code));
    brentools::ReportProcessEnded(pid, program, static_cast<int>(code));
  }).detach();
}

} // namespace

extern "C" ProcMgr_AsyncProc *ProcMgr_ExecAsync(const char *cmd, const ProcMgr_ProcArgs *args) {
  if (cmd == nullptr || cmd[0] == '\0') {
    PM_WARN("ProcMgr_ExecAsync: no command line\n");
    return nullptr;
  }
  HANDLE token = nullptr;
  if (args != nullptr) {
    for (uint32_t reserved : args->reserved) {
      if (reserved != 0) {
        PM_WARN("ProcMgr_ExecAsync: reserved options are not zero\n");
        return nullptr;
      }
    }
    token = args->token;
  }
  g_auto(GStrv) argv = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_shell_parse_argv(cmd, nullptr, &argv, &error)) {
    PM_WARN("ProcMgr_ExecAsync: cannot split the command line: %s\n", error->message);
    return nullptr;
  }
  // a bare name is looked up as the system would; a path is taken as it is
  g_autofree gchar *found = nullptr;
  const char *program = argv[0];
  if (strpbrk(program, "\\/:") == nullptr) {
    found = g_find_program_in_path(program);
    if (found == nullptr) {
      PM_WARN("ProcMgr_ExecAsync: cannot start %s: not found on PATH\n", program);
      return nullptr;
    }
    program = found;
  }
  std::wstring application = Wide(program);
  std::wstring line;
  for (int i = 0; argv[i] != nullptr; i++) {
    if (i > 0) {
      line += L' ';
    }
    AppendQuoted(line, Wide(i == 0 ? program : argv[i]));
  }
  if (token != nullptr) {
    DWORD type = 0;
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenType, &type, sizeof type, &size) || type != TokenPrimary) {
      PM_WARN("ProcMgr_ExecAsync: the token is not a readable primary token\n");
      return nullptr;
    }
  }

  ChildHandles handles;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  handles.input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE &&
      !DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &handles.output, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    handles.output = nullptr;
  }
  if (handles.output == nullptr) {
    // no standard error (the service form): the output goes nowhere
    handles.output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr);
  }
  // only these two are inherited, not every inheritable handle the service has
  HANDLE inherited[2] = {handles.input, handles.output};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuffer(attrSize);
  auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  bool haveList = InitializeProcThreadAttributeList(attributes, 1, 0, &attrSize) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                            inherited, sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.input;
  startup.StartupInfo.hStdOutput = handles.output;
  startup.StartupInfo.hStdError = handles.output;
  wchar_t desktop[] = L"winsta0\\default";
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (haveList) {
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::vector<wchar_t> commandLine(line.begin(), line.end());
  commandLine.push_back(L'\0');
  PROCESS_INFORMATION info = {};
  BOOL started;
  if (token != nullptr) {
    // the installer's window, if any, goes to the session's desktop
    startup.StartupInfo.lpDesktop = desktop;
    std::vector<wchar_t> env = EnvironmentFor(token);
    started = CreateProcessAsUserW(token, application.c_str(), commandLine.data(), nullptr,
                                   nullptr, TRUE, flags, env.empty() ? nullptr : env.data(),
                                   nullptr, &startup.StartupInfo, &info);
  } else {
    started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             flags, nullptr, nullptr, &startup.StartupInfo, &info);
  }
  DWORD code = GetLastError();
  if (haveList) {
    DeleteProcThreadAttributeList(attributes);
  }
  if (!started) {
    PM_WARN("ProcMgr_ExecAsync: cannot start %s: %s\n", program, ErrorText(code).c_str());
    return nullptr;
  }
  CloseHandle(info.hThread);
  pid_t pid = static_cast<pid_t>(info.dwProcessId);
  PM_DEBUG("ProcMgr: started %s as process %d\n", program, static_cast<int>(pid));
  brentools::ReportProcessStarted(pid, program, "");
  Watch(info.hProcess, pid, program);
  return new ProcMgr_AsyncProc{pid};
}

extern "C" void ProcMgr_Free(ProcMgr_AsyncProc *proc) {
  delete proc;
}

extern "C" pid_t ProcMgr_GetPid(const ProcMgr_AsyncProc *proc) {
  return proc != nullptr ? proc->pid : 0;
}

extern "C" const char *ProcMgr_GetUnit(const ProcMgr_AsyncProc *) {
  return nullptr;
}
