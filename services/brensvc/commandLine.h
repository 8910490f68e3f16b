// What both forms of brensvc take from their command line and do before the
// service runs.  Each main adds its own options (how the host is reached,
// the form the service runs in) and its own defaults.
#pragma once

#include <glib.h>

#include "instanceLock.h"
#include "service.h"

namespace brensvc {

// the options both forms have; the strings are g_free'd with it
struct CommandLine {
  char *name = nullptr;
  char *pluginDir = nullptr;
  char *configPath = nullptr;
  gint hostWait = 5;
  gboolean debug = FALSE;
  gboolean version = FALSE;
  // a usage mistake was said on stderr (a main's own checks add theirs)
  bool bad = false;

  CommandLine() = default;
  ~CommandLine();
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;
};

// what a main adds: the help texts of the defaults it has, and its own
// entries (each list ends with an empty entry, or is nullptr)
struct CommandLineForm {
  const char *pluginsHelp;
  const char *configHelp;
  const GOptionEntry *hostEntries; // listed after --config
  const GOptionEntry *formEntries; // listed after --debug
};

// Parses argv into *line and judges what both forms judge, each mistake on
// a line of its own (*line->bad).  False with *status the exit status when
// the program ends here: a command line it cannot parse (2) or --version
// (0, the version printed).
bool ParseCommandLine(int argc, char **argv, const CommandLineForm &form, CommandLine *line,
                      int *status);

// The service's options from the shared ones; the defaults are the form's.
void FillServiceOptions(const CommandLine &line, const char *defaultPluginDir,
                        const char *defaultConfig, ServiceOptions *opts);

// Before anything touches the roots (a second service must change nothing):
// takes *lock in the runtime root, then installs the log writer.  False
// when the lock is another's or unusable, said on stderr.
bool BeginService(InstanceLock *lock, bool debug);

} // namespace brensvc
