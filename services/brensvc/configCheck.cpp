// The checks of a loaded configuration.  Each value is judged as the code
// that reads it parses it (the same GLib call, the same bounds), and the
// store address and the anchors by the library that reads them.
#include "configCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <brentools/brentools.h>

#include "commands.h"
#include "config.h"
#include "logging.h"

namespace brensvc {

namespace {

// the library's group: the store address and the anchors are both in it
constexpr char kLibraryGroup[] = "brentools";

// text from the file or derived from it, fit for one line
std::string Escaped(const char *text) {
  g_autofree gchar *escaped = Str_EscapeForLog(text, -1, FALSE);
  return escaped != nullptr ? escaped : "";
}

enum class Kind { Text, Boolean, Integer, Count, Words, Library };

// How one key is read and what is used when its value will not do.
struct Rule {
  const char *group;
  const char *key;
  Kind kind;
  const char *defaultText; // as the reason names it
  guint64 min = 0;         // Count, Integer (with zeroAllowed)
  guint64 max = 0;
  bool zeroAllowed = false; // Integer: 0 besides [min, max]
  std::vector<const char *> words = {};
  const char *meaning = nullptr; // what the range is in, for the reason
};

// Every key that is read, by the service, its library or the upgrade
// plug-in.  A key that code starts to read must be added here, or the
// service warns that it is unknown (a test fails when examples/tools.conf
// holds a key missing here).
const std::vector<Rule> &Rules() {
  static const std::vector<Rule> rules = {
      {"pantrelupgrade", "policy", Kind::Words, "manual", 0, 0, false,
       {"off", "manual", "powercycle"}},
      // the plug-in's timer: 0 (none) or 900 s to what a GLib timer holds
      {"pantrelupgrade", "poll-interval", Kind::Integer, "3600", 900, 2147483, true, {},
       "seconds"},
      {"pantrelupgrade", "poll-jitter", Kind::Count, "0", 0, 50, false, {}, "percent"},
      {"pantrelupgrade", "resource", Kind::Text, "/brennic/apps/brentools/windows${ARCH}/"},
      {"pantrelupgrade", "brentools-version-key", Kind::Text, "brentools"},
      {"autoupgrade", "allow-upgrade", Kind::Boolean, "true"},
      {"autoupgrade", "allow-add-feature", Kind::Boolean, "true"},
      {"autoupgrade", "allow-remove-feature", Kind::Boolean, "true"},
      {"autoupgrade", "allow-msi-transforms", Kind::Boolean, "false"},
      {kLibraryGroup, "hide-tools-version", Kind::Boolean, "false"},
      {kLibraryGroup, BRENTOOLS_TRUST_ANCHORS_KEY, Kind::Library, nullptr},
      {kLibraryGroup, BRENTOOLS_PANTREL_URL_KEY, Kind::Library, nullptr},
      // the transfer's bounds (pantrelClient.cpp)
      {kLibraryGroup, "transfer-max-bytes", Kind::Count, "209715200", 1, G_MAXINT64, false, {},
       "bytes"},
      {kLibraryGroup, "connect-timeout", Kind::Count, "30", 1, 86400, false, {}, "seconds"},
      {kLibraryGroup, "low-speed-limit", Kind::Count, "1024", 1, G_MAXINT32, false, {},
       "bytes per second"},
      {kLibraryGroup, "low-speed-time", Kind::Count, "60", 1, 86400, false, {}, "seconds"},
      {kLibraryGroup, "ca-path", Kind::Text, nullptr},
      {"logging", "debug", Kind::Boolean, "false"},
  };
  return rules;
}

const Rule *FindRule(const std::string &group, const std::string &key) {
  for (const Rule &rule : Rules()) {
    if (group == rule.group && key == rule.key) {
      return &rule;
    }
  }
  return nullptr;
}

bool IsKnownGroup(const std::string &group) {
  for (const KnownConfigGroup &known : KnownConfigKeys()) {
    if (group == known.group) {
      return true;
    }
  }
  return false;
}

// the known name one or two edits away, for a misspelt section or key
std::string Nearest(const std::string &name, const std::vector<std::string> &candidates) {
  auto distance = [](const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) {
      row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); j++) {
        size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  g_autofree gchar *lower = g_ascii_strdown(name.c_str(), -1);
  for (const std::string &candidate : candidates) {
    if (distance(lower, candidate) <= 2) {
      return candidate;
    }
  }
  return "";
}

// Where each section and key is written: the line of a section's first
// header and of a key's last assignment in it (the one GLib keeps), as
// GLib's key file reader splits lines.
struct Lines {
  std::map<std::string, unsigned> groups;
  std::map<std::pair<std::string, std::string>, unsigned> keys;
};

Lines Locate(const std::string &bytes) {
  Lines lines;
  std::string group;
  unsigned number = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) {
      end = bytes.size();
    }
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    number++;
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') {
      continue;
    }
    line = line.substr(start);
    if (line[0] == '[') {
      size_t close = line.rfind(']');
      group = close != std::string::npos ? line.substr(1, close - 1) : line.substr(1);
      lines.groups.emplace(group, number); // the first header
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, equals);
    key.erase(key.find_last_not_of(" \t") + 1);
    lines.keys[{group, key}] = number; // the last assignment
  }
  return lines;
}

// the reason a value of rule will not do, "" when it will
std::string Judge(GKeyFile *keyFile, const Rule &rule, const std::string &value) {
  std::string instead =
      rule.defaultText != nullptr ? std::string("; the default ") + rule.defaultText + " is used"
                                  : "";
  g_autoptr(GError) error = nullptr;
  switch (rule.kind) {
  case Kind::Text:
    // the plug-in takes an empty value as its default; ca-path empty is the system's
    if (value.empty() && rule.defaultText != nullptr) {
      return "empty" + instead;
    }
    return "";
  case Kind::Boolean:
    g_key_file_get_boolean(keyFile, rule.group, rule.key, &error);
    return error != nullptr ? "not true or false" + instead : "";
  case Kind::Integer: {
    gint number = g_key_file_get_integer(keyFile, rule.group, rule.key, &error);
    bool fits = error == nullptr && number >= 0 &&
                ((rule.zeroAllowed && number == 0) ||
                 (static_cast<guint64>(number) >= rule.min &&
                  static_cast<guint64>(number) <= rule.max));
    if (fits) {
      return "";
    }
    return std::string(error != nullptr ? "not a whole number" : "out of range") + ": want " +
           (rule.zeroAllowed ? "0 (none) or " : "") + std::to_string(rule.min) + " to " +
           std::to_string(rule.max) + " " + rule.meaning + instead;
  }
  case Kind::Count: {
    g_autofree gchar *text = g_strstrip(g_strdup(value.c_str()));
    guint64 number = 0;
    if (g_ascii_string_to_unsigned(text, 10, rule.min, rule.max, &number, nullptr)) {
      return "";
    }
    return "want " + std::to_string(rule.min) + " to " + std::to_string(rule.max) + " " +
           rule.meaning + instead;
  }
  case Kind::Words: {
    g_autofree gchar *text = g_key_file_get_string(keyFile, rule.group, rule.key, nullptr);
    std::string list;
    for (size_t i = 0; i < rule.words.size(); i++) {
      if (text != nullptr && strcmp(text, rule.words[i]) == 0) {
        return "";
      }
      list += std::string(i == 0 ? "" : i + 1 == rule.words.size() ? " or " : ", ") +
              rule.words[i];
    }
    return "not " + list + instead;
  }
  case Kind::Library: {
    g_autofree gchar *reason = nullptr;
    gboolean good = strcmp(rule.key, BRENTOOLS_PANTREL_URL_KEY) == 0
                        ? PantrelClient_CheckConfig(keyFile, &reason)
                        : System_CheckTrustAnchors(keyFile, &reason);
    return good ? "" : Escaped(reason);
  }
  }
  return "";
}

} // namespace

const std::vector<KnownConfigGroup> &KnownConfigKeys() {
  static const std::vector<KnownConfigGroup> known = [] {
    std::vector<KnownConfigGroup> out;
    for (const Rule &rule : Rules()) {
      auto it = std::find_if(out.begin(), out.end(), [&](const KnownConfigGroup &g) {
        return strcmp(g.group, rule.group) == 0;
      });
      if (it == out.end()) {
        out.push_back({rule.group, {}});
        it = out.end() - 1;
      }
      it->keys.push_back(rule.key);
    }
    return out;
  }();
  return known;
}

std::vector<ConfigFinding> CheckConfig(GKeyFile *keyFile, const std::string &bytes) {
  Lines lines = Locate(bytes);
  std::vector<std::string> groupNames;
  for (const KnownConfigGroup &known : KnownConfigKeys()) {
    groupNames.emplace_back(known.group);
  }
  std::vector<ConfigFinding> out;
  g_auto(GStrv) groups = g_key_file_get_groups(keyFile, nullptr);
  for (gchar **group = groups; group != nullptr && *group != nullptr; group++) {
    auto lineOf = [&](const std::string &key) {
      if (key.empty()) {
        auto g = lines.groups.find(*group);
        return g != lines.groups.end() ? g->second : 0u;
      }
      auto k = lines.keys.find({*group, key});
      return k != lines.keys.end() ? k->second : 0u;
    };
    if (!IsKnownGroup(*group)) {
      // a misspelling of a section read here is a mistake; any other
      // section may be another plug-in's
      std::string nearest = Nearest(*group, groupNames);
      if (!nearest.empty()) {
        out.push_back({lineOf(""), Escaped(*group), "", "",
                       "unknown section (did you mean [" + nearest + "]?); its keys are ignored"});
      } else {
        out.push_back({lineOf(""), Escaped(*group), "", "",
                       "a section no part of this service reads (another plug-in may)", false});
      }
      continue;
    }
    std::vector<std::string> keyNames;
    for (const KnownConfigGroup &known : KnownConfigKeys()) {
      if (strcmp(known.group, *group) == 0) {
        keyNames.assign(known.keys.begin(), known.keys.end());
      }
    }
    g_auto(GStrv) keys = g_key_file_get_keys(keyFile, *group, nullptr, nullptr);
    std::set<std::string> seen; // a key given twice is listed twice; its last value counts
    for (gchar **key = keys; key != nullptr && *key != nullptr; key++) {
      if (!seen.insert(*key).second) {
        continue;
      }
      g_autofree gchar *raw = g_key_file_get_value(keyFile, *group, *key, nullptr);
      std::string value = raw != nullptr ? raw : "";
      const Rule *rule = FindRule(*group, *key);
      std::string reason;
      if (rule == nullptr) {
        std::string nearest = Nearest(*key, keyNames);
        reason = "unknown key" + (nearest.empty() ? "" : " (did you mean " + nearest + "?)") +
                 "; it is ignored";
      } else {
        reason = Judge(keyFile, *rule, value);
      }
      if (!reason.empty()) {
        out.push_back({lineOf(*key), Escaped(*group), EscapeForLog(*key), EscapeForLog(value),
                       reason});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ConfigFinding &a, const ConfigFinding &b) {
    return a.line < b.line;
  });
  return out;
}

std::string FormatFinding(const std::string &path, const ConfigFinding &f) {
  std::string where;
  if (!path.empty()) {
    where = Escaped(path.c_str()) + ":" + (f.line != 0 ? std::to_string(f.line) + ":" : "") + " ";
  }
  std::string what = "[" + f.group + "]" + (f.key.empty() ? "" : " " + f.key + "=" + f.value);
  return where + what + ": " + f.reason;
}

void WarnAboutConfig(GKeyFile *keyFile, const std::string &path, const std::string &bytes) {
  for (const ConfigFinding &finding : CheckConfig(keyFile, bytes)) {
    g_log(BRENSVC_LOG_DOMAIN, finding.mistake ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_MESSAGE,
          "config: %s\n", FormatFinding(path, finding).c_str());
  }
}

int CheckConfigFile(const std::string &path, bool named) {
  std::string shown = Escaped(path.c_str());
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !named) {
      printf("%s: absent; the defaults are used\n", shown.c_str());
      return 0;
    }
    fprintf(stderr, "%s: cannot read: %s\n", shown.c_str(), g_strerror(errno));
    return 1;
  }
  // as the service reads it: a regular file of at most kMaxBytes
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > ServiceConfig::kMaxBytes) {
    fprintf(stderr, "%s: cannot read: %s\n", shown.c_str(),
            !S_ISREG(st.st_mode) ? "not a regular file" : "larger than 4 MiB");
    return 1;
  }
  g_autofree gchar *bytes = nullptr;
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path.c_str(), &bytes, &size, &error)) {
    fprintf(stderr, "%s: cannot read: %s\n", shown.c_str(), error->message);
    return 1;
  }
  g_autoptr(GKeyFile) keyFile = g_key_file_new();
  if (size > 0 && !g_key_file_load_from_data(keyFile, bytes, size, G_KEY_FILE_NONE, &error)) {
    fprintf(stderr, "%s: cannot parse: %s\n", shown.c_str(), error->message);
    return 1;
  }
  std::vector<ConfigFinding> findings = CheckConfig(keyFile, std::string(bytes, size));
  bool mistakes = false;
  for (const ConfigFinding &finding : findings) {
    printf("%s\n", FormatFinding(path, finding).c_str());
    mistakes = mistakes || finding.mistake;
  }
  return mistakes ? 1 : 0;
}

} // namespace brensvc
