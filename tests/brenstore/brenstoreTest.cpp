// brenstore, run as a child the way a host administrator runs it, into fresh
// store folders with throw-away keys; what it writes is checked with stock
// tools (openssl, sha256sum, python3's json, the kernel's sign-file) as
// well as with the guest's own readers.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <brentools/brentools.h>
#include <brentools/trust.h>
#include <wincompat/version.h>

#include <jsonResource.h>

#include "brenstoreTestUtil.h"
#include "logCapture.h"
#include "signFile.h"
#include "tempRoots.h"

namespace {

using namespace brenstoretest;

const std::string kBrenstore = PT_BRENSTORE_PATH;
const std::string kInstaller = PT_INSTALLER_PATH;
const std::string kNoVersion = PT_NO_VERSION_PATH;
const std::string kResource = "brennic/apps/brentools/windows32";
const std::string kMagic = "~Module signature appended~\n";
constexpr size_t kTrailerBytes = 12;

// Keys and certificates for the whole program, made on first use with
// openssl req in a folder removed at exit.  The signer's is RSA, whose
// signatures are deterministic; the foreign one only has to differ, so it
// is a quick EC key, made only for the tests that use it.
struct Keys {
  std::string key, cert, encryptedKey, garbageKey;
  std::string otherCert; // of a key not given to brenstore
};

const std::string &KeyFolder() {
  static std::string dir;
  if (dir.empty()) {
    const char *base = getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pt-brenstore-keys-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return dir;
    }
    dir = templ;
    atexit([] { testsupport::RemoveTree(dir); });
  }
  return dir;
}

void MakeKeyPair(const std::vector<std::string> &newKey, const std::string &key,
                 const std::string &cert, const std::string &cn) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "req", "-x509"};
  argv.insert(argv.end(), newKey.begin(), newKey.end());
  argv.insert(argv.end(),
              {"-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=" + cn, "-days", "2"});
  RunResult r = RunProgram(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

const Keys &TestKeys() {
  static Keys keys;
  if (keys.key.empty()) {
    const std::string &dir = KeyFolder();
    keys.key = dir + "/key.pem";
    keys.cert = dir + "/cert.pem";
    keys.encryptedKey = dir + "/encrypted-key.pem";
    keys.garbageKey = dir + "/garbage-key.pem";
    MakeKeyPair({"-newkey", "rsa:2048"}, keys.key, keys.cert, "brenstore test signer");
    RunResult r = RunProgram({"/usr/bin/openssl", "pkey", "-in", keys.key, "-aes256", "-passout",
                              "pass:secret", "-out", keys.encryptedKey});
    EXPECT_EQ(r.status, 0) << r.err;
    WriteFile(keys.garbageKey,
              "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  }
  return keys;
}

const std::string &OtherCert() {
  static std::string cert;
  if (cert.empty()) {
    cert = KeyFolder() + "/other-cert.pem";
    MakeKeyPair({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"},
                KeyFolder() + "/other-key.pem", cert, "someone else");
  }
  return cert;
}

using testsupport::SignFileProgram;

uint32_t BigEndian32(const std::string &bytes, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

// a signed file cut by its own trailer
struct SignedParts {
  std::string content, signature, trailer;
};

SignedParts Cut(const std::string &file) {
  SignedParts parts;
  size_t tail = kTrailerBytes + kMagic.size();
  if (file.size() < tail) {
    ADD_FAILURE() << "too short for a signature: " << file.size();
    return parts;
  }
  EXPECT_EQ(file.substr(file.size() - kMagic.size()), kMagic);
  parts.trailer = file.substr(file.size() - tail, kTrailerBytes);
  uint32_t sigBytes = BigEndian32(parts.trailer, 8);
  if (sigBytes == 0 || sigBytes > file.size() - tail) {
    ADD_FAILURE() << "signature length " << sigBytes << " does not fit " << file.size();
    return parts;
  }
  size_t contentBytes = file.size() - tail - sigBytes;
  parts.content = file.substr(0, contentBytes);
  parts.signature = file.substr(contentBytes, sigBytes);
  return parts;
}

std::string Sha256sum(const std::string &path) {
  RunResult r = RunProgram({"/usr/bin/sha256sum", "--binary", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find(' '));
}

// the document as python3's json reads it, in one canonical form
std::string JsonCanonical(const std::string &path) {
  return Python("import json, sys\n"
                "with open(sys.argv[1], 'rb') as f:\n"
                "    print(json.dumps(json.loads(f.read().decode('utf-8')), sort_keys=True))\n",
                {path});
}

std::string LeafJson(const std::string &version, const std::string &file,
                     const std::string &sha256) {
  return "{\"installer\": {\"file\": \"" + file + "\", \"sha-256\": \"" + sha256 +
         "\", \"version\": \"" + version + "\"}, \"type\": \"leaf\"}\n";
}

class BrenstoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    store_ = roots_.Top() + "/store";
    ASSERT_EQ(mkdir(store_.c_str(), 0755), 0);
  }

  std::vector<std::string> PublishArgs(const std::string &version,
                                       const std::vector<std::string> &extra = {},
                                       const std::string &installer = kInstaller) {
    const Keys &keys = TestKeys();
    std::vector<std::string> argv = {kBrenstore,    "publish", "--store",   store_,
                                     "--installer", installer, "--version", version,
                                     "--key",       keys.key,  "--cert",    keys.cert};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  RunResult Publish(const std::string &version, const std::vector<std::string> &extra = {},
                    const std::string &installer = kInstaller, const RunOptions &options = {}) {
    return RunProgram(PublishArgs(version, extra, installer), options);
  }

  std::string ResourceDir() const { return store_ + "/" + kResource; }
  std::string CollectionPath() const { return ResourceDir() + "/metadata.json"; }

  testsupport::TempRoots roots_;
  std::string store_;
};

// --- what a publish writes --------------------------------------------------

TEST_F(BrenstoreTest, PublishWritesInstallerLeafAndCollectionAndNothingElse) {
  RunResult r = Publish("12.4.7");
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(ListTree(store_),
            (std::vector<std::string>{"brennic/", "brennic/apps/", "brennic/apps/brentools/",
                                      "brennic/apps/brentools/windows32/",
                                      "brennic/apps/brentools/windows32/12.4.7/",
                                      "brennic/apps/brentools/windows32/12.4.7/brentools-installer",
                                      "brennic/apps/brentools/windows32/12.4.7/metadata.json",
                                      "brennic/apps/brentools/windows32/metadata.json"}));
  const std::string installer = ResourceDir() + "/12.4.7/brentools-installer";
  const std::string sha256 = Sha256sum(installer);
  ASSERT_EQ(sha256.size(), 64u);
  EXPECT_EQ(JsonCanonical(ResourceDir() + "/12.4.7/metadata.json"),
            LeafJson("12.4.7", "brentools-installer", sha256));
  EXPECT_EQ(JsonCanonical(CollectionPath()),
            "{\"brentools\": \"12.4.7/\", \"type\": \"collection\"}\n");
  // openssl's digest agrees with sha256sum
  RunResult dgst = RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-r", installer});
  EXPECT_EQ(dgst.out.substr(0, 64), sha256);
  EXPECT_NE(r.out.find(sha256), std::string::npos) << r.out;
}

TEST_F(BrenstoreTest, FilesAre0644AndNewFoldersAre0755WhateverTheUmask) {
  RunOptions options;
  options.childSetup = [] { umask(077); };
  RunResult r = Publish("12.4.7", {}, kInstaller, options);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string &entry : ListTree(store_)) {
    bool folder = entry.back() == '/';
    EXPECT_EQ(Mode(store_ + "/" + entry), folder ? 0755u : 0644u) << entry;
  }
}

TEST_F(BrenstoreTest, InstallerIsTheContentWithADetachedSignatureInTheModuleFormat) {
  ASSERT_EQ(Publish("12.4.7").status, 0);
  const std::string file = ReadFile(ResourceDir() + "/12.4.7/brentools-installer");
  SignedParts parts = Cut(file);
  ASSERT_FALSE(parts.signature.empty());
  EXPECT_EQ(parts.content, ReadFile(kInstaller));
  // algo, hash, id_type PKCS#7, signer_len, key_id_len, pad[3]
  EXPECT_EQ(parts.trailer.substr(0, 8), std::string("\0\0\2\0\0\0\0\0", 8));
  // a DER SEQUENCE with a long length
  EXPECT_EQ(static_cast<uint8_t>(parts.signature[0]), 0x30u);
}

// Verified by openssl cms alone: without the certificate in the signature the
// signer must be given (-certfile), with --include-cert the anchor suffices;
// a foreign anchor never verifies.
struct VerifyCase {
  const char *name;
  bool includeCert;
  bool giveSignerCert;
  bool foreignAnchor;
  bool verifies;
};

void PrintTo(const VerifyCase &c, std::ostream *os) { *os << c.name; }

class BrenstoreVerifyTest : public BrenstoreTest,
                            public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(BrenstoreVerifyTest, OpensslCmsVerifiesTheCutSignature) {
  const VerifyCase &c = GetParam();
  std::vector<std::string> extra;
  if (c.includeCert) {
    extra.push_back("--include-cert");
  }
  ASSERT_EQ(Publish("12.4.7", extra).status, 0);
  SignedParts parts = Cut(ReadFile(ResourceDir() + "/12.4.7/brentools-installer"));
  const std::string contentPath = roots_.Top() + "/content";
  const std::string sigPath = roots_.Top() + "/sig.der";
  WriteFile(contentPath, parts.content);
  WriteFile(sigPath, parts.signature);
  const Keys &keys = TestKeys();
  std::vector<std::string> argv = {
      "/usr/bin/openssl", "cms",       "-verify", "-binary",
      "-inform",          "DER",       "-in",     sigPath,
      "-content",         contentPath, "-CAfile", c.foreignAnchor ? OtherCert() : keys.cert,
      "-purpose",         "any",       "-out",    "/dev/null"};
  if (c.giveSignerCert) {
    argv.insert(argv.end(), {"-certfile", keys.cert});
  }
  RunResult r = RunProgram(argv);
  EXPECT_EQ(r.status == 0, c.verifies) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BrenstoreVerifyTest,
    ::testing::Values(VerifyCase{"NoCertWithSigner", false, true, false, true},
                      VerifyCase{"NoCertLeftOut", false, false, false, false},
                      VerifyCase{"NoCertForeignAnchor", false, true, true, false},
                      VerifyCase{"IncludedCert", true, false, false, true},
                      VerifyCase{"IncludedCertForeignAnchor", true, false, true, false}),
    [](const ::testing::TestParamInfo<VerifyCase> &info) { return info.param.name; });

TEST_F(BrenstoreTest, SignedFileIsByteIdenticalToTheKernelsSignFile) {
  const std::string signFile = SignFileProgram();
  ASSERT_FALSE(signFile.empty())
      << "sign-file not found: scripts/setup-deps installs linux-kbuild-6.1";
  ASSERT_EQ(Publish("12.4.7").status, 0);
  const std::string copy = roots_.Top() + "/signed-by-sign-file";
  WriteFile(copy, ReadFile(kInstaller), 0755);
  const Keys &keys = TestKeys();
  RunResult r = RunProgram({signFile, "sha256", keys.key, keys.cert, copy});
  ASSERT_EQ(r.status, 0) << r.err;
  // RSA PKCS#1 v1.5 signatures are deterministic, so the files must agree
  EXPECT_TRUE(ReadFile(copy) == ReadFile(ResourceDir() + "/12.4.7/brentools-installer"));
}

// The guest's own checks on the published file: its version resource still
// reads as the leaf says, and its signature verifies against the signer's
// certificate as trust anchor (and not against another).
TEST_F(BrenstoreTest, GuestReadsTheVersionAndTrustsTheSignature) {
  ASSERT_EQ(Publish("12.4.7").status, 0);
  const std::string installer = ResourceDir() + "/12.4.7/brentools-installer";
  gunichar2 *wide = g_utf8_to_utf16(installer.c_str(), -1, nullptr, nullptr, nullptr);
  ASSERT_NE(wide, nullptr);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(reinterpret_cast<LPCWSTR>(wide), &handle);
  ASSERT_GT(size, 0u) << "error " << GetLastError();
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(reinterpret_cast<LPCWSTR>(wide), 0, size, block.data()));
  g_free(wide);
  LPVOID fixed = nullptr;
  UINT fixedBytes = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &fixed, &fixedBytes));
  ASSERT_GE(fixedBytes, sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO info;
  memcpy(&info, fixed, sizeof info);
  EXPECT_EQ(info.dwProductVersionMS, (12u << 16) | 4u);
  EXPECT_EQ(info.dwProductVersionLS >> 16, 7u);

  const Keys &keys = TestKeys();
  GKeyFile *config = g_key_file_new();
  BrenTools_SetConfig(config);
  g_key_file_set_string(config, "brentools", BRENTOOLS_TRUST_ANCHORS_KEY, keys.cert.c_str());
  EXPECT_EQ(System_VerifyTrust(installer.c_str()), 0);
  g_key_file_set_string(config, "brentools", BRENTOOLS_TRUST_ANCHORS_KEY, OtherCert().c_str());
  EXPECT_NE(System_VerifyTrust(installer.c_str()), 0);
  BrenTools_SetConfig(nullptr);
  g_key_file_free(config);
}

TEST_F(BrenstoreTest, OptionsNameTheResourceFolderFileAndVersionKey) {
  RunResult r = Publish("12.4.7", {"--resource", "/store${ARCH}/tools", "--folder", "releases/b7",
                                   "--file", "setup.bin", "--version-key", "brentools-beta"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = store_ + "/store32/tools";
  EXPECT_EQ(ListTree(dir),
            (std::vector<std::string>{"metadata.json", "releases/", "releases/b7/",
                                      "releases/b7/metadata.json", "releases/b7/setup.bin"}));
  EXPECT_EQ(JsonCanonical(dir + "/metadata.json"),
            "{\"brentools-beta\": \"releases/b7/\", \"type\": \"collection\"}\n");
  EXPECT_EQ(JsonCanonical(dir + "/releases/b7/metadata.json"),
            LeafJson("12.4.7", "setup.bin", Sha256sum(dir + "/releases/b7/setup.bin")));
}

// A reader never sees half a store: the final names appear only by rename
// (never created or written in place), in the order installer, leaf,
// collection, as inotify reports them.
TEST_F(BrenstoreTest, FilesAppearByRenameInTheOrderInstallerLeafCollection) {
  const std::string versionDir = ResourceDir() + "/12.4.7";
  ASSERT_EQ(g_mkdir_with_parents(versionDir.c_str(), 0755), 0);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;
  int resourceWatch = inotify_add_watch(fd, ResourceDir().c_str(), mask);
  int versionWatch = inotify_add_watch(fd, versionDir.c_str(), mask);
  ASSERT_GE(resourceWatch, 0);
  ASSERT_GE(versionWatch, 0);
  RunResult r = Publish("12.4.7");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> finalNames;
  alignas(struct inotify_event) char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (char *p = buf; p < buf + n;) {
      auto *event = reinterpret_cast<struct inotify_event *>(p);
      std::string name = event->len > 0 ? event->name : "";
      p += sizeof(struct inotify_event) + event->len;
      if (name.empty() || name[0] == '.') {
        continue; // the temporary files
      }
      EXPECT_TRUE((event->mask & IN_MOVED_TO) != 0) << name << " mask " << event->mask;
      finalNames.push_back(std::string(event->wd == resourceWatch ? "resource/" : "version/") +
                           name);
    }
  }
  close(fd);
  EXPECT_EQ(finalNames,
            (std::vector<std::string>{"version/brentools-installer", "version/metadata.json",
                                      "resource/metadata.json"}));
}

// --- a store that already offers something ----------------------------------

TEST_F(BrenstoreTest, NewFolderReplacesTheOfferAndKeepsTheOldFolderAndOtherMembers) {
  ASSERT_EQ(Publish("12.4.7").status, 0);
  const std::string oldLeaf = ReadFile(ResourceDir() + "/12.4.7/metadata.json");
  const std::string oldInstaller = ReadFile(ResourceDir() + "/12.4.7/brentools-installer");
  // another version key of the same store, as an administrator might add it
  WriteFile(CollectionPath(), "{\"type\": \"collection\", \"brentools\": \"12.4.7/\",\n"
                              " \"brentools-beta\": \"beta/\", \"note\": {\"a\": [1, true]}}\n");
  RunResult r = Publish("12.4.7", {"--folder", "12.4.7-b/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(JsonCanonical(CollectionPath()),
            "{\"brentools\": \"12.4.7-b/\", \"brentools-beta\": \"beta/\", \"note\": {\"a\": [1, "
            "true]}, \"type\": \"collection\"}\n");
  EXPECT_EQ(ReadFile(ResourceDir() + "/12.4.7/metadata.json"), oldLeaf);
  EXPECT_TRUE(ReadFile(ResourceDir() + "/12.4.7/brentools-installer") == oldInstaller);
  EXPECT_EQ(List(ResourceDir()), (std::vector<std::string>{"12.4.7", "12.4.7-b", "metadata.json"}));
}

// {"type": "collection", "m0": "v", ...}: 3 + 2 * count tokens
const char *ManyMembers(int count) {
  static std::map<int, std::string> made;
  std::string &doc = made[count];
  doc = "{\"type\": \"collection\"";
  for (int i = 0; i < count; i++) {
    doc += ", \"m" + std::to_string(i) + "\": \"v\"";
  }
  doc += "}";
  return doc.c_str();
}

// {"type": "collection", "list": ["x", ...]}: 5 + count tokens
const char *ListOfStrings(int count) {
  static std::map<int, std::string> made;
  std::string &doc = made[count];
  doc = "{\"type\": \"collection\", \"list\": [";
  for (int i = 0; i < count; i++) {
    doc += i == 0 ? "\"x\"" : ", \"x\"";
  }
  doc += "]}";
  return doc.c_str();
}

// a document of bytes bytes whose member "long" makes up nearly all of it
const char *LongMember(size_t bytes) {
  static std::map<size_t, std::string> made;
  const std::string head = "{\"type\": \"collection\", \"long\": \"", tail = "\"}";
  std::string &doc = made[bytes];
  doc = head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  return doc.c_str();
}

// Each case: a store in some state, then a publish that must be refused with
// the store left byte for byte as it was.
struct StoreRefusal {
  const char *name;
  const char *collection; // written before the publish (nullptr: published 12.4.7 first)
  std::vector<std::string> extra;
  const char *message;
};

void PrintTo(const StoreRefusal &c, std::ostream *os) { *os << c.name; }

class BrenstoreStoreRefusalTest : public BrenstoreTest,
                                  public ::testing::WithParamInterface<StoreRefusal> {};

TEST_P(BrenstoreStoreRefusalTest, RefusedAndTheStoreIsUntouched) {
  const StoreRefusal &c = GetParam();
  if (c.collection == nullptr) {
    ASSERT_EQ(Publish("12.4.7").status, 0);
  } else {
    ASSERT_EQ(g_mkdir_with_parents(ResourceDir().c_str(), 0755), 0);
    WriteFile(CollectionPath(), c.collection);
  }
  std::vector<std::string> before = ListTree(store_);
  std::vector<std::string> contents;
  for (const std::string &entry : before) {
    contents.push_back(entry.back() == '/' ? "" : ReadFile(store_ + "/" + entry));
  }
  RunResult r = Publish("12.4.7", c.extra);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  ASSERT_EQ(ListTree(store_), before);
  for (size_t i = 0; i < before.size(); i++) {
    if (before[i].back() != '/') {
      EXPECT_TRUE(ReadFile(store_ + "/" + before[i]) == contents[i]) << before[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrenstoreStoreRefusalTest,
    ::testing::Values(
        // replacing the files guests download now, one by one, would show a
        // guest the new installer under the old leaf document
        StoreRefusal{"TheFolderOfferedNow", nullptr, {}, "publish into a new folder with --folder"},
        StoreRefusal{"AFolderAnotherKeyOffers",
                     "{\"type\": \"collection\", \"brentools-beta\": \"next/\"}",
                     {"--folder", "next/"},
                     "member \"brentools-beta\""},
        StoreRefusal{"CollectionNotJson", "{\"type\": \"collection\",", {}, "not one JSON object"},
        StoreRefusal{
            "CollectionTwoObjects", "{\"type\": \"collection\"} {}", {}, "not one JSON object"},
        StoreRefusal{"CollectionArray", "[\"type\", \"collection\"]", {}, "not one JSON object"},
        StoreRefusal{
            "CollectionOfAnotherType", "{\"type\": \"leaf\"}", {}, "not of type \"collection\""},
        StoreRefusal{"CollectionWithoutType",
                     "{\"brentools\": \"1.0.0/\"}",
                     {},
                     "not of type \"collection\""},
        StoreRefusal{"CollectionNotUtf8",
                     "{\"type\": \"collection\", \"x\": \"\xff\"}",
                     {},
                     "not valid UTF-8"},
        // members the guest's walk to the version key cannot pass
        StoreRefusal{"MemberObjectOfNumbers",
                     "{\"type\": \"collection\", \"counts\": {\"a\": 1, \"b\": 2}}",
                     {},
                     "has a member guests cannot read past: \"counts\", an object with a value "
                     "that is not a string"},
        StoreRefusal{"MemberNestedObject",
                     "{\"type\": \"collection\", \"n\": {\"a\": {\"b\": \"c\"}, \"d\": \"e\"}}",
                     {},
                     "has a member guests cannot read past: \"n\", an object with a value that "
                     "is not a string"},
        // a guest that passes an object's last value as one token lands inside it
        StoreRefusal{"MemberNestedObjectAsLastValue",
                     "{\"type\": \"collection\", \"n\": {\"a\": {\"b\": \"c\"}}, \"x\": \"y\"}",
                     {},
                     "has a member guests cannot read past: \"n\", a value nested deeper than "
                     "guests walk"},
        StoreRefusal{"MemberArrayOfObjects",
                     "{\"type\": \"collection\", \"list\": [{\"a\": \"b\"}]}",
                     {},
                     "has a member guests cannot read past: \"list\", a value nested deeper "
                     "than guests walk"},
        StoreRefusal{"MoreThan128Tokens", ManyMembers(70), {},
                     "would hold 145 JSON tokens, more than the 128 guests read, from the member "
                     "\"m62\" on"},
        // 127 tokens now; the version key makes 129
        StoreRefusal{"VersionKeyMakes129Tokens", ListOfStrings(122), {},
                     "would hold 129 JSON tokens, more than the 128 guests read, from the member "
                     "\"brentools\" on"},
        // guests could read it, but not with the version key added
        StoreRefusal{"LargerThanGuestsRead", LongMember(1048576 - 8), {},
                     "bytes, more than the 1048576 guests read, from the member \"brentools\" on"},
        // guests cannot read it now, so it is no document of theirs
        StoreRefusal{"LargerThanGuestsReadAlready", LongMember(1048576 + 1), {},
                     "metadata.json: larger than 1048576 bytes; repair or remove it"}),
    [](const ::testing::TestParamInfo<StoreRefusal> &info) { return info.param.name; });

// Members that the guest's walk passes are kept, and the guest's own reader
// (the plug-in's JSON resource) over the collection document brenstore
// wrote finds its type and the folder just published under the version key.
struct KeptCollection {
  const char *name;
  const char *collection;
};

void PrintTo(const KeptCollection &c, std::ostream *os) { *os << c.name; }

class BrenstoreGuestReadsTest : public BrenstoreTest,
                                public ::testing::WithParamInterface<KeptCollection> {};

TEST_P(BrenstoreGuestReadsTest, GuestReaderFindsTheNewFolder) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the guest reads only documents that root owns; run as root";
  }
  const KeptCollection &c = GetParam();
  ASSERT_EQ(g_mkdir_with_parents(ResourceDir().c_str(), 0755), 0);
  WriteFile(CollectionPath(), c.collection);
  WriteFile(roots_.Top() + "/before.json", c.collection);
  RunResult r = Publish("12.4.7", {"--folder", "new/"});
  ASSERT_EQ(r.status, 0) << r.err;
  // every member but the version key is still there, as python3 reads them
  EXPECT_EQ(Python("import json, sys\n"
                   "old = json.loads(open(sys.argv[1]).read())\n"
                   "new = json.load(open(sys.argv[2]))\n"
                   "old.pop('brentools', None)\n"
                   "new.pop('brentools')\n"
                   "print(old == new)\n",
                   {roots_.Top() + "/before.json", CollectionPath()}),
            "True\n");

  testsupport::LogCapture::Get().Install();
  JsonResource *resource = nullptr;
  ASSERT_TRUE(PTJson_ResourceCreate(CollectionPath().c_str(), &resource));
  const JsonKeyNode collectionType = {"type", const_cast<gchar *>("collection")};
  EXPECT_TRUE(PTJson_ResourceNameIsEqual(resource, &collectionType));
  JsonKeyNode versionKey = {"brentools", nullptr};
  EXPECT_TRUE(PTJson_ResourceGetKeyNode(resource, nullptr, &versionKey));
  EXPECT_STREQ(versionKey.value, "new/");
  g_free(versionKey.value);
  PTJson_ResourceDestroy(resource);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrenstoreGuestReadsTest,
    ::testing::Values(
        KeptCollection{"Scalars", "{\"type\": \"collection\", \"beta\": \"b/\", \"n\": 5, "
                                  "\"t\": true, \"z\": null, \"brentools\": \"old/\"}"},
        KeptCollection{"ArrayOfScalars",
                       "{\"type\": \"collection\", \"list\": [\"a\", 1, false, null, {}, []]}"},
        KeptCollection{"ObjectOfStrings",
                       "{\"type\": \"collection\", \"o\": {\"a\": \"b\", \"c\": \"d\"}}"},
        // an object's last value may be a scalar or an array of them
        KeptCollection{"ObjectWithOtherLastValue",
                       "{\"type\": \"collection\", \"o\": {\"a\": \"b\", \"c\": [1, 2]}, "
                       "\"p\": {\"q\": 3}}"},
        KeptCollection{"EmptyContainers", "{\"type\": \"collection\", \"e\": {}, \"f\": []}"},
        // 126 tokens now, 128 with the version key
        KeptCollection{"Exactly128Tokens", ListOfStrings(121)}),
    [](const ::testing::TestParamInfo<KeptCollection> &info) { return info.param.name; });

TEST_F(BrenstoreTest, LeafPlaceTakenByAFolderIsRefusedBeforeAnythingIsWritten) {
  const std::string leaf = ResourceDir() + "/12.4.7/metadata.json";
  ASSERT_EQ(g_mkdir_with_parents(leaf.c_str(), 0755), 0);
  RunResult r = Publish("12.4.7");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a plain file"), std::string::npos) << r.err;
  EXPECT_EQ(ListTree(ResourceDir()),
            (std::vector<std::string>{"12.4.7/", "12.4.7/metadata.json/"}));
}

// A write that fails after the signature was made (here: a file size limit,
// as a full disk would) leaves the old offer byte for byte, no temporary file
// and no new folder.
TEST_F(BrenstoreTest, FailureWhileWritingLeavesTheOldStoreIntact) {
  ASSERT_EQ(Publish("12.4.7").status, 0);
  std::vector<std::string> before = ListTree(store_);
  const std::string collection = ReadFile(CollectionPath());
  const std::string leaf = ReadFile(ResourceDir() + "/12.4.7/metadata.json");
  RunOptions options;
  options.childSetup = [] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  RunResult r = Publish("12.4.7", {"--folder", "next/"}, kInstaller, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(ListTree(store_), before);
  EXPECT_EQ(ReadFile(CollectionPath()), collection);
  EXPECT_EQ(ReadFile(ResourceDir() + "/12.4.7/metadata.json"), leaf);
}

// --- refusals of the installer, the key and the options ---------------------

struct Refusal {
  const char *name;
  std::vector<std::string> args; // after "publish"; KEY/CERT/INSTALLER/STORE/... are replaced
  int status;
  const char *message;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class BrenstoreRefusalTest : public BrenstoreTest, public ::testing::WithParamInterface<Refusal> {
protected:
  // placeholders of the table; keys and fixtures are made only for the cases
  // that name them
  std::string Substitute(const std::string &arg) {
    if (arg == "STORE") {
      return store_;
    }
    if (arg == "INSTALLER") {
      return kInstaller;
    }
    if (arg == "NO_VERSION") {
      return kNoVersion;
    }
    if (arg == "MISSING") {
      return roots_.Top() + "/missing";
    }
    if (arg == "TEXT_FILE") {
      std::string path = roots_.Top() + "/installer.txt";
      WriteFile(path, "#!/bin/sh\necho not an installer\n", 0755);
      return path;
    }
    if (arg == "SIGNED") {
      // an installer that carries a signature already: one published elsewhere
      std::string otherStore = roots_.Top() + "/signed-store";
      mkdir(otherStore.c_str(), 0755);
      const Keys &keys = TestKeys();
      RunResult made = RunProgram({kBrenstore, "publish", "--store", otherStore, "--installer",
                                   kInstaller, "--version", "12.4.7", "--key", keys.key, "--cert",
                                   keys.cert, "--resource", "/signed/", "--folder", "v/"});
      EXPECT_EQ(made.status, 0) << made.err;
      return otherStore + "/signed/v/brentools-installer";
    }
    if (arg == "OTHER_CERT") {
      return OtherCert();
    }
    if (arg == "FIFO") {
      // nobody ever writes to it: opening it for reading would wait forever
      std::string path = roots_.Top() + "/installer.fifo";
      EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
      return path;
    }
    if (arg == "SOCKET") {
      std::string path = roots_.Top() + "/installer.socket";
      struct sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      EXPECT_LT(path.size(), sizeof address.sun_path);
      snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
      close(fd); // the socket file stays
      return path;
    }
    if (arg == "KEY_FIFO" || arg == "CERT_FIFO") {
      std::string path = roots_.Top() + "/" + arg + ".pem";
      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
      return path;
    }
    if (arg == "WEAK_KEY" || arg == "WEAK_CERT") {
      static std::string key, cert;
      if (key.empty()) {
        key = KeyFolder() + "/rsa1024-key.pem";
        cert = KeyFolder() + "/rsa1024-cert.pem";
        MakeKeyPair({"-newkey", "rsa:1024"}, key, cert, "too weak a signer");
      }
      return arg == "WEAK_KEY" ? key : cert;
    }
    const std::map<std::string, std::string Keys::*> keyFiles = {
        {"KEY", &Keys::key},
        {"CERT", &Keys::cert},
        {"ENCRYPTED_KEY", &Keys::encryptedKey},
        {"GARBAGE_KEY", &Keys::garbageKey}};
    auto it = keyFiles.find(arg);
    return it == keyFiles.end() ? arg : TestKeys().*(it->second);
  }
};

// the options are checked before any key is read, so their cases name files
// that need not exist
TEST_P(BrenstoreRefusalTest, RefusedWithOneClearMessageAndNothingWritten) {
  const Refusal &c = GetParam();
  std::vector<std::string> argv = {kBrenstore};
  for (const std::string &a : c.args) {
    argv.push_back(Substitute(a));
  }
  // a refusal never waits: a run that blocks (on a FIFO, say) is killed
  RunOptions options;
  options.childSetup = [] { alarm(60); };
  RunResult r = RunProgram(argv, options);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ListTree(store_), std::vector<std::string>{});
}

std::vector<std::string> Args(const char *version, std::vector<std::string> extra = {},
                              const char *installer = "INSTALLER", const char *key = "KEY",
                              const char *cert = "CERT") {
  std::vector<std::string> out = {"publish", "--store",   "STORE", "--installer",
                                  installer, "--version", version, "--key",
                                  key,       "--cert",    cert};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// options fail before keys are read: placeholders that need no key pair
std::vector<std::string> OptionArgs(const char *version, std::vector<std::string> extra = {}) {
  return Args(version, std::move(extra), "INSTALLER", "MISSING", "MISSING");
}

INSTANTIATE_TEST_SUITE_P(
    Installer, BrenstoreRefusalTest,
    ::testing::Values(
        Refusal{"VersionDisagrees", Args("12.4.6"), 1, "is version 12.4.7, not 12.4.6"},
        Refusal{"NoVersionNote", Args("12.4.7", {}, "NO_VERSION"), 1,
                "has no readable version resource: Windows error 1813"},
        Refusal{"NotAnImage", Args("12.4.7", {}, "TEXT_FILE"), 1,
                "has no readable version resource: Windows error 193"},
        Refusal{"SignedAlready", Args("12.4.7", {}, "SIGNED"), 1,
                "carries an appended signature already"},
        Refusal{"MissingInstaller", Args("12.4.7", {}, "MISSING"), 1, "cannot open the installer"},
        Refusal{"InstallerIsAFolder", Args("12.4.7", {}, "STORE"), 1, "is not a plain file"},
        Refusal{"InstallerIsAFifo", Args("12.4.7", {}, "FIFO"), 1, "is not a plain file"},
        Refusal{"InstallerIsASocket", Args("12.4.7", {}, "SOCKET"), 1, "is not a plain file"},
        Refusal{"InstallerIsADevice", Args("12.4.7", {}, "/dev/null"), 1,
                "the installer /dev/null is not a plain file"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Keys, BrenstoreRefusalTest,
    ::testing::Values(
        Refusal{"MissingKey", Args("12.4.7", {}, "INSTALLER", "MISSING"), 1, "cannot read the key"},
        Refusal{"GarbageKey", Args("12.4.7", {}, "INSTALLER", "GARBAGE_KEY"), 1,
                "not a PEM private key"},
        Refusal{"EncryptedKey", Args("12.4.7", {}, "INSTALLER", "ENCRYPTED_KEY"), 1,
                "without a passphrase"},
        Refusal{"KeyAsCertificate", Args("12.4.7", {}, "INSTALLER", "KEY", "KEY"), 1,
                "cannot read the certificate"},
        Refusal{"KeyOfAnotherCertificate", Args("12.4.7", {}, "INSTALLER", "KEY", "OTHER_CERT"), 1,
                "does not belong to the certificate"},
        // nobody ever writes to them: reading one would wait forever
        Refusal{"KeyIsAFifo", Args("12.4.7", {}, "INSTALLER", "KEY_FIFO"), 1,
                "cannot read the key " },
        Refusal{"CertificateIsAFifo", Args("12.4.7", {}, "INSTALLER", "KEY", "CERT_FIFO"), 1,
                "cannot read the certificate "},
        Refusal{"KeyIsADevice", Args("12.4.7", {}, "INSTALLER", "/dev/zero"), 1,
                "cannot read the key /dev/zero: not a plain file"},
        // every guest would refuse its signature
        Refusal{"KeyTooWeakForGuests", Args("12.4.7", {}, "INSTALLER", "WEAK_KEY", "WEAK_CERT"), 1,
                "is an RSA key of 1024 bits (guests take 2048 at least)"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Options, BrenstoreRefusalTest,
    ::testing::Values(
        Refusal{"VersionTwoNumbers", OptionArgs("12.4"), 2, "--version '12.4' wants three numbers"},
        Refusal{"VersionFourNumbers", OptionArgs("12.4.7.1"), 2, "--version '12.4.7.1' wants"},
        Refusal{"VersionLetters", OptionArgs("12.4.a"), 2, "--version '12.4.a' wants"},
        Refusal{"VersionBlank", OptionArgs(" 12.4.7"), 2, "--version ' 12.4.7' wants"},
        Refusal{"VersionSign", OptionArgs("+12.4.7"), 2, "--version '+12.4.7' wants"},
        Refusal{"VersionLeadingZero", OptionArgs("12.04.7"), 2, "--version '12.04.7' wants"},
        Refusal{"VersionAbove31", OptionArgs("12.32.0"), 2,
                "--version '12.32.0' has a number above 31"},
        Refusal{"FileWithSlash", OptionArgs("12.4.7", {"--file", "a/b"}), 2, "--file 'a/b' holds"},
        Refusal{"FileWithBackslash", OptionArgs("12.4.7", {"--file", "a\\b"}), 2,
                "--file 'a\\b' holds"},
        Refusal{"FileWithColon", OptionArgs("12.4.7", {"--file", "c:setup"}), 2,
                "--file 'c:setup'"},
        Refusal{"FileDotDot", OptionArgs("12.4.7", {"--file", ".."}), 2, "--file '..' is"},
        Refusal{"FileEmpty", OptionArgs("12.4.7", {"--file", ""}), 2, "--file '' is empty"},
        Refusal{"FileQuote", OptionArgs("12.4.7", {"--file", "a\"b"}), 2, "holds a quote"},
        Refusal{"FileNotUtf8", OptionArgs("12.4.7", {"--file", "a\xff"}), 2, "not valid UTF-8"},
        Refusal{"FileIsTheLeaf", OptionArgs("12.4.7", {"--file", "metadata.json"}), 2,
                "the folder's own document"},
        Refusal{"InstallersOwnNameUnfit",
                Args("12.4.7", {}, "/nowhere/setup:1", "MISSING", "MISSING"), 2,
                "the installer's own name 'setup:1' holds \"/\", \"\\\" or \":\"; name it in the "
                "store with --file"},
        Refusal{"FolderAbsolute", OptionArgs("12.4.7", {"--folder", "/12.4.7/"}), 2,
                "--folder '/12.4.7/' must be a relative folder"},
        Refusal{"FolderClimbs", OptionArgs("12.4.7", {"--folder", "a/../../x/"}), 2,
                "\"..\" segment"},
        Refusal{"FolderEmptySegment", OptionArgs("12.4.7", {"--folder", "a//b/"}), 2, "empty"},
        Refusal{"FolderColon", OptionArgs("12.4.7", {"--folder", "c:/"}), 2, "holds"},
        Refusal{"ResourceRelative", OptionArgs("12.4.7", {"--resource", "tools/"}), 2,
                "must begin with \"/\""},
        Refusal{"ResourceClimbs", OptionArgs("12.4.7", {"--resource", "/a/../../etc/"}), 2,
                "\"..\" segment"},
        Refusal{"VersionKeyType", OptionArgs("12.4.7", {"--version-key", "type"}), 2,
                "the document's \"type\""},
        Refusal{"VersionKeyEmpty", OptionArgs("12.4.7", {"--version-key", ""}), 2, "is empty"},
        Refusal{"UnknownOption", OptionArgs("12.4.7", {"--sign-harder"}), 2,
                "Unknown option --sign-harder"},
        Refusal{"StrayArgument", OptionArgs("12.4.7", {"extra"}), 2, "unexpected argument 'extra'"},
        Refusal{"MissingStore",
                {"publish", "--installer", "INSTALLER", "--version", "12.4.7", "--key", "KEY",
                 "--cert", "CERT"},
                2,
                "--store is required"},
        Refusal{"MissingKeyAndCert",
                {"publish", "--store", "STORE", "--installer", "INSTALLER", "--version", "12.4.7"},
                2,
                "--key is required\nbrenstore publish: --cert is required"},
        Refusal{"StoreMissing",
                {"publish", "--store", "MISSING", "--installer", "INSTALLER", "--version", "12.4.7",
                 "--key", "KEY", "--cert", "CERT"},
                1,
                "is not a folder"},
        Refusal{"NoCommand", {}, 2, "a command is needed"},
        Refusal{"UnknownCommand", {"unpublish"}, 2, "unknown command 'unpublish'"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return info.param.name; });

TEST(BrenstoreHelp, HelpListsTheCommandAndItsOptions) {
  RunResult top = RunProgram({kBrenstore, "--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("publish"), std::string::npos) << top.out;
  RunResult publish = RunProgram({kBrenstore, "publish", "--help"});
  EXPECT_EQ(publish.status, 0);
  for (const char *option : {"--store", "--installer", "--version", "--key", "--cert", "--resource",
                             "--folder", "--file", "--version-key", "--include-cert"}) {
    EXPECT_NE(publish.out.find(option), std::string::npos) << option;
  }
}

TEST(BrenstoreHelp, VersionPrintsTheProjectsVersionAndEnds) {
  RunResult r = RunProgram({kBrenstore, "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "brenstore " PT_PROJECT_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

// the fixture must really lack the note, or the refusal above shows nothing
TEST(BrenstoreFixture, NoVersionFixtureHasNoPackageNote) {
  RunResult r = RunProgram({"/usr/bin/readelf", "-n", kNoVersion});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("FDO"), std::string::npos) << r.out;
}

} // namespace
