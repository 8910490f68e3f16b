// The appended signature of signed Linux kernel modules, on bytes in
// memory: what System_VerifyTrust (trust.cpp) runs on the file it read, and
// what the fuzz target tests/fuzz/fuzz_signatureTrailer.cpp runs on its
// inputs.  Private to this library, but exported (C linkage) so that the
// fuzz replay program can reach it through libbrentools.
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
#endif
