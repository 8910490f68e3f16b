/* Code-signing trust of a downloaded file. */
#pragma once

#include <stdint.h>

#include <glib.h>

#include <wincompat/wintrust.h>
#include <wincompat/wintypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when path carries an appended signature (the signed-kernel-module
 * format: content, a DER PKCS#7/CMS SignedData detached over the content,
 * the 12-byte struct module_signature, "~Module signature appended~\n")
 * that verifies against the configured trust anchors ([brentools]
 * trust-anchors of the configuration given to BrenTools_SetConfig: a PEM
 * file, or a folder whose *.pem and *.crt files are read; default
 * /etc/brentools/trust-anchors.pem, read at each call).  Files signed by the
 * Linux kernel's sign-file and by `openssl cms -sign -binary` (plus the
 * trailer) both verify.
 *
 * Otherwise the result is a Windows trust code, and GetLastError() holds the
 * same value (as a DWORD); one warning line (domain "brentools") names the
 * cause:
 *   TRUST_E_SUBJECT_NOT_TRUSTED  no anchors: the file or folder is missing,
 *                                unreadable, damaged or holds no certificate
 *   TRUST_E_NOSIGNATURE          no whole trailer, a signature length of 0,
 *                                or a SignedData without signers
 *   TRUST_E_BAD_DIGEST           the content does not match the signature; a
 *                                trailer whose lengths do not fit the file, or
 *                                whose reserved fields are not 0; a signature
 *                                that is not exactly one detached DER
 *                                SignedData, or is over 1 MiB; a file that
 *                                changed size while it was read
 *   TRUST_E_SUBJECT_FORM_UNKNOWN a trailer of another kind than PKCS#7; a
 *                                path that is a symbolic link or no regular
 *                                file (it is opened once, never followed,
 *                                never waited on)
 *   NTE_BAD_ALGID                a digest weaker than SHA-224 (MD5, SHA-1)
 *   CERT_E_UNTRUSTEDROOT         the signer is no anchor and chains to none
 *                                (or its certificate is neither in the
 *                                signature nor among the anchors)
 *   CERT_E_EXPIRED               the signer's or a chain certificate's
 *                                validity period does not hold now
 *   CERT_E_WRONG_USAGE           the signer's keyUsage lacks digitalSignature,
 *                                or its extendedKeyUsage lacks codeSigning
 *                                (absent extensions do not restrict)
 *   CERT_E_INVALID_POLICY        a key of the signer, of an issuer or of the
 *                                anchor below RSA 2048 / EC 256 bits, or of
 *                                another kind than RSA, EC, Ed25519, Ed448
 *                                (DSA, say)
 *   TRUST_E_CERT_SIGNATURE, CERT_E_CHAINING   other chain faults
 *   HRESULT_FROM_WIN32(code)     the file cannot be opened or read (e.g.
 *                                0x80070002 missing), or is larger than
 *                                256 MiB (ERROR_FILE_TOO_LARGE)
 *   E_INVALIDARG, E_OUTOFMEMORY
 * The file is opened once and read through that descriptor: the trailer
 * and the signature from the end first, then the content in pieces of
 * 1 MiB, hashed as they come; no copy of the file is held, so memory stays
 * flat whatever its size.  The caller keeps others from writing the file
 * meanwhile (a download folder of its own): a change of size is noticed,
 * a change in place is not.  Safe to call from several threads at once.
 * BRENTOOLS_TEST_BEFORE_TRUST_CONTENT (only in a build with the tests,
 * PT_TEST_SEAMS) names a program run with
 * path once the signature is read and before the content is. */
LONG System_VerifyTrust(const char *path);

/* The name of a trust code above ("CERT_E_UNTRUSTEDROOT"; a file error
 * HRESULT_FROM_WIN32(code) as "ERROR_FILE_TOO_LARGE" or "WIN32 error N"),
 * or NULL for S_OK and codes System_VerifyTrust never gives.  Static text. */
const char *System_TrustCodeName(LONG code);
/* The cause that the last refusal of System_VerifyTrust on the calling
 * thread named in its warning line (without the path), e.g. "the signer is
 * no trust anchor ..."; NULL when its last call trusted the file or there
 * was none.  g_free. */
gchar *System_TrustLastCause(void);

/* the largest file System_VerifyTrust reads */
#define BRENTOOLS_TRUST_MAX_FILE_SIZE ((uint64_t)256 * 1024 * 1024)
/* the configuration key of the anchors ([brentools]) and its default */
#define BRENTOOLS_TRUST_ANCHORS_KEY "trust-anchors"
#define BRENTOOLS_TRUST_ANCHORS_DEFAULT "/etc/brentools/trust-anchors.pem"
/* the weakest keys a chain may hold (CERT_E_INVALID_POLICY below them) */
#define BRENTOOLS_TRUST_MIN_RSA_BITS 2048
#define BRENTOOLS_TRUST_MIN_EC_BITS 256

/* Judges [brentools] trust-anchors of config (may be NULL) as
 * System_VerifyTrust would read it, verifying nothing: TRUE when the key is
 * absent (the default is judged when a file is verified) or names anchors
 * that hold at least one certificate; otherwise FALSE and *reason (may be
 * NULL; g_free) says why, an empty value included ("no trust anchors are
 * configured").  Logs nothing. */
gboolean System_CheckTrustAnchors(GKeyFile *config, gchar **reason);

#ifdef __cplusplus
}
#endif
