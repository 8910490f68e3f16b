// The file digest: the expected text's checks, the whole file hashed up to
// the 200 MiB limit, and the lines of a match and a mismatch.
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <fileUtil.h>

#include "resourceTestUtil.h"

namespace {

using restest::kDebug;
using restest::kWarning;
using restest::Line;

// The line logged for an open that succeeded, told by the 1 in brackets; a refused open ends with
// 0. Lines are compared whole, so the two blanks after "exit" matter.
constexpr const char *kOpened = "PTUtil_FileVerifyOpen: exit  res file open exit (1)\n";
constexpr const char *kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string Hex(const unsigned char *bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// the reference: OpenSSL's one-shot digest of the same bytes
std::string ReferenceDigest(const std::string &bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EXPECT_TRUE(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr));
  return Hex(md, len);
}

// Neighbouring bytes differ by 7 modulo 256, so all 256 values occur before the pattern repeats:
// 3, 10, 17 and so on, with index 36 giving 255 and index 37 giving 6.
std::string Pattern(size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; i++) {
    out[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  }
  return out;
}

std::string Upper(std::string text) {
  for (auto &c : text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// The two debug lines of a digest dump. The label is right-aligned in 12 columns, so "sha-256"
// gets five more blanks than the fixed six, and only the line with the digits ends in a newline.
std::vector<Line> Dump(const char *label, const std::string &hex) {
  char head[64];
  snprintf(head, sizeof(head), "      %12s:", label);
  return {{kDebug, head}, {kDebug, "      " + hex + "\n"}};
}

class FileDigestTest : public restest::ResourceTest {
protected:
  // the digest's result; checks that nothing stays open
  bool Check(const std::string &path, const std::string &expected) {
    // Counted before and after each call, so that refusals are held to closing their descriptors
    // just as matches are.
    const int fdsBefore = restest::OpenDescriptorCount();
    gboolean matched = PTUtil_FileComputeSha256(path.c_str(), expected.c_str());
    EXPECT_EQ(restest::OpenDescriptorCount(), fdsBefore) << "a descriptor was left open";
    return matched != FALSE;
  }
};

TEST_F(FileDigestTest, ExpectedTextIsCheckedBeforeTheFileIsOpened) {
  const std::string path = Path("abc");
  restest::MakeFile(path, "abc");
  const std::string good = kAbcDigest;
  const std::string lengthLine =
      "PTUtil_FileComputeSha256: failed " + path + " SHA256 invalid length mismatch\n";
  const std::string digitLine = "CTHexToBytes: failed invalid hex digit seen\n";
  // The first three texts have the wrong length. The others keep all 64 characters, so they pass
  // the length check and fail on a digit. Blank, plus and minus are there because number parsers
  // such as strtoul accept them at the start of a pair.
  const struct {
    std::string expected;
    std::string line;
  } cases[] = {
      {good.substr(0, 63), lengthLine},
      {good + "0", lengthLine},
      {"", lengthLine},
      {good.substr(0, 20) + " " + good.substr(21), digitLine},
      {"+" + good.substr(1), digitLine},
      {"-" + good.substr(1), digitLine},
      {good.substr(0, 63) + "g", digitLine},
      {"z" + good.substr(1), digitLine},
  };
  for (const auto &c : cases) {
    testsupport::LogCapture::Get().Clear();
    EXPECT_FALSE(Check(path, c.expected)) << c.expected;
    // the lone line shows that the verified open never ran
    EXPECT_EQ(restest::PluginLines(), (std::vector<Line>{{kWarning, c.line}})) << c.expected;
  }
}

TEST_F(FileDigestTest, MatchIsLoggedUnderSha256) {
  const std::string path = Path("abc");
  restest::MakeFile(path, "abc");
  EXPECT_TRUE(Check(path, kAbcDigest));
  std::vector<Line> expected = {{kDebug, kOpened}};
  for (const auto &l : Dump("sha-256", kAbcDigest)) {
    expected.push_back(l);
  }
  EXPECT_EQ(restest::PluginLines(), expected);
}

TEST_F(FileDigestTest, DigitsOfEitherCaseAreAccepted) {
  const std::string path = Path("abc");
  restest::MakeFile(path, "abc");
  std::string mixed = kAbcDigest;
  // Raises only the first digit of each pair, so that "ba" becomes "Ba" and one byte is written in
  // both cases.
  for (size_t i = 0; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(toupper(static_cast<unsigned char>(mixed[i])));
  }
  EXPECT_TRUE(Check(path, Upper(kAbcDigest)));
  EXPECT_TRUE(Check(path, mixed));
}

TEST_F(FileDigestTest, OneDifferingByteFailsWithBothDigests) {
  const std::string path = Path("abc");
  restest::MakeFile(path, "abc");
  // The first, a middle and the last byte, so a comparison that stops early or starts late is
  // noticed.
  for (size_t byte : {0u, 17u, 31u}) {
    testsupport::LogCapture::Get().Clear();
    std::string wrong = kAbcDigest;
    // Changes the low digit of the chosen byte, for byte 17 the character at index 35. It becomes
    // '0', or '1' if it was '0' already, so it always differs.
    wrong[2 * byte + 1] = wrong[2 * byte + 1] == '0' ? '1' : '0';
    EXPECT_FALSE(Check(path, Upper(wrong))) << "byte " << byte;
    std::vector<Line> expected = {{kDebug, kOpened}};
    // The text was passed in upper case, but the dump is expected in lower case, as it is printed
    // from the converted bytes.
    for (const auto &l : Dump("expected", wrong)) {
      expected.push_back(l);
    }
    for (const auto &l : Dump("actual", kAbcDigest)) {
      expected.push_back(l);
    }
    expected.emplace_back(kWarning,
                          "PTUtil_FileComputeSha256: failed: Actual hash does not match expected.\n");
    EXPECT_EQ(restest::PluginLines(), expected) << "byte " << byte;
  }
}

TEST_F(FileDigestTest, WholeFileIsHashedAcrossReadPieces) {
  // One byte, then one below, at and one above a 4096-byte piece, and last three full pieces with
  // a remainder of 17.
  for (size_t size : {1u, 4095u, 4096u, 4097u, 3u * 4096u + 17u}) {
    const std::string path = Path("pattern-" + std::to_string(size));
    const std::string bytes = Pattern(size);
    restest::MakeFile(path, bytes);
    EXPECT_TRUE(Check(path, ReferenceDigest(bytes))) << size << " bytes";
    // a digest of one byte less must not match: the last piece counts
    EXPECT_FALSE(Check(path, ReferenceDigest(bytes.substr(0, size - 1)))) << size << " bytes";
  }
}

TEST_F(FileDigestTest, EmptyAndOversizedFilesAreRefusedByTheOpen) {
  const struct {
    const char *name;
    // The sizes just outside the accepted range: nothing at all, and one byte over the limit.
    off_t size;
  } cases[] = {{"empty", 0}, {"over-limit", static_cast<off_t>(PT_INSTALLER_MAX_BYTES) + 1}};
  for (const auto &c : cases) {
    testsupport::LogCapture::Get().Clear();
    const std::string path = Path(c.name);
    restest::MakeSparseFile(path, c.size);
    // The expected digest is the true one for a file of zeros of this size, so only the size check
    // can make the result false.
    EXPECT_FALSE(Check(path, ReferenceDigest(std::string(static_cast<size_t>(c.size), '\0'))));
    EXPECT_EQ(restest::PluginLines(),
              (std::vector<Line>{{kWarning, "PTUtil_FileVerifyOpen: failed: size check for " +
                                                path + ": 0 " + std::to_string(c.size) + "\n"},
                                 {kDebug, "PTUtil_FileVerifyOpen: exit  res file open exit (0)\n"}}))
        << c.name;
  }
}

TEST_F(FileDigestTest, FileOfTheLimitIsHashed) {
  // sparse: zeros up to a last byte of its own, which the digest must cover
  const std::string path = Path("limit");
  // The limit itself is still accepted; the test above shows that one byte more is not.
  restest::MakeSparseFile(path, PT_INSTALLER_MAX_BYTES, 0x5a);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ASSERT_TRUE(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
  const std::string zeros(1 << 20, '\0');
  // The zeros are fed from a 1 MiB block to avoid building the whole content in memory. With a
  // limit of 200 MiB that is 199 full blocks and one of 1,048,575 bytes, followed by the last byte
  // on its own.
  size_t left = PT_INSTALLER_MAX_BYTES - 1;
  while (left > 0) {
    size_t n = std::min(left, zeros.size());
    ASSERT_TRUE(EVP_DigestUpdate(ctx, zeros.data(), n));
    left -= n;
  }
  const unsigned char last = 0x5a;
  ASSERT_TRUE(EVP_DigestUpdate(ctx, &last, 1));
  unsigned char md[32];
  unsigned int len = 0;
  ASSERT_TRUE(EVP_DigestFinal_ex(ctx, md, &len));
  EVP_MD_CTX_free(ctx);
  EXPECT_TRUE(Check(path, Hex(md, len)));
}

TEST(HexBytes, ConvertsPairsOfDigitsOfEitherCase) {
  // These tests do not use the fixture, so they install and clear the log capture themselves
  // before comparing lines.
  testsupport::LogCapture::Get().Install();
  testsupport::LogCapture::Get().Clear();
  uint8_t *bytes = CTHexToBytes("00ff7Fa0");
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0xff);
  EXPECT_EQ(bytes[2], 0x7f);
  EXPECT_EQ(bytes[3], 0xa0);
  // The caller owns the converted bytes and releases them with free.
  free(bytes);
  EXPECT_EQ(CTHexToBytes("abc"), nullptr);
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{{kWarning, "CTHexToBytes: failed input not an even length\n"}}));
}

TEST(HexBytes, DumpKeepsToItsBufferWithoutAHalfByte) {
  testsupport::LogCapture::Get().Install();
  testsupport::LogCapture::Get().Clear();
  // Each byte takes two characters and the text needs a terminator: 63 bytes use 127 of the 128,
  // while 64 would need 129.
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<uint8_t>(0xa0 + (i & 0xF));
  }
  // The label is exactly 12 characters long and so fills its column without padding.
  PTUtilLogHexBytes("long-label-x", bytes.data(), bytes.size());
  // 63 bytes fit the 128-character buffer; the 64th is left out whole
  auto expected = Dump("long-label-x", Hex(bytes.data(), 63));
  EXPECT_EQ(restest::PluginLines(), expected);
}

} // namespace
