// The names of the trust codes System_VerifyTrust gives, as a run's record
// and brenctl print them; the same on every system.
#include <brentools/brentools.h>

#include <cstdint>

#include <wincompat/wintrust.h>

extern "C" const char *System_TrustCodeName(LONG code) {
  switch (static_cast<HRESULT>(code)) {
  case TRUST_E_NOSIGNATURE:
    return "TRUST_E_NOSIGNATURE";
  case TRUST_E_SUBJECT_FORM_UNKNOWN:
    return "TRUST_E_SUBJECT_FORM_UNKNOWN";
  case TRUST_E_SUBJECT_NOT_TRUSTED:
    return "TRUST_E_SUBJECT_NOT_TRUSTED";
  case TRUST_E_BAD_DIGEST:
    return "TRUST_E_BAD_DIGEST";
  case TRUST_E_CERT_SIGNATURE:
    return "TRUST_E_CERT_SIGNATURE";
  case CERT_E_EXPIRED:
    return "CERT_E_EXPIRED";
  case CERT_E_UNTRUSTEDROOT:
    return "CERT_E_UNTRUSTEDROOT";
  case CERT_E_CHAINING:
    return "CERT_E_CHAINING";
  case CERT_E_INVALID_POLICY:
    return "CERT_E_INVALID_POLICY";
  case CERT_E_WRONG_USAGE:
    return "CERT_E_WRONG_USAGE";
  case NTE_BAD_ALGID:
    return "NTE_BAD_ALGID";
  case E_INVALIDARG:
    return "E_INVALIDARG";
  case E_OUTOFMEMORY:
    return "E_OUTOFMEMORY";
  case WINCOMPAT_HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE):
    return "ERROR_FILE_TOO_LARGE";
  default:
    break;
  }
  // the other file errors: HRESULT_FROM_WIN32 of a Win32 code
  if ((static_cast<uint32_t>(code) & 0xFFFF0000u) == 0x80070000u) {
    static thread_local char text[32];
    g_snprintf(text, sizeof text, "WIN32 error %u", static_cast<unsigned>(code) & 0xFFFFu);
    return text;
  }
  return nullptr;
}
