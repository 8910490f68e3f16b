// The host's console.
#include "console.h"

#include <glib-unix.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace brenhost {

namespace {

// Both ends are inclusive: " a b \n" gives b = 1 and e = 3, so three characters, "a b"; blanks
// inside stay.
std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // A string of blanks has no first character to keep, and substr(npos) would throw.
  if (b == std::string::npos) {
    return "";
  }
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

} // namespace

// The text is written by hand beside ParseConsoleLine, so a command added or changed there needs
// its line here too.
const char *ConsoleHelp() {
  return "  start [ARGS]          send pantrelUpgrade.start ARGS\n"
         "  cancel                send pantrelUpgrade.cancel\n"
         "  pantrel on|off        send pantrel.state 1|0 (and answer the guest's query so)\n"
         "  reset                 send reset\n"
         "  send TEXT             send TEXT as it is\n"
         "  capabilities          print the last capabilities received\n"
         "  poweron-policy VALUE  the next answer to the power-on policy query\n"
         "  reply PREFIX=TEXT     answer messages beginning with PREFIX with TEXT\n"
         "  wait SECONDS          the next command waits\n"
         "  skip                  end the wait in progress (a command waiting for a guest\n"
         "                        is not sent; a reply still coming is still recorded)\n"
         "  quit                  end the host (so does the end of standard input)\n"
         "  help                  this list";
}

// Only reads the line and carries nothing out; Run does that. A typed line that queues passes
// through here twice, in Typed to sort it and in Pump to run it, so parsing must stay free of side
// effects. why must not be null and is written only when nullopt is returned.
std::optional<ConsoleCommand> ParseConsoleLine(const std::string &raw, std::string *why) {
  std::string line = Trim(raw);
  ConsoleCommand cmd;
  if (line.empty() || line[0] == '#') {
    return cmd;
  }
  // "send  a  b" gives the word "send" and the rest "a  b": the outer blanks go, the inner ones
  // reach the guest as typed.
  size_t blank = line.find_first_of(" \t");
  std::string word = line.substr(0, blank);
  std::string rest = blank == std::string::npos ? "" : Trim(line.substr(blank + 1));
  using K = ConsoleCommand::Kind;
  auto noArgs = [&](K kind, const std::string &text) -> std::optional<ConsoleCommand> {
    if (!rest.empty()) {
      *why = word + " takes no arguments";
      return std::nullopt;
    }
    cmd.kind = kind;
    cmd.guestText = text;
    return cmd;
  };
  if (word == "start") {
    cmd.kind = K::ToGuest;
    // Without arguments the message ends at the name, with no trailing blank.
    cmd.guestText = rest.empty() ? "pantrelUpgrade.start" : "pantrelUpgrade.start " + rest;
    return cmd;
  }
  if (word == "cancel") {
    return noArgs(K::ToGuest, "pantrelUpgrade.cancel");
  }
  if (word == "reset") {
    return noArgs(K::ToGuest, "reset");
  }
  if (word == "pantrel") {
    if (rest != "on" && rest != "off") {
      *why = "pantrel wants on or off";
      return std::nullopt;
    }
    cmd.kind = K::ToGuest;
    cmd.guestText = rest == "on" ? "pantrel.state 1" : "pantrel.state 0";
    return cmd;
  }
  if (word == "send") {
    if (rest.empty()) {
      *why = "send wants the text to send";
      return std::nullopt;
    }
    cmd.kind = K::ToGuest;
    cmd.guestText = rest;
    return cmd;
  }
  if (word == "capabilities") {
    return noArgs(K::Capabilities, "");
  }
  if (word == "quit") {
    return noArgs(K::Quit, "");
  }
  if (word == "skip") {
    return noArgs(K::Skip, "");
  }
  if (word == "help") {
    return noArgs(K::Help, "");
  }
  if (word == "poweron-policy") {
    if (rest.empty()) {
      *why = "poweron-policy wants a value";
      return std::nullopt;
    }
    cmd.kind = K::PoweronPolicy;
    cmd.value = rest;
    return cmd;
  }
  if (word == "reply") {
    std::string ruleWhy;
    // The rule is parsed here only to refuse a bad one early; cmd keeps the raw text and Run
    // parses it again.
    if (!ParseReplyRule(rest, &ruleWhy)) {
      *why = "reply: " + ruleWhy;
      return std::nullopt;
    }
    cmd.kind = K::Reply;
    cmd.value = rest;
    return cmd;
  }
  if (word == "wait") {
    char *end = nullptr;
    double seconds = g_ascii_strtod(rest.c_str(), &end);
    // An empty rest needs its own test, because strtod stops at once on the terminator and would
    // pass it as 0. The negated comparison also refuses NaN, which a plain seconds < 0 would let
    // through.
    if (rest.empty() || end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
      *why = "wait wants a number of seconds";
      return std::nullopt;
    }
    cmd.kind = K::Wait;
    cmd.seconds = seconds;
    return cmd;
  }
  *why = "unknown command '" + word + "' (try help)";
  return std::nullopt;
}

// There is no escape for the separator: "send a;b" becomes the two commands "send a" and "b".
std::vector<std::string> SplitExecScript(const std::string &script) {
  std::vector<std::string> out;
  size_t pos = 0;
  // pos may equal the size, as after "a;", where substr gives an empty part that is dropped. The
  // last part sets pos to size + 1, which ends the loop.
  while (pos <= script.size()) {
    size_t semi = script.find(';', pos);
    if (semi == std::string::npos) {
      semi = script.size();
    }
    std::string part = Trim(script.substr(pos, semi - pos));
    if (!part.empty()) {
      out.push_back(part);
    }
    pos = semi + 1;
  }
  return out;
}

Console::Console(RpcServer *rpc, Responder *responder, Transcript *transcript,
                 std::function<void()> quit)
    : rpc_(rpc), responder_(responder), transcript_(transcript), quit_(std::move(quit)) {
  rpc_->OnGuestChange([this] {
    if (waitingForGuest_ && rpc_->GuestConnected()) {
      g_clear_handle_id(&waitId_, g_source_remove);
      // The timer and the waiting text are cleared before the send: a failed send resumes the
      // queue at once, and the next command may set both anew. Clearing them afterwards would wipe
      // that command's state.
      std::string text = std::move(*waitingForGuest_);
      waitingForGuest_.reset();
      RunToGuest(text);
    }
  });
}

// The handler and the sources hold a raw pointer to this, so they are taken off before the members
// go. rpc_ must still be alive here.
Console::~Console() {
  rpc_->OnGuestChange(nullptr);
  g_clear_handle_id(&stdinId_, g_source_remove);
  g_clear_handle_id(&waitId_, g_source_remove);
}

void Console::Enqueue(const std::string &line) {
  lines_.push_back(line);
  Pump();
}

void Console::AttachStdin() {
  transcript_->Note("console: one command a line; help lists them; quit or the end of input ends "
                    "the host");
  // StdinCb reads until EAGAIN; on a blocking descriptor its second read could stall the whole
  // main loop.
  g_unix_set_fd_nonblocking(STDIN_FILENO, TRUE, nullptr);
  stdinId_ = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           StdinCb, this);
}

gboolean Console::StdinCb(gint fd, GIOCondition, gpointer data) {
  auto *self = static_cast<Console *>(data);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    // A read error other than the two handled above counts as the end of input too.
    if (n <= 0) {
      // the end of the input ends the host, after what came before it
      // (which may have come in the same read, and end without a newline)
      self->TypedLines();
      if (!self->stdinBuffer_.empty()) {
        std::string last = std::move(self->stdinBuffer_);
        self->stdinBuffer_.clear();
        self->Typed(last);
      }
      self->stdinId_ = 0;
      // Set only after the last line was handed over. Typed pumps after each command it queues,
      // and with the flag already up an empty queue would end the host before the remaining lines
      // were seen.
      self->inputEnded_ = true;
      self->Pump();
      return G_SOURCE_REMOVE;
    }
    self->stdinBuffer_.append(buf, static_cast<size_t>(n));
  }
  self->TypedLines();
  self->Pump();
  return G_SOURCE_CONTINUE;
}

void Console::TypedLines() {
  size_t nl;
  // quitting_ is tested again for each line, so what follows a typed quit in the same read is not
  // run.
  while (!quitting_ && (nl = stdinBuffer_.find('\n')) != std::string::npos) {
    std::string line = stdinBuffer_.substr(0, nl);
    stdinBuffer_.erase(0, nl + 1);
    Typed(line);
  }
}

// A typed line: help, quit and skip (and a line that is no command) answer
// now, whatever waits; the rest take their turn.
void Console::Typed(const std::string &line) {
  using K = ConsoleCommand::Kind;
  if (quitting_) {
    return;
  }
  std::string why;
  std::optional<ConsoleCommand> cmd = ParseConsoleLine(line, &why);
  if (!cmd) {
    transcript_->Note("console: " + why);
  } else if (cmd->kind == K::Help || cmd->kind == K::Quit || cmd->kind == K::Skip) {
    Run(*cmd);
  } else if (cmd->kind != K::None) {
    lines_.push_back(line);
    // what came before a skip has started, however fast it was typed
    Pump();
  }
}

// Runs queued lines until one has to wait (for time, the guest or a reply).
void Console::Pump() {
  // Run can come back into Pump through Resume when a send fails at once. The line is therefore
  // popped before it runs, and the inner call goes on with the next one.
  while (!busy_ && !quitting_ && !lines_.empty()) {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    std::string why;
    std::optional<ConsoleCommand> cmd = ParseConsoleLine(line, &why);
    if (!cmd) {
      transcript_->Note("console: " + why);
      continue;
    }
    Run(*cmd);
  }
  // quitting_ goes up before the callback, so an outer Pump that the inner one returns to does not
  // quit a second time.
  if (!busy_ && !quitting_ && lines_.empty() && inputEnded_) {
    transcript_->Note("console: end of input");
    quitting_ = true;
    quit_();
  }
}

void Console::Run(const ConsoleCommand &cmd) {
  using K = ConsoleCommand::Kind;
  switch (cmd.kind) {
  case K::None:
    break;
  case K::Help:
    transcript_->Note(std::string("commands:\n") + ConsoleHelp());
    break;
  case K::Capabilities: {
    const std::optional<std::string> &caps = responder_->LastCapabilities();
    transcript_->Note("capabilities: " + (caps ? ShownCapabilities(*caps) : "none received"));
    break;
  }
  case K::PoweronPolicy:
    responder_->SetPoweronPolicy(cmd.value);
    transcript_->Note("poweron policy: " + cmd.value);
    break;
  case K::Reply: {
    std::string ruleWhy;
    responder_->AddRule(*ParseReplyRule(cmd.value, &ruleWhy));
    transcript_->Note("reply scripted: " + cmd.value);
    break;
  }
  case K::Wait:
    busy_ = true;
    // 1.5 becomes 1500 ms; the parser's limit of 86400 gives 86400000, which a guint holds.
    waitId_ = g_timeout_add(static_cast<guint>(cmd.seconds * 1000), ResumeCb, this);
    break;
  case K::Skip:
    Skip();
    break;
  case K::Quit:
    quitting_ = true;
    quit_();
    break;
  case K::ToGuest:
    // Tests the message and not the command word, so "send pantrel.state 1" changes the stored
    // answer as well. It changes even if the message itself is skipped later.
    if (cmd.guestText == "pantrel.state 1" || cmd.guestText == "pantrel.state 0") {
      // a guest that connects later asks, and must hear the same
      responder_->SetPantrelEnabled(cmd.guestText == "pantrel.state 1");
    }
    // Must come before RunToGuest: a failed send clears it through Resume, and setting it
    // afterwards would leave the console busy with nothing to end it.
    busy_ = true;
    if (!rpc_->GuestConnected()) {
      transcript_->Note("waiting for the guest");
      waitingForGuest_ = cmd.guestText;
      waitId_ = g_timeout_add_seconds(kGuestWaitSeconds, GuestWaitExpiredCb, this);
    } else {
      RunToGuest(cmd.guestText);
    }
    break;
  }
}

void Console::Skip() {
  if (!busy_) {
    transcript_->Note("console: nothing waits; nothing to skip");
    return;
  }
  // waitId_ may also be the idle resume of a reply that has just come; left alone, it would clear
  // busy_ in the middle of the next command.
  g_clear_handle_id(&waitId_, g_source_remove);
  // a reply that still comes is recorded, but no longer holds the console
  waitToken_++;
  if (waitingForGuest_) {
    transcript_->Note("skipped; not sent: " + ReadableString(*waitingForGuest_));
    waitingForGuest_.reset();
  } else {
    transcript_->Note("skipped");
  }
  Resume();
}

void Console::RunToGuest(const std::string &text) {
  // Sent under token 3 and then skipped, the token is 4; the late reply compares 3 with 4 and
  // leaves the console alone.
  unsigned token = waitToken_;
  bool sent = rpc_->SendToGuest(text, [this, token](bool, bool, const std::optional<std::string> &) {
    if (token != waitToken_) {
      return; // skipped; the console went on
    }
    // the reply is in the transcript already; go on from the main loop
    waitId_ = g_idle_add(ResumeCb, this);
  });
  if (!sent) {
    transcript_->Note("no guest; not sent: " + ReadableString(text));
    Resume();
  }
}

gboolean Console::ResumeCb(gpointer data) {
  auto *self = static_cast<Console *>(data);
  // Zeroed before Resume, which may start another wait and store its id here.
  self->waitId_ = 0;
  self->Resume();
  return G_SOURCE_REMOVE;
}

gboolean Console::GuestWaitExpiredCb(gpointer data) {
  auto *self = static_cast<Console *>(data);
  self->waitId_ = 0;
  // The text is present whenever this timer fires: the guest's arrival and a skip, which take it
  // away, also remove the timer.
  self->transcript_->Note("no guest came; not sent: " + ReadableString(*self->waitingForGuest_));
  self->waitingForGuest_.reset();
  self->Resume();
  return G_SOURCE_REMOVE;
}

void Console::Resume() {
  busy_ = false;
  Pump();
}

} // namespace brenhost
