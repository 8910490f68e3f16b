/* Windows trust codes (HRESULTs) that code-signing verification reports,
 * as results and through GetLastError().  Only the values are Windows';
 * the verification itself is System_VerifyTrust's (brentools/trust.h). */
#pragma once

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef WINCOMPAT_HRESULT_DEFINED
#define WINCOMPAT_HRESULT_DEFINED
typedef LONG HRESULT;
#endif

#ifndef ERROR_FILE_TOO_LARGE
#define ERROR_FILE_TOO_LARGE 223u
#endif

/* a Win32 error code as an HRESULT (FACILITY_WIN32) */
#define WINCOMPAT_HRESULT_FROM_WIN32(code)                                                         \
  ((HRESULT)((code) == 0 ? 0u : (((DWORD)(code)&0x0000FFFFu) | 0x80070000u)))
#ifndef HRESULT_FROM_WIN32
#define HRESULT_FROM_WIN32(code) WINCOMPAT_HRESULT_FROM_WIN32(code)
#endif

#define S_OK ((HRESULT)0)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)

/* no signature in the subject: no trailer, or one with nothing signed in it */
#define TRUST_E_NOSIGNATURE ((HRESULT)0x800B0100u)
/* the subject is not of a form this provider verifies (not a regular file,
 * a symbolic link, a signature of another kind than PKCS#7) */
#define TRUST_E_SUBJECT_FORM_UNKNOWN ((HRESULT)0x800B0003u)
/* nothing is trusted: no trust anchors could be loaded */
#define TRUST_E_SUBJECT_NOT_TRUSTED ((HRESULT)0x800B0004u)
/* the signature does not match the content, or is damaged */
#define TRUST_E_BAD_DIGEST ((HRESULT)0x80096010u)
/* a certificate of the chain carries a signature that does not verify */
#define TRUST_E_CERT_SIGNATURE ((HRESULT)0x80096004u)
/* the signer's certificate (or one of its chain) is outside its validity period */
#define CERT_E_EXPIRED ((HRESULT)0x800B0101u)
/* the signer is no trust anchor and chains to none */
#define CERT_E_UNTRUSTEDROOT ((HRESULT)0x800B0109u)
/* the chain could not be built for another reason */
#define CERT_E_CHAINING ((HRESULT)0x800B010Au)
/* a certificate of the chain does not meet the policy: here, a signer,
 * issuer or anchor key below RSA 2048 / EC 256 bits */
#define CERT_E_INVALID_POLICY ((HRESULT)0x800B0113u)
/* the signer's certificate is not meant for code signing */
#define CERT_E_WRONG_USAGE ((HRESULT)0x800B0110u)
/* the signature uses an algorithm that is refused (a digest weaker than SHA-224) */
#define NTE_BAD_ALGID ((HRESULT)0x80090008u)

#ifdef __cplusplus
}
#endif
