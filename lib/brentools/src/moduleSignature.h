// The appended signature of signed Linux kernel modules: what
// System_VerifyTrust (trust.cpp) runs on the file it opened, read at offsets
// (the trailer and signature from the end first, then the content in large
// reads, hashed as they come; never the whole file in memory), and what the
// fuzz target tests/fuzz/fuzz_signatureTrailer.cpp runs on bytes in memory.
// Private to this library, but exported so that the fuzz replay program can
// reach it through libbrentools.
//
// Layout (scripts/sign-file.c of the kernel, struct module_signature):
//   content | DER PKCS#7/CMS SignedData, detached over the content |
//   algo hash id_type signer_len key_id_len pad[3] (one byte each) |
//   sig_len (32-bit big-endian) | "~Module signature appended~\n"
// For PKCS#7 (id_type 2) every one-byte field but id_type is 0; sign-file
// and the kernel keep to that, and so does this parser.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <wincompat/wintrust.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRENTOOLS_MODSIG_MAGIC "~Module signature appended~\n"
#define BRENTOOLS_MODSIG_MAGIC_LEN 28u
#define BRENTOOLS_MODSIG_INFO_LEN 12u
#define BRENTOOLS_MODSIG_TRAILER_LEN (BRENTOOLS_MODSIG_INFO_LEN + BRENTOOLS_MODSIG_MAGIC_LEN)
#define BRENTOOLS_MODSIG_ID_PKCS7 2u

typedef struct BrenToolsModuleSignature {
  size_t contentLength;   /* the signed bytes are data[0, contentLength) */
  size_t signatureOffset; /* the DER signature: data[signatureOffset, +signatureLength) */
  size_t signatureLength;
  uint8_t idType;
} BrenToolsModuleSignature;

/* Finds the trailer at the end of data.  S_OK with *out filled (then
 * contentLength + signatureLength + BRENTOOLS_MODSIG_TRAILER_LEN == size);
 * otherwise the trust code (TRUST_E_NOSIGNATURE: no whole trailer or a
 * signature length of 0; TRUST_E_SUBJECT_FORM_UNKNOWN: not PKCS#7;
 * TRUST_E_BAD_DIGEST: reserved fields set, or a length that does not fit)
 * and *cause (may be NULL) a static text naming it. */
HRESULT BrenTools_ParseModuleSignature(const uint8_t *data, size_t size,
                                       BrenToolsModuleSignature *out, const char **cause);

/* The same from the end of a file alone: tail holds its last tailLength
 * bytes, which must be min(fileSize, BRENTOOLS_MODSIG_TRAILER_LEN). */
HRESULT BrenTools_ParseModuleSignatureTrailer(const uint8_t *tail, size_t tailLength,
                                              uint64_t fileSize, BrenToolsModuleSignature *out,
                                              const char **cause);

/* The largest DER signature taken: a SignedData with a few certificates is
 * a few KiB; a trailer that claims more is refused (TRUST_E_BAD_DIGEST)
 * before anything is read. */
#define BRENTOOLS_MODSIG_MAX_SIGNATURE_LEN (1024u * 1024u)
/* The content is read and hashed in pieces of this size. */
#define BRENTOOLS_MODSIG_CONTENT_READ_LEN (1024u * 1024u)

/* The whole verification of System_VerifyTrust on bytes in memory, against
 * the anchors at anchorsPath (a PEM file, or a folder of *.pem / *.crt
 * files), read now.  S_OK or a trust code (see brentools/trust.h); cause
 * (causeSize bytes, may be NULL/0) receives the reason, NUL-terminated.
 * Logs nothing, sets no last error, leaves OpenSSL's error queue of this
 * thread empty. */
HRESULT BrenTools_VerifyModuleSignature(const uint8_t *data, size_t size, const char *anchorsPath,
                                        char *cause, size_t causeSize);

/* Reads the anchors at anchorsPath as BrenTools_VerifyModuleSignature does,
 * verifying nothing: S_OK when they hold at least one certificate, else the
 * trust code and cause (as above).  Logs nothing. */
HRESULT BrenTools_LoadTrustAnchors(const char *anchorsPath, char *cause, size_t causeSize);

#ifdef __cplusplus
}

#include <string>

namespace brentools {

// The bytes of a file to verify, read at offsets.
class SignedSource {
public:
  virtual ~SignedSource() = default;
  // the size the file had when it was opened
  virtual uint64_t Size() const = 0;
  // exactly length bytes at offset into out; otherwise false with the code
  // and *cause (a file that ends early has changed size while it was read)
  virtual bool Read(uint64_t offset, void *out, size_t length, HRESULT *code,
                    std::string *cause) = 0;
  // once the signature is read, before the content is
  virtual void BeforeContent() {}
  // after the content: false (with the code and *cause) when the source is
  // no longer the size it had, so the bytes verified are not the file
  virtual bool StillWhole(HRESULT *code, std::string *cause) {
    (void)code;
    (void)cause;
    return true;
  }
};

// BrenTools_VerifyModuleSignature over any source: the trailer and the
// signature are read first, the content then in pieces of
// BRENTOOLS_MODSIG_CONTENT_READ_LEN bytes, each hashed as it comes.  S_OK or
// the trust code with *cause.  Logs nothing, sets no last error, leaves
// OpenSSL's error queue of this thread empty.
HRESULT VerifyModuleSignature(SignedSource &source, const char *anchorsPath, std::string *cause);

} // namespace brentools
#endif
