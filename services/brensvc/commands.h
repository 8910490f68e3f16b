// Host commands: how a command text splits into name and arguments, the
// table of RPC commands that plug-ins registered, running one handler, and
// the capability message that goes back to the host.
#pragma once

#include <glib.h>

#include <map>
#include <optional>
#include <string>

#include <brentools/plugin.h>

namespace brensvc {

// reply texts of the service's own refusals
#define BRENSVC_REPLY_UNKNOWN "Unknown command"
#define BRENSVC_REPLY_MALFORMED "Malformed command"
#define BRENSVC_REPLY_NO_REPLY "Command handler gave no reply"
#define BRENSVC_REPLY_STOPPING "Service is shutting down"
#define BRENSVC_REPLY_BUSY "Service is busy"

// the service's own commands, which no plug-in may take over
#define BRENSVC_COMMAND_RESET "reset"
#define BRENSVC_COMMAND_PANTREL_STATE "pantrel.state"

// Host text as it may go into a log line: control bytes (newline, ESC, NUL,
// ...), backslash, quote and bytes beyond ASCII escaped, so the host cannot
// forge or colour lines; cut after kLogTextMax bytes of the original.
std::string EscapeForLog(const std::string &text);
constexpr size_t kLogTextMax = 256;

// The warning for a malformed host command, rate-limited (a host can send
// them as fast as it likes).  Main loop only.
void WarnMalformedCommand(const std::string &text);

struct ParsedCommand {
  std::string name;
  // the text after the first blank; nullopt when there is no blank
  std::optional<std::string> args;
};

// One trailing NUL (a sender's terminator) is dropped; any other NUL, an
// empty text or an empty name make it malformed (nullopt).
std::optional<ParsedCommand> ParseHostCommand(const std::string &text);

// "pantrel.state" arguments: exactly "1" or "0"; nullopt otherwise.
std::optional<bool> ParsePantrelState(const std::optional<std::string> &args);

// "tools.capability.features" followed by " %d=%u" for each capability of the
// new kind, in order; nullopt when there is none.
std::optional<std::string> FormatCapabilities(const GArray *caps);

struct CommandReply {
  bool ok;
  std::string text;
};

// Calls the handler with an RpcRequest for the command and turns what it
// set through RpcChannel_SetRetVals into the reply; a handler that set
// nothing is a failure.
CommandReply RunRpcHandler(const RpcHandlerEntry &entry, const ParsedCommand &command);

class CommandTable {
public:
  // false (and logged) when the name is empty, taken, or the service's own
  bool Add(const std::string &plugin, const RpcHandlerEntry &entry);
  const RpcHandlerEntry *Find(const std::string &name) const;
  void Clear() { entries_.clear(); }

private:
  std::map<std::string, RpcHandlerEntry> entries_;
};

} // namespace brensvc
