// System_VerifyTrust: the file is read into memory once (never through a
// symbolic link, never waiting on a FIFO, at most 256 MiB), and those very
// bytes are verified (moduleSignature.cpp) against the anchors that the
// service's configuration names now.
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

struct Contents {
  uint8_t *bytes = nullptr;
  size_t size = 0;
  ~Contents() { g_free(bytes); }
};

// the whole regular file at path; S_OK, or the code and *cause
HRESULT ReadSubject(const char *path, Contents *out, std::string *cause) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) {
      *cause = "the path is a symbolic link";
      return TRUST_E_SUBJECT_FORM_UNKNOWN;
    }
    *cause = std::string("cannot open the file: ") + strerror(err);
    return WINCOMPAT_HRESULT_FROM_WIN32(WinCompat_ErrorFromErrno(err));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    *cause = std::string("cannot examine the file: ") + strerror(err);
    return WINCOMPAT_HRESULT_FROM_WIN32(WinCompat_ErrorFromErrno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    *cause = "the path is not a regular file";
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  if (static_cast<uint64_t>(st.st_size) > BRENTOOLS_TRUST_MAX_FILE_SIZE) {
    close(fd);
    *cause = "the file is larger than 256 MiB";
    return WINCOMPAT_HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  }
  size_t expected = static_cast<size_t>(st.st_size);
  out->bytes = static_cast<uint8_t *>(g_try_malloc(expected > 0 ? expected : 1));
  if (out->bytes == nullptr) {
    close(fd);
    *cause = "out of memory";
    return E_OUTOFMEMORY;
  }
  // a file that shrinks meanwhile is verified as far as it was read; one
  // that grows, up to the size it had: either way the bytes verified are the
  // bytes read
  size_t done = 0;
  while (done < expected) {
    ssize_t n = read(fd, out->bytes + done, expected - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int err = errno;
      close(fd);
      *cause = std::string("cannot read the file: ") + strerror(err);
      return WINCOMPAT_HRESULT_FROM_WIN32(WinCompat_ErrorFromErrno(err));
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  out->size = done;
  return S_OK;
}

HRESULT Refuse(const char *path, HRESULT code, const char *cause) {
  g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
        "System_VerifyTrust: '%s' is not trusted: %s (0x%08X)\n", path != nullptr ? path : "(NULL)",
        cause, static_cast<unsigned>(code));
  return code;
}

} // namespace

extern "C" LONG System_VerifyTrust(const char *path) {
  HRESULT result = S_OK;
  if (path == nullptr || *path == '\0') {
    result = Refuse(path, E_INVALIDARG, "no path was given");
  } else {
    Contents contents;
    std::string cause;
    result = ReadSubject(path, &contents, &cause);
    if (result != S_OK) {
      Refuse(path, result, cause.c_str());
    } else {
      gchar *anchors =
          BrenTools_ConfigGetString(BrenTools_GetConfig(), kTrustGroup, BRENTOOLS_TRUST_ANCHORS_KEY,
                                    BRENTOOLS_TRUST_ANCHORS_DEFAULT);
      char why[768];
      result =
          BrenTools_VerifyModuleSignature(contents.bytes, contents.size, anchors, why, sizeof why);
      g_free(anchors);
      if (result != S_OK) {
        Refuse(path, result, why);
      }
    }
  }
  SetLastError(static_cast<DWORD>(result));
  return result;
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
