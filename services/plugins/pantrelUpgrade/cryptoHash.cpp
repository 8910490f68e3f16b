// The CNG provider table, opened once per process, and hash contexts over it.
#include "cryptoHash.h"

#include <brentools/brentools.h>
#include <wincompat/sync.h>

namespace {

// Guards gTable: the first caller of PTCrypto_GetProviderTable runs the set-up while concurrent
// callers wait, and later ones get the stored pointer without a lock of their own.
INIT_ONCE gTableOnce = INIT_ONCE_STATIC_INIT;
CryptoProviderTable gTable;

struct ProviderEntry {
  // A pointer to member, so one loop can open each provider straight into its own field of the
  // table.
  BCRYPT_ALG_HANDLE CryptoProviderTable::*slot;
  LPCWSTR algorithm;
  // HMAC is chosen when a provider is opened, not per hash, so SHA-1 and SHA-256 each appear twice
  // in the list with separate handles.
  ULONG flags;
};

// every entry but XTS-AES, in the order they are opened
constexpr ProviderEntry kRequiredProviders[] = {
    {&CryptoProviderTable::rng, BCRYPT_RNG_ALGORITHM, 0},
    {&CryptoProviderTable::md5, BCRYPT_MD5_ALGORITHM, 0},
    {&CryptoProviderTable::sha1, BCRYPT_SHA1_ALGORITHM, 0},
    {&CryptoProviderTable::sha256, BCRYPT_SHA256_ALGORITHM, 0},
    {&CryptoProviderTable::sha384, BCRYPT_SHA384_ALGORITHM, 0},
    {&CryptoProviderTable::sha512, BCRYPT_SHA512_ALGORITHM, 0},
    {&CryptoProviderTable::hmacSha1, BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG},
    {&CryptoProviderTable::hmacSha256, BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG},
    {&CryptoProviderTable::aesEcb, BCRYPT_AES_ALGORITHM, 0},
    {&CryptoProviderTable::aesCbc, BCRYPT_AES_ALGORITHM, 0},
    {&CryptoProviderTable::rsa, BCRYPT_RSA_ALGORITHM, 0},
};

// modeBytes comes from the caller because sizeof works only on the literal; here mode is a plain
// pointer. "ChainingModeECB" counts 15 characters plus the terminator, 16 WCHARs.
NTSTATUS SetChainingMode(BCRYPT_ALG_HANDLE aes, const WCHAR *mode, ULONG modeBytes) {
  return BCryptSetProperty(aes, BCRYPT_CHAINING_MODE,
                           reinterpret_cast<PUCHAR>(const_cast<WCHAR *>(mode)), modeBytes, 0);
}

// Returning FALSE leaves gTableOnce uninitialised and makes InitOnceExecuteOnce fail, which
// PTCrypto_GetProviderTable turns into a panic.
BOOL CALLBACK CryptoTableSetupCb(PINIT_ONCE /*initOnce*/, PVOID /*parameter*/, PVOID *context) {
  CryptoProviderTable *table = &gTable;
  // a failure leaves what was opened before it open: the process is about to stop
  for (const auto &entry : kRequiredProviders) {
    if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&(table->*entry.slot), entry.algorithm, nullptr,
                                                entry.flags))) {
      return FALSE;
    }
  }
  if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&table->xtsAes, BCRYPT_XTS_AES_ALGORITHM, nullptr,
                                              0))) {
    table->xtsAes = nullptr; // no user needs it
  }
  // The chaining mode belongs to the provider handle, hence two AES handles: switching one shared
  // handle between ECB and CBC would affect its other users.
  NTSTATUS status =
      SetChainingMode(table->aesEcb, BCRYPT_CHAIN_MODE_ECB, sizeof(BCRYPT_CHAIN_MODE_ECB));
  if (!NT_SUCCESS(status)) {
    Log("BCryptSetProperty(chaining mode = ECB) failed: %x\n", static_cast<unsigned>(status));
    return FALSE;
  }
  status = SetChainingMode(table->aesCbc, BCRYPT_CHAIN_MODE_CBC, sizeof(BCRYPT_CHAIN_MODE_CBC));
  if (!NT_SUCCESS(status)) {
    Log("BCryptSetProperty(chaining mode = CBC) failed: %x\n", static_cast<unsigned>(status));
    return FALSE;
  }
  *context = table;
  // INIT_ONCE keeps its state in the two low bits of the stored pointer, so the table's address
  // must have them clear; the alignment of its handles ensures that.
  return TRUE;
}

// Gives only the plain digest providers, never the HMAC ones, as PTCrypto_HashCreate passes no
// key. A value outside the enum, such as 2, falls through to nullptr.
BCRYPT_ALG_HANDLE ProviderForKind(const CryptoProviderTable *table, HashKind kind) {
  switch (kind) {
  case HASH_KIND_MD5:
    return table->md5;
  case HASH_KIND_SHA1:
    return table->sha1;
  case HASH_KIND_SHA256:
    return table->sha256;
  case HASH_KIND_SHA384:
    return table->sha384;
  case HASH_KIND_SHA512:
    return table->sha512;
  }
  return nullptr;
}

} // namespace

const CryptoProviderTable *PTCrypto_GetProviderTable(void) {
  PVOID table = nullptr;
  if (!InitOnceExecuteOnce(&gTableOnce, CryptoTableSetupCb, nullptr, &table) || table == nullptr) {
    Panic("Unable to initialize crypto provider");
  }
  return static_cast<const CryptoProviderTable *>(table);
}

NTSTATUS PTCrypto_HashCreate(HashContext *ctx, HashKind kind) {
  // Cleared before anything can fail, so add and finish refuse a context whose creation failed. A
  // hash still live in ctx would be lost here: finish it first.
  ctx->handle = nullptr;
  BCRYPT_ALG_HANDLE provider = ProviderForKind(PTCrypto_GetProviderTable(), kind);
  if (provider == nullptr) {
    // no provider serves this kind: CNG itself refuses the missing handle
    return BCryptCreateHash(nullptr, &ctx->handle, nullptr, 0, nullptr, 0, 0);
  }
  ULONG objectLength = 0;
  ULONG got = 0;
  NTSTATUS status = BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH,
                                      reinterpret_cast<PUCHAR>(&objectLength),
                                      sizeof(objectLength), &got, 0);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (objectLength > CRYPTO_HASH_OBJECT_MAX) {
    return STATUS_BUFFER_TOO_SMALL; // the storage would not hold it
  }
  // CNG works inside ctx->object until the hash is destroyed, so ctx must stay in place while
  // live. At the limit, 512 + 4 = 516 bytes is exactly the array's size.
  status = BCryptCreateHash(provider, &ctx->handle, ctx->object, objectLength + 4, nullptr, 0, 0);
  if (!NT_SUCCESS(status)) {
    ctx->handle = nullptr;
  }
  return status;
}

NTSTATUS PTCrypto_HashAdd(HashContext *ctx, const void *bytes, ULONG count) {
  if (ctx->handle == nullptr) {
    return STATUS_INVALID_HANDLE;
  }
  return BCryptHashData(ctx->handle, static_cast<PUCHAR>(const_cast<void *>(bytes)), count, 0);
}

// A null out abandons the digest and only releases it. The status returned is that of the finish,
// and a second call gets STATUS_INVALID_HANDLE because the handle is cleared.
NTSTATUS PTCrypto_HashFinish(HashContext *ctx, void *out, ULONG outLen) {
  if (ctx->handle == nullptr) {
    return STATUS_INVALID_HANDLE;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (out != nullptr) {
    status = BCryptFinishHash(ctx->handle, static_cast<PUCHAR>(out), outLen, 0);
  }
  BCryptDestroyHash(ctx->handle);
  ctx->handle = nullptr;
  return status;
}
