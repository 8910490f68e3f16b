// The service's two folders on Windows: the state root (the run history,
// the installer's records) and the runtime root (the status, the service's
// lock), each overridable as on Linux.  Windows has no folder that a boot
// empties; the runtime root is a folder of the state root, and what is in
// it is rewritten by each start of the service.
#include <brentools/brentools.h>

#include <string>

namespace {

std::string FromEnv(const char *name, const std::string &fallback) {
  const char *value = g_getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

std::string DefaultStateRoot() {
  const char *data = g_getenv("ProgramData");
  g_autofree gchar *root = g_build_filename(data != nullptr && data[0] != '\0' ? data : "C:\\ProgramData",
                                            "Brennic", "Tools", nullptr);
  return root;
}

} // namespace

extern "C" const char *WinCompat_StateRoot(void) {
  thread_local std::string root;
  root = FromEnv("BRENTOOLS_STATE_ROOT", DefaultStateRoot());
  return root.c_str();
}

extern "C" const char *WinCompat_RuntimeRoot(void) {
  thread_local std::string root;
  g_autofree gchar *run = g_build_filename(DefaultStateRoot().c_str(), "Run", nullptr);
  root = FromEnv("BRENTOOLS_RUNTIME_ROOT", run);
  return root.c_str();
}
