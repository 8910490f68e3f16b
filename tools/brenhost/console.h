// The console: commands from standard input or --exec, run one after the
// other; a command to the guest waits for its reply before the next runs.
// Typed "help", "quit" and "skip" do not queue: they answer at once, even
// while a command waits.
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
  enum class Kind { None, ToGuest, Capabilities, PoweronPolicy, Reply, Wait, Skip, Quit, Help };
  Kind kind = Kind::None;
  std::string guestText; // ToGuest: the message
  std::string value;     // PoweronPolicy, Reply: the argument
  double seconds = 0;    // Wait
};

// One console line; nullopt with why for a line that is not a command.  An
// empty line or one starting with '#' is Kind::None.
std::optional<ConsoleCommand> ParseConsoleLine(const std::string &line, std::string *why);

// The console's commands, one per line, for "help" and for --help.
const char *ConsoleHelp();

// --exec's text split at ';', each part trimmed, empty parts dropped.
std::vector<std::string> SplitExecScript(const std::string &script);

class Console {
public:
  Console(RpcServer *rpc, Responder *responder, Transcript *transcript, std::function<void()> quit);
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // a line of a script (--exec): runs in its turn, whatever it is
  void Enqueue(const std::string &line);
  // Reads standard input line by line; its end quits the host once what
  // was read before it has run.  Says how at the start.
  void AttachStdin();

  // how long a command waits for a guest to connect
  static constexpr guint kGuestWaitSeconds = 30;

private:
  static gboolean StdinCb(gint fd, GIOCondition condition, gpointer self);
  static gboolean ResumeCb(gpointer self);
  static gboolean GuestWaitExpiredCb(gpointer self);
  void Typed(const std::string &line);
  void TypedLines(); // the complete lines read so far
  void Pump();
  void Run(const ConsoleCommand &cmd);
  void Skip();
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
  unsigned waitToken_ = 0; // a reply for an older token was skipped
  bool inputEnded_ = false; // quit once the queue is empty
  bool quitting_ = false;
};

} // namespace brenhost
