// The service's log: GLib's structured log, written to the journal when
// systemd runs the service with its stderr on the journal, else to stderr.
#pragma once

#define BRENSVC_LOG_DOMAIN "brensvc"

namespace brensvc {

// Installs the writer for the whole process.  Debug and info lines pass when
// debug is set or G_MESSAGES_DEBUG names their domain (or "all").
void InstallLogWriter(bool debug);

// Debug output on or off at run time (the configuration can ask for it).
void SetDebugLogging(bool debug);

// One stderr line: "LEVEL domain: text", the text's own final newline dropped.
// Exposed for tests.
char *FormatLogLine(int level, const char *domain, const char *text);

} // namespace brensvc
