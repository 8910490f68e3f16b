// brenctl: tells where the guest tools service stands, from the files it
// keeps (the last status in the runtime root, the run history in the state
// root), so it works whether or not the service runs.  Bad options are one
// line each and status 2.
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <brentools/brentools.h>
#include <brentools/runStatus.h>

#include "runHistory.h"

#ifndef BRENCTL_VERSION
// Used only when the build does not define the version itself, so --version still has something to
// print.
#define BRENCTL_VERSION "unknown"
#endif

namespace {

// Exit codes: 1 when the run history cannot be read, 2 for a bad command line. A history without
// runs is neither; Status still returns 0 for it.
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;
// how many runs the plain history shows, newest last
constexpr size_t kHistoryShown = 20;

// Returns the exit code as well as printing, so main can report the error and leave in one return
// statement.
int Usage(const char *message) {
  fprintf(stderr, "brenctl: %s (see brenctl --help)\n", message);
  return kStatusUsage;
}

// text from the store or a file, safe to print on a terminal
std::string Safe(const std::string &text) {
  // A null result becomes an empty string, because a std::string must not be built from a null
  // pointer.
  g_autofree gchar *escaped = Str_EscapeForLog(text.c_str(), -1, FALSE);
  return escaped != nullptr ? escaped : "";
}

// The known flag is set on both paths. Status needs it to tell real status text from the "unknown"
// sentence, which the JSON output must not carry as a status.
std::string LastStatus(bool *known) {
  g_autofree gchar *path = BrenTools_StatusFilePath();
  g_autofree gchar *text = nullptr;
  *known = g_file_get_contents(path, &text, nullptr, nullptr) != FALSE;
  if (!*known) {
    return "unknown (the service has not run since the machine started)";
  }
  // Trims the file's trailing newline in place before escaping, so it does not end up in the
  // middle of the output.
  g_strchomp(text);
  return Safe(text);
}

// What the running service said explains its idleness (status.json); its
// line as written, or nothing (no service since the boot, or one before
// the file was kept).
std::optional<brenctl::HistoryRecord> LastFacts() {
  g_autofree gchar *path = BrenTools_StatusJsonPath();
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, nullptr)) {
    return std::nullopt;
  }
  // The parsed record keeps this line and the JSON output prints it with a newline of its own, so
  // the trailing one goes first.
  g_strchomp(text);
  return brenctl::ParseJsonLine(text);
}

void PrintFacts(const brenctl::HistoryRecord &f) {
  if (!f.Has("policy")) {
    return; // a service that stopped: its facts went with it
  }
  // The string built for the "not loaded" case is a temporary; it lives until the whole printf
  // call ends, so its c_str() is still valid there.
  printf("upgrade plug-in: %s\n",
         f.Get("upgrade-plugin.loaded") == "true"
             ? "loaded"
             : ("not loaded: " + Safe(f.Get("upgrade-plugin.reason"))).c_str());
  printf("policy: %s: %s\n", Safe(f.Get("policy")).c_str(), Safe(f.Get("policy-meaning")).c_str());
  printf("feature: %s\n", Safe(f.Get("feature")).c_str());
  printf("host's store: %s\n",
         f.Get("store") == "null" ? "unknown (the host has not said)" : Safe(f.Get("store")).c_str());
  // An absent or null time stays "none". A time that GLib cannot parse, including one with no zone
  // since no default is given, is shown as written. Otherwise it is converted to local time:
  // 10:00:00Z reads 12:00:00 on a machine two hours ahead of UTC.
  std::string next = f.Get("next-check");
  std::string shown = "none";
  if (next != "null" && !next.empty()) {
    g_autoptr(GDateTime) utc = g_date_time_new_from_iso8601(next.c_str(), nullptr);
    g_autoptr(GDateTime) local = utc != nullptr ? g_date_time_to_local(utc) : nullptr;
    g_autofree gchar *text =
        local != nullptr ? g_date_time_format(local, "%Y-%m-%d %H:%M:%S %Z") : nullptr;
    shown = text != nullptr ? text : Safe(next);
  }
  printf("next check: %s\n", shown.c_str());
}

// The history also holds records that are not runs, such as an installer's exit; having an outcome
// is what makes a record count as a run.
bool IsRun(const brenctl::HistoryRecord &r) { return r.Has("outcome"); }

std::string RunText(const brenctl::HistoryRecord &r) {
  return Safe(r.Get("time")) + ": trigger " + Safe(r.Get("trigger", "?")) + ", offered " +
         Safe(r.Get("offered", "none")) + ", installed " + Safe(r.Get("installed", "?")) +
         ", outcome " + Safe(r.Get("outcome")) +
         (r.Has("reason") ? " (" + Safe(r.Get("reason")) + ")" : "") + ", version status " +
         Safe(r.Get("version-status", "?")) + ", " + Safe(r.Get("bytes", "?")) + " bytes, " +
         Safe(r.Get("seconds", "?")) + " s";
}

// what systemd knows of a transient unit
std::string UnitEnd(const std::string &unit) {
  // The arguments go to systemctl directly, with no shell to interpret them, and "--" keeps a unit
  // name that begins with a dash from being read as an option.
  gchar *argv[] = {const_cast<gchar *>("systemctl"), const_cast<gchar *>("show"),
                   const_cast<gchar *>("-p"),
                   const_cast<gchar *>("LoadState,ActiveState,Result,ExecMainStatus"),
                   const_cast<gchar *>("--"), const_cast<gchar *>(unit.c_str()), nullptr};
  g_autofree gchar *out = nullptr;
  gint status = 0;
  // Both checks are needed: the first fails if systemctl could not be started, the second if it
  // ran but did not exit with 0.
  if (!g_spawn_sync(nullptr, argv, nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, nullptr) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    return "systemd cannot be asked about it";
  }
  std::string load, active, result, exitStatus;
  g_auto(GStrv) lines = g_strsplit(out, "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    std::string line = *l;
    // Takes the rest of the line if it begins with the key, so "ActiveState=active" gives
    // "active". The order of the properties in the output does not matter, and one that is missing
    // leaves its string empty.
    auto take = [&](const char *key, std::string *into) {
      size_t n = strlen(key);
      if (line.compare(0, n, key) == 0) {
        *into = line.substr(n);
      }
    };
    take("LoadState=", &load);
    take("ActiveState=", &active);
    take("Result=", &result);
    take("ExecMainStatus=", &exitStatus);
  }
  if (load == "not-found") {
    // a finished transient unit is collected; its journal keeps its end
    return "ended; see journalctl -u " + unit;
  }
  if (active == "active" || active == "activating") {
    return "running";
  }
  return "ended: result " + Safe(result) + ", exit status " + Safe(exitStatus);
}

// how the installer of a launched run ended, from a later record or systemd
std::string InstallerText(const std::vector<brenctl::HistoryRecord> &records, size_t run) {
  // The run argument is an index into records, not into the list of runs, because the search below
  // needs the whole history.
  const brenctl::HistoryRecord &r = records[run];
  // A recorded unit is preferred over a process id, since systemd can then be asked for its
  // present state.
  if (r.Has("installer.unit")) {
    return "unit " + Safe(r.Get("installer.unit")) + ": " + UnitEnd(r.Get("installer.unit"));
  }
  if (!r.Has("installer.pid")) {
    return "not recorded";
  }
  std::string pid = r.Get("installer.pid");
  std::string program = Safe(r.Get("installer.program"));
  // its end may come before or after its run's record
  for (const brenctl::HistoryRecord &e : records) {
    // Process ids are compared as text, and the first exit record with the same id decides the
    // answer.
    if (e.Has("installer-exit.pid") && e.Get("installer-exit.pid") == pid) {
      return program + " (process " + pid + ") " +
             (e.Has("installer-exit.status")
                  ? "exited with status " + Safe(e.Get("installer-exit.status"))
                  : "was killed by signal " + Safe(e.Get("installer-exit.signal")));
    }
  }
  return program + " (process " + pid + "): no end recorded (still running, or the service "
                                         "stopped before it ended)";
}

int Status(bool json) {
  g_autofree gchar *path = BrenTools_RunHistoryPath();
  std::vector<brenctl::HistoryRecord> records;
  bool missing = false;
  if (!brenctl::ReadHistory(path, &records, &missing)) {
    return kStatusFailed;
  }
  bool known = false;
  std::string status = LastStatus(&known);
  // Holds positions in records rather than copies, so the last run can be handed to InstallerText
  // together with every other record.
  std::vector<size_t> runs;
  for (size_t i = 0; i < records.size(); i++) {
    if (IsRun(records[i])) {
      runs.push_back(i);
    }
  }
  std::optional<brenctl::HistoryRecord> facts = LastFacts();
  if (json) {
    g_autofree gchar *statusJson = BrenTools_JsonString(known ? status.c_str() : "");
    // The service's own line is passed through unchanged when it has a status. Otherwise a small
    // object is built from the status file, with a bare null when that could not be read:
    // {"status":null}.
    if (facts && facts->Has("status")) {
      printf("%s\n", facts->line.c_str());
    } else {
      printf("{\"status\":%s}\n", known ? statusJson : "null");
    }
    // Every record is printed here, not only runs, and the limit of the plain history does not
    // apply.
    for (const brenctl::HistoryRecord &r : records) {
      printf("%s\n", r.line.c_str());
    }
    return 0;
  }
  printf("status: %s\n", status.c_str());
  if (facts) {
    PrintFacts(*facts);
  }
  if (runs.empty()) {
    printf("last run: none recorded (%s)\n", path);
    return 0;
  }
  const brenctl::HistoryRecord &last = records[runs.back()];
  printf("last run: %s\n", RunText(last).c_str());
  // Only a launched run leaves the installer's end to be looked up separately.
  if (last.Get("outcome") == "launched") {
    printf("installer: %s\n", InstallerText(records, runs.back()).c_str());
  }
  // With 25 runs first is 5, so runs 5 to 24 are shown. The comparison comes first because the
  // sizes are unsigned: with 3 runs the subtraction would wrap to a huge number.
  size_t first = runs.size() > kHistoryShown ? runs.size() - kHistoryShown : 0;
  printf("history: %zu run%s recorded%s\n", runs.size(), runs.size() == 1 ? "" : "s",
         first > 0 ? ", the newest shown" : "");
  for (size_t i = first; i < runs.size(); i++) {
    printf("  %s\n", RunText(records[runs[i]]).c_str());
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // GLib writes a gboolean through these pointers, which is an int, so they cannot be declared as
  // bool.
  gboolean json = FALSE;
  gboolean version = FALSE;
  GOptionEntry entries[] = {
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "print JSON lines: the status, then every record",
       nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) options = g_option_context_new("status - where the tools service stands");
  g_option_context_set_summary(options,
                               "Commands:\n  status   the service's status, its last run and "
                               "the history of runs");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  // Parsing removes the options it knows from argv and lowers argc, so the checks below see only
  // the command and stray words; "status --json" and "--json status" both leave argc at 2.
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    return Usage(error->message);
  }
  // Comes before the command checks so that --version works without a command.
  if (version) {
    printf("brenctl %s\n", BRENCTL_VERSION);
    return 0;
  }
  if (argc < 2) {
    return Usage("no command given");
  }
  if (strcmp(argv[1], "status") != 0) {
    std::string message = std::string("unknown command ") + Safe(argv[1]);
    return Usage(message.c_str());
  }
  if (argc > 2) {
    std::string message = std::string("unexpected argument ") + Safe(argv[2]);
    return Usage(message.c_str());
  }
  return Status(json != FALSE);
}
