// The Pantrel transfer: one store file into one local file over libcurl.
//
// Each call reads its settings, forms the URL, opens the local file safely
// (never through a link, never anything but a regular file of our own),
// streams the body straight into it from libcurl's buffer, and on any
// failure removes what it wrote and logs one line that names the URL and the
// cause.
#include <brentools/brentools.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <sys/stat.h>

#include "localFile.h"
#include "textPrintf.h"

// a run's libcurl handle, made at its first transfer and kept for its
// connection to the store
struct PantrelSession {
  CURL *curl = nullptr;
};

namespace {

constexpr const char *kFunction = "PantrelClient_GetContent";
constexpr const char *kGroup = BRENTOOLS_PANTREL_GROUP;

constexpr const char *kUrlKey = BRENTOOLS_PANTREL_URL_KEY;
constexpr const char *kMaxBytesKey = "transfer-max-bytes";
constexpr const char *kConnectTimeoutKey = "connect-timeout";
constexpr const char *kLowSpeedLimitKey = "low-speed-limit";
constexpr const char *kLowSpeedTimeKey = "low-speed-time";
constexpr const char *kCaPathKey = "ca-path";

// the installer limit: no store file the plug-in takes is larger
constexpr uint64_t kDefaultMaxBytes = 209715200;
constexpr uint64_t kDefaultConnectTimeout = 30;
constexpr uint64_t kDefaultLowSpeedLimit = 1024;
constexpr uint64_t kDefaultLowSpeedTime = 60;
constexpr uint64_t kMaxSeconds = 86400;

// libcurl's receive buffer; the body goes from it to the file in one write
constexpr long kBufferBytes = 512 * 1024;

// ---- libcurl, once per process

std::once_flag gCurlOnce;
CURLcode gCurlInit = CURLE_FAILED_INIT;

void InitCurl() { gCurlInit = curl_global_init(CURL_GLOBAL_DEFAULT); }

// ---- small helpers

using brentools::Printf;

// what the last failure on this thread said, for the caller's run record
thread_local std::string tLastFailure;

// the one line of a failure
int Fail(int code, const std::string &url, const std::string &cause) {
  tLastFailure = url + ": " + cause;
  g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s: %s: %s\n", kFunction, url.c_str(),
        cause.c_str());
  return code;
}

// ---- settings

struct Settings {
  uint64_t maxBytes = kDefaultMaxBytes; // the smaller of the setting and the caller's cap
  bool callerCapBinds = false;          // the caller's cap is the smaller one
  long connectTimeout = static_cast<long>(kDefaultConnectTimeout);
  long lowSpeedLimit = static_cast<long>(kDefaultLowSpeedLimit);
  long lowSpeedTime = static_cast<long>(kDefaultLowSpeedTime);
  std::string caPath; // empty: the system's
};

// A count in [min, max]; absent gives the default silently, anything else
// that is not such a count gives it with a warning.
uint64_t ReadCount(GKeyFile *config, const char *key, uint64_t defValue, uint64_t min,
                   uint64_t max) {
  gchar *text = BrenTools_ConfigGetString(config, kGroup, key, nullptr);
  if (text == nullptr) {
    return defValue;
  }
  guint64 value = 0;
  bool ok = g_ascii_string_to_unsigned(g_strstrip(text), 10, min, max, &value, nullptr);
  if (!ok) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "%s: invalid value \"%s\" for key %s in group %s (want %" G_GUINT64_FORMAT
          " to %" G_GUINT64_FORMAT "), using the default %" G_GUINT64_FORMAT "\n",
          kFunction, text, key, kGroup, static_cast<guint64>(min), static_cast<guint64>(max),
          static_cast<guint64>(defValue));
    value = defValue;
  }
  g_free(text);
  return value;
}

// callerCap 0: the setting alone
Settings ReadSettings(GKeyFile *config, uint64_t callerCap) {
  Settings s;
  s.maxBytes = ReadCount(config, kMaxBytesKey, kDefaultMaxBytes, 1, G_MAXINT64);
  if (callerCap != 0 && callerCap < s.maxBytes) {
    s.maxBytes = callerCap;
    s.callerCapBinds = true;
  }
  s.connectTimeout = static_cast<long>(
      ReadCount(config, kConnectTimeoutKey, kDefaultConnectTimeout, 1, kMaxSeconds));
  s.lowSpeedLimit = static_cast<long>(
      ReadCount(config, kLowSpeedLimitKey, kDefaultLowSpeedLimit, 1, G_MAXINT32));
  s.lowSpeedTime = static_cast<long>(
      ReadCount(config, kLowSpeedTimeKey, kDefaultLowSpeedTime, 1, kMaxSeconds));
  gchar *ca = BrenTools_ConfigGetString(config, kGroup, kCaPathKey, "");
  s.caPath = g_strstrip(ca);
  g_free(ca);
  return s;
}

// ---- the URL

bool IsUnreserved(unsigned char c) {
  return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// every byte but "/" and the unreserved ones as %XX
std::string EncodePath(const std::string &path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 16);
  for (unsigned char c : path) {
    if (c == '/' || IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool HasDotDotSegment(const std::string &path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    if (path.compare(pos, slash - pos, "..") == 0) {
      return true;
    }
    pos = slash + 1;
  }
  return false;
}

struct Url {
  std::string full;    // what libcurl fetches
  std::string display; // the same without user and password, for the log
  std::string scheme;  // lower case
};

struct UrlHandle {
  CURLU *u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
};

std::string GetPart(CURLU *u, CURLUPart part) {
  char *value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) {
    return "";
  }
  std::string out = value;
  curl_free(value);
  return out;
}

// The configured base parsed into h: PANTREL_OK, or the code and *cause.
// Both the transfer and the settings check judge the base here alone.
int ParseBase(const std::string &base, const UrlHandle &h, std::string *scheme,
              std::string *cause) {
  if (h.u == nullptr) {
    *cause = "cannot parse the URL: out of memory";
    return PANTREL_E_INIT;
  }
  CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    *cause = Printf("not a URL (%s)", curl_url_strerror(rc));
    return PANTREL_E_BAD_URL;
  }
  std::string given = GetPart(h.u, CURLUPART_SCHEME);
  g_autofree gchar *lower = g_ascii_strdown(given.c_str(), -1);
  *scheme = lower;
  if (*scheme != "http" && *scheme != "https" && *scheme != "file") {
    *cause = Printf("unsupported scheme \"%s\" (http, https or file only)", given.c_str());
    return PANTREL_E_UNSUPPORTED_SCHEME;
  }
  return PANTREL_OK;
}

// the configured base and the store path with exactly one "/" between them
int MakeUrl(const std::string &base, const std::string &storePath, Url *out) {
  UrlHandle h;
  std::string cause;
  int parsed = ParseBase(base, h, &out->scheme, &cause);
  if (parsed == PANTREL_E_INIT || parsed == PANTREL_E_BAD_URL) {
    return Fail(parsed, base,
                parsed == PANTREL_E_BAD_URL ? Printf("[%s] %s is %s", kGroup, kUrlKey, cause.c_str())
                                            : cause);
  }
  std::string shown = base;
  if (CURLU *d = curl_url_dup(h.u); d != nullptr) {
    curl_url_set(d, CURLUPART_USER, nullptr, 0);
    curl_url_set(d, CURLUPART_PASSWORD, nullptr, 0);
    std::string clean = GetPart(d, CURLUPART_URL);
    curl_url_cleanup(d);
    shown = clean.empty() ? shown : clean;
  }
  if (parsed != PANTREL_OK) {
    return Fail(parsed, shown, cause);
  }
  if (HasDotDotSegment(storePath)) {
    return Fail(PANTREL_E_BAD_URL, shown,
                Printf("store path %s has a \"..\" segment", storePath.c_str()));
  }
  std::string path = GetPart(h.u, CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  size_t first = storePath.find_first_not_of('/');
  path += '/';
  path += EncodePath(first == std::string::npos ? "" : storePath.substr(first));
  if (curl_url_set(h.u, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.u, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return Fail(PANTREL_E_BAD_URL, shown,
                Printf("cannot join the store path %s to it", storePath.c_str()));
  }
  out->full = GetPart(h.u, CURLUPART_URL);
  curl_url_set(h.u, CURLUPART_USER, nullptr, 0);
  curl_url_set(h.u, CURLUPART_PASSWORD, nullptr, 0);
  out->display = GetPart(h.u, CURLUPART_URL);
  if (out->full.empty()) {
    return Fail(PANTREL_E_BAD_URL, shown,
                Printf("cannot join the store path %s to it", storePath.c_str()));
  }
  return PANTREL_OK;
}

// ---- the transfer

enum class Stop { None, HttpStatus, TooLargeAnnounced, TooLargeReceived, WriteFailed, Aborted };

struct Transfer {
  CURL *curl = nullptr;
  brentools::LocalFile *file = nullptr;
  bool isHttp = false;
  uint64_t maxBytes = 0;
  TransferCallback callback = nullptr;
  void *data = nullptr;

  bool headChecked = false;
  long status = 0;
  curl_off_t announced = -1; // Content-Length (or a file's size), -1 when none
  int64_t total = 0;         // what the callback is told
  int64_t written = 0;
  Stop stop = Stop::None;
  int64_t toldTotal = -1, toldReceived = -1;
};

// The status and the announced size are looked at once, before the first
// byte of the body is written.
bool CheckHead(Transfer *t) {
  t->headChecked = true;
  if (t->isHttp) {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200) {
      t->stop = Stop::HttpStatus;
      return false;
    }
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t->announced = length;
    t->total = length;
    if (static_cast<uint64_t>(length) > t->maxBytes) {
      t->stop = Stop::TooLargeAnnounced;
      return false;
    }
  }
  return true;
}

// At the end of each header block: the final one (not a 1xx) is checked
// before any byte of its body arrives.
size_t HeaderCb(char *ptr, size_t size, size_t count, void *userdata) {
  auto *t = static_cast<Transfer *>(userdata);
  const size_t len = size * count;
  bool blank = (len == 2 && ptr[0] == '\r' && ptr[1] == '\n') || (len == 1 && ptr[0] == '\n');
  if (!blank || t->headChecked) {
    return len;
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) {
    return len;
  }
  return CheckHead(t) ? len : CURL_WRITEFUNC_ERROR;
}

size_t WriteCb(char *ptr, size_t size, size_t count, void *userdata) {
  auto *t = static_cast<Transfer *>(userdata);
  const size_t len = size * count;
  if (!t->headChecked && !CheckHead(t)) {
    return CURL_WRITEFUNC_ERROR;
  }
  if (len > t->maxBytes - static_cast<uint64_t>(t->written)) {
    t->stop = Stop::TooLargeReceived;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->file->Write(ptr, len)) {
    t->stop = Stop::WriteFailed;
    return CURL_WRITEFUNC_ERROR;
  }
  t->written += static_cast<int64_t>(len);
  return len;
}

bool Tell(Transfer *t) {
  if (t->callback == nullptr) {
    return true;
  }
  t->toldTotal = t->total;
  t->toldReceived = t->written;
  if (!t->callback(t->total, t->written, t->data)) {
    t->stop = Stop::Aborted;
    return false;
  }
  return true;
}

int ProgressCb(void *userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return Tell(static_cast<Transfer *>(userdata)) ? 0 : 1;
}

std::string Bytes(int64_t n) { return Printf("%" G_GINT64_FORMAT, n); }

// the cap that refused a file, as the log names it
std::string CapText(const Settings &s) {
  if (s.callerCapBinds) {
    return Printf("this transfer's cap of %" G_GUINT64_FORMAT " bytes",
                  static_cast<guint64>(s.maxBytes));
  }
  return Printf("%s=%" G_GUINT64_FORMAT, kMaxBytesKey, static_cast<guint64>(s.maxBytes));
}

// what the announced length was, for the log
std::string OfAnnounced(const Transfer &t) {
  return t.announced >= 0 ? " of " + Bytes(t.announced) : " (no length announced)";
}

// The code and log line of a transfer that libcurl ended with rc.
int Classify(Transfer &t, CURLcode rc, const char *errbuf, const Settings &s, const Url &url,
             const std::string &localPath, std::string *cause) {
  const char *curlText = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (t.isHttp && t.status == 0) {
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  }
  switch (t.stop) {
  case Stop::HttpStatus:
    *cause = Printf("HTTP status %ld", t.status);
    return PANTREL_E_HTTP_STATUS;
  case Stop::TooLargeAnnounced:
    *cause = Printf("announced %s bytes, more than %s", Bytes(t.announced).c_str(),
                    CapText(s).c_str());
    return PANTREL_E_TOO_LARGE;
  case Stop::TooLargeReceived:
    *cause = Printf("received more than %s%s%s", CapText(s).c_str(),
                    s.callerCapBinds ? "" : " bytes",
                    t.announced >= 0 ? "" : " (no length announced)");
    return PANTREL_E_TOO_LARGE;
  case Stop::WriteFailed:
    *cause = Printf("cannot write the local file %s after %s bytes: %s", localPath.c_str(),
                    Bytes(t.written).c_str(), t.file->FailureText().c_str());
    return t.file->FailureCode();
  case Stop::Aborted:
    *cause = Printf("aborted by the callback after %s%s bytes", Bytes(t.written).c_str(),
                    OfAnnounced(t).c_str());
    return PANTREL_E_ABORTED;
  case Stop::None:
    break;
  }
  switch (rc) {
  case CURLE_OK:
    // a body that never came (a redirect, a 404 without text) is looked at here
    if (t.isHttp && t.status != 200) {
      *cause = Printf("HTTP status %ld", t.status);
      return PANTREL_E_HTTP_STATUS;
    }
    if (t.announced >= 0 && t.written != t.announced) {
      *cause = Printf("body ended after %s%s bytes", Bytes(t.written).c_str(),
                      OfAnnounced(t).c_str());
      return PANTREL_E_SHORT_BODY;
    }
    return PANTREL_OK;
  case CURLE_FILESIZE_EXCEEDED: {
    if (t.isHttp && t.status != 200) {
      *cause = Printf("HTTP status %ld", t.status);
      return PANTREL_E_HTTP_STATUS;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    *cause = Printf("announced %s bytes, more than %s", Bytes(length).c_str(),
                    CapText(s).c_str());
    return PANTREL_E_TOO_LARGE;
  }
  case CURLE_PARTIAL_FILE:
    *cause = Printf("body ended after %s%s bytes", Bytes(t.written).c_str(),
                    OfAnnounced(t).c_str());
    return PANTREL_E_SHORT_BODY;
  case CURLE_OPERATION_TIMEDOUT: {
    // a connection kept from an earlier transfer has no connect time of
    // this one; the request it carried says it was there
    curl_off_t connectUs = 0;
    long requestBytes = 0;
    curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(t.curl, CURLINFO_REQUEST_SIZE, &requestBytes);
    if (connectUs == 0 && requestBytes == 0) {
      *cause = Printf("no connection within %s=%ld s", kConnectTimeoutKey, s.connectTimeout);
      return PANTREL_E_CONNECT_TIMEOUT;
    }
    *cause = Printf("stalled: below %s=%ld bytes/s for %s=%ld s, after %s%s bytes",
                    kLowSpeedLimitKey, s.lowSpeedLimit, kLowSpeedTimeKey, s.lowSpeedTime,
                    Bytes(t.written).c_str(), OfAnnounced(t).c_str());
    return PANTREL_E_STALLED;
  }
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
    *cause = Printf("cannot connect: %s", curlText);
    return PANTREL_E_CONNECT;
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_SSL_ENGINE_INITFAILED:
    *cause = Printf("TLS: %s", curlText);
    return PANTREL_E_TLS;
  case CURLE_FILE_COULDNT_READ_FILE:
  case CURLE_READ_ERROR:
    if (url.scheme == "file") {
      *cause = Printf("cannot read the store file: %s", curlText);
      return PANTREL_E_STORE_READ;
    }
    break;
  case CURLE_UNSUPPORTED_PROTOCOL:
    *cause = Printf("unsupported scheme: %s", curlText);
    return PANTREL_E_UNSUPPORTED_SCHEME;
  case CURLE_URL_MALFORMAT:
    *cause = Printf("bad URL: %s", curlText);
    return PANTREL_E_BAD_URL;
  default:
    break;
  }
  *cause = Printf("transfer failed after %s%s bytes: %s (libcurl %d)", Bytes(t.written).c_str(),
                  OfAnnounced(t).c_str(), curlText, static_cast<int>(rc));
  return PANTREL_E_TRANSFER;
}

// The libcurl handle of one transfer: a session's, whose connection cache
// is the point of it, or one of the transfer's own.  At the end a session's
// handle is cleared of this transfer's options, which point into this call;
// libcurl keeps its connections, TLS sessions and DNS entries through that.
class TransferHandle {
public:
  explicit TransferHandle(PantrelSession *session);
  ~TransferHandle();
  TransferHandle(const TransferHandle &) = delete;
  TransferHandle &operator=(const TransferHandle &) = delete;
  CURL *get() const { return curl_; }

private:
  PantrelSession *session_;
  CURL *curl_ = nullptr;
};

bool SetOptions(CURL *curl, const Url &url, const Settings &s, Transfer *t, char *errbuf) {
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_URL, url.full.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, url.scheme.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, url.scheme.c_str()));
  // pool threads: no signals, no environment proxies, no netrc
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, "brentools-pantrel"));
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferBytes));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCb));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, t));
  if (t->isHttp) {
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCb));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, t));
  }
  set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressCb));
  set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, s.connectTimeout));
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, s.lowSpeedLimit));
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, s.lowSpeedTime));
  if (url.scheme == "https") {
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  }
  return ok;
}

// ca-path names a file or a folder that replaces the system's authorities
int SetTrust(CURL *curl, const Settings &s, const Url &url) {
  if (url.scheme != "https" || s.caPath.empty()) {
    return PANTREL_OK;
  }
  struct stat st;
  if (stat(s.caPath.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return Fail(PANTREL_E_CONFIG, url.display,
                Printf("[%s] %s %s is neither a CA file nor a folder", kGroup, kCaPathKey,
                       s.caPath.c_str()));
  }
  bool folder = S_ISDIR(st.st_mode);
  // the other one cleared, so that only what is configured is trusted
  bool ok = curl_easy_setopt(curl, CURLOPT_CAINFO, folder ? nullptr : s.caPath.c_str()) ==
                CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_CAPATH, folder ? s.caPath.c_str() : nullptr) ==
                CURLE_OK;
  if (!ok) {
    return Fail(PANTREL_E_CONFIG, url.display,
                Printf("[%s] %s %s cannot be used by this libcurl", kGroup, kCaPathKey,
                       s.caPath.c_str()));
  }
  return PANTREL_OK;
}

TransferHandle::TransferHandle(PantrelSession *session) : session_(session) {
  if (session == nullptr) {
    curl_ = curl_easy_init();
    return;
  }
  if (session->curl == nullptr) {
    session->curl = curl_easy_init();
  }
  curl_ = session->curl;
}

TransferHandle::~TransferHandle() {
  if (session_ == nullptr) {
    curl_easy_cleanup(curl_);
  } else if (curl_ != nullptr) {
    curl_easy_reset(curl_);
  }
}

int Fetch(PantrelSession *session, const std::string &storePath, const std::string &localPath,
          uint64_t callerCap, TransferCallback callback, void *data) {
  GKeyFile *config = BrenTools_GetConfig();
  gchar *configured = BrenTools_ConfigGetString(config, kGroup, kUrlKey, "");
  std::string base = g_strstrip(configured);
  g_free(configured);
  if (base.empty()) {
    tLastFailure = Printf("no store URL configured ([%s] %s)", kGroup, kUrlKey);
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "%s: no store URL configured ([%s] %s), cannot fetch %s\n", kFunction, kGroup, kUrlKey,
          storePath.c_str());
    return PANTREL_E_NO_URL;
  }
  std::call_once(gCurlOnce, InitCurl);
  if (gCurlInit != CURLE_OK) {
    return Fail(PANTREL_E_INIT, base,
                Printf("libcurl cannot be initialised: %s", curl_easy_strerror(gCurlInit)));
  }
  Settings s = ReadSettings(config, callerCap);
  Url url;
  if (int rc = MakeUrl(base, storePath, &url); rc != PANTREL_OK) {
    return rc;
  }
  char errbuf[CURL_ERROR_SIZE] = "";
  Transfer t;
  // after what its options point to, so that it is cleared while they live
  TransferHandle easy(session);
  if (easy.get() == nullptr) {
    return Fail(PANTREL_E_INIT, url.display, "cannot make a libcurl handle");
  }
  t.curl = easy.get();
  t.isHttp = url.scheme != "file";
  t.maxBytes = s.maxBytes;
  t.callback = callback;
  t.data = data;
  if (!SetOptions(easy.get(), url, s, &t, errbuf)) {
    return Fail(PANTREL_E_INIT, url.display, "libcurl refuses the transfer's options");
  }
  if (int rc = SetTrust(easy.get(), s, url); rc != PANTREL_OK) {
    return rc;
  }

  brentools::LocalFile file(localPath);
  if (std::string why; int rc = file.Open(&why)) {
    file.Close();
    file.RemovePartial();
    return Fail(rc, url.display, why);
  }
  t.file = &file;

  CURLcode curlRc = curl_easy_perform(easy.get());
  std::string cause;
  int rc = Classify(t, curlRc, errbuf, s, url, file.Path(), &cause);
  // the last word: all of it, unless the callback has seen that already
  if (rc == PANTREL_OK && (t.toldTotal != t.total || t.toldReceived != t.written) && !Tell(&t)) {
    rc = Classify(t, curlRc, errbuf, s, url, file.Path(), &cause);
  }
  if (!file.Close() && rc == PANTREL_OK) {
    rc = file.FailureCode();
    cause = Printf("cannot write the local file %s: %s", file.Path().c_str(),
                   file.FailureText().c_str());
  }
  if (rc == PANTREL_OK) {
    return PANTREL_OK;
  }
  cause += file.RemovePartial();
  return Fail(rc, url.display, cause);
}

} // namespace

extern "C" gchar *PantrelClient_LastFailure(void) {
  return tLastFailure.empty() ? nullptr : g_strdup(tLastFailure.c_str());
}

extern "C" gboolean PantrelClient_CheckConfig(GKeyFile *config, gchar **reason) {
  if (reason != nullptr) {
    *reason = nullptr;
  }
  gchar *configured = BrenTools_ConfigGetString(config, kGroup, kUrlKey, "");
  std::string base = g_strstrip(configured);
  g_free(configured);
  if (base.empty()) {
    return TRUE; // no store configured yet
  }
  UrlHandle h;
  std::string scheme, cause;
  if (ParseBase(base, h, &scheme, &cause) == PANTREL_OK) {
    return TRUE;
  }
  if (reason != nullptr) {
    *reason = g_strdup(cause.c_str());
  }
  return FALSE;
}

extern "C" PantrelSession *PantrelClient_SessionNew(void) {
  return new (std::nothrow) PantrelSession;
}

extern "C" void PantrelClient_SessionFree(PantrelSession *session) {
  if (session == nullptr) {
    return;
  }
  curl_easy_cleanup(session->curl); // closes its connection
  delete session;
}

extern "C" int PantrelClient_SessionGetContent(PantrelSession *session, const char *storePath,
                                               const char *localPath, uint64_t maxBytes,
                                               TransferCallback callback, void *data) {
  tLastFailure.clear();
  if (storePath == nullptr || *storePath == '\0' || localPath == nullptr || *localPath == '\0') {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s: %s is missing\n", kFunction,
          storePath == nullptr || *storePath == '\0' ? "the store path" : "the local path");
    return PANTREL_E_INVALID_ARG;
  }
  return Fetch(session, storePath, localPath, maxBytes, callback, data);
}

extern "C" int PantrelClient_GetContentCapped(const char *storePath, const char *localPath,
                                              uint64_t maxBytes, TransferCallback callback,
                                              void *data) {
  return PantrelClient_SessionGetContent(nullptr, storePath, localPath, maxBytes, callback, data);
}

extern "C" int PantrelClient_GetContent(const char *storePath, const char *localPath,
                                        TransferCallback callback, void *data) {
  return PantrelClient_GetContentCapped(storePath, localPath, 0, callback, data);
}
