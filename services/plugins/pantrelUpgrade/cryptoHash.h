/* The process-wide table of CNG algorithm providers and per-digest hash
 * contexts that keep their hash object in storage of their own. */
#pragma once

#include <cstdint>

#include <wincompat/bcrypt.h>

typedef enum {
  HASH_KIND_MD5 = 0,
  HASH_KIND_SHA1 = 1,
  HASH_KIND_SHA256 = 3,
  HASH_KIND_SHA384 = 4,
  HASH_KIND_SHA512 = 5,
} HashKind;

/* set up once per process and never released */
typedef struct _CryptoProviderTable {
  BCRYPT_ALG_HANDLE rng;
  BCRYPT_ALG_HANDLE md5;
  BCRYPT_ALG_HANDLE sha1;
  BCRYPT_ALG_HANDLE sha256;
  BCRYPT_ALG_HANDLE sha384;
  BCRYPT_ALG_HANDLE sha512;
  BCRYPT_ALG_HANDLE hmacSha1;
  BCRYPT_ALG_HANDLE hmacSha256;
  BCRYPT_ALG_HANDLE aesEcb;
  BCRYPT_ALG_HANDLE aesCbc;
  BCRYPT_ALG_HANDLE xtsAes; /* may stay NULL */
  BCRYPT_ALG_HANDLE rsa;
} CryptoProviderTable;

/* bytes of hash object storage; creation refuses a provider that needs more */
#define CRYPTO_HASH_OBJECT_MAX 512

/* One digest, on the caller's stack; handle is NULL while no hash is live. */
typedef struct _HashContext {
  BCRYPT_HASH_HANDLE handle;
  alignas(16) UCHAR object[CRYPTO_HASH_OBJECT_MAX + 4];
} HashContext;

/* The table, set up on first use; a failed set-up panics and never returns. */
const CryptoProviderTable *PTCrypto_GetProviderTable(void);
/* Starts a digest of the given kind; on failure ctx->handle stays NULL. */
NTSTATUS PTCrypto_HashCreate(HashContext *ctx, HashKind kind);
NTSTATUS PTCrypto_HashAdd(HashContext *ctx, const void *bytes, ULONG count);
/* Writes the digest when out is given (outLen must be the digest's length),
 * and releases the hash in every case. */
NTSTATUS PTCrypto_HashFinish(HashContext *ctx, void *out, ULONG outLen);
