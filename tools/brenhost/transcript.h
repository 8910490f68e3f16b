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

  double Seconds() const;

private:
  void WriteRecord(const std::string &json);
  int fd_ = -1;
  int64_t start_;
};

} // namespace brenhost
