// System_VerifyTrust's file on Linux (trustVerify.cpp does the rest): opened
// once (never through a symbolic link, never waiting on a FIFO, at most
// 256 MiB) and read through that one descriptor.
#include <brentools/brentools.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trustSubject.h"

namespace {

#ifdef PT_TEST_SEAMS
// for tests only (never in a packaged build): a program run with the path
// once the signature is read and before the content is, so a test can change
// the file there
constexpr char kBeforeContentVariable[] = "BRENTOOLS_TEST_BEFORE_TRUST_CONTENT";
#endif

HRESULT FromErrno(int err) { return WINCOMPAT_HRESULT_FROM_WIN32(WinCompat_ErrorFromErrno(err)); }

// the file open at fd (closed with it), read with pread; its size is the one
// it had when opened
class FileSource final : public brentools::SignedSource {
public:
  FileSource(const char *path, int fd, uint64_t size) : path_(path), fd_(fd), size_(size) {}
  ~FileSource() override { close(fd_); }
  FileSource(const FileSource &) = delete;
  FileSource &operator=(const FileSource &) = delete;
  uint64_t Size() const override { return size_; }

  bool Read(uint64_t offset, void *out, size_t length, HRESULT *code,
            std::string *cause) override {
    auto *bytes = static_cast<uint8_t *>(out);
    size_t done = 0;
    while (done < length) {
      ssize_t n = pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        int err = errno;
        *code = FromErrno(err);
        *cause = std::string("cannot read the file: ") + strerror(err);
        return false;
      }
      if (n == 0) {
        *code = TRUST_E_BAD_DIGEST;
        *cause = brentools::kTrustChangedSize; // it ends before the size it had
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

#ifdef PT_TEST_SEAMS
  void BeforeContent() override {
    const char *hook = g_getenv(kBeforeContentVariable);
    if (hook == nullptr || *hook == '\0') {
      return;
    }
    const gchar *argv[] = {hook, path_, nullptr};
    GError *error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                      nullptr, nullptr, nullptr, nullptr, &error)) {
      g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "System_VerifyTrust: cannot run %s: %s\n",
            hook, error->message);
      g_error_free(error);
    }
  }
#endif

  // grown or shrunk since it was opened: the trailer read first is no longer
  // the file's, whatever the content hashed to
  bool StillWhole(HRESULT *code, std::string *cause) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      int err = errno;
      *code = FromErrno(err);
      *cause = std::string("cannot examine the file: ") + strerror(err);
      return false;
    }
    if (static_cast<uint64_t>(st.st_size) != size_) {
      *code = TRUST_E_BAD_DIGEST;
      *cause = brentools::kTrustChangedSize;
      return false;
    }
    return true;
  }

private:
  const char *path_;
  int fd_;
  uint64_t size_;
};

// opens the regular file at path for reading; the descriptor and its size,
// or -1 with the code and *cause
int OpenSubject(const char *path, uint64_t *size, HRESULT *code, std::string *cause) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) {
      *code = TRUST_E_SUBJECT_FORM_UNKNOWN;
      *cause = "the path is a symbolic link";
    } else {
      *code = FromErrno(err);
      *cause = std::string("cannot open the file: ") + strerror(err);
    }
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    *code = FromErrno(err);
    *cause = std::string("cannot examine the file: ") + strerror(err);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    *code = TRUST_E_SUBJECT_FORM_UNKNOWN;
    *cause = "the path is not a regular file";
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) > BRENTOOLS_TRUST_MAX_FILE_SIZE) {
    close(fd);
    *code = WINCOMPAT_HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    *cause = "the file is larger than 256 MiB";
    return -1;
  }
  // read once from start to end: let the kernel read ahead in large pieces
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

} // namespace

namespace brentools {

std::unique_ptr<SignedSource> OpenTrustSubject(const char *path, HRESULT *code,
                                               std::string *cause) {
  uint64_t size = 0;
  int fd = OpenSubject(path, &size, code, cause);
  if (fd < 0) {
    return nullptr;
  }
  return std::make_unique<FileSource>(path, fd, size);
}

std::string DefaultTrustAnchors() {
  return BRENTOOLS_TRUST_ANCHORS_DEFAULT;
}

} // namespace brentools
