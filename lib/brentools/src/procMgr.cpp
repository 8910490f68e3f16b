// Starting the installer: split the command line, start it without a shell
// in a session (or a systemd unit) of its own, reap it when it ends.  See
// procMgr.h for the rules.
#include <brentools/brentools.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wincompat/sessions.h>

#include "internal.h"

// The handle a caller gets from ProcMgr_ExecAsync and gives back to ProcMgr_Free. It only records
// what was started: the reaper works from its own copy of the pid and name, so freeing this
// neither stops the process nor disturbs the wait for it.
struct ProcMgr_AsyncProc {
  // On the systemd path this is the pid of systemd-run, not of the installer, and it has usually
  // been reaped by the time the caller sees it. Use the unit name to follow the installer there.
  pid_t pid;
  std::string unit; // empty: started directly
};

namespace {

#ifdef PT_TEST_SEAMS
// for tests only (never in a packaged build): 1 or 0 forces the start
// through systemd-run or not
constexpr char kForceSystemdVariable[] = "BRENTOOLS_FORCE_SYSTEMD_RUN";
#endif
constexpr char kUnitPrefix[] = "brentools-installer-";
constexpr gint64 kSystemdRunTimeoutUs = 30 * G_USEC_PER_SEC;
constexpr DWORD kTokenAccessNeeded = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY;
// the roots of machine-wide state that a transient unit (which starts with
// the system manager's environment) is handed, so it sees what we see
constexpr const char *kPassedVariables[] = {"BRENTOOLS_STATE_ROOT", "BRENTOOLS_RUNTIME_ROOT",
                                            "BRENTOOLS_TMP_ROOT"};

#define PM_WARN(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, __VA_ARGS__)
#define PM_DEBUG(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define PM_MESSAGE(...) g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, __VA_ARGS__)

// ---- what the child is to become -----------------------------------------

struct Identity {
  // The zeros mean root, so an Identity must be filled before it is used; Plan::changeIdentity and
  // TokenFacts::present say whether it was.
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// One process to start, as Start takes it. ProcMgr_ExecAsync first makes a plan of the bare
// command line, without an environment, then derives the one it really starts: that same command
// with env and identity added, or a systemd-run command wrapped around it.
struct Plan {
  std::string program;           // what execve gets (absolute on the systemd path)
  std::vector<std::string> argv; // argv[0] included
  std::vector<std::string> env;  // NAME=VALUE
  bool changeIdentity = false;
  Identity identity;
};

// What ReadToken learned. With present false no token was given, and the program runs as the
// service itself does.
struct TokenFacts {
  bool present = false;
  Identity identity;
  std::string session; // logind id, empty: none
  std::string seat;
};

// Effective ids, as these are what the kernel checks. The first getgroups call asks for the number
// alone and the second fills the list; if the second fails, the list ends up empty.
Identity OwnIdentity() {
  Identity own;
  own.uid = geteuid();
  own.gid = getegid();
  int n = getgroups(0, nullptr);
  if (n > 0) {
    own.groups.resize(static_cast<size_t>(n));
    n = getgroups(n, own.groups.data());
    own.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return own;
}

// Taken by value because both lists are sorted here and the callers' order must stay. {27, 4}
// equals {4, 27}, but {4, 4} differs from {4}, as repeats count.
bool SameIdentity(Identity a, Identity b) {
  std::sort(a.groups.begin(), a.groups.end());
  std::sort(b.groups.begin(), b.groups.end());
  return a.uid == b.uid && a.gid == b.gid && a.groups == b.groups;
}

// Fills facts only after every check has passed, so a false return leaves it untouched.
bool ReadToken(HANDLE token, TokenFacts *facts) {
  WINCOMPAT_TOKEN_IDENTITY identity;
  if (!WinCompat_GetTokenIdentity(token, &identity)) {
    PM_WARN("ProcMgr_ExecAsync: the token cannot be read (error %u)\n", GetLastError());
    return false;
  }
  if (identity.type != TokenPrimary) {
    PM_WARN("ProcMgr_ExecAsync: the token is not a primary token\n");
    return false;
  }
  // Every needed bit must be there: a handle with query and duplicate but no assign-primary access
  // is refused.
  if ((identity.access & kTokenAccessNeeded) != kTokenAccessNeeded) {
    PM_WARN("ProcMgr_ExecAsync: the token handle lacks query, duplicate or assign-primary "
            "access\n");
    return false;
  }
  DWORD count = 0;
  std::vector<uint32_t> groups;
  // The first pass offers an empty buffer and learns the size from count; the loop goes on until
  // the list fits. Any error but a short buffer ends it.
  while (
      !WinCompat_GetTokenGroups(token, groups.data(), static_cast<DWORD>(groups.size()), &count)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      PM_WARN("ProcMgr_ExecAsync: the token's groups cannot be read (error %u)\n", GetLastError());
      return false;
    }
    groups.resize(count);
  }
  facts->present = true;
  facts->identity.uid = identity.uid;
  facts->identity.gid = identity.gid;
  // Only the first count entries are the token's: the vector can be longer if the last call
  // returned fewer than it had room for.
  facts->identity.groups.assign(groups.begin(), groups.begin() + count);
  facts->session = identity.logindSession;
  facts->seat = identity.seat;
  return true;
}

// the environment as a list, with NAME set to value (or removed when null)
void SetVariable(std::vector<std::string> *env, const std::string &name, const char *value) {
  // The "=" is part of the match, so setting HOME leaves a variable such as HOME_DIR alone. Every
  // earlier entry of the name goes, so the child never sees two values for it.
  std::string prefix = name + "=";
  env->erase(std::remove_if(env->begin(), env->end(),
                            [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }),
             env->end());
  if (value != nullptr) {
    env->push_back(prefix + value);
  }
}

// The strings in pw point into buf, which dies with this call; SetVariable copies them into env. A
// failed lookup, a too small buffer included, changes nothing.
void UserVariables(uid_t uid, std::vector<std::string> *env) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return; // no passwd entry: leave them
  }
  SetVariable(env, "USER", pw.pw_name);
  SetVariable(env, "LOGNAME", pw.pw_name);
  SetVariable(env, "HOME", pw.pw_dir);
}

// A unit does not start in the service's working folder, so a relative program path has to be
// completed here before systemd-run gets it.
std::string AbsolutePath(const std::string &path) {
  if (!path.empty() && path[0] == '/') {
    return path;
  }
  gchar *cwd = g_get_current_dir();
  std::string out = std::string(cwd) + "/" + path;
  g_free(cwd);
  return out;
}

// the program to execute for argv[0]: a name without '/' from PATH
bool ResolveProgram(const std::string &word, bool mustExist, std::string *program) {
  // An empty word, as from the command line '', has no slash either and is reported as not found.
  if (word.find('/') == std::string::npos) {
    gchar *found = word.empty() ? nullptr : g_find_program_in_path(word.c_str());
    if (found == nullptr) {
      PM_WARN("ProcMgr_ExecAsync: cannot start %s: %s\n", word.c_str(), g_strerror(ENOENT));
      return false;
    }
    *program = found;
    g_free(found);
    return true;
  }
  *program = word;
  // Asked for on the systemd path only, where the exec happens outside our own child. On the
  // direct path execve itself finds the error and Start reports it.
  if (mustExist && access(word.c_str(), X_OK) != 0) {
    PM_WARN("ProcMgr_ExecAsync: cannot start %s: %s\n", word.c_str(), g_strerror(errno));
    return false;
  }
  return true;
}

bool UnderSystemd() {
#ifdef PT_TEST_SEAMS
  const char *force = getenv(kForceSystemdVariable);
  if (force != nullptr && strcmp(force, "1") == 0) {
    return true;
  }
  if (force != nullptr && strcmp(force, "0") == 0) {
    return false;
  }
#endif
  if (geteuid() != 0) {
    return false; // an unprivileged service cannot ask the system manager for units
  }
  // A null buffer of length 0 asks only whether there is a unit; the name is not needed.
  if (WinCompat_GetSystemdUnit(nullptr, 0)) {
    return true;
  }
  // GetLastError is read before getenv, while it still belongs to the call above. INVOCATION_ID is
  // set by systemd for the services it starts, so it decides when the unit lookup failed for a
  // reason other than lack of support.
  return GetLastError() != ERROR_NOT_SUPPORTED && getenv("INVOCATION_ID") != nullptr;
}

// Two 32-bit numbers padded to eight hex digits each, so the suffix is always 16 long: 0x2a and
// 0x7 give 0000002a00000007 after the prefix. The name is chosen here so that it is known before
// systemd-run runs.
std::string RandomUnitName() {
  gchar *suffix = g_strdup_printf("%08x%08x", g_random_int(), g_random_int());
  std::string name = std::string(kUnitPrefix) + suffix;
  g_free(suffix);
  return name;
}

// ---- the end of a child --------------------------------------------------

void LogEnd(pid_t pid, const std::string &program, int status) {
  if (WIFEXITED(status)) {
    PM_DEBUG("ProcMgr: process %d (%s) exited with status %d\n", static_cast<int>(pid),
             program.c_str(), WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    PM_DEBUG("ProcMgr: process %d (%s) was killed by signal %d\n", static_cast<int>(pid),
             program.c_str(), WTERMSIG(status));
  }
}

// The end of a started program (the installer) is what a person wants to
// see at the default level; the debug line stays for the exchange in full.
void LogReaped(pid_t pid, const std::string &program, int status) {
  LogEnd(pid, program, status);
  if (WIFEXITED(status)) {
    PM_MESSAGE("ProcMgr: %s (process %d) exited with status %d\n", program.c_str(),
               static_cast<int>(pid), WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    PM_MESSAGE("ProcMgr: %s (process %d) was killed by signal %d\n", program.c_str(),
               static_cast<int>(pid), WTERMSIG(status));
  }
  brentools::ReportProcessEnded(pid, program, status);
}

// Owned by whoever waits: ReaperMain deletes it, or the child watch source does when it is
// destroyed.
struct ReapJob {
  pid_t pid;
  std::string program;
};

gpointer ReaperMain(gpointer data) {
  auto *job = static_cast<ReapJob *>(data);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(job->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Only a status that we collected is logged and reported as an end; after a failed wait, status
  // holds nothing of the child's.
  if (r == job->pid) {
    LogReaped(job->pid, job->program, status);
  } else {
    // SIGCHLD ignored, or someone else waited for it: no zombie either way
    PM_DEBUG("ProcMgr: process %d (%s) was reaped elsewhere\n", static_cast<int>(job->pid),
             job->program.c_str());
  }
  delete job;
  return nullptr;
}

// Does not delete the job: the source's destroy function, set in Reap, does that after this
// returns.
void ChildWatchEnd(GPid pid, gint status, gpointer data) {
  LogReaped(pid, static_cast<ReapJob *>(data)->program, status);
  g_spawn_close_pid(pid);
}

// A thread of its own waits for the child, so that it is reaped whether or
// not a main loop runs; only when no thread can be made does the default
// main context's child watch do it.
void Reap(pid_t pid, const std::string &program) {
  auto *job = new ReapJob{pid, program};
  GError *error = nullptr;
  GThread *thread = g_thread_try_new("procmgr-reaper", ReaperMain, job, &error);
  if (thread != nullptr) {
    // Drops our reference only. The thread runs on detached and nobody joins it.
    g_thread_unref(thread);
    return;
  }
  // The thread never ran, so the job is still ours and passes to the watch below.
  PM_WARN("ProcMgr_ExecAsync: no reaper thread for process %d (%s); the main loop reaps it\n",
          static_cast<int>(pid), error->message);
  g_error_free(error);
  GSource *watch = g_child_watch_source_new(pid);
  // GLib calls a child watch's callback with pid, status and data, although the setter's parameter
  // is a GSourceFunc; hence the casts.
  g_source_set_callback(watch,
                        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ChildWatchEnd)),
                        job, [](gpointer data) { delete static_cast<ReapJob *>(data); });
  g_source_attach(watch, g_main_context_default());
  g_source_unref(watch);
}

// ---- fork and exec -------------------------------------------------------

enum ChildStep {
  // In the order RunChild takes them. Counting from 1 keeps the zero of an empty ChildReport from
  // naming a step.
  kStepSession = 1,
  kStepRedirect,
  kStepGroups,
  kStepGid,
  kStepUid,
  kStepClose,
  kStepExec
};

const char *StepName(int step) {
  switch (step) {
  case kStepSession:
    return "setsid";
  case kStepRedirect:
    return "redirecting stdin, stdout and stderr";
  case kStepGroups:
    return "setgroups";
  case kStepGid:
    return "setgid";
  case kStepUid:
    return "setuid";
  case kStepClose:
    return "closing descriptors";
  default:
    return "exec";
  }
}

// Sent as raw bytes through the pipe, which works because both ends are the same program. It is
// far below PIPE_BUF, so the write is not split.
struct ChildReport {
  int step;
  int err;
};

// All the child needs, made before fork: after it the child only makes
// system calls (another thread may hold a lock of malloc or of GLib).
struct ChildSetup {
  // The pointers here lead into the Plan and the vectors in Start, which must stay unchanged until
  // the fork.
  const char *program;
  char *const *argv;
  char *const *envp;
  int nullFd;
  int logFd;
  int reportFd;
  bool changeIdentity;
  uid_t uid;
  gid_t gid;
  const gid_t *groups;
  size_t groupCount;
  // One past the highest descriptor tried by the fallback loop in RunChild; unused when
  // close_range works.
  int maxFd;
};

// Tells the parent which step failed, then leaves by _exit, so that exit handlers and stdio
// buffers copied from the service are not run or flushed a second time.
[[noreturn]] void ChildFail(int fd, int step, int err) {
  ChildReport report{step, err};
  ssize_t n;
  do {
    n = write(fd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

// An empty range counts as done. With the report pipe at 3, the range below it is 3 to 2, which
// close_range would reject as invalid.
bool CloseFrom(unsigned first, unsigned last) {
  if (first > last) {
    return true;
  }
  return close_range(first, last, 0) == 0;
}

[[noreturn]] void RunChild(const ChildSetup &s) {
  // signals ignored by the service would stay ignored across exec
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Caught signals need no care, as execve resets them to the default itself. Numbers that
  // sigaction refuses are skipped.
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      sigaction(sig, &dfl, nullptr);
    }
  }
  // The signal mask also survives exec; a signal blocked in the forking thread would otherwise
  // stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (setsid() < 0) {
    ChildFail(s.reportFd, kStepSession, errno);
  }
  // dup2 clears close-on-exec on its copies, so 0, 1 and 2 stay open in the program while the
  // originals go.
  if (dup2(s.nullFd, STDIN_FILENO) < 0 || dup2(s.logFd, STDOUT_FILENO) < 0 ||
      dup2(s.logFd, STDERR_FILENO) < 0) {
    ChildFail(s.reportFd, kStepRedirect, errno);
  }
  // The user id must change last: once root is given up, the process may no longer set its groups
  // or group id.
  if (s.changeIdentity) {
    // raw system calls: this thread is the only one, no broadcast is needed
    if (syscall(SYS_setgroups, s.groupCount, s.groups) != 0) {
      ChildFail(s.reportFd, kStepGroups, errno);
    }
    // Real, effective and saved ids all change, so the program cannot switch back to the
    // service's.
    if (syscall(SYS_setresgid, s.gid, s.gid, s.gid) != 0) {
      ChildFail(s.reportFd, kStepGid, errno);
    }
    if (syscall(SYS_setresuid, s.uid, s.uid, s.uid) != 0) {
      ChildFail(s.reportFd, kStepUid, errno);
    }
  }
  // everything but 0, 1, 2 and the report pipe (closed by exec)
  unsigned report = static_cast<unsigned>(s.reportFd);
  if (!CloseFrom(3, report - 1) || !CloseFrom(report + 1, ~0u)) {
    // Only a kernel that lacks or refuses close_range leads to the loop; other errors end the
    // start.
    if (errno != ENOSYS && errno != EINVAL) {
      ChildFail(s.reportFd, kStepClose, errno);
    }
    for (int fd = 3; fd < s.maxFd; fd++) {
      if (fd != s.reportFd) {
        close(fd);
      }
    }
  }
  // Returns only on failure. On success the report pipe closes by its close-on-exec flag, which is
  // the parent's sign that the start worked.
  execve(s.program, s.argv, s.envp);
  ChildFail(s.reportFd, kStepExec, errno);
}

// fd moved above 0, 1 and 2, close-on-exec; -1 stays -1
int AboveStdio(int fd) {
  // A service started with 0 to 2 closed gets those numbers from open or pipe2. Left there, a
  // descriptor could be overwritten by the child's dup2 calls, or keep close-on-exec because dup2
  // onto itself does nothing.
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // close may change errno, and the caller reports the error of fcntl.
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}

// the service's stderr, or /dev/null when it has none
int OpenLogFd() {
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd >= 0) {
    return fd;
  }
  return AboveStdio(open("/dev/null", O_WRONLY | O_CLOEXEC));
}

// Makes the null-terminated array execve wants. The pointers lead into strings, so that vector
// must outlive the result and not change.
std::vector<char *> Pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (std::string &s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Forks and executes; the child's pid once execve succeeded, or -1 with a
// warning naming the cause.
pid_t Start(Plan &plan) {
  int nullFd = AboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int logFd = OpenLogFd();
  int pipeFds[2] = {-1, -1};
  bool piped = pipe2(pipeFds, O_CLOEXEC) == 0;
  if (piped) {
    pipeFds[0] = AboveStdio(pipeFds[0]);
    pipeFds[1] = AboveStdio(pipeFds[1]);
  }
  auto closeAll = [&]() {
    for (int fd : {nullFd, logFd, pipeFds[0], pipeFds[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  };
  if (nullFd < 0 || logFd < 0 || !piped || pipeFds[0] < 0 || pipeFds[1] < 0) {
    PM_WARN("ProcMgr_ExecAsync: cannot prepare the descriptors of %s: %s\n", plan.program.c_str(),
            g_strerror(errno));
    closeAll();
    return -1;
  }
  std::vector<char *> argv = Pointers(plan.argv);
  std::vector<char *> envp = Pointers(plan.env);
  struct rlimit limit = {};
  // The bound for closing one by one: a limit of 1024 gives 1024, while an unlimited or very large
  // one is cut to 65536 to keep the loop short.
  int maxFd = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 65536) {
    maxFd = static_cast<int>(limit.rlim_cur);
  }
  ChildSetup setup{plan.program.c_str(),
                   argv.data(),
                   envp.data(),
                   nullFd,
                   logFd,
                   pipeFds[1],
                   plan.changeIdentity,
                   plan.identity.uid,
                   plan.identity.gid,
                   plan.identity.groups.data(),
                   plan.identity.groups.size(),
                   maxFd};
  pid_t pid = fork();
  if (pid == 0) {
    RunChild(setup);
  }
  int forkErr = errno;
  // Our copy of the write end must go before the read below, or the read would never see the end
  // of the pipe. The -1 keeps closeAll from closing that number twice.
  close(pipeFds[1]);
  pipeFds[1] = -1;
  if (pid < 0) {
    PM_WARN("ProcMgr_ExecAsync: cannot start %s: fork: %s\n", plan.program.c_str(),
            g_strerror(forkErr));
    closeAll();
    return -1;
  }
  ChildReport report{0, 0};
  ssize_t n;
  do {
    n = read(pipeFds[0], &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  closeAll();
  if (n == 0) {
    return pid; // the pipe closed at execve
  }
  int status = 0;
  // A child that failed is reaped here, so callers have to reap only when they get a pid.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof report)) {
    PM_WARN("ProcMgr_ExecAsync: cannot start %s: the child ended before its exec\n",
            plan.program.c_str());
  } else if (report.step == kStepExec) {
    PM_WARN("ProcMgr_ExecAsync: cannot start %s: %s\n", plan.program.c_str(),
            g_strerror(report.err));
  } else {
    PM_WARN("ProcMgr_ExecAsync: cannot start %s: %s failed: %s\n", plan.program.c_str(),
            StepName(report.step), g_strerror(report.err));
  }
  return -1;
}

// Waits for systemd-run, which returns once the unit's program runs;
// false when it said the unit could not start.
bool WaitForSystemdRun(pid_t pid, const std::string &program, const std::string &unit,
                       const std::string &installer) {
  // Monotonic time, so a change of the system clock neither shortens nor stretches the wait.
  gint64 deadline = g_get_monotonic_time() + kSystemdRunTimeoutUs;
  gulong pauseUs = 500;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r == pid) {
      LogEnd(pid, program, status);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
      }
      PM_WARN("ProcMgr_ExecAsync: systemd-run could not start %s as unit %s\n", installer.c_str(),
              unit.c_str());
      return false;
    }
    if (r < 0) {
      return true; // reaped elsewhere: its verdict is unknown, the unit may run
    }
    // Checked after waitpid, so an end that has already come counts even past the deadline. Late
    // is not failed: the wait passes to Reap and the caller treats the unit as started.
    if (g_get_monotonic_time() > deadline) {
      PM_WARN("ProcMgr_ExecAsync: systemd-run has not finished after %d s; unit %s may still "
              "start\n",
              static_cast<int>(kSystemdRunTimeoutUs / G_USEC_PER_SEC), unit.c_str());
      Reap(pid, program);
      return true;
    }
    g_usleep(pauseUs);
    // The pause doubles from 0.5 ms to 1, 2, 4, 8 and 16 ms, then stays at 20, so a quick start is
    // noticed soon and a slow one costs little.
    pauseUs = std::min<gulong>(pauseUs * 2, 20000);
  }
}

// the systemd-run command line for the installer
bool SystemdPlan(const Plan &direct, const TokenFacts &token, const std::string &unit, Plan *plan) {
  gchar *systemdRun = g_find_program_in_path("systemd-run");
  if (systemdRun == nullptr) {
    PM_WARN("ProcMgr_ExecAsync: the service runs under systemd, but there is no systemd-run on "
            "PATH\n");
    return false;
  }
  plan->program = systemdRun;
  g_free(systemdRun);
  plan->argv = {plan->program, "--collect", "--quiet", "--unit=" + unit, "--service-type=exec"};
  Identity identity = token.present ? token.identity : OwnIdentity();
  std::vector<gid_t> extra;
  // The primary group goes in --gid and repeats are dropped: gid 100 with groups {100, 27, 27, 4}
  // leaves 27 and 4, handed over as "27 4" in a single argument.
  for (gid_t g : identity.groups) {
    if (g != identity.gid && std::find(extra.begin(), extra.end(), g) == extra.end()) {
      extra.push_back(g);
    }
  }
  // Root with no further groups is what a system unit runs as anyway, so the options are left out.
  if (identity.uid != 0 || identity.gid != 0 || !extra.empty()) {
    plan->argv.push_back("--uid=" + std::to_string(identity.uid));
    plan->argv.push_back("--gid=" + std::to_string(identity.gid));
    if (!extra.empty()) {
      std::string list;
      for (gid_t g : extra) {
        list += (list.empty() ? "" : " ") + std::to_string(g);
      }
      plan->argv.push_back("--property=SupplementaryGroups=" + list);
    }
  }
  if (token.present && !token.session.empty()) {
    plan->argv.push_back("--setenv=XDG_SESSION_ID=" + token.session);
    if (!token.seat.empty()) {
      plan->argv.push_back("--setenv=XDG_SEAT=" + token.seat);
    }
  }
  for (const char *name : kPassedVariables) {
    const char *value = getenv(name);
    if (value != nullptr) {
      plan->argv.push_back(std::string("--setenv=") + name + "=" + value);
    }
  }
  // Ends systemd-run's own options, so an installer argument that begins with a dash is not taken
  // for one.
  plan->argv.push_back("--");
  plan->argv.push_back(AbsolutePath(direct.program));
  // The installer's own argv[0] is skipped, as the absolute path stands in its place.
  plan->argv.insert(plan->argv.end(), direct.argv.begin() + 1, direct.argv.end());
  gchar **vars = g_get_environ(); // systemd-run itself needs the service's
  for (gchar **e = vars; *e != nullptr; e++) {
    plan->env.push_back(*e);
  }
  g_strfreev(vars);
  return true;
}

} // namespace

// Returns once the program is known to run or, under systemd, once systemd-run has answered or
// timed out. Null means that nothing is handed over and the cause was logged; otherwise the caller
// owns the result.
extern "C" ProcMgr_AsyncProc *ProcMgr_ExecAsync(const char *cmd, const ProcMgr_ProcArgs *args) {
  if (cmd == nullptr) {
    PM_WARN("ProcMgr_ExecAsync: no command line\n");
    return nullptr;
  }
  if (args != nullptr) {
    for (uint32_t r : args->reserved) {
      if (r != 0) {
        PM_WARN("ProcMgr_ExecAsync: the reserved members of the options must be zero\n");
        return nullptr;
      }
    }
  }
  gint argc = 0;
  gchar **words = nullptr;
  GError *error = nullptr;
  // Follows shell quoting but expands no variables or wildcards. A blank command line is an error
  // here, so argv[0] exists from now on.
  if (!g_shell_parse_argv(cmd, &argc, &words, &error)) {
    PM_WARN("ProcMgr_ExecAsync: cannot split the command line '%s': %s\n", cmd, error->message);
    g_error_free(error);
    return nullptr;
  }
  Plan direct;
  direct.argv.assign(words, words + argc);
  g_strfreev(words);

  TokenFacts token;
  // A token that cannot be used stops the start; the installer is not run under the service's
  // identity instead.
  if (args != nullptr && args->token != nullptr && !ReadToken(args->token, &token)) {
    return nullptr; // logged
  }
  bool systemd = UnderSystemd();
  if (!ResolveProgram(direct.argv[0], systemd, &direct.program)) {
    return nullptr; // logged
  }

  auto *proc = new ProcMgr_AsyncProc{-1, ""};
  Plan plan;
  if (systemd) {
    proc->unit = RandomUnitName();
    if (!SystemdPlan(direct, token, proc->unit, &plan)) {
      delete proc;
      return nullptr;
    }
  } else {
    plan = direct;
    gchar **vars = g_get_environ();
    for (gchar **e = vars; *e != nullptr; e++) {
      plan.env.push_back(*e);
    }
    g_strfreev(vars);
    if (token.present) {
      plan.identity = token.identity;
      // Setting groups needs privilege even when nothing changes, so an unprivileged service can
      // still use a token that matches its own identity.
      plan.changeIdentity = !SameIdentity(token.identity, OwnIdentity());
      // With the same user and only other groups, USER, LOGNAME and HOME already fit.
      if (plan.changeIdentity && token.identity.uid != geteuid()) {
        UserVariables(token.identity.uid, &plan.env);
      }
      // A null value removes the variable, so a token without a session does not pass on the
      // service's own.
      SetVariable(&plan.env, "XDG_SESSION_ID",
                  token.session.empty() ? nullptr : token.session.c_str());
      SetVariable(&plan.env, "XDG_SEAT", token.seat.empty() ? nullptr : token.seat.c_str());
    }
  }

  proc->pid = Start(plan);
  if (proc->pid < 0) {
    delete proc;
    return nullptr; // logged
  }
  if (systemd) {
    PM_DEBUG("ProcMgr: systemd-run (process %d) starts %s as unit %s\n",
             static_cast<int>(proc->pid), direct.program.c_str(), proc->unit.c_str());
    if (!WaitForSystemdRun(proc->pid, plan.program, proc->unit, direct.program)) {
      delete proc;
      return nullptr;
    }
    // the unit outlives us, so nobody here can wait for it; systemd keeps
    // its end, in the unit's journal
    PM_MESSAGE("ProcMgr: %s started as unit %s; its end is in that unit's journal\n",
               direct.program.c_str(), proc->unit.c_str());
    brentools::ReportProcessStarted(proc->pid, direct.program, proc->unit);
    return proc;
  }
  PM_DEBUG("ProcMgr: process %d (%s) started\n", static_cast<int>(proc->pid), plan.program.c_str());
  // told before the reaper can tell its end
  brentools::ReportProcessStarted(proc->pid, plan.program, "");
  Reap(proc->pid, plan.program);
  return proc;
}

// Null is allowed. The pointer from ProcMgr_GetUnit dies with proc.
extern "C" void ProcMgr_Free(ProcMgr_AsyncProc *proc) { delete proc; }

extern "C" pid_t ProcMgr_GetPid(const ProcMgr_AsyncProc *proc) {
  return proc != nullptr ? proc->pid : -1;
}

// Null for a missing proc and for a program started directly, so a non-null result also tells the
// two kinds of start apart.
extern "C" const char *ProcMgr_GetUnit(const ProcMgr_AsyncProc *proc) {
  return proc != nullptr && !proc->unit.empty() ? proc->unit.c_str() : nullptr;
}
