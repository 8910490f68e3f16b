/* CNG cryptographic primitives over OpenSSL 3 (EVP).
 * Hash algorithms (MD5, SHA1, SHA256, SHA384, SHA512, also as HMAC with
 * BCRYPT_ALG_HANDLE_HMAC_FLAG) do real work.  RNG, AES, XTS-AES and RSA
 * providers open and keep the properties set on them (AES: "ChainingMode"),
 * but offer no operations here.  A hash object lives in the caller's storage
 * of at least the provider's "ObjectLength" bytes; it holds a pointer to
 * OpenSSL state, released by BCryptDestroyHash. */
#pragma once

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char UCHAR;
typedef UCHAR *PUCHAR;

typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;
typedef PVOID BCRYPT_HASH_HANDLE;

#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BB)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225)
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)

#define BCRYPT_RNG_ALGORITHM u"RNG"
#define BCRYPT_MD5_ALGORITHM u"MD5"
#define BCRYPT_SHA1_ALGORITHM u"SHA1"
#define BCRYPT_SHA256_ALGORITHM u"SHA256"
#define BCRYPT_SHA384_ALGORITHM u"SHA384"
#define BCRYPT_SHA512_ALGORITHM u"SHA512"
#define BCRYPT_AES_ALGORITHM u"AES"
#define BCRYPT_XTS_AES_ALGORITHM u"XTS-AES"
#define BCRYPT_RSA_ALGORITHM u"RSA"

#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008u

/* properties */
#define BCRYPT_OBJECT_LENGTH u"ObjectLength"
#define BCRYPT_HASH_LENGTH u"HashDigestLength"
#define BCRYPT_CHAINING_MODE u"ChainingMode"
#define BCRYPT_CHAIN_MODE_ECB u"ChainingModeECB"
#define BCRYPT_CHAIN_MODE_CBC u"ChainingModeCBC"

/* No implementation name is known: pass NULL.  STATUS_NOT_FOUND for an
 * unknown algorithm (or one the crypto library cannot provide). */
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *algorithm, LPCWSTR algId,
                                     LPCWSTR implementation, ULONG flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);

/* Values are UTF-16 strings counted with their terminator, or DWORDs. */
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input, ULONG inputSize,
                           ULONG flags);
/* With output NULL only *resultSize is filled; too small a buffer gives
 * STATUS_BUFFER_TOO_SMALL with the size needed in *resultSize. */
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output,
                           ULONG outputSize, ULONG *resultSize, ULONG flags);

/* The hash object goes into hashObject (at least "ObjectLength" bytes,
 * suitably aligned for a pointer); the secret is the HMAC key of an HMAC
 * provider and must be absent for a plain hash. */
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE *hash,
                          PUCHAR hashObject, ULONG hashObjectSize, PUCHAR secret,
                          ULONG secretSize, ULONG flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputSize, ULONG flags);
/* output must be exactly "HashDigestLength" bytes; afterwards the hash only
 * accepts BCryptDestroyHash */
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputSize, ULONG flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);

#ifdef __cplusplus
}
#endif
