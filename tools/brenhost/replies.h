// How the host answers the guest: its own answers to the messages a guest
// sends, and answers scripted with --reply (or the console's "reply").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brenhost {

struct Answer {
  bool ok = false;
  std::optional<std::string> text; // nullopt: no reply text at all
};

// A scripted answer for every message whose bytes begin with prefix.
struct ReplyRule {
  std::string prefix;
  Answer answer;
};

// "PREFIX=TEXT": the prefix ends at the first '='.  TEXT is the success
// reply; "!TEXT" a failure reply; a TEXT (after any '!') of exactly "<none>"
// sends no reply text.  A leading backslash is dropped, so "\!x" is the
// success reply "!x".  nullopt (with why) for an empty prefix or no '='.
std::optional<ReplyRule> ParseReplyRule(const std::string &option, std::string *why);

// The arguments of "tools.capability.features" for the console: each
// capability with its meaning, and no control byte left raw.
std::string ShownCapabilities(const std::string &args);

#define BRENHOST_REPLY_UNKNOWN "Unknown command"
#define BRENHOST_DEFAULT_POWERON_POLICY "disabled"
#define BRENHOST_DEFAULT_HOST_TYPE 2
#define BRENHOST_DEFAULT_HOST_VERSION 1u

class Responder {
public:
  // a rule with the same prefix as an earlier one replaces it
  void AddRule(ReplyRule rule);
  void SetPoweronPolicy(std::string policy) { poweronPolicy_ = std::move(policy); }
  // what the Pantrel state query answers; the console's "pantrel on|off" sets it
  void SetPantrelEnabled(bool enabled) { pantrelEnabled_ = enabled; }
  void SetHostVersion(unsigned version, int type) {
    hostVersion_ = version;
    hostType_ = type;
  }

  // Scripted rules first, in the order given, then the host's own answers;
  // anything else fails with "Unknown command".  note is set to a line for
  // a person when the message carries something to show (a log line, the
  // capabilities).
  Answer Respond(const std::string &text, std::string *note);

  // the capabilities of the last "tools.capability.features", as sent
  const std::optional<std::string> &LastCapabilities() const { return lastCapabilities_; }
  const std::string &PoweronPolicy() const { return poweronPolicy_; }

private:
  std::vector<ReplyRule> rules_;
  std::string poweronPolicy_ = BRENHOST_DEFAULT_POWERON_POLICY;
  unsigned hostVersion_ = BRENHOST_DEFAULT_HOST_VERSION;
  int hostType_ = BRENHOST_DEFAULT_HOST_TYPE;
  bool pantrelEnabled_ = false;
  std::optional<std::string> lastCapabilities_;
};

} // namespace brenhost
