// What the run history and the status file (runHistory.cpp, the same on
// every system) ask of the platform: runStatusFiles.cpp over POSIX,
// win32/runStatusFiles.cpp over Windows' own file calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brentools {

enum class FileSync { Yes, No };

// Writes text to a new temporary file beside path and puts it over path
// (mode: the file's POSIX mode; Windows keeps the folder's ACL); with
// FileSync::Yes it reaches the disk first.  False, said, when it cannot.
bool ReplaceFile(const std::string &path, const std::string &text, unsigned mode,
                 FileSync sync);

// The run history open for appending: our own regular file with one name,
// never reached through a link; closed when it goes.
class HistoryFile {
public:
  // nullptr, said, when the file at path is not that
  static std::unique_ptr<HistoryFile> Open(const char *path);
  virtual ~HistoryFile() = default;
  // nullopt when it cannot be told
  virtual std::optional<uint64_t> Size() = 0;
  // the whole of the file opened; false when it cannot be read
  virtual bool ReadAll(std::string *contents) = 0;
  // the entry at the end and on the disk; false with the system's text
  virtual bool Append(const std::string &entry, std::string *error) = 0;
};

} // namespace brentools
