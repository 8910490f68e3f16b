// The host's console.
#include "console.h"

#include <glib-unix.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace brenhost {

namespace {

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return "";
  }
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

const char *kHelp =
    "commands: start [ARGS] | cancel | pantrel on|off | reset | send TEXT | capabilities |\n"
    "          poweron-policy VALUE | reply PREFIX=TEXT | wait SECONDS | quit | help";

} // namespace

std::optional<ConsoleCommand> ParseConsoleLine(const std::string &raw, std::string *why) {
  std::string line = Trim(raw);
  ConsoleCommand cmd;
  if (line.empty() || line[0] == '#') {
    return cmd;
  }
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

std::vector<std::string> SplitExecScript(const std::string &script) {
  std::vector<std::string> out;
  size_t pos = 0;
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
      std::string text = std::move(*waitingForGuest_);
      waitingForGuest_.reset();
      RunToGuest(text);
    }
  });
}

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
    if (n <= 0) {
      // the end of the input ends the console, not the host
      if (!self->stdinBuffer_.empty()) {
        self->lines_.push_back(self->stdinBuffer_);
        self->stdinBuffer_.clear();
      }
      self->stdinId_ = 0;
      self->Pump();
      return G_SOURCE_REMOVE;
    }
    self->stdinBuffer_.append(buf, static_cast<size_t>(n));
  }
  size_t nl;
  while ((nl = self->stdinBuffer_.find('\n')) != std::string::npos) {
    self->lines_.push_back(self->stdinBuffer_.substr(0, nl));
    self->stdinBuffer_.erase(0, nl + 1);
  }
  self->Pump();
  return G_SOURCE_CONTINUE;
}

// Runs queued lines until one has to wait (for time, the guest or a reply).
void Console::Pump() {
  using K = ConsoleCommand::Kind;
  while (!busy_ && !quitting_ && !lines_.empty()) {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    std::string why;
    std::optional<ConsoleCommand> cmd = ParseConsoleLine(line, &why);
    if (!cmd) {
      transcript_->Note("console: " + why);
      continue;
    }
    switch (cmd->kind) {
    case K::None:
      break;
    case K::Help:
      transcript_->Note(kHelp);
      break;
    case K::Capabilities:
      transcript_->Note("capabilities: " + responder_->LastCapabilities().value_or("none received"));
      break;
    case K::PoweronPolicy:
      responder_->SetPoweronPolicy(cmd->value);
      transcript_->Note("poweron policy: " + cmd->value);
      break;
    case K::Reply: {
      std::string ruleWhy;
      responder_->AddRule(*ParseReplyRule(cmd->value, &ruleWhy));
      transcript_->Note("reply scripted: " + cmd->value);
      break;
    }
    case K::Wait:
      busy_ = true;
      waitId_ = g_timeout_add(static_cast<guint>(cmd->seconds * 1000), ResumeCb, this);
      break;
    case K::Quit:
      quitting_ = true;
      quit_();
      return;
    case K::ToGuest:
      if (cmd->guestText == "pantrel.state 1" || cmd->guestText == "pantrel.state 0") {
        // a guest that connects later asks, and must hear the same
        responder_->SetPantrelEnabled(cmd->guestText == "pantrel.state 1");
      }
      busy_ = true;
      if (!rpc_->GuestConnected()) {
        transcript_->Note("waiting for the guest");
        waitingForGuest_ = cmd->guestText;
        waitId_ = g_timeout_add_seconds(kGuestWaitSeconds, GuestWaitExpiredCb, this);
      } else {
        RunToGuest(cmd->guestText);
      }
      break;
    }
  }
}

void Console::RunToGuest(const std::string &text) {
  bool sent = rpc_->SendToGuest(text, [this](bool, bool, const std::optional<std::string> &) {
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
  self->waitId_ = 0;
  self->Resume();
  return G_SOURCE_REMOVE;
}

gboolean Console::GuestWaitExpiredCb(gpointer data) {
  auto *self = static_cast<Console *>(data);
  self->waitId_ = 0;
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
