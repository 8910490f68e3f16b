// CNG over OpenSSL 3: hash and HMAC providers do the work through EVP; the
// other algorithms are records that keep the properties set on them.
#include "internal.h"

#include <wincompat/bcrypt.h>

#include <cstring>
#include <new>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

// Resolves an algorithm name to a provider record, and lets hash providers start digest or HMAC
// computations in storage the caller supplies. Handles are untyped pointers told apart by the
// magic at their start, so each entry point checks that before it touches the record. A hash goes
// from create through any number of data calls to a single finish, then destroy. It points back to
// its provider for the digest length and property queries, so the provider has to outlive that
// use.
enum class AlgKind { Rng, Hash, Aes, XtsAes, Rsa };

constexpr uint32_t kProviderMagic = 0x474c4142; // "BALG"
constexpr uint32_t kHashMagic = 0x48534842;     // "BHSH"
constexpr uint32_t kDestroyedMagic = 0;

// Allocated by open and freed by close. For kinds other than Hash, md and mac stay null and
// digestLength stays 0; mac is set only when the HMAC flag was given.
struct Provider {
  uint32_t magic = kProviderMagic;
  AlgKind kind = AlgKind::Rng;
  bool hmac = false;
  std::string digestName; // OpenSSL's name, for hash kinds
  EVP_MD *md = nullptr;
  EVP_MAC *mac = nullptr;
  ULONG digestLength = 0;
  std::u16string chainingMode; // AES only
};

// lives in the caller's storage; only the OpenSSL state is allocated
struct HashObject {
  uint32_t magic;
  // Set by finish; from then on data and finish calls see an invalid handle, while property
  // queries and destroy still work.
  bool finished;
  const Provider *provider;
  // Exactly one of md and mac is non-null, and that choice tells the later calls whether this is a
  // plain digest or an HMAC.
  EVP_MD_CTX *md;
  EVP_MAC_CTX *mac;
};

struct AlgorithmName {
  const char16_t *id;
  AlgKind kind;
  const char *digest;
};

// The digest column is what the OpenSSL fetch is given, so a Hash row needs one; the other kinds
// never reach the fetch and hold null.
constexpr AlgorithmName kAlgorithms[] = {
    {u"RNG", AlgKind::Rng, nullptr},       {u"MD5", AlgKind::Hash, "MD5"},
    {u"SHA1", AlgKind::Hash, "SHA1"},      {u"SHA256", AlgKind::Hash, "SHA2-256"},
    {u"SHA384", AlgKind::Hash, "SHA2-384"}, {u"SHA512", AlgKind::Hash, "SHA2-512"},
    {u"AES", AlgKind::Aes, nullptr},       {u"XTS-AES", AlgKind::XtsAes, nullptr},
    {u"RSA", AlgKind::Rsa, nullptr},
};

// An exact, case-sensitive match: "sha256" does not find "SHA256". Callers reject a null a
// beforehand.
bool SameWide(LPCWSTR a, const char16_t *b) {
  return std::u16string_view(a, wincompat::WideLength(a)) == std::u16string_view(b);
}

// both records begin with their magic, so a handle tells which it is
uint32_t MagicOf(BCRYPT_HANDLE handle) {
  uint32_t magic = 0;
  if (handle != nullptr) {
    memcpy(&magic, handle, sizeof(magic));
  }
  return magic;
}

Provider *AsProvider(BCRYPT_HANDLE handle) {
  return MagicOf(handle) == kProviderMagic ? static_cast<Provider *>(handle) : nullptr;
}

HashObject *AsHash(BCRYPT_HANDLE handle) {
  return MagicOf(handle) == kHashMagic ? static_cast<HashObject *>(handle) : nullptr;
}

// Also used on a half-built provider: both OpenSSL free functions accept null.
void FreeProvider(Provider *provider) {
  provider->magic = kDestroyedMagic;
  EVP_MD_free(provider->md);
  EVP_MAC_free(provider->mac);
  delete provider;
}

// a UTF-16 value counted in bytes with its terminator, as CNG passes strings
bool WideValue(PUCHAR input, ULONG size, std::u16string *out) {
  if (input == nullptr || size < sizeof(char16_t) || size % sizeof(char16_t) != 0) {
    return false;
  }
  std::u16string value(size / sizeof(char16_t), u'\0');
  memcpy(value.data(), input, size);
  // The last unit has to be the terminator. It is dropped below, and a further NUL inside the text
  // makes the lengths differ, so "AB\0" passes in 6 bytes while "A\0B\0" in 8 is refused.
  if (value.back() != u'\0') {
    return false;
  }
  value.pop_back();
  *out = value.substr(0, value.find(u'\0'));
  return out->size() == value.size();
}

// The needed size is reported before the buffer is looked at, so a null output is a size query and
// a caller whose buffer was too small still learns how much to allocate.
NTSTATUS PutBytes(const void *value, ULONG size, PUCHAR output, ULONG outputSize,
                  ULONG *resultSize) {
  if (resultSize == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *resultSize = size;
  if (output == nullptr) {
    return STATUS_SUCCESS;
  }
  if (outputSize < size) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(output, value, size);
  return STATUS_SUCCESS;
}

NTSTATUS PutDword(ULONG value, PUCHAR output, ULONG outputSize, ULONG *resultSize) {
  return PutBytes(&value, sizeof(value), output, outputSize, resultSize);
}

} // namespace

extern "C" NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *algorithm, LPCWSTR algId,
                                                LPCWSTR implementation, ULONG flags) {
  if (algorithm == nullptr || algId == nullptr || implementation != nullptr ||
      (flags & ~BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  *algorithm = nullptr;
  const AlgorithmName *name = nullptr;
  for (const auto &candidate : kAlgorithms) {
    if (SameWide(algId, candidate.id)) {
      name = &candidate;
      break;
    }
  }
  if (name == nullptr) {
    return STATUS_NOT_FOUND;
  }
  const bool hmac = (flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
  // Only digests can be keyed, so AES with the HMAC flag is reported like an unknown name.
  if (hmac && name->kind != AlgKind::Hash) {
    return STATUS_NOT_FOUND;
  }

  auto *provider = new (std::nothrow) Provider;
  if (provider == nullptr) {
    return STATUS_NO_MEMORY;
  }
  provider->kind = name->kind;
  provider->hmac = hmac;
  if (name->kind == AlgKind::Hash) {
    // fetched once here, so that each hash does no name lookup
    provider->digestName = name->digest;
    provider->md = EVP_MD_fetch(nullptr, name->digest, nullptr);
    if (hmac) {
      provider->mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    }
    // A fetch gives null when the loaded OpenSSL providers do not offer the algorithm, which can
    // happen to MD5 under a restricted configuration.
    if (provider->md == nullptr || (hmac && provider->mac == nullptr)) {
      FreeProvider(provider);
      return STATUS_NOT_FOUND;
    }
    provider->digestLength = static_cast<ULONG>(EVP_MD_get_size(provider->md));
  } else if (name->kind == AlgKind::Aes) {
    provider->chainingMode = BCRYPT_CHAIN_MODE_CBC; // CNG's default for AES
  }
  *algorithm = provider;
  return STATUS_SUCCESS;
}

// No count of live hashes is kept, so close only after the last finish or property query on them.
// Nonzero flags leave the provider open.
extern "C" NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
  Provider *provider = AsProvider(algorithm);
  if (provider == nullptr) {
    return STATUS_INVALID_HANDLE;
  }
  if (flags != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  FreeProvider(provider);
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input,
                                      ULONG inputSize, ULONG flags) {
  Provider *provider = AsProvider(object);
  if (provider == nullptr) {
    // A hash handle is valid but has no settable properties, hence a different status from that of
    // an unknown handle.
    return AsHash(object) != nullptr ? STATUS_NOT_SUPPORTED : STATUS_INVALID_HANDLE;
  }
  if (property == nullptr || flags != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!SameWide(property, BCRYPT_CHAINING_MODE) || provider->kind != AlgKind::Aes) {
    return STATUS_NOT_SUPPORTED;
  }
  std::u16string mode;
  if (!WideValue(input, inputSize, &mode)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (mode != BCRYPT_CHAIN_MODE_ECB && mode != BCRYPT_CHAIN_MODE_CBC) {
    return STATUS_NOT_SUPPORTED;
  }
  // Stored only after every check, so a refused value leaves the earlier mode in place.
  provider->chainingMode = mode;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output,
                                      ULONG outputSize, ULONG *resultSize, ULONG flags) {
  const Provider *provider = AsProvider(object);
  if (provider == nullptr) {
    const HashObject *hash = AsHash(object);
    if (hash == nullptr) {
      return STATUS_INVALID_HANDLE;
    }
    // A hash answers with the properties of the provider it was created from.
    provider = hash->provider;
  }
  if (property == nullptr || flags != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if (provider->kind == AlgKind::Hash) {
    if (SameWide(property, BCRYPT_OBJECT_LENGTH)) {
      return PutDword(sizeof(HashObject), output, outputSize, resultSize);
    }
    if (SameWide(property, BCRYPT_HASH_LENGTH)) {
      return PutDword(provider->digestLength, output, outputSize, resultSize);
    }
  } else if (provider->kind == AlgKind::Aes && SameWide(property, BCRYPT_CHAINING_MODE)) {
    // The size counts the terminator in bytes: a mode name of 15 characters needs (15 + 1) * 2 =
    // 32.
    return PutBytes(provider->chainingMode.c_str(),
                    static_cast<ULONG>((provider->chainingMode.size() + 1) * sizeof(char16_t)),
                    output, outputSize, resultSize);
  }
  return STATUS_NOT_SUPPORTED;
}

// The caller asks for BCRYPT_OBJECT_LENGTH first and passes a buffer of at least that size. It
// must stay in place until destroy, because the returned handle is the buffer's own address.
extern "C" NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE *hash,
                                     PUCHAR hashObject, ULONG hashObjectSize, PUCHAR secret,
                                     ULONG secretSize, ULONG flags) {
  const Provider *provider = AsProvider(algorithm);
  if (provider == nullptr) {
    return STATUS_INVALID_HANDLE;
  }
  if (provider->kind != AlgKind::Hash) {
    return STATUS_NOT_SUPPORTED;
  }
  // The record is constructed directly in the buffer, so its address must suit the record's
  // alignment. A secret with a length is accepted only by an HMAC provider.
  if (hash == nullptr || hashObject == nullptr || flags != 0 ||
      reinterpret_cast<uintptr_t>(hashObject) % alignof(HashObject) != 0 ||
      (secret == nullptr && secretSize != 0) || (!provider->hmac && secretSize != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (hashObjectSize < sizeof(HashObject)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  *hash = nullptr;

  EVP_MD_CTX *md = nullptr;
  EVP_MAC_CTX *mac = nullptr;
  if (provider->hmac) {
    // A null key tells EVP_MAC_init that no key is being supplied, so an empty secret is passed as
    // a non-null pointer with length 0.
    static const unsigned char kEmptyKey[1] = {0};
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char *>(provider->digestName.c_str()), 0),
        OSSL_PARAM_construct_end()};
    mac = EVP_MAC_CTX_new(provider->mac);
    if (mac == nullptr ||
        !EVP_MAC_init(mac, secretSize != 0 ? secret : kEmptyKey, secretSize, params)) {
      EVP_MAC_CTX_free(mac);
      return STATUS_INTERNAL_ERROR;
    }
  } else {
    md = EVP_MD_CTX_new();
    if (md == nullptr || !EVP_DigestInit_ex2(md, provider->md, nullptr)) {
      EVP_MD_CTX_free(md);
      return STATUS_INTERNAL_ERROR;
    }
  }
  auto *object = new (hashObject) HashObject{kHashMagic, false, provider, md, mac};
  *hash = object;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputSize,
                                   ULONG flags) {
  HashObject *object = AsHash(hash);
  if (object == nullptr || object->finished) {
    return STATUS_INVALID_HANDLE;
  }
  if ((input == nullptr && inputSize != 0) || flags != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  // Empty input changes no digest, and returning here keeps a null pointer from reaching OpenSSL.
  if (inputSize == 0) {
    return STATUS_SUCCESS;
  }
  int ok = object->mac != nullptr ? EVP_MAC_update(object->mac, input, inputSize)
                                  : EVP_DigestUpdate(object->md, input, inputSize);
  return ok ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

extern "C" NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputSize,
                                     ULONG flags) {
  HashObject *object = AsHash(hash);
  if (object == nullptr || object->finished) {
    return STATUS_INVALID_HANDLE;
  }
  // The length must match exactly, for example 32 for SHA256, since EVP_DigestFinal_ex takes no
  // buffer size. A refusal here leaves the hash unfinished, so the caller can retry.
  if (output == nullptr || outputSize != object->provider->digestLength || flags != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  // Set before the final call, so a failure inside OpenSSL also ends the hash.
  object->finished = true;
  int ok;
  if (object->mac != nullptr) {
    size_t written = 0;
    ok = EVP_MAC_final(object->mac, output, &written, outputSize);
  } else {
    unsigned int written = 0;
    ok = EVP_DigestFinal_ex(object->md, output, &written);
  }
  return ok ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

// Works on finished and unfinished hashes alike, and releases only the OpenSSL contexts; the
// storage remains the caller's to free.
extern "C" NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  HashObject *object = AsHash(hash);
  if (object == nullptr) {
    return STATUS_INVALID_HANDLE;
  }
  EVP_MD_CTX_free(object->md);
  EVP_MAC_CTX_free(object->mac);
  object->~HashObject();
  // marked in the caller's raw storage after the record's end: a store into
  // the record just before its destructor may be dropped by the optimiser,
  // and a second destroy would then free the contexts again
  const uint32_t destroyed = kDestroyedMagic;
  memcpy(static_cast<void *>(hash), &destroyed, sizeof destroyed);
  return STATUS_SUCCESS;
}
