// The host's answers.
#include "replies.h"

#include <brentools/brentools.h>

#include "messageNames.h"
#include "transcript.h"

namespace brenhost {

// Splits scripted rules from option text and turns each guest message into an answer. Respond
// takes the first rule whose prefix fits, and only when none fits compares the message name with
// the built-in commands. Rules, policy, version and capabilities live in the Responder between
// calls, so a later message sees what was set or remembered earlier.
std::optional<ReplyRule> ParseReplyRule(const std::string &option, std::string *why) {
  size_t eq = option.find('=');
  if (eq == std::string::npos) {
    *why = "no '=' between prefix and reply";
    return std::nullopt;
  }
  if (eq == 0) {
    *why = "empty prefix";
    return std::nullopt;
  }
  ReplyRule rule;
  rule.prefix = option.substr(0, eq);
  std::string text = option.substr(eq + 1);
  rule.answer.ok = true;
  if (!text.empty() && text[0] == '!') {
    rule.answer.ok = false;
    text.erase(0, 1);
  }
  if (text == "<none>") {
    rule.answer.text = std::nullopt;
  } else {
    if (!text.empty() && text[0] == '\\') {
      text.erase(0, 1);
    }
    rule.answer.text = text;
  }
  return rule;
}

std::string ShownCapabilities(const std::string &args) {
  return ReadableText(NamedCapabilities(args));
}

void Responder::AddRule(ReplyRule rule) {
  // A replaced rule keeps its place, which counts because the first fit wins: with "a" before
  // "ab", "abc" gets the answer of "a".
  for (auto &r : rules_) {
    if (r.prefix == rule.prefix) {
      r = std::move(rule);
      return;
    }
  }
  rules_.push_back(std::move(rule));
}

Answer Responder::Respond(const std::string &text, std::string *note) {
  note->clear();
  // a sender's terminating NUL is not part of what it says
  std::string body = text;
  if (!body.empty() && body.back() == '\0') {
    body.pop_back();
  }
  size_t blank = body.find(' ');
  std::string name = body.substr(0, blank);
  std::string args = blank == std::string::npos ? "" : body.substr(blank + 1);
  if (name == "tools.capability.features") {
    // remembered even when a rule answers, so "capabilities" shows what came
    lastCapabilities_ = args;
  }
  for (const auto &rule : rules_) {
    // Prefixes are held against the raw text, terminating NUL included; a text shorter than the
    // prefix cannot match.
    if (text.compare(0, rule.prefix.size(), rule.prefix) == 0) {
      return rule.answer;
    }
  }
  if (name == "hyx.tools.set_install_state" || name == "hyx.tools.set_version_status" ||
      name == "toolinstall.end") {
    return Answer{true, ""};
  }
  if (name == "tools.capability.features") {
    *note = "capabilities: " + (args.empty() ? std::string("(none)") : ShownCapabilities(args));
    return Answer{true, ""};
  }
  if (name == "hyx.autoupgrade.poweron_policy" && blank == std::string::npos) {
    return Answer{true, poweronPolicy_};
  }
  if (name == BRENTOOLS_PANTREL_QUERY_COMMAND && blank == std::string::npos) {
    return Answer{true, pantrelEnabled_ ? "1" : "0"};
  }
  if (name == BRENCHECK_VERSION_COMMAND && blank == std::string::npos) {
    // With the default settings this gives "1 2", version before type.
    return Answer{true, std::to_string(hostVersion_) + " " + std::to_string(hostType_)};
  }
  if (name == BRENTOOLS_HOST_LOG_COMMAND) {
    std::string line = args;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    *note = "host log: " + ReadableText(line);
    return Answer{true, ""};
  }
  return Answer{false, std::string(BRENHOST_REPLY_UNKNOWN)};
}

} // namespace brenhost
