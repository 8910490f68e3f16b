// Host command parsing and RPC handler calls.
#include "commands.h"

#include <cstdlib>

#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>

#include "logging.h"

namespace brensvc {

// The cut comes before the escaping, so the limit counts original bytes and the result can be
// longer. A text of 300 bytes gives its first 256, escaped, and then "... (300 bytes)".
std::string EscapeForLog(const std::string &text) {
  size_t len = std::min(text.size(), kLogTextMax);
  g_autofree gchar *escaped = Str_EscapeForLog(text.data(), static_cast<gssize>(len), TRUE);
  std::string out(escaped);
  if (text.size() > len) {
    out += "... (" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

// The static counter is shared by all calls. A summary, when Hit fills one in, is logged before
// the line for the current command, which gives only the size and none of the host's text.
void WarnMalformedCommand(const std::string &text) {
  static brentools::RepeatedWarning repeated;
  std::optional<brentools::RepeatedWarning::Summary> summary;
  bool full = repeated.Hit(summary);
  if (summary) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "%u more malformed host commands in the last %.1f s\n", summary->count,
          std::chrono::duration<double>(summary->span).count());
  }
  if (full) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "host command of %zu bytes is malformed\n",
          text.size());
  }
}

std::optional<ParsedCommand> ParseHostCommand(const std::string &text) {
  std::string t = text;
  // Dropped before the checks below, so a lone NUL counts as empty and a second trailing NUL makes
  // the text malformed.
  if (!t.empty() && t.back() == '\0') {
    t.pop_back();
  }
  if (t.empty() || t.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // Only the first blank splits: "a  b" gives the name "a" and the arguments " b", and "a " gives
  // empty arguments rather than nullopt. Without a blank, npos makes substr take the whole text.
  size_t blank = t.find(' ');
  ParsedCommand command;
  command.name = t.substr(0, blank);
  if (command.name.empty()) {
    return std::nullopt;
  }
  if (blank != std::string::npos) {
    command.args = t.substr(blank + 1);
  }
  return command;
}

std::optional<bool> ParsePantrelState(const std::optional<std::string> &args) {
  // An empty optional equals no string, so missing arguments fall through to nullopt.
  if (args == "1") {
    return true;
  }
  if (args == "0") {
    return false;
  }
  return std::nullopt;
}

std::optional<std::string> FormatCapabilities(const GArray *caps) {
  if (caps == nullptr) {
    return std::nullopt;
  }
  std::string text = "tools.capability.features";
  bool any = false;
  for (guint i = 0; i < caps->len; i++) {
    const Capability &cap = g_array_index(caps, Capability, i);
    if (cap.kind != CAPABILITY_KIND_NEW) {
      g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
            "capability %d of kind %d is not a features entry; not sent\n", cap.index, cap.kind);
      continue;
    }
    g_autofree char *entry = g_strdup_printf(" %d=%u", cap.index, cap.value);
    text += entry;
    any = true;
  }
  // Without this the bare prefix would be returned, with no entry after it.
  if (!any) {
    return std::nullopt;
  }
  return text;
}

CommandReply RunRpcHandler(const RpcHandlerEntry &entry, const ParsedCommand &command) {
  RpcRequest request = {};
  // The request borrows its strings from command, which must outlive the handler call. Null args
  // mean there was no blank; "" means nothing followed it.
  request.name = command.name.c_str();
  request.args = command.args ? command.args->c_str() : nullptr;
  request.argsSize = command.args ? command.args->size() : 0;
  request.handlerData = entry.handlerData;
  entry.handler(&request);
  CommandReply reply{false, BRENSVC_REPLY_NO_REPLY};
  if (request.replied) {
    reply.ok = request.resultOk != FALSE;
    // Copied by length, so the reply keeps embedded NULs and stays valid after the free below.
    reply.text = request.result != nullptr ? std::string(request.result, request.resultLen) : "";
  } else {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "command %s: the handler set no reply\n",
          command.name.c_str());
  }
  // RpcChannel_SetRetVals allocates it with malloc
  free(request.result);
  return reply;
}

bool CommandTable::Add(const std::string &plugin, const RpcHandlerEntry &entry) {
  if (entry.command == nullptr || entry.command[0] == '\0' || entry.handler == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "plugin %s: an RPC entry without a name or a handler; skipped\n", plugin.c_str());
    return false;
  }
  std::string name = entry.command;
  // ParseHostCommand ends a name at the first blank, so a name containing one could never be
  // found.
  if (name == BRENSVC_COMMAND_RESET || name == BRENSVC_COMMAND_PANTREL_STATE ||
      name.find(' ') != std::string::npos) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "plugin %s: command name '%s' is not available to plug-ins; skipped\n", plugin.c_str(),
          name.c_str());
    return false;
  }
  // emplace leaves an existing entry alone, so the first registration wins.
  if (!entries_.emplace(name, entry).second) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "plugin %s: command %s is registered already; skipped\n", plugin.c_str(), name.c_str());
    return false;
  }
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "plugin %s: registered command %s\n",
        plugin.c_str(), name.c_str());
  return true;
}

// The pointer refers into the map: later Adds leave it valid, Clear does not.
const RpcHandlerEntry *CommandTable::Find(const std::string &name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

} // namespace brensvc
