// Arbitrary bytes as a file with an appended kernel-module signature.  The
// trailer parser either refuses with a trust code or yields lengths that
// add up to the input exactly; the whole verification (against one fixed
// anchor, whose key is not kept) ends in S_OK or a known trust code, agrees
// with the parser's refusal, names a cause, and leaves OpenSSL's error
// queue empty.  The corpus holds files that this anchor's key signed with
// sign-file and with openssl cms, and damaged variants of them.
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>

#include "fuzzSupport.h"
#include "moduleSignature.h"

namespace {

// self-signed P-256, keyUsage digitalSignature, extendedKeyUsage codeSigning,
// valid until 2126
constexpr char kAnchorPem[] = R"(
-----BEGIN CERTIFICATE-----
MIIBojCCAUmgAwIBAgIUEHngOSSNS3mLqR1TXrfh6DEfNhQwCgYIKoZIzj0EAwIw
JzElMCMGA1UEAwwcZnV6el9zaWduYXR1cmVUcmFpbGVyIGFuY2hvcjAgFw0yNjEy
MjMyMjA4NDZaGA8yMTI2MTEyOTIyMDg0NlowJzElMCMGA1UEAwwcZnV6el9zaWdu
YXR1cmVUcmFpbGVyIGFuY2hvcjBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABPCT
8BPQCKZAPMoLBuAgd5gtSEJOX2WwTJPS5wAv5qyC692cft+WGGCbhEzeGTBsV0nx
kYbEXHuXzvAsxGxfs5ijUTBPMAwGA1UdEwEB/wQCMAAwCwYDVR0PBAQDAgeAMBMG
A1UdJQQMMAoGCCsGAQUFBwMDMB0GA1UdDgQWBBRvz9pFh6Ti1+hVhP3syFYBwlTR
wTAKBggqhkjOPQQDAgNHADBEAiBBtfFiA3s2SuGx/6jVE/p6tJ/Ms8uAOPcXKFMW
3hYa1gIgSLo9W2KUaq29XNxIVK/rKq5c05jrUOJ/EhURgcuHh/I=
-----END CERTIFICATE-----
)";

bool KnownCode(HRESULT code) {
  switch (code) {
  case S_OK:
  case TRUST_E_NOSIGNATURE:
  case TRUST_E_SUBJECT_FORM_UNKNOWN:
  case TRUST_E_SUBJECT_NOT_TRUSTED:
  case TRUST_E_BAD_DIGEST:
  case TRUST_E_CERT_SIGNATURE:
  case CERT_E_EXPIRED:
  case CERT_E_UNTRUSTEDROOT:
  case CERT_E_CHAINING:
  case CERT_E_WRONG_USAGE:
  case CERT_E_INVALID_POLICY:
  case NTE_BAD_ALGID:
    return true;
  default:
    return false;
  }
}

const std::string &AnchorFile() {
  static const std::string path = [] {
    fuzzsupport::QuietLogs();
    return fuzzsupport::WriteInputFile("anchor.pem", reinterpret_cast<const uint8_t *>(kAnchorPem),
                                       strlen(kAnchorPem));
  }();
  return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &anchors = AnchorFile();
  BrenToolsModuleSignature sig;
  memset(&sig, 0xA5, sizeof sig);
  const char *cause = nullptr;
  HRESULT parsed = BrenTools_ParseModuleSignature(data, size, &sig, &cause);
  if (cause == nullptr) {
    abort();
  }
  if (parsed == S_OK) {
    if (sig.signatureLength == 0 || sig.signatureOffset != sig.contentLength ||
        sig.contentLength > size || sig.signatureLength > size - sig.contentLength ||
        size - sig.contentLength - sig.signatureLength != BRENTOOLS_MODSIG_TRAILER_LEN ||
        sig.idType != BRENTOOLS_MODSIG_ID_PKCS7 ||
        memcmp(data + size - BRENTOOLS_MODSIG_MAGIC_LEN, BRENTOOLS_MODSIG_MAGIC,
               BRENTOOLS_MODSIG_MAGIC_LEN) != 0) {
      abort(); // the lengths would send the verifier outside the input
    }
  } else if (parsed != TRUST_E_NOSIGNATURE && parsed != TRUST_E_SUBJECT_FORM_UNKNOWN &&
             parsed != TRUST_E_BAD_DIGEST) {
    abort();
  }
  char why[256] = "";
  HRESULT verified = BrenTools_VerifyModuleSignature(data, size, anchors.c_str(), why, sizeof why);
  if (!KnownCode(verified) || (parsed != S_OK && verified != parsed) ||
      (verified != S_OK && why[0] == '\0') || ERR_peek_error() != 0) {
    abort();
  }
  return 0;
}
