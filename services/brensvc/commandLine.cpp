// The command line and set-up both forms of brensvc share.
#include "commandLine.h"

#include <cstdio>
#include <string>

#include <wincompat/wintypes.h>

#include "logging.h"

#ifndef BRENSVC_VERSION
#define BRENSVC_VERSION "unknown"
#endif

namespace brensvc {

// GLib's parser allocates these strings for the string and filename options, so g_free is the
// matching release; it accepts null, which is what an option that was not given leaves here.
CommandLine::~CommandLine() {
  g_free(name);
  g_free(pluginDir);
  g_free(configPath);
}

// False means the process has nothing more to do and *status holds its exit code: 2 for a parse
// error, 0 after --version. True leaves *status untouched and does not mean the values are valid:
// line->bad tells that.
bool ParseCommandLine(int argc, char **argv, const CommandLineForm &form, CommandLine *line,
                      int *status) {
  // in --help's order: what names the service and its files, how the host
  // is reached, how it runs
  const GOptionEntry head[] = {
      {"name", 0, 0, G_OPTION_ARG_STRING, &line->name, "container name (default brensvc)", "NAME"},
      {"plugins", 0, 0, G_OPTION_ARG_FILENAME, &line->pluginDir, form.pluginsHelp, "DIR"},
      {"config", 0, 0, G_OPTION_ARG_FILENAME, &line->configPath, form.configHelp, "FILE"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  const GOptionEntry middle[] = {
      {"host-wait", 0, 0, G_OPTION_ARG_INT, &line->hostWait,
       "seconds to wait for a host before plug-ins load without one (default 5)", "SECONDS"},
      {"debug", 'd', 0, G_OPTION_ARG_NONE, &line->debug, "log debug and info lines", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  const GOptionEntry tail[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &line->version, "print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) options = g_option_context_new("- the guest tools service");
  // Entries join the main group in call order, which sets the order in --help; a form without
  // entries of its own passes null and is skipped.
  for (const GOptionEntry *entries : {head, form.hostEntries, middle, form.formEntries, tail}) {
    if (entries != nullptr) {
      g_option_context_add_main_entries(options, entries, nullptr);
    }
  }
  g_autoptr(GError) error = nullptr;
  // Parsing takes the recognised options out of argv and lowers argc, so what remains after
  // argv[0] is what the loop below reports.
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    fprintf(stderr, "brensvc: %s\n", error->message);
    *status = 2;
    return false;
  }
  // Tested before the values are checked, so "--version --host-wait -1" still prints the version
  // and ends with 0.
  if (line->version) {
    printf("brensvc %s\n", BRENSVC_VERSION);
    *status = 0;
    return false;
  }
  // every bad option gets its own line, then the usage status
  for (int i = 1; i < argc; i++) {
    fprintf(stderr, "brensvc: unexpected argument %s\n", argv[i]);
    line->bad = true;
  }
  // FillServiceOptions casts this to unsigned, where -1 would become a wait of 4294967295 seconds.
  if (line->hostWait < 0) {
    fprintf(stderr, "brensvc: --host-wait %d: must not be negative\n", line->hostWait);
    line->bad = true;
  }
  if (line->name != nullptr && line->name[0] == '\0') {
    fprintf(stderr, "brensvc: --name: must not be empty\n");
    line->bad = true;
  }
  // the default folder may be absent (no plug-in installed); a named one not
  if (line->pluginDir != nullptr && !g_file_test(line->pluginDir, G_FILE_TEST_IS_DIR)) {
    fprintf(stderr, "brensvc: --plugins %s: no such folder\n", line->pluginDir);
    line->bad = true;
  }
  return true;
}

void FillServiceOptions(const CommandLine &line, const char *defaultPluginDir,
                        const char *defaultConfig, ServiceOptions *opts) {
  // Without --name, the name already in *opts stays.
  if (line.name != nullptr) {
    opts->name = line.name;
  }
  opts->pluginDir = line.pluginDir != nullptr ? line.pluginDir : defaultPluginDir;
  opts->configPath = line.configPath != nullptr ? line.configPath : defaultConfig;
  // True even when the path given equals the default one: it records that the user chose it.
  opts->configNamed = line.configPath != nullptr;
  opts->hostWaitSeconds = static_cast<unsigned>(line.hostWait);
  opts->debug = line.debug != FALSE;
  // test seam: a short reply timeout, so a slow host shows in a second
  if (const char *ms = g_getenv("BRENSVC_TEST_REPLY_TIMEOUT_MS")) {
    opts->replyTimeoutMs = static_cast<unsigned>(g_ascii_strtoull(ms, nullptr, 10));
  }
}

// The lock comes first, and its messages go straight to stderr because the log writer is installed
// only once it is held. A note alone does not stop the start.
bool BeginService(InstanceLock *lock, bool debug) {
  std::string lockError, lockNote;
  if (!lock->Take(WinCompat_RuntimeRoot(), &lockError, &lockNote)) {
    fprintf(stderr, "brensvc: %s\n", lockError.c_str());
    return false;
  }
  if (!lockNote.empty()) {
    fprintf(stderr, "brensvc: %s\n", lockNote.c_str());
  }
  InstallLogWriter(debug);
  return true;
}

} // namespace brensvc
