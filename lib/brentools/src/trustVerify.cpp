// System_VerifyTrust over the platform's file (trustSubject.h): the file is
// opened once and verified through that one source (moduleSignature.cpp),
// its trailer and signature read from the end first, then its content in
// large reads, hashed as they come, so no copy of the file is held.  The
// anchors are those that the service's configuration names now.
#include <brentools/brentools.h>

#include <memory>
#include <string>

#include "trustSubject.h"

namespace {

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
    std::string cause;
    std::unique_ptr<brentools::SignedSource> source =
        brentools::OpenTrustSubject(path, &result, &cause);
    if (source != nullptr) {
      gchar *anchors = BrenTools_ConfigGetString(BrenTools_GetConfig(), brentools::kTrustGroup,
                                                 BRENTOOLS_TRUST_ANCHORS_KEY,
                                                 brentools::DefaultTrustAnchors().c_str());
      result = brentools::VerifyModuleSignature(*source, anchors, &cause);
      g_free(anchors);
      source.reset();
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
  gchar *anchors = BrenTools_ConfigGetString(config, brentools::kTrustGroup,
                                             BRENTOOLS_TRUST_ANCHORS_KEY, nullptr);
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
