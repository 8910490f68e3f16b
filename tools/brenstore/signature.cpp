// Signing an installer with OpenSSL's CMS calls, as `openssl cms -sign
// -binary -noattr -outform DER` does.
#include "signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <brentools/trust.h>

#include "smallFile.h"

namespace brenstore {

namespace {

constexpr size_t kSignChunkBytes = 1 << 20; // bytes fed to the digest at a time
// a key or certificate in PEM is a few kilobytes
constexpr size_t kPemMaxBytes = 1 << 20;

// BIO_free_all walks the whole chain, which SignDetached needs because CMS_dataInit returns a
// digest BIO stacked on a sink. For the single memory BIO of the loaders it frees just that one.
struct BioFree {
  void operator()(BIO *p) const { BIO_free_all(p); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo *p) const { CMS_ContentInfo_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// OpenSSL's reason for the last failure, and the queue emptied
std::string OpensslReason(const char *fallback) {
  // The newest queue entry is taken. With an empty queue the caller's fallback stands, and a code
  // without a text is given in OpenSSL's numeric form.
  unsigned long code = ERR_peek_last_error();
  std::string reason = fallback;
  if (code != 0) {
    const char *text = ERR_reason_error_string(code);
    if (text != nullptr) {
      reason = text;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      reason = buf;
    }
  }
  // Without this a later failure that queues nothing would be reported with this stale reason.
  ERR_clear_error();
  return reason;
}

// never prompt: a key that needs a passphrase fails to load
int NoPassphraseCb(char *, int, int, void *) { return -1; }

} // namespace

PkeyPtr LoadPrivateKey(const std::string &path, std::string *why) {
  std::optional<std::string> pem = ReadSmallFile(path, kPemMaxBytes, why);
  if (!pem) {
    return nullptr;
  }
  // The BIO reads pem's buffer in place, so pem must outlive it. The cast to int holds because
  // ReadSmallFile has already refused more than 1048576 bytes.
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) {
    *why = OpensslReason("out of memory");
    return nullptr;
  }
  // With a null callback OpenSSL would fall back to its own prompt on the terminal and could wait
  // there.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphraseCb, nullptr));
  if (!key) {
    *why = "not a PEM private key without a passphrase (" + OpensslReason("unreadable") + ")";
  }
  return key;
}

X509Ptr LoadCertificate(const std::string &path, std::string *why) {
  std::optional<std::string> pem = ReadSmallFile(path, kPemMaxBytes, why);
  if (!pem) {
    return nullptr;
  }
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) {
    *why = OpensslReason("out of memory");
    return nullptr;
  }
  // Only the first certificate in the file is read; further ones after it are not loaded.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphraseCb, nullptr));
  if (!cert) {
    *why = "not a PEM certificate (" + OpensslReason("unreadable") + ")";
  }
  return cert;
}

std::string WeakSigningKey(EVP_PKEY *key) {
  // For RSA this is the length of the modulus, for EC that of the group order, so each kind is
  // held to its own minimum.
  const int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
  case EVP_PKEY_RSA:
  case EVP_PKEY_RSA_PSS:
    return bits >= BRENTOOLS_TRUST_MIN_RSA_BITS
               ? ""
               : "an RSA key of " + std::to_string(bits) + " bits (guests take " +
                     std::to_string(BRENTOOLS_TRUST_MIN_RSA_BITS) + " at least)";
  case EVP_PKEY_EC:
    return bits >= BRENTOOLS_TRUST_MIN_EC_BITS
               ? ""
               : "an EC key of " + std::to_string(bits) + " bits (guests take " +
                     std::to_string(BRENTOOLS_TRUST_MIN_EC_BITS) + " at least)";
  case EVP_PKEY_ED25519:
  case EVP_PKEY_ED448:
    return "";
  default: {
    // The name can be null, and building a std::string from null is undefined.
    const char *kind = EVP_PKEY_get0_type_name(key);
    return std::string("a ") + (kind != nullptr ? kind : "unknown") +
           " key (guests take RSA, EC, Ed25519 or Ed448)";
  }
  }
}

bool KeyMatchesCertificate(EVP_PKEY *key, X509 *cert) {
  bool match = X509_check_private_key(cert, key) == 1;
  // A mismatch leaves an entry in OpenSSL's queue, which the next OpensslReason would otherwise
  // report as its own.
  ERR_clear_error();
  return match;
}

bool HasAppendedSignature(const uint8_t *data, size_t size) {
  // The size test must come first: with 27 bytes the subtraction of 28 would wrap and memcmp would
  // read outside the data.
  return size >= kSignatureMagicBytes &&
         memcmp(data + size - kSignatureMagicBytes, kSignatureMagic, kSignatureMagicBytes) == 0;
}

std::optional<std::string> SignDetached(const uint8_t *data, size_t size, EVP_PKEY *key, X509 *cert,
                                        bool includeCert, std::string *why) {
  // CMS_BINARY keeps line endings from being translated, and CMS_NOATTR makes the signature cover
  // the content's digest directly. The same flags go to both calls below, since CMS_add1_signer is
  // the one that adds the certificate or leaves it out.
  const unsigned int flags =
      CMS_BINARY | CMS_DETACHED | CMS_NOATTR | CMS_NOSMIMECAP | (includeCert ? 0 : CMS_NOCERTS);
  // CMS_sign has no parameter for the digest, so it is called without a signer and with
  // CMS_PARTIAL, which leaves the structure open for a SHA-256 signer and for the content.
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
  if (!cms || CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), flags) == nullptr) {
    *why = OpensslReason("cannot set up the signature");
    return std::nullopt;
  }
  // the content goes through in pieces, so an installer of any size signs
  // without a second copy of it in memory
  BioPtr sink(CMS_dataInit(cms.get(), nullptr));
  if (!sink) {
    *why = OpensslReason("cannot start the signature");
    return std::nullopt;
  }
  // For 2500000 bytes the pieces are 1048576, 1048576 and 402848. With size 0 the loop is skipped
  // and the digest of empty content is signed.
  for (size_t done = 0; done < size;) {
    int piece = static_cast<int>(std::min(kSignChunkBytes, size - done));
    // A short write counts as failure, because the digest would lack bytes that the installer
    // holds.
    if (BIO_write(sink.get(), data + done, piece) != piece) {
      *why = OpensslReason("cannot digest the installer");
      return std::nullopt;
    }
    done += static_cast<size_t>(piece);
  }
  (void)BIO_flush(sink.get());
  // This closes the digest and computes the signature, so it must follow the last write and
  // precede the encoding.
  if (CMS_dataFinal(cms.get(), sink.get()) != 1) {
    *why = OpensslReason("cannot sign");
    return std::nullopt;
  }
  // A null pointer makes i2d_CMS_ContentInfo allocate the buffer itself; it belongs to this
  // function until OPENSSL_free, after the copy into out.
  unsigned char *der = nullptr;
  int derBytes = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derBytes <= 0) {
    *why = OpensslReason("cannot encode the signature");
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char *>(der), static_cast<size_t>(derBytes));
  OPENSSL_free(der);
  return out;
}

std::string SignatureTrailer(uint32_t signatureBytes) {
  // The bytes not assigned below stay zero, as the format wants.
  std::string out(kSignatureTrailerBytes, '\0');
  out[2] = static_cast<char>(kSignatureIdPkcs7);
  // The length is stored big-endian whatever the host's order: 1500 is 0x05DC and gives the bytes
  // 00 00 05 DC.
  out[8] = static_cast<char>((signatureBytes >> 24) & 0xFF);
  out[9] = static_cast<char>((signatureBytes >> 16) & 0xFF);
  out[10] = static_cast<char>((signatureBytes >> 8) & 0xFF);
  out[11] = static_cast<char>(signatureBytes & 0xFF);
  out.append(kSignatureMagic, kSignatureMagicBytes);
  return out;
}

} // namespace brenstore
