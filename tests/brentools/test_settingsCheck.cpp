// The library judging its own settings: the store address and the trust
// anchors are judged as the transfer and the trust check read them, so the
// check and the use can never disagree.
#include <brentools/brentools.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "logCapture.h"
#include "tempRoots.h"

namespace {

// Its assertion is fatal only inside this helper: a failed write returns from here and the caller
// would run on without its file. Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE, which
// stops the test too.
void WriteFile(const std::string &path, const std::string &text) {
  ASSERT_TRUE(
      g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
}

// Each test gets a fresh key file, handed to the library in SetUp. Tests pass the same config_ to
// the check functions, while the transfer and the trust check reach it through the library, so one
// Set must show in both.
class SettingsCheckTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
    BrenTools_SetConfig(config_);
  }
  // The library is made to let go of the key file before the fixture's reference is dropped, so it
  // is not left pointing at released memory.
  void TearDown() override {
    BrenTools_SetConfig(nullptr);
    g_key_file_unref(config_);
  }
  void Set(const char *key, const std::string &value) {
    g_key_file_set_string(config_, "brentools", key, value.c_str());
  }
  // Other domains and levels are left out, so a count of one means one warning from the library
  // itself, whatever else was logged.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto &line : testsupport::LogCapture::Get().Lines()) {
      if (line.domain == BRENTOOLS_LOG_DOMAIN && line.level == G_LOG_LEVEL_WARNING) {
        out.push_back(line.text);
      }
    }
    return out;
  }
  testsupport::TempRoots roots;
  GKeyFile *config_ = g_key_file_new();
};

TEST_F(SettingsCheckTest, TheStoreAddressIsJudgedAsTheTransferParsesIt) {
  // Usable means well formed, not reachable: the first three rows name a folder that is never
  // made, so they pass the check and the transfer then fails with a read error. They also pin that
  // the scheme's case and surrounding blanks do not matter.
  struct Case {
    std::string base;
    bool usable;
    int transfer; // what a transfer from it gives
  } cases[] = {
      {"file://" + roots.Top() + "/no-store/", true, PANTREL_E_STORE_READ},
      {"FILE://" + roots.Top() + "/no-store/", true, PANTREL_E_STORE_READ},
      {"  file://" + roots.Top() + "/no-store/  ", true, PANTREL_E_STORE_READ},
      {"ftp://127.0.0.1/", false, PANTREL_E_UNSUPPORTED_SCHEME},
      {"foo://127.0.0.1/", false, PANTREL_E_UNSUPPORTED_SCHEME},
      {"http://exa mple/", false, PANTREL_E_BAD_URL},
      {"http://[::1/", false, PANTREL_E_BAD_URL},
      {"http://x/\033[31m", false, PANTREL_E_BAD_URL},
  };
  std::string local = roots.Tmp() + "/file.bin";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.base);
    Set(BRENTOOLS_PANTREL_URL_KEY, c.base);
    // Cleared for each row, so that the check can be seen to log nothing and the single warning
    // after it can only be the transfer's.
    testsupport::LogCapture::Get().Clear();
    gchar *reason = nullptr;
    EXPECT_EQ(PantrelClient_CheckConfig(config_, &reason), c.usable ? TRUE : FALSE);
    // the check itself logs nothing: the caller says what it means
    EXPECT_TRUE(Warnings().empty());
    EXPECT_EQ(PantrelClient_GetContent("/a.bin", local.c_str(), nullptr, nullptr), c.transfer);
    std::vector<std::string> w = Warnings();
    // Fatal, because w[0] is read below.
    ASSERT_EQ(w.size(), 1u);
    if (c.usable) {
      EXPECT_EQ(reason, nullptr);
    } else {
      // the transfer's line carries the very reason the check gives
      ASSERT_NE(reason, nullptr);
      EXPECT_NE(w[0].find(reason), std::string::npos) << w[0] << " / " << reason;
    }
    // Accepted rows leave reason null, which g_free takes without harm.
    g_free(reason);
  }
}

TEST_F(SettingsCheckTest, NoStoreAddressIsNoMistake_AndTheReasonIsOptional) {
  EXPECT_TRUE(PantrelClient_CheckConfig(nullptr, nullptr));
  EXPECT_TRUE(PantrelClient_CheckConfig(config_, nullptr));
  // An address of blanks alone counts as none, in line with the trimming the padded address above
  // relies on.
  Set(BRENTOOLS_PANTREL_URL_KEY, "   ");
  gchar *reason = nullptr;
  EXPECT_TRUE(PantrelClient_CheckConfig(config_, &reason));
  EXPECT_EQ(reason, nullptr);
  Set(BRENTOOLS_PANTREL_URL_KEY, "ftp://x/");
  EXPECT_FALSE(PantrelClient_CheckConfig(config_, nullptr));
}

TEST_F(SettingsCheckTest, TrustAnchorsAreJudgedAsTheTrustCheckReadsThem) {
  const std::string top = roots.Top();
  ASSERT_NO_FATAL_FAILURE(WriteFile(top + "/junk.pem", "no certificate here\n"));
  ASSERT_EQ(mkdir((top + "/empty").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(WriteFile(top + "/subject.bin", "an unsigned file\n"));
  struct Case {
    std::string anchors;
    std::string reason;
  } cases[] = {
      {"", "no trust anchors are configured"},
      {top + "/missing.pem",
       "cannot read the trust anchors " + top + "/missing.pem: No such file or directory"},
      {top + "/junk.pem", "the trust anchors " + top + "/junk.pem hold no certificate"},
      {top + "/empty", "the trust anchors " + top + "/empty hold no certificate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.anchors);
    Set(BRENTOOLS_TRUST_ANCHORS_KEY, c.anchors);
    testsupport::LogCapture::Get().Clear();
    gchar *reason = nullptr;
    EXPECT_FALSE(System_CheckTrustAnchors(config_, &reason));
    // Must stop the test on null: the next line builds a std::string from the pointer.
    ASSERT_NE(reason, nullptr);
    // The whole text is compared, so the path and the system's error wording are part of what is
    // expected.
    EXPECT_EQ(std::string(reason), c.reason);
    EXPECT_TRUE(Warnings().empty());
    // verifying any file then fails for that same reason
    EXPECT_EQ(System_VerifyTrust((top + "/subject.bin").c_str()), TRUST_E_SUBJECT_NOT_TRUSTED);
    std::vector<std::string> w = Warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find(c.reason), std::string::npos) << w[0];
    g_free(reason);
  }
  // an absent key is not judged: the default is the installed path
  g_key_file_remove_key(config_, "brentools", BRENTOOLS_TRUST_ANCHORS_KEY, nullptr);
  EXPECT_TRUE(System_CheckTrustAnchors(config_, nullptr));
  EXPECT_TRUE(System_CheckTrustAnchors(nullptr, nullptr));
}

TEST_F(SettingsCheckTest, AnchorsThatHoldACertificatePass) {
  const std::string top = roots.Top();
  const std::string folder = top + "/anchors";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // Makes a self-signed certificate valid for two days, with an unencrypted key. The key goes to
  // the top folder, so the anchors folder holds the certificate alone. The openssl tool must be on
  // the PATH.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-days 2 -subj /CN=anchor -keyout '" + top + "/k.pem' -out '" + folder +
                    "/ca.crt' 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The same certificate is offered twice, as a folder to search and as a single file; both forms
  // must be accepted.
  for (const std::string &anchors : {folder, folder + "/ca.crt"}) {
    SCOPED_TRACE(anchors);
    Set(BRENTOOLS_TRUST_ANCHORS_KEY, anchors);
    gchar *reason = nullptr;
    EXPECT_TRUE(System_CheckTrustAnchors(config_, &reason));
    EXPECT_EQ(reason, nullptr);
  }
}

} // namespace
