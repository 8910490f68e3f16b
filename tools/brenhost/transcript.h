// What the host saw: one readable line per message on stdout, and with
// --transcript one JSON object per line in a file, for tests to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brenhost {

// A JSON string literal (with its quotes) for bytes: valid UTF-8 is kept as
// it is; quote, backslash and control characters are escaped (a NUL as
// \u0000); a byte that is not part of valid UTF-8 becomes \u00XX with the
// byte's value.
std::string JsonString(const std::string &bytes);

// Bytes in double quotes for a person: printable ASCII as it is, \" \\ \n
// \r \t \0, everything else as \xHH.
std::string ReadableString(const std::string &bytes);

// The same escapes without the quotes (a quote stays as it is), for text
// from the guest inside a line of the host's own, so that no control byte
// or NUL reaches a terminal.
std::string ReadableText(const std::string &bytes);

class Transcript {
public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript &) = delete;
  Transcript &operator=(const Transcript &) = delete;

  // false (errno set) when the file cannot be made; without a file only the
  // readable lines are written
  bool Open(const std::string &path);

  // one exchange; dir is "from-guest" or "to-guest"; reply nullopt when no
  // text came back
  void Exchange(const char *dir, const std::string &text, const std::optional<std::string> &reply,
                bool ok);
  // the store's address, once it listens
  void StoreListening(const std::string &url, const std::string &socketPath);
  // one store request as it ended
  void StoreRequest(const std::string &method, const std::string &path, int status,
                    uint64_t bytesSent, bool complete);
  // a line for a person only (stdout)
  void Note(const std::string &text);
  // How far something has come ("downloading 45%"), for a person only.  On
  // a terminal one line, redrawn in place and kept below the other lines
  // until ProgressEnded; otherwise a line of its own each time.  owner tells
  // apart what reports (the line shows the last one that did).
  void Progress(const void *owner, const std::string &text);
  // owner's line stays as it was last drawn; what follows goes below it
  void ProgressEnded(const void *owner);

  double Seconds() const;

private:
  void WriteRecord(const std::string &json);
  // one line on stdout, below an open progress line on a terminal
  void Print(const std::string &line);
  int fd_ = -1;
  int64_t start_;
  bool terminal_;                      // stdout is a terminal: progress in place
  const void *progressOwner_ = nullptr; // whose progress line is open
  std::string progressText_;
};

} // namespace brenhost
