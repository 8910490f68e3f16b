// Names of the install states, version statuses, the upgrade capability,
// the installer-end outcome and the power-on policy reply.
#include "messageNames.h"

#include <vector>

namespace brenhost {

namespace {

struct Name {
  const char *value;
  const char *meaning;
};

// the values as the guest writes them: decimal, no sign, no leading zero
constexpr Name kInstallStates[] = {
    {"0", "idle"},      {"1", "started"},      {"2", "downloading"},
    {"3", "launching"}, {"4", "not launched"},
};
constexpr Name kVersionStatuses[] = {
    {"2", "newer available"}, {"3", "current"},      {"4", "store older"},
    {"8", "hidden"},          {"9", "undetermined"},
};
// the outcome of a host-started run that ended without the installer
constexpr Name kInstallerEnds[] = {{"0", "not launched"}};
// the plug-in's one capability, index 34: the upgrade feature
constexpr Name kCapabilities[] = {
    {"34=1", "upgrade feature on"},
    {"34=0", "upgrade feature off"},
};
// only "enabled" asks for an upgrade; "disabled" is the usual other answer
constexpr Name kPoweronPolicies[] = {
    {"enabled", "upgrade at power-on"},
    {"disabled", "no upgrade at power-on"},
};

template <size_t N> const char *Lookup(const Name (&names)[N], const std::string &value) {
  for (const Name &n : names) {
    if (value == n.value) {
      return n.meaning;
    }
  }
  return nullptr;
}

std::string WithoutTerminatingNul(const std::string &text) {
  if (!text.empty() && text.back() == '\0') {
    return text.substr(0, text.size() - 1);
  }
  return text;
}

// split at each blank, so that joining the parts with blanks gives args back
std::vector<std::string> Entries(const std::string &args) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = args.find(' ', pos);
    if (end == std::string::npos) {
      out.push_back(args.substr(pos));
      return out;
    }
    out.push_back(args.substr(pos, end - pos));
    pos = end + 1;
  }
}

} // namespace

std::string GuestMessageMeaning(const std::string &raw) {
  std::string text = WithoutTerminatingNul(raw);
  size_t blank = text.find(' ');
  if (blank == std::string::npos) {
    return "";
  }
  std::string name = text.substr(0, blank);
  std::string args = text.substr(blank + 1);
  const char *meaning = nullptr;
  if (name == "hyx.tools.set_install_state") {
    meaning = Lookup(kInstallStates, args);
  } else if (name == "hyx.tools.set_version_status") {
    meaning = Lookup(kVersionStatuses, args);
  } else if (name == "toolinstall.end") {
    meaning = Lookup(kInstallerEnds, args);
  } else if (name == "tools.capability.features") {
    std::string named;
    for (const std::string &entry : Entries(args)) {
      if (const char *m = Lookup(kCapabilities, entry)) {
        named += (named.empty() ? "" : ", ") + std::string(m);
      }
    }
    return named;
  }
  return meaning != nullptr ? meaning : "";
}

std::string HostReplyMeaning(const std::string &text, const std::optional<std::string> &reply) {
  if (!reply || WithoutTerminatingNul(text) != "hyx.autoupgrade.poweron_policy") {
    return "";
  }
  const char *meaning = Lookup(kPoweronPolicies, *reply);
  return meaning != nullptr ? meaning : "";
}

std::string NamedCapabilities(const std::string &args) {
  std::string out;
  std::vector<std::string> entries = Entries(args);
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string &entry = entries[i];
    out += (i > 0 ? " " : "") + entry;
    if (const char *m = Lookup(kCapabilities, entry)) {
      out += std::string(" (") + m + ")";
    }
  }
  return out;
}

} // namespace brenhost
