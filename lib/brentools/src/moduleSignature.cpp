// Verification of an appended kernel-module signature with OpenSSL: the
// trailer, the trust anchors, the CMS SignedData, the content's digest, the
// signer's chain and its usage.  Everything is per call (no shared state),
// so any number of threads may verify at once.
#include "moduleSignature.h"

#include <brentools/trust.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

// an anchor file is a few certificates; anything larger is no anchor file
constexpr size_t kMaxAnchorFileSize = 16u * 1024 * 1024;

struct Failure {
  HRESULT code = S_OK;
  std::string cause;
};

std::string Printf(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
std::string Printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// OpenSSL's reasons for the last failure, oldest first; empties the queue
// (*codes, when given, receives every code taken)
std::string TakeOpenSslErrors(std::vector<unsigned long> *codes = nullptr) {
  std::string text;
  const char *data = nullptr;
  int flags = 0;
  int count = 0;
  while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (codes != nullptr) {
      codes->push_back(e);
    }
    if (count++ >= 3) {
      continue; // the first few say it; the rest is the same story
    }
    if (!text.empty()) {
      text += "; ";
    }
    const char *reason = ERR_reason_error_string(e);
    text += reason != nullptr ? reason : Printf("error 0x%lx", e);
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      text += " (";
      text += data;
      text += ")";
    }
  }
  return text.empty() ? "no detail from OpenSSL" : text;
}

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
struct X509StoreFree {
  void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); }
};
struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct BioChainFree {
  void operator()(BIO *b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};

// a PEM password callback that never asks: anchors are not encrypted
int NoPassword(char *, int, int, void *) { return -1; }

struct Anchors {
  std::unique_ptr<X509_STORE, X509StoreFree> store{X509_STORE_new()};
  X509Stack certs{sk_X509_new_null()};
};

// the bytes of one anchor file (links followed: the anchors are the
// administrator's); a FIFO or device under the name is refused unopened
bool ReadAnchorFile(const std::string &path, std::string *bytes, Failure *failure) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *failure = {TRUST_E_SUBJECT_NOT_TRUSTED,
                Printf("cannot read the trust anchors %s: %s", path.c_str(), strerror(errno))};
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxAnchorFileSize) {
    close(fd);
    *failure = {TRUST_E_SUBJECT_NOT_TRUSTED,
                Printf("the trust anchors %s are not a PEM file of at most %zu bytes", path.c_str(),
                       kMaxAnchorFileSize)};
    return false;
  }
  bytes->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int err = errno;
      close(fd);
      *failure = {TRUST_E_SUBJECT_NOT_TRUSTED,
                  Printf("cannot read the trust anchors %s: %s", path.c_str(), strerror(err))};
      return false;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  bytes->resize(done);
  close(fd);
  return true;
}

// adds every certificate of a PEM file; a damaged certificate block fails
// the whole set, so that a broken anchor file is noticed, not half used
bool LoadAnchorFile(const std::string &path, Anchors *anchors, Failure *failure) {
  std::string bytes;
  if (!ReadAnchorFile(path, &bytes, failure)) {
    return false;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) {
    *failure = {E_OUTOFMEMORY, "out of memory"};
    return false;
  }
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(
        PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (!cert) {
      break;
    }
    if (X509_STORE_add_cert(anchors->store.get(), cert.get()) != 1 ||
        sk_X509_push(anchors->certs.get(), cert.get()) <= 0) {
      *failure = {TRUST_E_SUBJECT_NOT_TRUSTED, Printf("cannot take the trust anchors of %s: %s",
                                                      path.c_str(), TakeOpenSslErrors().c_str())};
      return false;
    }
    cert.release(); // the stack owns it now
  }
  unsigned long last = ERR_peek_last_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    *failure = {TRUST_E_SUBJECT_NOT_TRUSTED, Printf("the trust anchors %s are damaged: %s",
                                                    path.c_str(), TakeOpenSslErrors().c_str())};
    return false;
  }
  ERR_clear_error(); // the end of the file
  return true;
}

bool IsAnchorFileName(const char *name) {
  size_t n = strlen(name);
  auto endsWith = [&](const char *suffix) {
    size_t s = strlen(suffix);
    return n > s && strcmp(name + n - s, suffix) == 0;
  };
  return name[0] != '.' && (endsWith(".pem") || endsWith(".crt"));
}

bool LoadAnchors(const char *path, Anchors *anchors, Failure *failure) {
  if (!anchors->store || !anchors->certs) {
    *failure = {E_OUTOFMEMORY, "out of memory"};
    return false;
  }
  if (path == nullptr || *path == '\0') {
    *failure = {TRUST_E_SUBJECT_NOT_TRUSTED, "no trust anchors are configured"};
    return false;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    *failure = {TRUST_E_SUBJECT_NOT_TRUSTED,
                Printf("cannot read the trust anchors %s: %s", path, strerror(errno))};
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    DIR *dir = opendir(path);
    if (dir == nullptr) {
      *failure = {TRUST_E_SUBJECT_NOT_TRUSTED,
                  Printf("cannot read the trust anchors %s: %s", path, strerror(errno))};
      return false;
    }
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
      if (IsAnchorFileName(entry->d_name)) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
      std::string file = std::string(path) + "/" + name;
      struct stat fst;
      if (stat(file.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
        continue; // a folder or a dangling link named *.pem is no anchor file
      }
      if (!LoadAnchorFile(file, anchors, failure)) {
        return false;
      }
    }
  } else if (!LoadAnchorFile(path, anchors, failure)) {
    return false;
  }
  if (sk_X509_num(anchors->certs.get()) == 0) {
    *failure = {TRUST_E_SUBJECT_NOT_TRUSTED,
                Printf("the trust anchors %s hold no certificate", path)};
    return false;
  }
  // an anchor need not be self-signed: a signer that is itself an anchor is trusted
  X509_STORE_set_flags(anchors->store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return true;
}

bool StrongDigest(int nid) {
  switch (nid) {
  case NID_sha224:
  case NID_sha256:
  case NID_sha384:
  case NID_sha512:
  case NID_sha512_224:
  case NID_sha512_256:
  case NID_sha3_224:
  case NID_sha3_256:
  case NID_sha3_384:
  case NID_sha3_512:
    return true;
  default:
    return false;
  }
}

HRESULT ChainFault(int error) {
  switch (error) {
  case X509_V_ERR_CERT_HAS_EXPIRED:
  case X509_V_ERR_CERT_NOT_YET_VALID:
  case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
  case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    return CERT_E_EXPIRED;
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
  case X509_V_ERR_CERT_UNTRUSTED:
  case X509_V_ERR_CERT_REJECTED:
    return CERT_E_UNTRUSTEDROOT;
  case X509_V_ERR_CERT_SIGNATURE_FAILURE:
  case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
  case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    return TRUST_E_CERT_SIGNATURE;
  case X509_V_ERR_INVALID_PURPOSE:
    return CERT_E_WRONG_USAGE;
  default:
    return CERT_E_CHAINING;
  }
}

std::string SubjectOf(X509 *cert) {
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  return name;
}

// Keys below these sizes are refused in the signer and all along its chain,
// whatever security level OpenSSL is configured with (its default checks none).
constexpr int kMinRsaKeyBits = BRENTOOLS_TRUST_MIN_RSA_BITS;
constexpr int kMinEcKeyBits = BRENTOOLS_TRUST_MIN_EC_BITS;

// empty when cert's key is strong enough, else what the key is.  Ed25519
// and Ed448 have fixed strong sizes; DSA and any other kind are refused.
std::string WeakKey(X509 *cert) {
  EVP_PKEY *key = X509_get0_pubkey(cert);
  if (key == nullptr) {
    ERR_clear_error();
    return "a key that cannot be read";
  }
  int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
  case EVP_PKEY_RSA:
  case EVP_PKEY_RSA_PSS:
    return bits >= kMinRsaKeyBits ? "" : Printf("an RSA key of %d bits", bits);
  case EVP_PKEY_EC:
    return bits >= kMinEcKeyBits ? "" : Printf("an EC key of %d bits", bits);
  case EVP_PKEY_ED25519:
  case EVP_PKEY_ED448:
    return "";
  default: {
    const char *kind = EVP_PKEY_get0_type_name(key);
    return kind != nullptr ? Printf("a %s key", kind) : "a key of unknown kind";
  }
  }
}

// every key of the verified chain, from the signer to its anchor
bool ChainKeysAreStrong(X509_STORE_CTX *ctx, Failure *failure) {
  STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
  int count = chain != nullptr ? sk_X509_num(chain) : 0;
  for (int i = 0; i < count; i++) {
    X509 *cert = sk_X509_value(chain, i);
    std::string weak = WeakKey(cert);
    if (!weak.empty()) {
      const char *role = i == 0 ? "signer" : i == count - 1 ? "trust anchor" : "issuer";
      *failure = {CERT_E_INVALID_POLICY,
                  Printf("the %s %s has %s (RSA of %d bits or EC of %d bits at least is needed)",
                         role, SubjectOf(cert).c_str(), weak.c_str(), kMinRsaKeyBits,
                         kMinEcKeyBits)};
      return false;
    }
  }
  return true;
}

// The signer's chain to an anchor, at the present time.  The store has no
// purpose set: sign-file's certificates (the kernel's x509.genkey) carry
// keyUsage digitalSignature and maybe extendedKeyUsage codeSigning, which
// OpenSSL's S/MIME purpose (CMS_verify's default) refuses.  The signer's own
// usage is checked here instead: when its certificate restricts usage, code
// signing must be among them.  Every key of the chain must be strong enough.
bool VerifySigner(X509 *signer, STACK_OF(X509) * untrusted, Anchors *anchors, Failure *failure) {
  std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors->store.get(), signer, untrusted) != 1) {
    *failure = {E_OUTOFMEMORY, "cannot set up the chain check: " + TakeOpenSslErrors()};
    return false;
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    int error = X509_STORE_CTX_get_error(ctx.get());
    int depth = X509_STORE_CTX_get_error_depth(ctx.get());
    X509 *at = X509_STORE_CTX_get_current_cert(ctx.get());
    *failure = {ChainFault(error),
                Printf("the signer %s does not chain to a trust anchor: %s (depth %d, %s)",
                       SubjectOf(signer).c_str(), X509_verify_cert_error_string(error), depth,
                       at != nullptr ? SubjectOf(at).c_str() : "?")};
    ERR_clear_error();
    return false;
  }
  if (!ChainKeysAreStrong(ctx.get(), failure)) {
    return false;
  }
  uint32_t keyUsage = X509_get_key_usage(signer);               // UINT32_MAX: no extension
  uint32_t extendedUsage = X509_get_extended_key_usage(signer); // UINT32_MAX: no extension
  if ((keyUsage & KU_DIGITAL_SIGNATURE) == 0 ||
      (extendedUsage & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) {
    *failure = {CERT_E_WRONG_USAGE, Printf("the signer %s is not meant for code signing (%s)",
                                           SubjectOf(signer).c_str(),
                                           (keyUsage & KU_DIGITAL_SIGNATURE) == 0
                                               ? "keyUsage without digitalSignature"
                                               : "extendedKeyUsage without codeSigning")};
    return false;
  }
  return true;
}

// the bytes of a signed file held in memory (the fuzz target's inputs)
class MemorySource final : public brentools::SignedSource {
public:
  MemorySource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void *out, size_t length, HRESULT *code,
            std::string *cause) override {
    if (offset > size_ || length > size_ - offset) {
      *code = TRUST_E_BAD_DIGEST;
      *cause = "a read past the end of the bytes";
      return false;
    }
    if (length != 0) {
      memcpy(out, data_ + offset, length);
    }
    return true;
  }

private:
  const uint8_t *data_;
  size_t size_;
};

struct EvpMdFree {
  void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};

// One digest of the content per algorithm the signers name, each in a
// digest filter: CMS_SignerInfo_verify_content finds its signer's digest
// in such a chain, as it would in the one CMS_verify builds.
class ContentDigests {
public:
  bool Add(int nid, Failure *failure) {
    for (const auto &have : nids_) {
      if (have == nid) {
        return true;
      }
    }
    std::unique_ptr<EVP_MD, EvpMdFree> md(EVP_MD_fetch(nullptr, OBJ_nid2sn(nid), nullptr));
    BIO *filter = md ? BIO_new(BIO_f_md()) : nullptr;
    EVP_MD_CTX *ctx = nullptr;
    if (filter == nullptr || BIO_set_md(filter, md.get()) != 1 ||
        BIO_get_md_ctx(filter, &ctx) != 1 || ctx == nullptr) {
      BIO_free(filter);
      *failure = {TRUST_E_BAD_DIGEST, Printf("cannot set up the digest %s: %s", OBJ_nid2sn(nid),
                                             TakeOpenSslErrors().c_str())};
      return false;
    }
    chain_.reset(chain_ ? BIO_push(filter, chain_.release()) : filter);
    nids_.push_back(nid);
    contexts_.push_back(ctx);
    mds_.push_back(std::move(md));
    return true;
  }
  bool Update(const void *bytes, size_t length) {
    for (EVP_MD_CTX *ctx : contexts_) {
      if (EVP_DigestUpdate(ctx, bytes, length) != 1) {
        return false;
      }
    }
    return true;
  }
  BIO *Chain() const { return chain_.get(); }

private:
  std::vector<int> nids_;
  std::vector<EVP_MD_CTX *> contexts_; // owned by their filters
  std::vector<std::unique_ptr<EVP_MD, EvpMdFree>> mds_;
  std::unique_ptr<BIO, BioChainFree> chain_;
};

// the content, [0, length) of the source, read in large pieces into every digest
bool HashContent(brentools::SignedSource &source, uint64_t length, ContentDigests *digests,
                 Failure *failure) {
  const size_t piece =
      static_cast<size_t>(std::min<uint64_t>(length, BRENTOOLS_MODSIG_CONTENT_READ_LEN));
  std::unique_ptr<uint8_t, decltype(&g_free)> buffer(
      static_cast<uint8_t *>(g_try_malloc(piece > 0 ? piece : 1)), &g_free);
  if (!buffer) {
    *failure = {E_OUTOFMEMORY, "out of memory"};
    return false;
  }
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, length - done));
    if (!source.Read(done, buffer.get(), n, &failure->code, &failure->cause)) {
      return false;
    }
    if (!digests->Update(buffer.get(), n)) {
      *failure = {TRUST_E_BAD_DIGEST, "cannot hash the content: " + TakeOpenSslErrors()};
      return false;
    }
    done += n;
  }
  return true;
}

Failure Verify(brentools::SignedSource &source, const char *anchorsPath) {
  Failure failure;
  Anchors anchors;
  if (!LoadAnchors(anchorsPath, &anchors, &failure)) {
    return failure;
  }
  // the trailer first, from the end
  const uint64_t size = source.Size();
  uint8_t tail[BRENTOOLS_MODSIG_TRAILER_LEN];
  const size_t tailLength =
      static_cast<size_t>(std::min<uint64_t>(size, BRENTOOLS_MODSIG_TRAILER_LEN));
  if (!source.Read(size - tailLength, tail, tailLength, &failure.code, &failure.cause)) {
    return failure;
  }
  BrenToolsModuleSignature sig;
  const char *cause = nullptr;
  HRESULT parsed = BrenTools_ParseModuleSignatureTrailer(tail, tailLength, size, &sig, &cause);
  if (parsed != S_OK) {
    return {parsed, cause};
  }
  if (sig.signatureLength > BRENTOOLS_MODSIG_MAX_SIGNATURE_LEN) {
    return {TRUST_E_BAD_DIGEST, Printf("the signature claims %zu bytes (at most %u are taken)",
                                       sig.signatureLength, BRENTOOLS_MODSIG_MAX_SIGNATURE_LEN)};
  }
  std::vector<uint8_t> der(sig.signatureLength);
  if (!source.Read(sig.signatureOffset, der.data(), der.size(), &failure.code, &failure.cause)) {
    return failure;
  }

  const unsigned char *p = der.data();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) {
    return {TRUST_E_BAD_DIGEST, "the signature does not parse: " + TakeOpenSslErrors()};
  }
  if (p != der.data() + der.size()) {
    return {TRUST_E_BAD_DIGEST, "the signature's length does not match its DER encoding"};
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return {TRUST_E_BAD_DIGEST, "the signature is no SignedData"};
  }
  if (CMS_is_detached(cms.get()) != 1) {
    return {TRUST_E_BAD_DIGEST, "the signature carries content of its own"};
  }
  STACK_OF(CMS_SignerInfo) *infos = CMS_get0_SignerInfos(cms.get());
  const int signerCount = infos != nullptr ? sk_CMS_SignerInfo_num(infos) : 0;
  if (signerCount <= 0) {
    return {TRUST_E_NOSIGNATURE, "the signature has no signer"};
  }
  ContentDigests digests;
  for (int i = 0; i < signerCount; i++) {
    X509_ALGOR *digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, nullptr, &digest, nullptr);
    int nid = digest != nullptr ? OBJ_obj2nid(digest->algorithm) : NID_undef;
    if (!StrongDigest(nid)) {
      return {NTE_BAD_ALGID, Printf("the digest %s is refused (SHA-224 or stronger is needed)",
                                    nid != NID_undef ? OBJ_nid2sn(nid) : "(unknown)")};
    }
    if (!digests.Add(nid, &failure)) {
      return failure;
    }
  }

  // What CMS_verify does, in its order, with the content streamed.  A
  // signer's certificate is taken from the signature or, by issuer and
  // serial or subject key id, from the anchors (sign-file puts no
  // certificate in).  Chains are checked below, once the signature is known
  // to match.
  CMS_set1_signers_certs(cms.get(), anchors.certs.get(), 0);
  ERR_clear_error(); // a signer not found is told below, by its own code
  for (int i = 0; i < signerCount; i++) {
    X509 *signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, &signer, nullptr,
                             nullptr);
    if (signer == nullptr) {
      return {CERT_E_UNTRUSTEDROOT,
              "the signer's certificate is neither in the signature nor among the anchors"};
    }
  }
  // the signatures over signed attributes need no content: a bad one is
  // told before the content is read
  for (int i = 0; i < signerCount; i++) {
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(infos, i);
    if (CMS_signed_get_attr_count(si) >= 0 && CMS_SignerInfo_verify(si) != 1) {
      return {TRUST_E_BAD_DIGEST, "the signature does not match the content: " +
                                      TakeOpenSslErrors()};
    }
  }
  source.BeforeContent();
  if (!HashContent(source, sig.contentLength, &digests, &failure) ||
      !source.StillWhole(&failure.code, &failure.cause)) {
    return failure;
  }
  // with signed attributes, their messageDigest against the content's
  // digest; without (the kernel's format), the signature over that digest
  for (int i = 0; i < signerCount; i++) {
    if (CMS_SignerInfo_verify_content(sk_CMS_SignerInfo_value(infos, i), digests.Chain()) != 1) {
      return {TRUST_E_BAD_DIGEST, "the signature does not match the content: " +
                                      TakeOpenSslErrors()};
    }
  }

  X509Stack untrusted(CMS_get1_certs(cms.get()));
  STACK_OF(X509) *signers = CMS_get0_signers(cms.get()); // references, not copies
  if (signers == nullptr) {
    return {E_OUTOFMEMORY, "cannot list the signers: " + TakeOpenSslErrors()};
  }
  bool trusted = true;
  for (int i = 0; trusted && i < sk_X509_num(signers); i++) {
    trusted = VerifySigner(sk_X509_value(signers, i), untrusted.get(), &anchors, &failure);
  }
  sk_X509_free(signers);
  return trusted ? Failure{} : failure;
}

} // namespace

extern "C" HRESULT BrenTools_ParseModuleSignatureTrailer(const uint8_t *tail, size_t tailLength,
                                                         uint64_t fileSize,
                                                         BrenToolsModuleSignature *out,
                                                         const char **cause) {
  const char *unused = nullptr;
  const char **why = cause != nullptr ? cause : &unused;
  if ((tail == nullptr && tailLength != 0) || out == nullptr ||
      tailLength != std::min<uint64_t>(fileSize, BRENTOOLS_MODSIG_TRAILER_LEN)) {
    *why = "no bytes to examine";
    return E_INVALIDARG;
  }
  if (tailLength < BRENTOOLS_MODSIG_MAGIC_LEN ||
      memcmp(tail + tailLength - BRENTOOLS_MODSIG_MAGIC_LEN, BRENTOOLS_MODSIG_MAGIC,
             BRENTOOLS_MODSIG_MAGIC_LEN) != 0) {
    *why = "no signature is appended";
    return TRUST_E_NOSIGNATURE;
  }
  if (tailLength < BRENTOOLS_MODSIG_TRAILER_LEN) {
    *why = "the signature marker has no signature record before it";
    return TRUST_E_NOSIGNATURE;
  }
  const uint8_t *info = tail;
  // struct module_signature: algo, hash, id_type, signer_len, key_id_len, pad[3], sig_len
  uint8_t idType = info[2];
  if (idType != BRENTOOLS_MODSIG_ID_PKCS7) {
    *why = "the appended signature is not PKCS#7";
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  if (info[0] != 0 || info[1] != 0 || info[3] != 0 || info[4] != 0 || info[5] != 0 ||
      info[6] != 0 || info[7] != 0) {
    *why = "the signature record has reserved fields set";
    return TRUST_E_BAD_DIGEST;
  }
  uint32_t sigLen = (uint32_t{info[8]} << 24) | (uint32_t{info[9]} << 16) |
                    (uint32_t{info[10]} << 8) | uint32_t{info[11]};
  if (sigLen == 0) {
    *why = "the appended signature is empty";
    return TRUST_E_NOSIGNATURE;
  }
  uint64_t room = fileSize - BRENTOOLS_MODSIG_TRAILER_LEN;
  if (sigLen > room || room > SIZE_MAX) {
    *why = "the signature length does not fit the file";
    return TRUST_E_BAD_DIGEST;
  }
  out->contentLength = static_cast<size_t>(room - sigLen);
  out->signatureOffset = out->contentLength;
  out->signatureLength = sigLen;
  out->idType = idType;
  *why = "";
  return S_OK;
}

extern "C" HRESULT BrenTools_ParseModuleSignature(const uint8_t *data, size_t size,
                                                  BrenToolsModuleSignature *out,
                                                  const char **cause) {
  if (data == nullptr && size != 0) {
    if (cause != nullptr) {
      *cause = "no bytes to examine";
    }
    return E_INVALIDARG;
  }
  const size_t tailLength = std::min<size_t>(size, BRENTOOLS_MODSIG_TRAILER_LEN);
  return BrenTools_ParseModuleSignatureTrailer(data != nullptr ? data + size - tailLength : nullptr,
                                               tailLength, size, out, cause);
}

extern "C" HRESULT BrenTools_LoadTrustAnchors(const char *anchorsPath, char *cause,
                                              size_t causeSize) {
  ERR_clear_error();
  Anchors anchors;
  Failure failure;
  HRESULT code = LoadAnchors(anchorsPath, &anchors, &failure) ? S_OK : failure.code;
  ERR_clear_error();
  if (cause != nullptr && causeSize > 0) {
    snprintf(cause, causeSize, "%s", code == S_OK ? "" : failure.cause.c_str());
  }
  return code;
}

HRESULT brentools::VerifyModuleSignature(SignedSource &source, const char *anchorsPath,
                                         std::string *cause) {
  ERR_clear_error(); // nothing of an earlier call is taken for ours
  Failure result = Verify(source, anchorsPath);
  ERR_clear_error();
  if (cause != nullptr) {
    *cause = std::move(result.cause);
  }
  return result.code;
}

extern "C" HRESULT BrenTools_VerifyModuleSignature(const uint8_t *data, size_t size,
                                                   const char *anchorsPath, char *cause,
                                                   size_t causeSize) {
  std::string why;
  HRESULT code;
  if (data == nullptr && size != 0) {
    code = E_INVALIDARG;
    why = "no bytes to examine";
  } else {
    MemorySource source(data, size);
    code = brentools::VerifyModuleSignature(source, anchorsPath, &why);
  }
  if (cause != nullptr && causeSize > 0) {
    snprintf(cause, causeSize, "%s", why.c_str());
  }
  return code;
}
