// Asking the host who it is.
#include <brentools/brentools.h>

#include <climits>
#include <string>

#include "internal.h"

namespace {

// Leans on GLib to reject empty text, signs, blanks, trailing characters and values above max, so
// callers need no checks of their own.
bool ParseDecimal(const std::string &text, guint64 max, guint64 *value) {
  return g_ascii_string_to_unsigned(text.c_str(), 10, 0, max, value, nullptr);
}

} // namespace

namespace brentools {

// Either output may be null, and both are written only after the whole reply has parsed, so a
// failure leaves them untouched.
bool ReadHostVersion(const RpcResult &result, uint32_t *version, int *hostType) {
  if (!result.ok || !result.reply.has_value()) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "BrenCheck_GetVersion: the host did not answer\n");
    return false;
  }
  const std::string &reply = *result.reply;
  size_t blank = reply.find(' ');
  guint64 parsedVersion = 0;
  guint64 parsedType = 0;
  // c_str() would end at an embedded NUL and hide what follows, hence the search for one. "7 2"
  // gives version 7 and type 2; "7 2 x" fails, as "2 x" is no number.
  if (blank == std::string::npos || reply.find('\0') != std::string::npos ||
      !ParseDecimal(reply.substr(0, blank), G_MAXUINT32, &parsedVersion) ||
      !ParseDecimal(reply.substr(blank + 1), INT_MAX, &parsedType)) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "BrenCheck_GetVersion: malformed reply from the host\n");
    return false;
  }
  if (version != nullptr) {
    *version = static_cast<uint32_t>(parsedVersion);
  }
  if (hostType != nullptr) {
    *hostType = static_cast<int>(parsedType);
  }
  return true;
}

} // namespace brentools

extern "C" gboolean BrenCheck_GetVersion(uint32_t *version, int *hostType) {
  RpcResult result;
  // The lambda's true says nothing about success; ReadHostVersion judges that from the captured
  // result.
  brentools::WithDefaultChannel([&](RpcChannel *chan) {
    result = chan->Send(BRENCHECK_VERSION_COMMAND);
    return true;
  });
  return brentools::ReadHostVersion(result, version, hostType) ? TRUE : FALSE;
}
