// The check of the installer's path just before it is started.  The download,
// its verification and the start all go by path; when no component from "/"
// down to the installer can be changed by anyone but root (or us), nothing can
// be swapped in between them, also not by exchanging a folder above the base
// (safePath.cpp).
#include <brentools/brentools.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

#ifdef PT_TEST_SEAMS
// for tests only (never in a packaged build): a program run with the path
// just before the check, so a test can change the path where an attacker would
constexpr const char *kBeforeCheckVariable = "BRENTOOLS_TEST_BEFORE_LAUNCH_CHECK";

void RunTestHook(const std::string &path) {
  const char *hook = getenv(kBeforeCheckVariable);
  if (hook == nullptr || *hook == '\0') {
    return;
  }
  const gchar *argv[] = {hook, path.c_str(), nullptr};
  GError *error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                    nullptr, nullptr, nullptr, nullptr, &error)) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "File_IsSafeToLaunch: cannot run %s: %s\n",
          hook, error->message);
    g_error_free(error);
  }
}
#endif

gboolean Refuse(char **reason, DWORD error, const std::string &text) {
  if (reason != nullptr) {
    *reason = strdup(text.c_str());
  }
  SetLastError(error);
  return FALSE;
}

} // namespace

extern "C" gboolean File_CheckLaunchPath(const char *path, char **reason) {
  if (reason != nullptr) {
    *reason = nullptr;
  }
  if (path == nullptr || *path == '\0') {
    return Refuse(reason, ERROR_INVALID_PARAMETER, "no path was given");
  }
  std::string native(path);
  std::replace(native.begin(), native.end(), '\\', '/');
#ifdef PT_TEST_SEAMS
  RunTestHook(native);
#endif
  bool isDefault = false;
  std::string base = brentools::TmpBase(true, &isDefault);
  std::string prefix = base == "/" ? "/" : base + "/";
  if (native.compare(0, prefix.size(), prefix) != 0) {
    return Refuse(reason, ERROR_ACCESS_DENIED, "it is not below the base for downloads " + base);
  }
  if (native.find_first_not_of('/', prefix.size()) == std::string::npos) {
    return Refuse(reason, ERROR_INVALID_PARAMETER, "it names no file");
  }
  brentools::SafePathRefusal refusal;
  int fd = brentools::OpenSafePath(native, brentools::SafePathEnd::kFile, &refusal);
  if (fd < 0) {
    std::string why = refusal.reason;
    if (refusal.untrusted) {
      char *text =
          g_strdup_printf("%s is owned by uid %u with mode %04o, so others could change it",
                          refusal.component.c_str(), static_cast<unsigned>(refusal.st.st_uid),
                          static_cast<unsigned>(refusal.st.st_mode & 07777));
      why = text;
      g_free(text);
    }
    return Refuse(reason, WinCompat_ErrorFromErrno(refusal.err), why);
  }
  // the path now names what only root and we can change: the start may go by
  // it (systemd-run, in another process, can take nothing else)
  close(fd);
  return TRUE;
}

extern "C" gboolean File_IsSafeToLaunch(const char *path) {
  char *reason = nullptr;
  if (File_CheckLaunchPath(path, &reason)) {
    return TRUE;
  }
  DWORD error = GetLastError();
  std::string shown(path != nullptr ? path : "(NULL)");
  std::replace(shown.begin(), shown.end(), '\\', '/');
  g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "File_IsSafeToLaunch: refusing %s: %s\n",
        shown.c_str(), reason != nullptr ? reason : "");
  free(reason);
  SetLastError(error);
  return FALSE;
}
