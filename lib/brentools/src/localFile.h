// The local end of a store transfer (pantrelClient.cpp): the file the body
// is written to, opened safely.  localFile.cpp over POSIX, win32/localFile.cpp
// over Windows' own file calls, localFileCommon.cpp what both share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brentools {

class LocalFile {
public:
  // the path with '/' or '\' as separators
  explicit LocalFile(const std::string &path);
  ~LocalFile();
  LocalFile(const LocalFile &) = delete;
  LocalFile &operator=(const LocalFile &) = delete;

  // the path in the platform's own form
  const std::string &Path() const { return path_; }

  // Creates the file (ours alone), or takes an existing regular file of ours
  // with one link and empties it.  Never opens through a link, never blocks
  // on a FIFO or device, never writes to anything that is not a regular file.
  // PANTREL_OK, else the code with *cause ("refusing the local path P: ..."
  // or "cannot create the local file P: ..."); a file it created and then
  // refused stays open for RemovePartial.
  int Open(std::string *cause);
  // All of length bytes at the end; false with the failure kept.
  bool Write(const char *data, size_t length);
  // false with the failure kept; the file is closed either way
  bool Close();
  // after a failed Write or Close: PANTREL_E_DISK_FULL or PANTREL_E_WRITE,
  // and the system's text
  int FailureCode() const;
  std::string FailureText() const;
  // Removes the file only while the path still names the file opened; ""
  // or the cause it stays behind ("; the partial file stays: ...").
  std::string RemovePartial();

private:
  // the platform's: PANTREL_E_DISK_FULL or PANTREL_E_WRITE for a failure,
  // and its text (err: errno, or a Win32 error code)
  static int ErrorCode(int err);
  static std::string ErrorText(int err);
  // the code with *cause: "refusing the local path P: why"
  int Refuse(const std::string &why, std::string *cause) const;
  // the code with *cause: "cannot what the local file P: ..."
  int Cannot(const char *what, int err, std::string *cause) const;
  // The file just opened at handle, which volume and index name: ours, or
  // refused for why (one found there is closed then; one created stays open
  // for RemovePartial).  PANTREL_OK or the code with *cause.
  int Take(intptr_t handle, uint64_t volume, uint64_t index, bool created,
           const std::string &why, std::string *cause);
  // RemovePartial's causes
  static std::string Stays(int err);
  static std::string OtherFile();

  std::string path_;
  intptr_t handle_ = -1; // a descriptor, or a HANDLE
  uint64_t volume_ = 0;  // which file it is: device and inode, or volume and index
  uint64_t index_ = 0;
  int error_ = 0; // errno, or a Win32 error code
};

} // namespace brentools
