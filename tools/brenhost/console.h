// The console: commands from standard input or --exec, run one after the
// other; a command to the guest waits for its reply before the next runs.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "replies.h"
#include "rpcServer.h"
#include "transcript.h"

namespace brenhost {

struct ConsoleCommand {
  enum class Kind { None, ToGuest, Capabilities, PoweronPolicy, Reply, Wait, Quit, Help };
  Kind kind = Kind::None;
  std::string guestText; // ToGuest: the message
  std::string value;     // PoweronPolicy, Reply: the argument
  double seconds = 0;    // Wait
};

// One console line; nullopt with why for a line that is not a command.  An
// empty line or one starting with '#' is Kind::None.
std::optional<ConsoleCommand> ParseConsoleLine(const std::string &line, std::string *why);

// --exec's text split at ';', each part trimmed, empty parts dropped.
std::vector<std::string> SplitExecScript(const std::string &script);

class Console {
public:
  Console(RpcServer *rpc, Responder *responder, Transcript *transcript, std::function<void()> quit);
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  void Enqueue(const std::string &line);
  // reads standard input line by line until its end
  void AttachStdin();

  // how long a command waits for a guest to connect
  static constexpr guint kGuestWaitSeconds = 30;

private:
  static gboolean StdinCb(gint fd, GIOCondition condition, gpointer self);
  static gboolean ResumeCb(gpointer self);
  static gboolean GuestWaitExpiredCb(gpointer self);
  void Pump();
  void Resume();
  void RunToGuest(const std::string &text);

  RpcServer *rpc_;
  Responder *responder_;
  Transcript *transcript_;
  std::function<void()> quit_;
  std::deque<std::string> lines_;
  std::string stdinBuffer_;
  guint stdinId_ = 0;
  guint waitId_ = 0;      // a "wait" in progress, or the wait for a guest
  bool busy_ = false;     // a command has not finished
  std::optional<std::string> waitingForGuest_; // the message that waits
  bool quitting_ = false;
};

} // namespace brenhost
