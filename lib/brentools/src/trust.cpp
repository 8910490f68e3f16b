// System_VerifyTrust: the file is opened once (never through a symbolic
// link, never waiting on a FIFO, at most 256 MiB) and verified through that
// one descriptor (moduleSignature.cpp): its trailer and signature read from
// the end first, then its content in large reads, hashed as they come, so
// no copy of the file is held.  The anchors are those that the service's
// configuration names now.
#include <brentools/brentools.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "moduleSignature.h"

namespace {

constexpr char kTrustGroup[] = "brentools";
#ifdef PT_TEST_SEAMS
// for tests only (never in a packaged build): a program run with the path
// once the signature is read and before the content is, so a test can change
// the file there
constexpr char kBeforeContentVariable[] = "BRENTOOLS_TEST_BEFORE_TRUST_CONTENT";
#endif

constexpr char kChangedSize[] = "the file changed size while it was read";

HRESULT FromErrno(int err) { return WINCOMPAT_HRESULT_FROM_WIN32(WinCompat_ErrorFromErrno(err)); }

// the file open at fd, read with pread; its size is the one it had when opened
class FileSource final : public brentools::SignedSource {
public:
  FileSource(const char *path, int fd, uint64_t size) : path_(path), fd_(fd), size_(size) {}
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
        *cause = kChangedSize; // it ends before the size it had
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
      *cause = kChangedSize;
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

// what the last refusal on this thread said, for the caller's run record
thread_local std::string tLastCause;

HRESULT Refuse(const char *path, HRESULT code, const char *cause) {
  tLastCause = cause;
  g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
        "System_VerifyTrust: '%s' is not trusted: %s (0x%08X)\n", path != nullptr ? path : "(NULL)",
        cause, static_cast<unsigned>(code));
  return code;
}

} // namespace

extern "C" LONG System_VerifyTrust(const char *path) {
  HRESULT result = S_OK;
  tLastCause.clear();
  if (path == nullptr || *path == '\0') {
    result = Refuse(path, E_INVALIDARG, "no path was given");
  } else {
    uint64_t size = 0;
    std::string cause;
    int fd = OpenSubject(path, &size, &result, &cause);
    if (fd >= 0) {
      gchar *anchors =
          BrenTools_ConfigGetString(BrenTools_GetConfig(), kTrustGroup, BRENTOOLS_TRUST_ANCHORS_KEY,
                                    BRENTOOLS_TRUST_ANCHORS_DEFAULT);
      FileSource source(path, fd, size);
      result = brentools::VerifyModuleSignature(source, anchors, &cause);
      g_free(anchors);
      close(fd);
    }
    if (result != S_OK) {
      Refuse(path, result, cause.c_str());
    }
  }
  SetLastError(static_cast<DWORD>(result));
  return result;
}

extern "C" gchar *System_TrustLastCause(void) {
  return tLastCause.empty() ? nullptr : g_strdup(tLastCause.c_str());
}

extern "C" gboolean System_CheckTrustAnchors(GKeyFile *config, gchar **reason) {
  if (reason != nullptr) {
    *reason = nullptr;
  }
  // only a value that is set is judged: the default is the installed path,
  // which a guest without a store may well lack
  gchar *anchors = BrenTools_ConfigGetString(config, kTrustGroup, BRENTOOLS_TRUST_ANCHORS_KEY,
                                             nullptr);
  if (anchors == nullptr) {
    return TRUE;
  }
  char why[768];
  HRESULT code = BrenTools_LoadTrustAnchors(anchors, why, sizeof why);
  g_free(anchors);
  if (code == S_OK) {
    return TRUE;
  }
  if (reason != nullptr) {
    *reason = g_strdup(why);
  }
  return FALSE;
}
