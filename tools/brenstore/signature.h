// The appended signature of a signed installer, in the format of signed
// Linux kernel modules:
//
//   content | DER CMS SignedData, detached over content | 12-byte trailer | magic
//
// trailer: u8 algo 0, u8 hash 0, u8 id_type 2 (PKCS#7), u8 signer_len 0,
// u8 key_id_len 0, u8 pad[3], be32 length of the DER signature;
// magic: the 28 bytes "~Module signature appended~\n".
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brenstore {

inline constexpr char kSignatureMagic[] = "~Module signature appended~\n";
inline constexpr size_t kSignatureMagicBytes = sizeof kSignatureMagic - 1;
inline constexpr size_t kSignatureTrailerBytes = 12;
inline constexpr uint8_t kSignatureIdPkcs7 = 2;

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509 *p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Empty when guests accept a signature by key, else what is wrong with it:
// they refuse RSA below 2048 bits, EC below 256 and other kinds but Ed25519
// and Ed448 anywhere in the chain.
std::string WeakSigningKey(EVP_PKEY *key);
// A PEM private key without a passphrase (nobody is asked for one), or null
// with *why set.
PkeyPtr LoadPrivateKey(const std::string &path, std::string *why);
// A PEM certificate, or null with *why set.
X509Ptr LoadCertificate(const std::string &path, std::string *why);
// true when key is the private half of cert's public key
bool KeyMatchesCertificate(EVP_PKEY *key, X509 *cert);

// true when data already ends with the signature magic
bool HasAppendedSignature(const uint8_t *data, size_t size);

// The DER CMS SignedData over data, detached, SHA-256, without signed
// attributes; with the signer's certificate only when includeCert.  nullopt
// with *why set (OpenSSL's reason) on failure.
std::optional<std::string> SignDetached(const uint8_t *data, size_t size, EVP_PKEY *key, X509 *cert,
                                        bool includeCert, std::string *why);

// What follows the DER signature: the trailer for a signature of
// signatureBytes, then the magic.
std::string SignatureTrailer(uint32_t signatureBytes);

} // namespace brenstore
