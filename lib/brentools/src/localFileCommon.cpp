// What the local end of a store transfer is on every system (localFile.h):
// its causes, and when a file opened is ours.
#include "localFile.h"

#include <brentools/pantrelClient.h>

#include "textPrintf.h"

namespace brentools {

LocalFile::~LocalFile() { Close(); }

int LocalFile::FailureCode() const { return ErrorCode(error_); }

std::string LocalFile::FailureText() const { return ErrorText(error_); }

int LocalFile::Refuse(const std::string &why, std::string *cause) const {
  *cause = Printf("refusing the local path %s: %s", path_.c_str(), why.c_str());
  return PANTREL_E_LOCAL_FILE;
}

int LocalFile::Cannot(const char *what, int err, std::string *cause) const {
  *cause = Printf("cannot %s the local file %s: %s", what, path_.c_str(), ErrorText(err).c_str());
  return ErrorCode(err);
}

int LocalFile::Take(intptr_t handle, uint64_t volume, uint64_t index, bool created,
                    const std::string &why, std::string *cause) {
  handle_ = handle;
  if (!why.empty() && !created) {
    Close();
    return Refuse(why, cause);
  }
  // from here on it is ours to close, and to remove on failure
  volume_ = volume;
  index_ = index;
  if (!why.empty()) {
    return Refuse(why, cause);
  }
  return PANTREL_OK;
}

std::string LocalFile::Stays(int err) {
  return Printf("; the partial file stays: %s", ErrorText(err).c_str());
}

std::string LocalFile::OtherFile() { return "; the path now names another file, left alone"; }

} // namespace brentools
