// GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW over the
// readers of versionParse.h.  A file is opened read-only, without waiting on
// a FIFO or opening a device, and read with pread at the offsets the readers
// ask for; nothing is mapped.
#include "internal.h"
#include "versionParse.h"

#include <cerrno>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wincompat::version {
namespace {

class FileSource final : public ImageSource {
public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void *out, size_t length) const override {
    if (!InRange(offset, length, size_)) {
      return false;
    }
    auto *bytes = static_cast<uint8_t *>(out);
    size_t done = 0;
    while (done < length) {
      ssize_t n = pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        ioError_ = errno == EIO ? ERROR_READ_FAULT : ErrorFromErrno(errno);
        return false;
      }
      if (n == 0) {
        return false; // the file shrank since it was opened: judged as truncated
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  DWORD IoError() const { return ioError_; }

private:
  int fd_;
  uint64_t size_;
  mutable DWORD ioError_ = ERROR_SUCCESS;
};

// The state of a file that a read of its block saw: any write to it moves
// its change time, a replacement its inode.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  struct timespec changed = {};

  explicit FileState(const struct stat &st)
      : device(st.st_dev), inode(st.st_ino), size(st.st_size), modified(st.st_mtim),
        changed(st.st_ctim) {}
  bool operator==(const FileState &o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

// GetFileVersionInfoSizeW has to read the whole block to learn its size, and
// a caller's next step is GetFileVersionInfoW of the same file: the block is
// kept for that one call on this thread, so the file is read once, not
// twice.  A file that changed meanwhile (or another path) is read again.
struct KeptBlock {
  std::string path;
  FileState state;
  std::vector<uint8_t> block;
};
thread_local std::optional<KeptBlock> tKeptBlock;

// The version block of the file at path (symbolic links followed, as Windows
// follows its own links for this call); the kept block instead of a read
// when it is this path's in the state the file is in now.  *state receives
// the file's state when the block was read.
DWORD ReadFileVersionBlock(LPCWSTR widePath, std::vector<uint8_t> &block,
                           std::optional<KeptBlock> *kept, std::string *readPath,
                           std::optional<FileState> *state) {
  if (widePath == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  auto path = WideToUtf8(widePath);
  if (!path) {
    return ERROR_INVALID_NAME;
  }
  if (path->empty()) {
    return ERROR_PATH_NOT_FOUND;
  }
  // refuse every other kind of file before opening it: opening a device can
  // have effects of its own, and a FIFO would have nothing to read
  struct stat st;
  if (stat(path->c_str(), &st) != 0) {
    return ErrorFromPathErrno(*path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return ERROR_ACCESS_DENIED;
  }
  int fd;
  do {
    fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return ErrorFromPathErrno(*path, errno);
  }
  DWORD error = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0) {
    error = ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = ERROR_ACCESS_DENIED; // replaced between the two looks
  } else if (static_cast<uint64_t>(st.st_size) > kMaxImageSize) {
    error = ERROR_FILE_TOO_LARGE;
  } else if (kept != nullptr && kept->has_value() && (*kept)->path == *path &&
             (*kept)->state == FileState(st)) {
    block = std::move((*kept)->block);
  } else {
    FileSource source(fd, static_cast<uint64_t>(st.st_size));
    error = ReadVersionBlock(source, block);
    if (source.IoError() != ERROR_SUCCESS) {
      error = source.IoError(); // a failed read is not a damaged image
    }
  }
  close(fd);
  if (error != ERROR_SUCCESS) {
    block.clear();
  } else {
    if (readPath != nullptr) {
      *readPath = std::move(*path);
    }
    if (state != nullptr) {
      state->emplace(st);
    }
  }
  return error;
}

// what Windows writes after the block in GetFileVersionInfoW's buffer
constexpr char kConversionMark[] = {'F', 'E', '2', 'X'};
constexpr size_t kConversionMarkBytes = sizeof kConversionMark;

bool IsRootBlock(LPCWSTR subBlock) { return subBlock[0] == u'\\' && subBlock[1] == 0; }

} // namespace
} // namespace wincompat::version

using namespace wincompat::version;

extern "C" DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (handle != nullptr) {
    *handle = 0;
  }
  tKeptBlock.reset();
  std::vector<uint8_t> block;
  std::string readPath;
  std::optional<FileState> state;
  DWORD error = ReadFileVersionBlock(path, block, nullptr, &readPath, &state);
  SetLastError(error);
  if (error != ERROR_SUCCESS) {
    return 0;
  }
  // as Windows asks: twice the block and four bytes, room it keeps for the
  // block's narrow form after it (GetFileVersionInfoW marks it "FE2X")
  const DWORD size = static_cast<DWORD>(2 * block.size() + kConversionMarkBytes);
  tKeptBlock = KeptBlock{std::move(readPath), *state, std::move(block)};
  return size;
}

extern "C" BOOL GetFileVersionInfoW(LPCWSTR path, DWORD /*handle*/, DWORD length, LPVOID data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // the block GetFileVersionInfoSizeW read serves this one call at most
  std::optional<KeptBlock> kept = std::move(tKeptBlock);
  tKeptBlock.reset();
  std::vector<uint8_t> block;
  DWORD error = ReadFileVersionBlock(path, block, &kept, nullptr, nullptr);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // a smaller buffer gets the block's start, as on Windows: the block's own
  // wLength then says more than the buffer holds, and readers bound by the
  // buffer they hand in
  const size_t copied = block.size() < length ? block.size() : length;
  memcpy(data, block.data(), copied);
  if (length >= block.size() + kConversionMarkBytes) {
    memcpy(static_cast<uint8_t *>(data) + block.size(), kConversionMark, kConversionMarkBytes);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID *buffer, UINT *length) {
  if (buffer != nullptr) {
    *buffer = nullptr;
  }
  if (length != nullptr) {
    *length = 0;
  }
  if (block == nullptr || subBlock == nullptr || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsRootBlock(subBlock)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // the block's own wLength bounds every read, as on Windows: the caller
  // hands the buffer GetFileVersionInfoW filled
  const auto *bytes = static_cast<const uint8_t *>(block);
  size_t offset = 0;
  size_t valueLength = 0;
  DWORD error = WinCompat_LocateFixedFileInfo(bytes, Le16(bytes), &offset, &valueLength);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  *buffer = const_cast<uint8_t *>(bytes + offset);
  if (length != nullptr) {
    *length = static_cast<UINT>(valueLength);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
