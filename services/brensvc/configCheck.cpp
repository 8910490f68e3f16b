// The checks of a loaded configuration; the store address and the anchors
// are judged by the library that reads them, the same way it reads them.
#include "configCheck.h"

#include <brentools/brentools.h>

#include "commands.h"
#include "logging.h"

namespace brensvc {

namespace {

// the library's group: the store address and the anchors are both in it
constexpr char kLibraryGroup[] = "brentools";

// text from the file or derived from it, fit for one log line
std::string Escaped(const char *text) {
  g_autofree gchar *escaped = Str_EscapeForLog(text, -1, FALSE);
  return escaped != nullptr ? escaped : "";
}

void CheckSetting(GKeyFile *keyFile, const char *key,
                  gboolean (*check)(GKeyFile *, gchar **), std::vector<std::string> *out) {
  g_autofree gchar *reason = nullptr;
  if (check(keyFile, &reason)) {
    return;
  }
  g_autofree gchar *value = BrenTools_ConfigGetString(keyFile, kLibraryGroup, key, "");
  out->push_back(std::string("config: [") + kLibraryGroup + "] " + key + " \"" +
                 EscapeForLog(value) + "\": " + Escaped(reason));
}

} // namespace

// Every key that is read in these groups, by the service, its library or
// the upgrade plug-in.  A key that code starts to read must be added here,
// or the service warns that it is unknown (a test fails when
// examples/tools.conf holds a key missing here).
const std::vector<KnownConfigGroup> &KnownConfigKeys() {
  static const std::vector<KnownConfigGroup> known = {
      {"pantrelupgrade",
       {"policy", "poll-interval", "poll-jitter", "resource", "brentools-version-key"}},
      {kLibraryGroup,
       {"hide-tools-version", BRENTOOLS_TRUST_ANCHORS_KEY, BRENTOOLS_PANTREL_URL_KEY,
        "transfer-max-bytes", "connect-timeout", "low-speed-limit", "low-speed-time", "ca-path"}},
  };
  return known;
}

std::vector<std::string> ConfigWarnings(GKeyFile *keyFile) {
  std::vector<std::string> out;
  for (const KnownConfigGroup &known : KnownConfigKeys()) {
    g_auto(GStrv) keys = g_key_file_get_keys(keyFile, known.group, nullptr, nullptr);
    for (gchar **key = keys; key != nullptr && *key != nullptr; key++) {
      bool isKnown = false;
      for (const char *k : known.keys) {
        isKnown = isKnown || g_strcmp0(k, *key) == 0;
      }
      if (!isKnown) {
        out.push_back("config: unknown key \"" + EscapeForLog(*key) + "\" in [" + known.group +
                      "]; it is ignored");
      }
    }
  }
  CheckSetting(keyFile, BRENTOOLS_PANTREL_URL_KEY, PantrelClient_CheckConfig, &out);
  CheckSetting(keyFile, BRENTOOLS_TRUST_ANCHORS_KEY, System_CheckTrustAnchors, &out);
  return out;
}

void WarnAboutConfig(GKeyFile *keyFile) {
  for (const std::string &warning : ConfigWarnings(keyFile)) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s\n", warning.c_str());
  }
}

} // namespace brensvc
