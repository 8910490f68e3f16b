// The host's transcript and readable lines.
#include "transcript.h"

#include "messageNames.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace brenhost {

std::string JsonString(const std::string &bytes) {
  std::string out = "\"";
  const char *p = bytes.data();
  const char *end = p + bytes.size();
  while (p < end) {
    // Unsigned, or bytes from 0x80 up could compare as negative and miss the UTF-8 branch.
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      gunichar ch = g_utf8_get_char_validated(p, end - p);
      if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2)) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
        p++;
        continue;
      }
      const char *next = g_utf8_next_char(p);
      out.append(p, next - p);
      p = next;
      continue;
    }
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
    }
    p++;
  }
  out += '"';
  return out;
}

namespace {

// Works byte by byte without decoding UTF-8, so a two-byte character comes out as two escapes,
// such as \xc3\xa9. The backslash is doubled in both modes, which keeps a literal "\n" in the
// input apart from an escaped newline.
std::string Escaped(const std::string &bytes, bool quoted) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
    case '"':
      out += quoted ? "\\\"" : "\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c >= 0x7f) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out;
}

} // namespace

std::string ReadableString(const std::string &bytes) {
  return "\"" + Escaped(bytes, true) + "\"";
}

std::string ReadableText(const std::string &bytes) {
  return Escaped(bytes, false);
}

// The monotonic clock keeps the "t" values from jumping when the system time is set. Whether
// stdout is a terminal is decided once, here.
Transcript::Transcript()
    : start_(g_get_monotonic_time()), terminal_(isatty(STDOUT_FILENO) == 1) {}

Transcript::~Transcript() {
  // An owner is set only on a terminal, so redirected output gets no extra blank line.
  if (progressOwner_ != nullptr) {
    // the shell's prompt goes below the last progress line
    fputs("\n", stdout);
    fflush(stdout);
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool Transcript::Open(const std::string &path) {
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

double Transcript::Seconds() const {
  // The cast comes before the division to keep the fraction: 1500000 microseconds give 1.5,
  // written as "1.500".
  return static_cast<double>(g_get_monotonic_time() - start_) / G_USEC_PER_SEC;
}

// A decimal comma here would break the JSON records, where the text stands as a bare number.
static std::string SecondsText(double t) {
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  // the C locale's decimal point, whatever the user's locale
  return g_ascii_formatd(buf, sizeof buf, "%.3f", t);
}

// one write per record, so a reader never sees half a line unless the disk
// is full
void Transcript::WriteRecord(const std::string &json) {
  if (fd_ < 0) {
    return;
  }
  std::string line = json + "\n";
  ssize_t n;
  do {
    // Retried only when the call failed with nothing written, so no part of a record is written
    // twice.
    n = write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    fprintf(stderr, "brenhost: transcript write failed: %s\n", g_strerror(errno));
  }
}

void Transcript::Exchange(const char *dir, const std::string &text,
                          const std::optional<std::string> &reply, bool ok) {
  // Taken once at the start, so the record's time does not include the printing.
  double t = Seconds();
  std::string line = std::string(dir) + " " + ReadableString(text);
  bool fromGuest = strcmp(dir, "from-guest") == 0;
  // Meanings are looked up for messages from the guest only; an empty one adds no parentheses.
  if (std::string meaning = fromGuest ? GuestMessageMeaning(text) : ""; !meaning.empty()) {
    line += " (" + meaning + ")";
  }
  line += std::string(" -> ") + (ok ? "ok " : "fail ") +
          (reply ? ReadableString(*reply) : "(no text)");
  if (std::string meaning = fromGuest ? HostReplyMeaning(text, reply) : ""; !meaning.empty()) {
    line += " (" + meaning + ")";
  }
  Print(line);
  // dir goes in unescaped, so it must be plain text without quotes or backslashes. A missing reply
  // is written as null, which a reader can tell from an empty one, "".
  WriteRecord(std::string("{\"dir\":\"") + dir + "\",\"text\":" + JsonString(text) +
              ",\"reply\":" + (reply ? JsonString(*reply) : "null") +
              ",\"ok\":" + (ok ? "true" : "false") + ",\"t\":" + SecondsText(t) + "}");
}

void Transcript::StoreListening(const std::string &url, const std::string &socketPath) {
  Print("store: " + url + (socketPath.empty() ? "" : " on UNIX socket " + socketPath));
  WriteRecord("{\"dir\":\"store\",\"url\":" + JsonString(url) +
              (socketPath.empty() ? "" : ",\"socket\":" + JsonString(socketPath)) +
              ",\"t\":" + SecondsText(Seconds()) + "}");
}

void Transcript::StoreRequest(const std::string &method, const std::string &path, int status,
                              uint64_t bytesSent, bool complete) {
  // The method stands without quotes, hence ReadableText; a line reads: store GET "/a.json" ->
  // 200, 512 bytes.
  Print("store " + ReadableText(method) + " " + ReadableString(path) + " -> " +
        std::to_string(status) + ", " + std::to_string(bytesSent) + " bytes" +
        (complete ? "" : " (cut short)"));
  WriteRecord("{\"dir\":\"store\",\"method\":" + JsonString(method) + ",\"path\":" +
              JsonString(path) + ",\"status\":" + std::to_string(status) +
              ",\"bytes\":" + std::to_string(bytesSent) +
              ",\"complete\":" + (complete ? "true" : "false") +
              ",\"t\":" + SecondsText(Seconds()) + "}");
}

// Nothing is escaped here, so text that came from outside has to go through ReadableText first. No
// record is written.
void Transcript::Note(const std::string &text) {
  Print(text);
}

// "\r\e[K": back to the start of the line and erase it
#define BRENHOST_ERASE_LINE "\r\033[K"

// An open progress line is erased, the new line takes its row, and the progress text is drawn
// again below without a newline, leaving the cursor where the next erase expects it.
void Transcript::Print(const std::string &line) {
  bool redraw = terminal_ && progressOwner_ != nullptr;
  if (redraw) {
    fputs(BRENHOST_ERASE_LINE, stdout);
  }
  // Written by length, so a NUL in the line does not cut it short.
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  if (redraw) {
    fputs(progressText_.c_str(), stdout);
  }
  fflush(stdout);
}

void Transcript::Progress(const void *owner, const std::string &text) {
  if (!terminal_) {
    Print(text);
    return;
  }
  // The latest caller takes the line over. If A reports and then B, B's text replaces A's, and A's
  // ProgressEnded does nothing. A null owner would count as no open line.
  progressOwner_ = owner;
  progressText_ = text;
  // The erase clears one terminal row, so the text should be short enough not to wrap and hold no
  // newline.
  fputs(BRENHOST_ERASE_LINE, stdout);
  fputs(progressText_.c_str(), stdout);
  fflush(stdout);
}

void Transcript::ProgressEnded(const void *owner) {
  // owner is only compared as an address, never dereferenced.
  if (!terminal_ || owner != progressOwner_) {
    return;
  }
  // With the owner cleared, Print stops redrawing; the newline moves the cursor off the text,
  // which stays on screen.
  progressOwner_ = nullptr;
  progressText_.clear();
  fputs("\n", stdout);
  fflush(stdout);
}

} // namespace brenhost
