// System_VerifyTrust against files signed afresh by the Linux kernel's own
// sign-file and by `openssl cms`, with keys and certificates this program
// makes in a temporary folder, and against every way a file can fail.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <brentools/brentools.h>
#include <logCapture.h>
#include <moduleSignature.h>
#include <signFile.h>
#include <tempRoots.h>

namespace {

using testsupport::LogCapture;

// A signed file ends with this text. The 12-byte record stands directly before it, and the
// signature before that, so a reader finds the parts by working back from the end of the file.
constexpr char kMagic[] = "~Module signature appended~\n";
// The count leaves out the literal's own NUL, which is not part of the file format. Marker and
// record together take 28 + 12 = 40 bytes.
constexpr size_t kMagicLen = 28;
constexpr size_t kInfoLen = 12;

// Codes are compared as text so that a failed expectation prints the familiar form, such as
// 0x80070002, instead of a negative decimal number.
std::string Hex(LONG code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

using testsupport::SignFileProgram;

// runs a program (no shell); true when it exits 0, its output shown otherwise
bool RunProgram(const std::vector<std::string> &args, const std::string &cwd = "") {
  // The array borrows the characters of args, which must outlive the call. g_spawn_sync needs the
  // null entry added at the end to know where the arguments stop.
  std::vector<char *> argv;
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  gboolean spawned =
      g_spawn_sync(cwd.empty() ? nullptr : cwd.c_str(), argv.data(), nullptr, G_SPAWN_SEARCH_PATH,
                   nullptr, nullptr, &out, &err, &status, &error);
  // The wait status means something only if the program was started, so spawned is tested first. A
  // nonzero exit and death by a signal both count as failure.
  bool ok = spawned && g_spawn_check_wait_status(status, nullptr);
  if (!ok) {
    std::string line;
    for (const auto &a : args) {
      line += a + " ";
    }
    ADD_FAILURE() << "command failed: " << line << "\n"
                  << (error ? error->message : "") << (out ? out : "") << (err ? err : "");
  }
  if (error) {
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  return ok;
}

// A file that cannot be opened gives an empty string and no test failure of its own, so a mistake
// in the path shows up later, in what the caller does with the bytes.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A failed ASSERT leaves just this function. The test is marked as failed, but the caller carries
// on unless it checks for that itself.
void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// struct module_signature for PKCS#7 and the marker
std::string Trailer(uint32_t sigLen) {
  // The first eight bytes hold the small fields, all zero but the id type, and the last four the
  // signature's length with the highest byte first. A length of 300 is 0x12C and becomes 00 00 01
  // 2C.
  std::string t(8, '\0');
  t[2] = 2; // id_type PKEY_ID_PKCS7
  t += static_cast<char>(sigLen >> 24);
  t += static_cast<char>(sigLen >> 16);
  t += static_cast<char>(sigLen >> 8);
  t += static_cast<char>(sigLen);
  return t + std::string(kMagic, kMagicLen);
}

// A small linear congruential generator, so the same size and seed give the same bytes in every
// run. Unsigned arithmetic wraps by definition, and bits 16 to 23 are used because the low bits of
// such a generator repeat after short periods.
std::string Content(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(seed >> 16);
  }
  return bytes;
}

unsigned long PendingOpenSslError() {
  // libcrypto is there through libbrentools; this program does not link it
  using PeekFn = unsigned long (*)(void);
  // The symbol is looked up once and kept. Peeking leaves the error in the queue, and OpenSSL
  // keeps a queue for each thread, so the answer concerns the calling thread alone. If the symbol
  // is not found the result is 0, as for an empty queue.
  static auto peek = reinterpret_cast<PeekFn>(dlsym(RTLD_DEFAULT, "ERR_peek_error"));
  return peek != nullptr ? peek() : 0;
}

// One key pair and certificate per role, made once for the program.
struct Keys {
  // The folder is the only state: a role's name gives its two file names. EnsureKey later adds
  // more roles to the same folder.
  std::string dir;
  std::string Key(const std::string &name) const { return dir + "/" + name + ".key"; }
  std::string Cert(const std::string &name) const { return dir + "/" + name + ".pem"; }
};

constexpr char kOpenSslConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
# what the kernel's certs/default_x509.genkey asks for, with codeSigning
[kernel]
basicConstraints = critical,CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[plain]
subjectKeyIdentifier = hash
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = keyCertSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
# an issuer that is no CA: it may sign, but nothing it issues may chain
[notca]
basicConstraints = critical,CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[email]
basicConstraints = critical,CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = emailProtection
[encipher]
keyUsage = keyEncipherment
[ca_section]
default_ca = expired_ca
[expired_ca]
dir = .
database = ./index.txt
new_certs_dir = .
serial = ./serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
)";

// Created by the first SetUpTestSuite that finds it null and reset to null when a suite ends, so
// each suite built on TrustTest works with a fresh set of keys.
Keys *gKeys = nullptr;

// RSA for the kernel's own kind of key; P-256 elsewhere, as it is made at once
const std::vector<std::string> kRsa = {"-newkey", "rsa:2048"};
const std::vector<std::string> kEc = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};

// The role's name becomes the certificate's common name, which the expected warnings quote, as in
// /CN=rsa1024. With -nodes the key is stored unencrypted, so that the signing programs do not stop
// to ask for a passphrase.
bool SelfSigned(const Keys &k, const std::string &name, const std::string &section,
                const std::vector<std::string> &keyArgs = kEc) {
  std::vector<std::string> args = {"openssl", "req", "-x509"};
  args.insert(args.end(), keyArgs.begin(), keyArgs.end());
  std::vector<std::string> rest = {
      "-nodes", "-keyout", k.Key(name),   "-out",    k.Cert(name),           "-days",
      "3650",   "-subj",   "/CN=" + name, "-config", k.dir + "/openssl.cnf", "-extensions",
      section};
  args.insert(args.end(), rest.begin(), rest.end());
  return RunProgram(args);
}

// a key and certificate for name issued by the CA issuer
bool Issued(const Keys &k, const std::string &name, const std::string &issuer,
            const std::string &section, const std::vector<std::string> &keyArgs) {
  // This takes two steps: a request signed with the new key, then a certificate over it signed
  // with the issuer's key. The issuer's key and certificate must exist already.
  std::vector<std::string> req = {"openssl", "req", "-new"};
  req.insert(req.end(), keyArgs.begin(), keyArgs.end());
  const std::string csr = k.dir + "/" + name + ".csr";
  std::vector<std::string> rest = {"-nodes", "-keyout", k.Key(name),  "-out",   csr,
                                   "-subj",  "/CN=" + name, "-config", k.dir + "/openssl.cnf"};
  req.insert(req.end(), rest.begin(), rest.end());
  // Each certificate gets a number of its own because a signature can name its signer by issuer
  // and serial number. Two certificates from one CA with the same number could not be told apart.
  static int serial = 100;
  return RunProgram(req) &&
         RunProgram({"openssl", "x509", "-req", "-in", csr, "-CA", k.Cert(issuer), "-CAkey",
                     k.Key(issuer), "-set_serial", std::to_string(serial++), "-days", "3650",
                     "-extfile", k.dir + "/openssl.cnf", "-extensions", section, "-out",
                     k.Cert(name)});
}

void MakeKeys() {
  // The pointer is set before any step that can fail, so TearDownTestSuite still finds the folder
  // and removes it when key making stops halfway.
  gKeys = new Keys;
  char templ[] = "/tmp/pt-trust-keys-XXXXXX";
  // mkdtemp replaces the X characters inside templ itself, so the real folder name can be read
  // only after this call.
  ASSERT_NE(mkdtemp(templ), nullptr);
  gKeys->dir = templ;
  const Keys &k = *gKeys;
  WriteFile(k.dir + "/openssl.cnf", kOpenSslConfig);
  // The kernel role uses RSA. The self-signed roles after it take the default P-256 keys and
  // differ in their extension section, which is what the usage tests depend on.
  ASSERT_TRUE(SelfSigned(k, "kernel", "kernel", kRsa));
  ASSERT_TRUE(SelfSigned(k, "other", "kernel"));
  ASSERT_TRUE(SelfSigned(k, "plain", "plain"));
  ASSERT_TRUE(SelfSigned(k, "email", "email"));
  ASSERT_TRUE(SelfSigned(k, "encipher", "encipher"));
  ASSERT_TRUE(SelfSigned(k, "ec", "kernel"));
  ASSERT_TRUE(SelfSigned(k, "ca", "ca"));
  // The leaf comes after the CA because the CA's key signs it.
  ASSERT_TRUE(Issued(k, "leaf", "ca", "leaf", kRsa));
  // a signer whose validity ended in 2020: `openssl ca` takes explicit dates
  WriteFile(k.dir + "/index.txt", "");
  // openssl ca keeps a small database and expects both files to exist: an empty index and a first
  // serial number in hexadecimal.
  WriteFile(k.dir + "/serial", "01\n");
  ASSERT_TRUE(
      RunProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", k.Key("expired"), "-out", k.dir + "/expired.csr", "-subj",
                  "/CN=expired", "-config", k.dir + "/openssl.cnf"}));
  // The certificate is valid for one day, from 1 to 2 January 2020, so it is expired on any
  // machine with a sensible clock. The last argument runs the command inside the key folder, where
  // the relative paths of its configuration section lead.
  ASSERT_TRUE(RunProgram({"openssl",
                          "ca",
                          "-batch",
                          "-config",
                          k.dir + "/openssl.cnf",
                          "-name",
                          "expired_ca",
                          "-extensions",
                          "kernel",
                          "-selfsign",
                          "-keyfile",
                          k.Key("expired"),
                          "-in",
                          k.dir + "/expired.csr",
                          "-startdate",
                          "20200101000000Z",
                          "-enddate",
                          "20200102000000Z",
                          "-notext",
                          "-out",
                          k.Cert("expired")},
                         k.dir));
}

class TrustTest : public ::testing::Test {
protected:
  // googletest runs this once for each suite, including the parameterized ones derived from this
  // class. Making the keys here rather than in SetUp saves a series of openssl runs for every
  // test.
  static void SetUpTestSuite() {
    LogCapture::Get().Install();
    if (gKeys == nullptr) {
      MakeKeys();
    }
  }
  static void TearDownTestSuite() {
    if (gKeys != nullptr) {
      testsupport::RemoveTree(gKeys->dir);
      delete gKeys;
      gKeys = nullptr;
    }
  }

  void SetUp() override {
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(SignFileProgram().empty())
        << "sign-file not found: scripts/setup-deps installs linux-kbuild-6.1";
    // Each test starts with its own configuration, in which the kernel certificate is the anchor.
    // Clearing the log comes last, so that lines from the preparation are not counted against the
    // call under test.
    config_ = g_key_file_new();
    UseAnchors(K().Cert("kernel"));
    BrenTools_SetConfig(config_);
    LogCapture::Get().Clear();
  }
  void TearDown() override {
    // The library must let go of the configuration before it is freed, or it would be left holding
    // a dangling pointer.
    BrenTools_SetConfig(nullptr);
    g_key_file_free(config_);
  }

  const Keys &K() const { return *gKeys; }
  std::string Path(const std::string &name) const { return roots_.Top() + "/" + name; }
  // This changes the key file that was already handed to the library, without handing it over
  // again. The tests count on the next System_VerifyTrust call seeing the new value.
  void UseAnchors(const std::string &path) {
    g_key_file_set_string(config_, "brentools", "trust-anchors", path.c_str());
  }

  // a fresh file of content signed in place by sign-file
  std::string SignFile(const std::string &name, const std::string &signer,
                       const std::string &hash = "sha256", bool keyId = false) {
    // Size and seed both come from the length of the name, so the content can be worked out again.
    // "layout.bin" has 10 characters and gives 4096 + 10 = 4106 bytes, which
    // SignFileOutputIsTheKernelFormat relies on.
    std::string path = Path(name);
    SignFileContent(path, Content(4096 + name.size(), static_cast<unsigned>(name.size())), signer,
                    hash, keyId);
    return path;
  }
  void SignFileContent(const std::string &path, const std::string &content,
                       const std::string &signer, const std::string &hash = "sha256",
                       bool keyId = false) {
    WriteFile(path, content);
    // sign-file takes its arguments by position: the optional -k first, then the digest name, key,
    // certificate and file.
    std::vector<std::string> args = {SignFileProgram()};
    if (keyId) {
      args.push_back("-k");
    }
    std::vector<std::string> rest = {hash, K().Key(signer), K().Cert(signer), path};
    args.insert(args.end(), rest.begin(), rest.end());
    // A failure is recorded but does not stop the test, so a caller that needs a properly signed
    // file must check for failures afterwards.
    EXPECT_TRUE(RunProgram(args));
  }

  // content, `openssl cms -sign -binary -outform DER` over it, the trailer
  std::string CmsSign(const std::string &name, const std::string &signer,
                      const std::vector<std::string> &extra = {"-noattr"}) {
    // The default extra argument leaves out signed attributes, so the signature covers the content
    // directly. An empty list turns them on, and the signature then covers a set of attributes
    // that holds the content's digest.
    std::string path = Path(name);
    CmsSignContent(path, Content(3000 + name.size(), static_cast<unsigned>(name.size() * 7)),
                   signer, extra);
    return path;
  }
  void CmsSignContent(const std::string &path, const std::string &content,
                      const std::string &signer,
                      const std::vector<std::string> &extra = {"-noattr"}) {
    // The plain content and the bare signature stay beside the signed file under longer names, so
    // names within one test must not collide with them.
    std::string in = path + ".content", sig = path + ".p7s";
    WriteFile(in, content);
    // With -binary the content is signed byte for byte. Otherwise openssl would treat it as text
    // and convert line endings, and the signature would not match the raw file.
    std::vector<std::string> args = {
        "openssl", "cms",     "-sign",          "-binary", "-outform",      "DER",  "-in",
        in,        "-signer", K().Cert(signer), "-inkey",  K().Key(signer), "-out", sig};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(RunProgram(args));
    std::string der = ReadFile(sig);
    // The order is fixed by the format: content, signature, record, marker. The record must carry
    // the exact DER length, because that is how the start of the signature is found.
    WriteFile(path, content + der + Trailer(static_cast<uint32_t>(der.size())));
  }

  void ExpectTrusted(const std::string &path) {
    LogCapture::Get().Clear();
    SetLastError(12345);
    LONG result = System_VerifyTrust(path.c_str());
    EXPECT_EQ(Hex(result), Hex(0)) << path;
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(LogCapture::Get().Texts("brentools").empty());
    EXPECT_EQ(PendingOpenSslError(), 0ul);
    // a trusted file leaves no cause of an earlier refusal behind
    g_autofree gchar *cause = System_TrustLastCause();
    EXPECT_EQ(cause, nullptr) << cause;
  }

  // refused with code, in the result and the last error, with one warning
  // that names the path; returns that line
  std::string ExpectRefused(const std::string &path, LONG code) {
    LogCapture::Get().Clear();
    SetLastError(0);
    LONG result = System_VerifyTrust(path.c_str());
    EXPECT_EQ(Hex(result), Hex(code)) << path;
    EXPECT_EQ(Hex(static_cast<LONG>(GetLastError())), Hex(code));
    EXPECT_EQ(PendingOpenSslError(), 0ul);
    std::vector<std::string> lines;
    for (const auto &line : LogCapture::Get().Lines()) {
      if (line.domain == "brentools") {
        EXPECT_EQ(line.level, G_LOG_LEVEL_WARNING) << line.text;
        lines.push_back(line.text);
      }
    }
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) {
      return "";
    }
    std::string prefix = "System_VerifyTrust: '" + path + "' is not trusted: ";
    EXPECT_EQ(lines[0].compare(0, prefix.size(), prefix), 0) << lines[0];
    EXPECT_NE(lines[0].find(Hex(code) + ")\n"), std::string::npos) << lines[0];
    // the caller's record gets the cause of the warning, word for word
    g_autofree gchar *cause = System_TrustLastCause();
    EXPECT_EQ(std::string(cause != nullptr ? cause : "(none)"),
              lines[0].substr(prefix.size(), lines[0].size() - prefix.size() -
                                                 strlen(" (0x00000000)\n")));
    EXPECT_NE(System_TrustCodeName(code), nullptr) << Hex(code);
    return lines[0];
  }

  // the signed file with its trailer replaced
  std::string WithTrailer(const std::string &signedPath, const std::string &name,
                          const std::function<void(std::string &info)> &edit) {
    // Only the 12-byte record is handed to the edit, and it goes back to the same place, 40 bytes
    // before the end, so content, signature and marker keep their bytes. The result is a new file
    // and the source can be used again. The source must already have a trailer.
    std::string bytes = ReadFile(signedPath);
    std::string info = bytes.substr(bytes.size() - kMagicLen - kInfoLen, kInfoLen);
    edit(info);
    bytes.replace(bytes.size() - kMagicLen - kInfoLen, kInfoLen, info);
    WriteFile(Path(name), bytes);
    return Path(name);
  }

  // A temporary folder for this test's own files, separate from the key folder, which the whole
  // suite shares.
  testsupport::TempRoots roots_;
  GKeyFile *config_ = nullptr;
};

// Each byte passes through uint8_t first. A char that is signed would turn a byte such as 0x80
// into a negative number and fill the upper bits of the result. The bytes 00 00 01 2C give 300.
uint32_t SigLen(const std::string &info) {
  return (uint32_t{static_cast<uint8_t>(info[8])} << 24) |
         (uint32_t{static_cast<uint8_t>(info[9])} << 16) |
         (uint32_t{static_cast<uint8_t>(info[10])} << 8) | uint32_t{static_cast<uint8_t>(info[11])};
}

// The inverse of SigLen. It overwrites the last four of the record's twelve bytes and leaves the
// other fields as they were.
void SetSigLen(std::string &info, uint32_t len) {
  info[8] = static_cast<char>(len >> 24);
  info[9] = static_cast<char>(len >> 16);
  info[10] = static_cast<char>(len >> 8);
  info[11] = static_cast<char>(len);
}

// --- what verifies -------------------------------------------------------

TEST_F(TrustTest, SignFileSignatureVerifies) {
  // sign-file puts no certificate in: the signer is found among the anchors
  // by issuer and serial number
  ExpectTrusted(SignFile("installer.bin", "kernel"));
}

TEST_F(TrustTest, SignFileWithKeyIdAndSha512Verifies) {
  // -k names the signer by subject key id
  ExpectTrusted(SignFile("installer-k.bin", "kernel", "sha512", true));
}

// The anchor has to be changed to match, because SetUp trusts just the RSA certificate.
TEST_F(TrustTest, SignFileWithEcKeyVerifies) {
  UseAnchors(K().Cert("ec"));
  ExpectTrusted(SignFile("installer-ec.bin", "ec", "sha384"));
}

TEST_F(TrustTest, SignFileOutputIsTheKernelFormat) {
  std::string path = SignFile("layout.bin", "kernel");
  std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), 4096 + kMagicLen + kInfoLen);
  EXPECT_EQ(bytes.substr(bytes.size() - kMagicLen), std::string(kMagic, kMagicLen));
  std::string info = bytes.substr(bytes.size() - kMagicLen - kInfoLen, kInfoLen);
  EXPECT_EQ(info[2], 2); // PKCS#7
  // The parts must add up exactly: 4096 + 10 bytes of content, the signature, the 12-byte record
  // and the 28-byte marker. An extra padding byte anywhere would break the sum.
  EXPECT_EQ(bytes.size(), 4096 + 10 + SigLen(info) + kInfoLen + kMagicLen);
}

TEST_F(TrustTest, OpensslCmsSignatureVerifies) {
  ExpectTrusted(CmsSign("cms.bin", "kernel")); // the signer's certificate is in it
}

// Without the embedded certificate the signer has to be found among the anchors, as with the
// output of sign-file.
TEST_F(TrustTest, OpensslCmsWithoutCertificatesVerifies) {
  ExpectTrusted(CmsSign("cms-nocerts.bin", "kernel", {"-noattr", "-nocerts"}));
}

TEST_F(TrustTest, OpensslCmsWithSignedAttributesVerifies) {
  ExpectTrusted(CmsSign("cms-attrs.bin", "kernel", {}));
}

// A certificate without usage extensions is not restricted, so it passes.
// SignerNotMeantForCodeSigningIsRefused covers extensions that are present and do not allow this
// use.
TEST_F(TrustTest, SignerWithoutUsageExtensionsVerifies) {
  UseAnchors(K().Cert("plain"));
  ExpectTrusted(CmsSign("plain.bin", "plain"));
}

TEST_F(TrustTest, LeafChainingToAnchorCaVerifies) {
  UseAnchors(K().Cert("ca"));
  // The CA's certificate is in the signature as well as among the anchors here. The next call
  // leaves it out of the signature, and the chain must still be completed from the anchor.
  ExpectTrusted(CmsSign("chain.bin", "leaf", {"-noattr", "-certfile", K().Cert("ca")}));
  ExpectTrusted(CmsSign("chain-leaf-only.bin", "leaf")); // the CA's certificate is the anchor
}

TEST_F(TrustTest, SignerThatIsItselfAnAnchorVerifies) {
  // the leaf is not self-signed, but it is an anchor
  UseAnchors(K().Cert("leaf"));
  // The chain may end at the leaf: its issuer is neither in the signature nor among the anchors,
  // and that must not matter.
  ExpectTrusted(CmsSign("leaf-anchor.bin", "leaf"));
}

TEST_F(TrustTest, AnchorsAsAFolder) {
  std::string folder = Path("anchors.d");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // The kernel certificate is present just as a .crt file and the CA as the first of two
  // certificates in a .pem file. The two trusted cases below therefore show that both endings are
  // read and that a file may hold several certificates.
  WriteFile(folder + "/other.pem", ReadFile(K().Cert("other")));
  WriteFile(folder + "/kernel.crt", ReadFile(K().Cert("kernel")));
  WriteFile(folder + "/ca.pem", ReadFile(K().Cert("ca")) + ReadFile(K().Cert("other")));
  WriteFile(folder + "/README", "not a certificate\n");
  ASSERT_EQ(mkdir((folder + "/sub.pem").c_str(), 0755), 0); // a folder: skipped
  UseAnchors(folder);
  ExpectTrusted(SignFile("folder.bin", "kernel"));
  ExpectTrusted(CmsSign("folder-chain.bin", "leaf"));
  // The folder does not hold this signer, so a folder of valid anchors still refuses it as an
  // untrusted root.
  ExpectRefused(CmsSign("folder-untrusted.bin", "plain"), CERT_E_UNTRUSTEDROOT);
}

// The same unchanged file is trusted, refused and trusted again, so neither the anchors nor an
// earlier verdict may be kept between calls.
TEST_F(TrustTest, ConfigurationIsReadAtEachCall) {
  std::string path = SignFile("reload.bin", "kernel");
  ExpectTrusted(path);
  UseAnchors(K().Cert("other"));
  ExpectRefused(path, CERT_E_UNTRUSTEDROOT);
  UseAnchors(K().Cert("kernel"));
  ExpectTrusted(path);
}

// --- no signature, or a damaged one ---------------------------------------

TEST_F(TrustTest, FileWithoutTrailerHasNoSignature) {
  WriteFile(Path("plain.bin"), Content(5000, 1));
  std::string line = ExpectRefused(Path("plain.bin"), TRUST_E_NOSIGNATURE);
  EXPECT_NE(line.find("no signature is appended"), std::string::npos) << line;
  WriteFile(Path("empty.bin"), "");
  ExpectRefused(Path("empty.bin"), TRUST_E_NOSIGNATURE);
}

TEST_F(TrustTest, MarkerWithoutRecordHasNoSignature) {
  // The file is the marker and nothing else, so there is no room for a record before it.
  WriteFile(Path("magic.bin"), std::string(kMagic, kMagicLen));
  ExpectRefused(Path("magic.bin"), TRUST_E_NOSIGNATURE);
  // 11 bytes before the marker are one fewer than a record needs, which makes this 39-byte file
  // the longest that is still too short.
  WriteFile(Path("short.bin"), std::string(11, '\0') + std::string(kMagic, kMagicLen));
  ExpectRefused(Path("short.bin"), TRUST_E_NOSIGNATURE);
}

TEST_F(TrustTest, EmptySignatureHasNoSignature) {
  std::string path = WithTrailer(SignFile("zero.src", "kernel"), "zero.bin",
                                 [](std::string &info) { SetSigLen(info, 0); });
  ExpectRefused(path, TRUST_E_NOSIGNATURE);
  // a SignedData with certificates and no signer (a "degenerate" PKCS#7)
  std::string der = Path("degenerate.p7");
  // This command packs certificates into a PKCS#7 structure without signing anything. It parses
  // well, but with no signer in it there is no signature to check.
  ASSERT_TRUE(RunProgram({"openssl", "crl2pkcs7", "-nocrl", "-certfile", K().Cert("kernel"),
                          "-outform", "DER", "-out", der}));
  std::string sig = ReadFile(der);
  WriteFile(Path("degenerate.bin"),
            Content(100, 3) + sig + Trailer(static_cast<uint32_t>(sig.size())));
  ExpectRefused(Path("degenerate.bin"), TRUST_E_NOSIGNATURE);
}

TEST_F(TrustTest, LengthsThatLieAreBadDigests) {
  std::string source = SignFile("lie.src", "kernel");
  size_t fileSize = ReadFile(source).size();
  // The claimed length is that of the whole file, 40 bytes more than there is room for before the
  // record.
  ExpectRefused(
      WithTrailer(source, "huge.bin",
                  [&](std::string &info) { SetSigLen(info, static_cast<uint32_t>(fileSize)); }),
      TRUST_E_BAD_DIGEST);
  // The largest value the field can hold. Adding the trailer's 40 bytes to it in 32 bits would
  // wrap to a small number and make the length look acceptable.
  ExpectRefused(
      WithTrailer(source, "max.bin", [](std::string &info) { SetSigLen(info, 0xFFFFFFFFu); }),
      TRUST_E_BAD_DIGEST);
  // The signature is found by counting back from the record, so a length one too small makes it
  // start at the second byte of the DER. One too large, as in the next case, takes in the last
  // byte of the content.
  ExpectRefused(WithTrailer(source, "shorter.bin",
                            [](std::string &info) { SetSigLen(info, SigLen(info) - 1); }),
                TRUST_E_BAD_DIGEST);
  ExpectRefused(WithTrailer(source, "longer.bin",
                            [](std::string &info) { SetSigLen(info, SigLen(info) + 1); }),
                TRUST_E_BAD_DIGEST);
  // exactly the whole room before the trailer: the DER starts in the content
  ExpectRefused(WithTrailer(source, "all.bin",
                            [&](std::string &info) {
                              // The 40 is the record plus the marker, 12 + 28. This length fits
                              // the file and leaves an empty content, so the range check passes
                              // and the parsing has to fail.
                              SetSigLen(info, static_cast<uint32_t>(fileSize - 40));
                            }),
                TRUST_E_BAD_DIGEST);
}

TEST_F(TrustTest, RecordFieldsAreChecked) {
  std::string source = SignFile("fields.src", "kernel");
  // Another id type means a kind of signature that is not handled, hence a different code from the
  // three cases below. In those, a field that must be zero for PKCS#7 is set: padding, algorithm
  // and signer length.
  ExpectRefused(WithTrailer(source, "idtype.bin", [](std::string &info) { info[2] = 1; }),
                TRUST_E_SUBJECT_FORM_UNKNOWN);
  ExpectRefused(WithTrailer(source, "pad.bin", [](std::string &info) { info[7] = 1; }),
                TRUST_E_BAD_DIGEST);
  ExpectRefused(WithTrailer(source, "algo.bin", [](std::string &info) { info[0] = 1; }),
                TRUST_E_BAD_DIGEST);
  ExpectRefused(WithTrailer(source, "signer.bin", [](std::string &info) { info[3] = 4; }),
                TRUST_E_BAD_DIGEST);
}

TEST_F(TrustTest, SignatureThatDoesNotParseIsABadDigest) {
  std::string garbage = Content(300, 9);
  // The trailer is correct and its 300 matches the bytes before it, so only the parsing of the
  // signature can fail.
  WriteFile(Path("garbage.bin"), Content(1000, 2) + garbage + Trailer(300));
  std::string line = ExpectRefused(Path("garbage.bin"), TRUST_E_BAD_DIGEST);
  EXPECT_NE(line.find("does not parse"), std::string::npos) << line;
}

TEST_F(TrustTest, AttachedSignatureIsRefused) {
  // With -nodetach the signature carries its own copy of the content. It would verify against that
  // copy whatever the file holds, so this form must be refused.
  ExpectRefused(CmsSign("attached.bin", "kernel", {"-noattr", "-nodetach"}), TRUST_E_BAD_DIGEST);
}

TEST_F(TrustTest, ContentChangedAfterSigningIsABadDigest) {
  // The three files differ in how the digest is bound: sign-file, CMS over the content, and CMS
  // over signed attributes. The flipped bit is at offset 17, well inside contents of more than
  // 3000 bytes.
  for (const auto &path :
       {SignFile("changed-sf.bin", "kernel"), CmsSign("changed-cms.bin", "kernel"),
        CmsSign("changed-attrs.bin", "kernel", {})}) {
    std::string bytes = ReadFile(path);
    bytes[17] = static_cast<char>(bytes[17] ^ 0x01);
    WriteFile(path, bytes);
    ExpectRefused(path, TRUST_E_BAD_DIGEST);
  }
  // and a byte appended to the content (it moves with the signature)
  std::string src = CmsSign("longer-content.src", "kernel");
  std::string bytes = ReadFile(src);
  // The extra byte goes in front. Signature and trailer keep their distance from the end and are
  // still found, so the longer content is the only thing wrong.
  WriteFile(Path("longer-content.bin"), "x" + bytes);
  ExpectRefused(Path("longer-content.bin"), TRUST_E_BAD_DIGEST);
}

TEST_F(TrustTest, ChangedSignatureValueIsABadDigest) {
  std::string path = SignFile("sigflip.bin", "kernel");
  std::string bytes = ReadFile(path);
  size_t last = bytes.size() - kMagicLen - kInfoLen - 1; // the last byte of the RSA value
  bytes[last] = static_cast<char>(bytes[last] ^ 0x80);
  WriteFile(path, bytes);
  ExpectRefused(path, TRUST_E_BAD_DIGEST);
}

// The signature itself is correct and its signer is an anchor. The digest algorithm alone leads to
// the refusal, with a code that differs from that of a damaged file.
TEST_F(TrustTest, WeakDigestIsRefused) {
  std::string line =
      ExpectRefused(CmsSign("sha1.bin", "kernel", {"-noattr", "-md", "sha1"}), NTE_BAD_ALGID);
  EXPECT_NE(line.find("SHA1"), std::string::npos) << line;
}

// --- signers that are not trusted ------------------------------------------

// the names a run's record prints beside each code
TEST(TrustCodeName, EachCodeHasItsName_OtherCodesNone) {
  struct Case {
    LONG code;
    const char *name;
  } cases[] = {
      {TRUST_E_NOSIGNATURE, "TRUST_E_NOSIGNATURE"},
      {TRUST_E_SUBJECT_FORM_UNKNOWN, "TRUST_E_SUBJECT_FORM_UNKNOWN"},
      {TRUST_E_SUBJECT_NOT_TRUSTED, "TRUST_E_SUBJECT_NOT_TRUSTED"},
      {TRUST_E_BAD_DIGEST, "TRUST_E_BAD_DIGEST"},
      {TRUST_E_CERT_SIGNATURE, "TRUST_E_CERT_SIGNATURE"},
      {CERT_E_EXPIRED, "CERT_E_EXPIRED"},
      {CERT_E_UNTRUSTEDROOT, "CERT_E_UNTRUSTEDROOT"},
      {CERT_E_CHAINING, "CERT_E_CHAINING"},
      {CERT_E_INVALID_POLICY, "CERT_E_INVALID_POLICY"},
      {CERT_E_WRONG_USAGE, "CERT_E_WRONG_USAGE"},
      {NTE_BAD_ALGID, "NTE_BAD_ALGID"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), "ERROR_FILE_TOO_LARGE"},
      {HRESULT_FROM_WIN32(2), "WIN32 error 2"},
      {S_OK, nullptr},
      {static_cast<LONG>(0x80004005u), nullptr},
  };
  for (const Case &c : cases) {
    const char *name = System_TrustCodeName(c.code);
    EXPECT_STREQ(name, c.name) << Hex(c.code);
  }
}

TEST_F(TrustTest, WrongAnchorIsAnUntrustedRoot) {
  UseAnchors(K().Cert("other"));
  ExpectRefused(SignFile("wrong-sf.bin", "kernel"), CERT_E_UNTRUSTEDROOT);
  ExpectRefused(CmsSign("wrong-cms.bin", "kernel"), CERT_E_UNTRUSTEDROOT);
  // Carrying the CA's certificate in the signature completes the chain but does not make its root
  // trusted. Only the configured anchors can do that.
  ExpectRefused(CmsSign("wrong-leaf.bin", "leaf", {"-noattr", "-certfile", K().Cert("ca")}),
                CERT_E_UNTRUSTEDROOT);
}

// Keys that only the key-strength cases use, made when first asked for, so
// the other tests do not wait for them.
struct KeyRecipe {
  std::vector<std::string> keyArgs;
  const char *section;
  const char *issuer; // nullptr: self-signed
};

const std::map<std::string, KeyRecipe> &KeyRecipes() {
  static const std::map<std::string, KeyRecipe> recipes = {
      {"rsa1024", {{"-newkey", "rsa:1024"}, "kernel", nullptr}},
      {"ecp192", {{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-192"}, "kernel", nullptr}},
      {"ecp224", {{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp224r1"}, "kernel", nullptr}},
      {"dsa", {{"-newkey", "dsa:DSA_PARAMS"}, "kernel", nullptr}},
      {"weakca", {{"-newkey", "rsa:1024"}, "ca", nullptr}},
      {"underweak", {kEc, "leaf", "weakca"}},
      {"weakmid", {{"-newkey", "rsa:1024"}, "ca", "ca"}},
      {"undermid", {kEc, "leaf", "weakmid"}},
      {"edca", {{"-newkey", "ed25519"}, "ca", nullptr}},
      {"undered", {kRsa, "leaf", "edca"}},
      // chains through an intermediate of the anchor "ca"
      {"mid", {kEc, "ca", "ca"}},
      {"undermid-good", {kEc, "leaf", "mid"}},
      {"notca", {kEc, "notca", "ca"}},
      {"undernotca", {kEc, "leaf", "notca"}},
  };
  return recipes;
}

bool EnsureKey(const Keys &k, const std::string &name) {
  // An existing certificate means the role is ready. This also covers the roles from MakeKeys,
  // such as "kernel" and "ca", which have no recipe, and for which the lookup below would throw.
  if (access(k.Cert(name).c_str(), F_OK) == 0) {
    return true;
  }
  const KeyRecipe &recipe = KeyRecipes().at(name);
  std::vector<std::string> keyArgs = recipe.keyArgs;
  if (keyArgs.back() == "dsa:DSA_PARAMS") {
    // DSA of 2048 bits: refused for its kind, not its size
    std::string params = k.dir + "/dsa.params";
    if (!RunProgram({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                     "dsa_paramgen_bits:2048", "-out", params})) {
      return false;
    }
    keyArgs.back() = "dsa:" + params;
  }
  if (recipe.issuer == nullptr) {
    return SelfSigned(k, name, recipe.section, keyArgs);
  }
  // The issuer is made first, by recursion, because its key must sign this certificate. For
  // "undermid" that means "weakmid", whose own issuer "ca" already exists.
  return EnsureKey(k, recipe.issuer) && Issued(k, name, recipe.issuer, recipe.section, keyArgs);
}

// A key below RSA 2048 / EC 256 bits, or of another kind than RSA, EC,
// Ed25519 and Ed448, anywhere from the signer to its anchor, is refused with
// a code of its own; OpenSSL's chain check (no security level set) takes them.
struct KeyStrengthCase {
  // A code of 0 marks a case that must be trusted, in which the cause is not looked at.
  const char *name;
  const char *signer;
  const char *anchor;
  bool signFile; // else openssl cms, with the signer's certificate in it
  LONG code;
  const char *cause;             // in the warning
  const char *issuer = nullptr; // a certificate between signer and anchor, put in too
};

// googletest finds this overload through the type's namespace and prints the case's name instead
// of its raw bytes.
void PrintTo(const KeyStrengthCase &c, std::ostream *os) { *os << c.name; }

class TrustKeyStrengthTest : public TrustTest,
                             public ::testing::WithParamInterface<KeyStrengthCase> {};

TEST_P(TrustKeyStrengthTest, WeakKeysAreRefusedStrongOnesTrusted) {
  const KeyStrengthCase &c = GetParam();
  ASSERT_TRUE(EnsureKey(K(), c.signer));
  // Signer and anchor are often the same role, in which case this second call finds the
  // certificate and returns at once.
  ASSERT_TRUE(EnsureKey(K(), c.anchor));
  UseAnchors(K().Cert(c.anchor));
  std::string name = std::string(c.name) + ".bin";
  std::vector<std::string> extra = {"-noattr"};
  if (c.issuer != nullptr) {
    extra.insert(extra.end(), {"-certfile", K().Cert(c.issuer)});
  }
  // The extra arguments apply to openssl cms alone. sign-file puts no certificates in, so a case
  // with an issuer in between has to use CMS.
  std::string path = c.signFile ? SignFile(name, c.signer) : CmsSign(name, c.signer, extra);
  if (c.code == 0) {
    ExpectTrusted(path);
    return;
  }
  std::string line = ExpectRefused(path, c.code);
  EXPECT_NE(line.find(c.cause), std::string::npos) << line;
}

// The weak key is placed in turn at the signer, the anchor and an issuer between them, and the
// expected text says which of the three was blamed. The last three cases are strong chains that
// guard against refusing too much, one of them with an Ed25519 anchor.
INSTANTIATE_TEST_SUITE_P(
    Keys, TrustKeyStrengthTest,
    ::testing::Values(
        KeyStrengthCase{"Rsa1024SignFile", "rsa1024", "rsa1024", true, CERT_E_INVALID_POLICY,
                        "the signer /CN=rsa1024 has an RSA key of 1024 bits"},
        KeyStrengthCase{"Rsa1024Cms", "rsa1024", "rsa1024", false, CERT_E_INVALID_POLICY,
                        "the signer /CN=rsa1024 has an RSA key of 1024 bits"},
        KeyStrengthCase{"EcP192SignFile", "ecp192", "ecp192", true, CERT_E_INVALID_POLICY,
                        "has an EC key of 192 bits"},
        KeyStrengthCase{"EcP192Cms", "ecp192", "ecp192", false, CERT_E_INVALID_POLICY,
                        "has an EC key of 192 bits"},
        KeyStrengthCase{"EcSecp224Cms", "ecp224", "ecp224", false, CERT_E_INVALID_POLICY,
                        "has an EC key of 224 bits"},
        KeyStrengthCase{"Dsa2048Cms", "dsa", "dsa", false, CERT_E_INVALID_POLICY, "has a DSA key"},
        KeyStrengthCase{"StrongSignerUnderWeakAnchor", "underweak", "weakca", false,
                        CERT_E_INVALID_POLICY,
                        "the trust anchor /CN=weakca has an RSA key of 1024 bits"},
        KeyStrengthCase{"StrongSignerUnderWeakIssuer", "undermid", "ca", false,
                        CERT_E_INVALID_POLICY, "the issuer /CN=weakmid has an RSA key of 1024 bits",
                        "weakmid"},
        KeyStrengthCase{"Rsa2048SignFile", "kernel", "kernel", true, 0, ""},
        KeyStrengthCase{"EcP256Cms", "other", "other", false, 0, ""},
        KeyStrengthCase{"RsaSignerUnderEd25519Anchor", "undered", "edca", false, 0, ""}),
    [](const ::testing::TestParamInfo<KeyStrengthCase> &info) { return info.param.name; });

// A copy of a certificate with the last byte of its signature changed: it
// still parses, but its issuer never signed it.
bool CorruptedSignatureCopy(const Keys &k, const std::string &name, const std::string &copy) {
  const std::string der = k.dir + "/" + copy + ".der";
  if (!RunProgram({"openssl", "x509", "-in", k.Cert(name), "-outform", "DER", "-out", der})) {
    return false;
  }
  std::string bytes = ReadFile(der);
  if (bytes.empty()) {
    return false;
  }
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  WriteFile(der, bytes);
  return RunProgram({"openssl", "x509", "-inform", "DER", "-in", der, "-out", k.Cert(copy)});
}

// The chain from the signer through an intermediate to the anchor: each
// fault of a link gets its own code.
struct ChainCase {
  const char *name;
  const char *signer;
  const char *intermediate; // put into the signature beside the signer
  LONG code;                // 0: trusted
  const char *cause;        // in the warning
};

void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.name; }

class TrustChainTest : public TrustTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(TrustChainTest, EachFaultOfALinkHasItsCode) {
  const ChainCase &c = GetParam();
  ASSERT_TRUE(EnsureKey(K(), c.signer));
  std::string intermediate = c.intermediate;
  if (intermediate == "mid-corrupted") {
    ASSERT_TRUE(EnsureKey(K(), "mid"));
    ASSERT_TRUE(CorruptedSignatureCopy(K(), "mid", intermediate));
  } else {
    ASSERT_TRUE(EnsureKey(K(), intermediate));
  }
  UseAnchors(K().Cert("ca"));
  std::string path = CmsSign(std::string(c.name) + ".bin", c.signer,
                             {"-noattr", "-certfile", K().Cert(intermediate)});
  if (c.code == 0) {
    ExpectTrusted(path);
    return;
  }
  std::string line = ExpectRefused(path, c.code);
  EXPECT_NE(line.find(c.cause), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Chains, TrustChainTest,
    ::testing::Values(ChainCase{"ThroughAGoodIntermediate", "undermid-good", "mid", 0, ""},
                      // the intermediate's own signature, by the anchor, does not verify
                      ChainCase{"IntermediateWithACorruptedSignature", "undermid-good",
                                "mid-corrupted", TRUST_E_CERT_SIGNATURE,
                                "certificate signature failure"},
                      // the issuer of the signer is no CA (basicConstraints CA:FALSE)
                      ChainCase{"IssuerThatIsNoCa", "undernotca", "notca", CERT_E_CHAINING,
                                "invalid CA certificate"}),
    [](const ::testing::TestParamInfo<ChainCase> &info) { return info.param.name; });

TEST_F(TrustTest, LeafWithoutItsCertificateDoesNotChain) {
  // the anchor is the CA, but the leaf's certificate is nowhere to be found
  UseAnchors(K().Cert("ca"));
  // The signature names its signer only by issuer and serial number. The CA could vouch for that
  // certificate, but without the certificate there is no public key to check with.
  std::string line = ExpectRefused(CmsSign("nocert-leaf.bin", "leaf", {"-noattr", "-nocerts"}),
                                   CERT_E_UNTRUSTEDROOT);
  EXPECT_NE(line.find("neither in the signature nor among the anchors"), std::string::npos);
}

TEST_F(TrustTest, ExpiredSignerIsRefused) {
  // The expired certificate is itself the anchor, so being trusted directly does not excuse it
  // from the validity dates.
  UseAnchors(K().Cert("expired"));
  std::string line = ExpectRefused(SignFile("expired-sf.bin", "expired"), CERT_E_EXPIRED);
  EXPECT_NE(line.find("certificate has expired"), std::string::npos) << line;
  ExpectRefused(CmsSign("expired-cms.bin", "expired"), CERT_E_EXPIRED);
}

TEST_F(TrustTest, SignerNotMeantForCodeSigningIsRefused) {
  // This certificate allows digital signatures but limits its extended usage to e-mail. The second
  // one has no extended usage and fails on its key usage, which permits key encipherment alone.
  UseAnchors(K().Cert("email"));
  ExpectRefused(CmsSign("email.bin", "email"), CERT_E_WRONG_USAGE);
  UseAnchors(K().Cert("encipher"));
  ExpectRefused(CmsSign("encipher.bin", "encipher"), CERT_E_WRONG_USAGE);
}

// --- no anchors -------------------------------------------------------------

TEST_F(TrustTest, MissingAnchorsTrustNothing) {
  std::string path = SignFile("no-anchors.bin", "kernel");
  UseAnchors(Path("missing.pem"));
  // Having no usable anchors has a code of its own, separate from CERT_E_UNTRUSTEDROOT, which
  // means that anchors were loaded and the signer leads to none of them.
  std::string line = ExpectRefused(path, TRUST_E_SUBJECT_NOT_TRUSTED);
  EXPECT_NE(line.find(Path("missing.pem")), std::string::npos) << line;
  UseAnchors("");
  ExpectRefused(path, TRUST_E_SUBJECT_NOT_TRUSTED);
}

TEST_F(TrustTest, EmptyOrDamagedAnchorsTrustNothing) {
  std::string path = SignFile("bad-anchors.bin", "kernel");
  WriteFile(Path("empty.pem"), "");
  UseAnchors(Path("empty.pem"));
  ExpectRefused(path, TRUST_E_SUBJECT_NOT_TRUSTED);
  WriteFile(Path("text.pem"), "hello\n");
  UseAnchors(Path("text.pem"));
  ExpectRefused(path, TRUST_E_SUBJECT_NOT_TRUSTED);
  // a certificate block whose body is damaged fails the whole file
  std::string pem = ReadFile(K().Cert("kernel"));
  std::string damaged = pem;
  // The first newline ends the BEGIN line, so 20 places further is inside the base64 body, where
  // '*' is not a legal character.
  damaged[damaged.find('\n') + 20] = '*';
  // A good certificate stands before the damaged one. If it were kept, the result would be
  // CERT_E_UNTRUSTEDROOT, so the expected code shows that the whole file was dropped.
  WriteFile(Path("damaged.pem"), ReadFile(K().Cert("other")) + damaged);
  UseAnchors(Path("damaged.pem"));
  ExpectRefused(path, TRUST_E_SUBJECT_NOT_TRUSTED);
  // an empty folder, and one without PEM files
  ASSERT_EQ(mkdir(Path("empty.d").c_str(), 0755), 0);
  UseAnchors(Path("empty.d"));
  ExpectRefused(path, TRUST_E_SUBJECT_NOT_TRUSTED);
  // The folder is no longer empty, but a .der name is not among the endings that are read, so the
  // outcome is the same.
  WriteFile(Path("empty.d/kernel.der"), "x");
  ExpectRefused(path, TRUST_E_SUBJECT_NOT_TRUSTED);
  // a FIFO is not waited on
  ASSERT_EQ(mkfifo(Path("fifo.pem").c_str(), 0644), 0);
  UseAnchors(Path("fifo.pem"));
  ExpectRefused(path, TRUST_E_SUBJECT_NOT_TRUSTED);
}

TEST_F(TrustTest, WithoutConfigurationTheDefaultAnchorsAreUsed) {
  // Anchors installed on the machine would be loaded and lead to another code, so the test can say
  // something only where the default path does not exist.
  if (access(BRENTOOLS_TRUST_ANCHORS_DEFAULT, F_OK) == 0) {
    GTEST_SKIP() << BRENTOOLS_TRUST_ANCHORS_DEFAULT << " exists on this machine";
  }
  std::string path = SignFile("default.bin", "kernel");
  // TearDown still frees the key file through config_, so detaching it here does not leak it.
  BrenTools_SetConfig(nullptr);
  std::string line = ExpectRefused(path, TRUST_E_SUBJECT_NOT_TRUSTED);
  EXPECT_NE(line.find(BRENTOOLS_TRUST_ANCHORS_DEFAULT), std::string::npos) << line;
}

// --- what the path is --------------------------------------------------------

TEST_F(TrustTest, PathsThatAreNoRegularFile) {
  std::string good = SignFile("target.bin", "kernel");
  // The link leads to a correctly signed file, so the refusal can only be due to the link itself.
  ASSERT_EQ(symlink(good.c_str(), Path("link.bin").c_str()), 0);
  ExpectRefused(Path("link.bin"), TRUST_E_SUBJECT_FORM_UNKNOWN);
  ASSERT_EQ(mkfifo(Path("fifo.bin").c_str(), 0644), 0);
  ExpectRefused(Path("fifo.bin"), TRUST_E_SUBJECT_FORM_UNKNOWN); // not waited on
  ExpectRefused(roots_.Top(), TRUST_E_SUBJECT_FORM_UNKNOWN);
  ExpectRefused(Path("missing.bin"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Hex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), "0x80070002");
  // Here a regular file is used as if it were a folder, which is reported as a bad path and not as
  // a missing file.
  ExpectRefused(good + "/below", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  ExpectRefused("", E_INVALIDARG);
  SetLastError(0);
  // Null is called directly because ExpectRefused builds its expected warning from the path.
  EXPECT_EQ(Hex(System_VerifyTrust(nullptr)), Hex(E_INVALIDARG));
  EXPECT_EQ(Hex(static_cast<LONG>(GetLastError())), Hex(E_INVALIDARG));
}

TEST_F(TrustTest, FilesLargerThan256MiBAreRefused) {
  std::string path = Path("sparse.bin");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a file with one byte more than the cap without writing data, so it takes next
  // to no disk space.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(BRENTOOLS_TRUST_MAX_FILE_SIZE + 1)), 0);
  close(fd);
  ExpectRefused(path, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  // exactly the cap is read (and has no trailer)
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(BRENTOOLS_TRUST_MAX_FILE_SIZE)), 0);
  // Getting as far as the missing trailer proves that a file of exactly the cap passes the size
  // check.
  ExpectRefused(path, TRUST_E_NOSIGNATURE);
}

// --- the file is read in pieces ---------------------------------------------

// Content of two of the check's reads and a part, so that a change at the
// start, at the end and on either side of a seam between reads each lands in
// a read of its own.
constexpr size_t kPiece = BRENTOOLS_MODSIG_CONTENT_READ_LEN;
// The seams fall at kPiece and 2 * kPiece, and the third read is a short one of 4321 bytes.
constexpr size_t kPiecesContent = 2 * kPiece + 4321;

enum class Signing { kSignFile, kCmsWithAttributes, kCmsWithoutAttributes };

// The edit and the shell command act at different times. The edit changes the file before the
// check begins, and the command changes it while the check is under way.
struct PiecesCase {
  const char *name;
  Signing signing;
  // changes the signed file (its content is kPiecesContent bytes), or null
  void (*edit)(std::string &bytes);
  // shell commands run on the file ("$1") once its signature is read and
  // before its content is, or null
  const char *beforeContent;
  LONG code;
  const char *cause; // in the warning
};

void PrintTo(const PiecesCase &c, std::ostream *os) { *os << c.name; }

void FlipByte(std::string &bytes, size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x01); }
// The offset just past the last signature byte, which is also where the record begins.
size_t SignatureEnd(const std::string &bytes) { return bytes.size() - kMagicLen - kInfoLen; }
// The change is applied in signed arithmetic so that -1 works, and then stored back. The
// signature's bytes are not touched, only the claim about how many there are.
void EditSigLen(std::string &bytes, long change) {
  std::string info = bytes.substr(SignatureEnd(bytes), kInfoLen);
  SetSigLen(info, static_cast<uint32_t>(static_cast<long>(SigLen(info)) + change));
  bytes.replace(SignatureEnd(bytes), kInfoLen, info);
}

class TrustPiecesTest : public TrustTest, public ::testing::WithParamInterface<PiecesCase> {
protected:
  void TearDown() override {
    // The variable belongs to the whole process, so it has to go before the next test, which would
    // otherwise run this test's script in the middle of its own check.
    g_unsetenv("BRENTOOLS_TEST_BEFORE_TRUST_CONTENT");
    TrustTest::TearDown();
  }
};

TEST_P(TrustPiecesTest, EveryPieceAndTheEndAreChecked) {
  const PiecesCase &c = GetParam();
  const std::string path = Path(std::string(c.name) + ".bin");
  const std::string content = Content(kPiecesContent, 11);
  switch (c.signing) {
  case Signing::kSignFile:
    SignFileContent(path, content, "kernel");
    break;
  case Signing::kCmsWithAttributes:
    CmsSignContent(path, content, "kernel", {});
    break;
  case Signing::kCmsWithoutAttributes:
    CmsSignContent(path, content, "kernel");
    break;
  }
  // The signing helpers record failures without stopping. Going on with an unsigned file would
  // only produce a second, misleading failure.
  ASSERT_FALSE(HasFailure());
  if (c.edit != nullptr) {
    std::string bytes = ReadFile(path);
    c.edit(bytes);
    WriteFile(path, bytes);
  }
  if (c.beforeContent != nullptr) {
    const std::string hook = Path("before-content.sh");
    // With set -e a failing command ends the script with a nonzero status instead of passing
    // silently. The script also has to be executable, hence the chmod below.
    WriteFile(hook, std::string("#!/bin/sh\nset -e\n") + c.beforeContent + "\n");
    ASSERT_EQ(chmod(hook.c_str(), 0700), 0);
    g_setenv("BRENTOOLS_TEST_BEFORE_TRUST_CONTENT", hook.c_str(), TRUE);
  }
  if (c.code == 0) {
    ExpectTrusted(path);
    return;
  }
  std::string line = ExpectRefused(path, c.code);
  // An empty cause is found in any line, so the cases that leave it empty check just the code.
  EXPECT_NE(line.find(c.cause), std::string::npos) << line;
}

constexpr char kMismatch[] = "the signature does not match the content";
constexpr char kChangedSize[] = "the file changed size while it was read";

// The cases fall into four groups: untouched files, single flipped bytes on both sides of the
// seams and in the signature, false lengths in the record, and files whose size changes between
// the two reading steps. Flips in the content are tried with and without signed attributes, since
// the digest is compared in different places.
INSTANTIATE_TEST_SUITE_P(
    Streamed, TrustPiecesTest,
    ::testing::Values(
        PiecesCase{"SignFileVerifies", Signing::kSignFile, nullptr, nullptr, 0, ""},
        PiecesCase{"CmsWithAttributesVerifies", Signing::kCmsWithAttributes, nullptr, nullptr, 0,
                   ""},
        PiecesCase{"CmsWithoutAttributesVerifies", Signing::kCmsWithoutAttributes, nullptr,
                   nullptr, 0, ""},
        PiecesCase{"SignFileFirstByte", Signing::kSignFile,
                   [](std::string &b) { FlipByte(b, 0); }, nullptr, TRUST_E_BAD_DIGEST, kMismatch},
        PiecesCase{"SignFileLastContentByte", Signing::kSignFile,
                   [](std::string &b) { FlipByte(b, kPiecesContent - 1); }, nullptr,
                   TRUST_E_BAD_DIGEST, kMismatch},
        PiecesCase{"SignFileLastByteOfFirstPiece", Signing::kSignFile,
                   [](std::string &b) { FlipByte(b, kPiece - 1); }, nullptr, TRUST_E_BAD_DIGEST,
                   kMismatch},
        PiecesCase{"SignFileFirstByteOfSecondPiece", Signing::kSignFile,
                   [](std::string &b) { FlipByte(b, kPiece); }, nullptr, TRUST_E_BAD_DIGEST,
                   kMismatch},
        PiecesCase{"AttributesFirstByte", Signing::kCmsWithAttributes,
                   [](std::string &b) { FlipByte(b, 0); }, nullptr, TRUST_E_BAD_DIGEST, kMismatch},
        PiecesCase{"AttributesLastContentByte", Signing::kCmsWithAttributes,
                   [](std::string &b) { FlipByte(b, kPiecesContent - 1); }, nullptr,
                   TRUST_E_BAD_DIGEST, kMismatch},
        PiecesCase{"AttributesSeamBetweenPieces", Signing::kCmsWithAttributes,
                   [](std::string &b) { FlipByte(b, 2 * kPiece); }, nullptr, TRUST_E_BAD_DIGEST,
                   kMismatch},
        // the last byte of the DER is the signature value's
        PiecesCase{"SignFileSignatureValue", Signing::kSignFile,
                   [](std::string &b) { FlipByte(b, SignatureEnd(b) - 1); }, nullptr,
                   TRUST_E_BAD_DIGEST, kMismatch},
        PiecesCase{"AttributesSignatureValue", Signing::kCmsWithAttributes,
                   [](std::string &b) { FlipByte(b, SignatureEnd(b) - 1); }, nullptr,
                   TRUST_E_BAD_DIGEST, kMismatch},
        PiecesCase{"TrailerOneLonger", Signing::kSignFile,
                   [](std::string &b) { EditSigLen(b, 1); }, nullptr, TRUST_E_BAD_DIGEST, ""},
        PiecesCase{"TrailerOneShorter", Signing::kCmsWithAttributes,
                   [](std::string &b) { EditSigLen(b, -1); }, nullptr, TRUST_E_BAD_DIGEST, ""},
        // a length that fits the file but no signature: not read in at all
        PiecesCase{"TrailerClaimsOverAMebibyte", Signing::kSignFile,
                   [](std::string &b) {
                     std::string info = b.substr(SignatureEnd(b), kInfoLen);
                     // One more than the limit. The expected text shows the number as 1048577, so
                     // a signature of exactly 1048576 bytes, one mebibyte, is still within it.
                     SetSigLen(info, BRENTOOLS_MODSIG_MAX_SIGNATURE_LEN + 1);
                     b.replace(SignatureEnd(b), kInfoLen, info);
                   },
                   nullptr, TRUST_E_BAD_DIGEST, "the signature claims 1048577 bytes"},
        PiecesCase{"ShrunkByAByteBeforeTheContent", Signing::kSignFile, nullptr,
                   "truncate -s -1 \"$1\"", TRUST_E_BAD_DIGEST, kChangedSize},
        PiecesCase{"CutInTheFirstPieceBeforeTheContent", Signing::kSignFile, nullptr,
                   "truncate -s 1000 \"$1\"", TRUST_E_BAD_DIGEST, kChangedSize},
        PiecesCase{"EmptiedBeforeTheContent", Signing::kCmsWithAttributes, nullptr,
                   "truncate -s 0 \"$1\"", TRUST_E_BAD_DIGEST, kChangedSize},
        PiecesCase{"GrownBeforeTheContent", Signing::kCmsWithAttributes, nullptr,
                   "printf x >>\"$1\"", TRUST_E_BAD_DIGEST, kChangedSize}),
    [](const ::testing::TestParamInfo<PiecesCase> &info) { return info.param.name; });

// The colon must follow the key directly, so a key that is only the beginning of a longer name
// does not match. The value is followed by a unit, at which strtol stops. A missing key gives -1.
long ProcStatusKiB(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, strlen(key), key) == 0 && line.size() > strlen(key) &&
        line[strlen(key)] == ':') {
      return strtol(line.c_str() + strlen(key) + 1, nullptr, 10);
    }
  }
  return -1;
}

// A file far larger than the check's reads is verified without a copy of it
// in this process: the peak of resident memory stays near where it was.
TEST_F(TrustTest, LargeFileIsVerifiedWithoutACopyInMemory) {
  constexpr off_t kContentBytes = off_t{128} << 20;
  // A copy of the content would add 128 * 1024 = 131072 KiB. The limit of 24576 KiB is far below
  // that but leaves room for buffers and libraries.
  constexpr long kAllowedGrowthKiB = 24 * 1024;
  const std::string path = Path("large.bin");
  // a sparse content: no disk taken, but every byte of it is read
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kContentBytes), 0);
  close(fd);
  // openssl is run directly here because CmsSign would build the 128 MiB content as a string in
  // this process. The memory from that could hide a copy made by the check.
  ASSERT_TRUE(RunProgram({"openssl", "cms", "-sign", "-binary", "-noattr", "-outform", "DER",
                          "-in", path, "-signer", K().Cert("kernel"), "-inkey", K().Key("kernel"),
                          "-out", path + ".p7s"}));
  std::string der = ReadFile(path + ".p7s");
  std::string appended = der + Trailer(static_cast<uint32_t>(der.size()));
  // Appending leaves the sparse content in place, so only the signature and trailer are written.
  fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
  close(fd);

  // the peak (VmHWM) starts again from what is resident now
  {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 to this file tells the kernel to reset the recorded peak. The flush makes the
    // write happen before its success is tested, and where it is not permitted the measurement
    // would mean nothing, so the test is skipped.
    clear << "5";
    clear.flush();
    if (!clear.good()) {
      GTEST_SKIP() << "cannot reset the peak of resident memory (/proc/self/clear_refs)";
    }
  }
  // Read after the reset, so that it is the level from which the new peak starts.
  const long before = ProcStatusKiB("VmRSS");
  ASSERT_GT(before, 0);
  ExpectTrusted(path);
  const long peak = ProcStatusKiB("VmHWM");
  EXPECT_LT(peak - before, kAllowedGrowthKiB)
      << "resident " << before << " kB before, a peak of " << peak << " kB during the check";
}

// --- threads ---------------------------------------------------------------------

TEST_F(TrustTest, ConcurrentCallsKeepTheirOwnResults) {
  UseAnchors(K().Cert("kernel"));
  struct Case {
    std::string path;
    LONG code;
  };
  std::vector<Case> cases = {{SignFile("t-good.bin", "kernel"), 0},
                             {CmsSign("t-cms.bin", "kernel"), 0},
                             {Path("t-none.bin"), TRUST_E_NOSIGNATURE},
                             {CmsSign("t-changed.bin", "kernel"), TRUST_E_BAD_DIGEST},
                             {CmsSign("t-untrusted.bin", "plain"), CERT_E_UNTRUSTEDROOT}};
  // Index 2 is the unsigned file, which the list names but does not create. Index 3 is then
  // altered in its content. Both have to be done before the threads start reading.
  WriteFile(cases[2].path, Content(2000, 5));
  std::string changed = ReadFile(cases[3].path);
  changed[3] ^= 1;
  WriteFile(cases[3].path, changed);
  constexpr int kThreads = 6, kRounds = 10;
  // The threads just count mismatches and the main thread judges the total after joining them, so
  // a failure does not print from many threads at once.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is copied because the loop goes on changing it while the thread runs. The rest is captured
    // by reference, which holds because all threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        // The offset by t makes neighbouring threads work on different cases at the same moment.
        // In round 0 threads 0 to 4 take cases 0 to 4 and thread 5 takes case 0 again, so a result
        // leaking between threads would show as a wrong code.
        const Case &c = cases[static_cast<size_t>(t + r) % cases.size()];
        LONG result = System_VerifyTrust(c.path.c_str());
        if (result != c.code || GetLastError() != static_cast<DWORD>(c.code) ||
            PendingOpenSslError() != 0) {
          mismatches++;
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
