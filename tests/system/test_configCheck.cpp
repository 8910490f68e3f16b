// The checks of a loaded configuration (unknown keys, the store address, the
// trust anchors) and what the configuration says when it loads: exact
// warning lines, at the first load and at a reload.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <brentools/brentools.h>

#include "config.h"
#include "configCheck.h"
#include "logCapture.h"
#include "logging.h"
#include "tempRoots.h"

namespace {

// The size is passed explicitly, so the text is written by length and an empty string gives an
// empty file. ASSERT_TRUE in a void helper ends just the helper; a caller that must stop as well
// wraps the call in ASSERT_NO_FATAL_FAILURE, as ConfigCheckTest::SetUp does.
void WriteFile(const std::string &path, const std::string &text) {
  ASSERT_TRUE(
      g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
}

// a self-signed certificate made by openssl, as an administrator would
void MakeCertificate(const std::string &certPath, const std::string &keyPath) {
  // The array borrows the character data of keyPath and certPath, which outlive the synchronous
  // spawn below, and its closing nullptr marks the end for GLib. With -nodes the key is written
  // without a passphrase, so openssl has nothing to prompt for.
  const char *argv[] = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=anchor", "-keyout", keyPath.c_str(), "-out", certPath.c_str(),
                        nullptr};
  // Starts at -1 so that a status never filled in is not mistaken for the 0 of a successful exit.
  gint status = -1;
  g_autoptr(GError) error = nullptr;
  // A true result says just that openssl was found on the PATH, started and waited for; how it
  // ended is in status. The message after << is evaluated only on failure, when GLib has set
  // error, so the dereference does not run with a null error.
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                    G_SPAWN_STDOUT_TO_DEV_NULL |
                                                    G_SPAWN_STDERR_TO_DEV_NULL),
                           nullptr, nullptr, nullptr, nullptr, &status, &error))
      << error->message;
  // The status is in the raw form of waitpid, not an exit code, so GLib has to judge it. A
  // non-zero exit or a death by signal both fail here, before a test relies on a certificate that
  // was not made.
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
}

// the findings of text as the file "tools.conf" would give them
std::vector<std::string> WarningsOf(const std::string &text) {
  g_autoptr(GKeyFile) keyFile = g_key_file_new();
  // EXPECT and not ASSERT, because this function returns a value and gtest's ASSERT macros need a
  // void function. A text that does not parse is thus reported, and the helper carries on.
  EXPECT_TRUE(g_key_file_load_from_data(keyFile, text.data(), text.size(), G_KEY_FILE_NONE,
                                        nullptr))
      << text;
  std::vector<std::string> out;
  // The findings are formatted in the order CheckConfig gives them, without sorting, so that the
  // tests can check file order too.
  for (const brensvc::ConfigFinding &f : brensvc::CheckConfig(keyFile, text)) {
    out.push_back(brensvc::FormatFinding("tools.conf", f));
  }
  return out;
}

// Fixture for the checks that need no running ServiceConfig. It provides four anchor paths under
// one temporary root: a real certificate, an empty folder, a file that holds no certificate and a
// path that is never created.
class ConfigCheckTest : public ::testing::Test {
protected:
  // The first two helpers and steps build on one another, so each is fatal: a missing certificate
  // would otherwise show up later as an unexpected warning in the "all known" case.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeCertificate(cert, roots.Top() + "/anchor.key"));
    ASSERT_EQ(mkdir(emptyFolder.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(WriteFile(junk, "not a certificate\n"));
  }
  // Has to stay the first member: the initialisers below call roots.Top(), and members are
  // initialised in the order of their declaration.
  testsupport::TempRoots roots;
  std::string cert = roots.Top() + "/anchor.pem";
  std::string emptyFolder = roots.Top() + "/anchors";
  std::string junk = roots.Top() + "/junk.pem";
  // No step creates this path; the tests rely on its absence for the "No such file or directory"
  // wording.
  std::string missing = roots.Top() + "/missing.pem";
};

TEST_F(ConfigCheckTest, EachProblemGetsOneExactWarning) {
  // The common tail of the poll-interval warnings. The cases put the reason before it, either "out
  // of range" (60, 899, -1, 2147484) or "not a whole number" (1h), so a change of the bounds or
  // the default is made here once.
  const std::string interval =
      ": want 0 (none) or 900 to 2147483 seconds; the default 3600 is used";
  struct Case {
    const char *what;
    std::string text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"all known", "[pantrelupgrade]\npolicy=off\npoll-interval=900\npoll-jitter=50\n"
                    "resource=/r/\nbrentools-version-key=k\n[brentools]\nhide-tools-version=true\n"
                    "trust-anchors=" + cert + "\npantrel-url=https://store.example/base/\n"
                    "transfer-max-bytes=1\nconnect-timeout=86400\nlow-speed-limit=1\n"
                    "low-speed-time=1\nca-path=\n[autoupgrade]\nallow-upgrade=false\n"
                    "allow-add-feature=true\nallow-remove-feature=1\nallow-msi-transforms=0\n"
                    "[logging]\ndebug=true\n",
       {}},
      {"no periodic check", "[pantrelupgrade]\npoll-interval=0\npolicy=powercycle\n", {}},
      {"a misspelt key", "[pantrelupgrade]\npolcy=off\n",
       {"tools.conf:2: [pantrelupgrade] polcy=off: unknown key (did you mean policy?); it is "
        "ignored"}},
      {"two unknown keys, file order", "[brentools]\nzeta=1\npantrel-url=file:///s\nalpha=2\n",
       {"tools.conf:2: [brentools] zeta=1: unknown key; it is ignored",
        "tools.conf:4: [brentools] alpha=2: unknown key; it is ignored"}},
      {"a key with another case", "[pantrelupgrade]\nPolicy=off\n",
       {"tools.conf:2: [pantrelupgrade] Policy=off: unknown key (did you mean policy?); it is "
        "ignored"}},
      {"a misspelt section", "# mine\n[pantrelupgarde]\npolicy=off\n",
       {"tools.conf:2: [pantrelupgarde]: unknown section (did you mean [pantrelupgrade]?); its "
        "keys are ignored"}},
      {"every group is checked", "[autoupgrade]\nwhatever=1\n[logging]\nother=1\n[elsewhere]\nx=1\n",
       {"tools.conf:2: [autoupgrade] whatever=1: unknown key; it is ignored",
        "tools.conf:4: [logging] other=1: unknown key; it is ignored",
        "tools.conf:5: [elsewhere]: a section no part of this service reads (another plug-in "
        "may)"}},
      {"a policy nobody knows", "[pantrelupgrade]\npolicy=always\n",
       {"tools.conf:2: [pantrelupgrade] policy=always: not off, manual or powercycle; the default "
        "manual is used"}},
      {"the policy's case counts", "[pantrelupgrade]\npolicy=Manual\n",
       {"tools.conf:2: [pantrelupgrade] policy=Manual: not off, manual or powercycle; the default "
        "manual is used"}},
      {"too short an interval", "[pantrelupgrade]\npoll-interval=60\n",
       {"tools.conf:2: [pantrelupgrade] poll-interval=60: out of range" + interval}},
      {"just below the bound", "[pantrelupgrade]\npoll-interval=899\n",
       {"tools.conf:2: [pantrelupgrade] poll-interval=899: out of range" + interval}},
      {"a section given twice: the last value counts",
       "[pantrelupgrade]\npoll-interval=60\n[pantrelupgrade]\npoll-interval=2147484\n",
       {"tools.conf:4: [pantrelupgrade] poll-interval=2147484: out of range" + interval}},
      {"a negative interval", "[pantrelupgrade]\npoll-interval=-1\n",
       {"tools.conf:2: [pantrelupgrade] poll-interval=-1: out of range" + interval}},
      {"an interval that is no number", "[pantrelupgrade]\npoll-interval=1h\n",
       {"tools.conf:2: [pantrelupgrade] poll-interval=1h: not a whole number" + interval}},
      {"the last of two assignments counts", "[pantrelupgrade]\npolicy=off\npolicy=on\n",
       {"tools.conf:3: [pantrelupgrade] policy=on: not off, manual or powercycle; the default "
        "manual is used"}},
      {"jitter over its bound", "[pantrelupgrade]\npoll-jitter=51\n",
       {"tools.conf:2: [pantrelupgrade] poll-jitter=51: want 0 to 50 percent; the default 0 is "
        "used"}},
      {"an empty store folder", "[pantrelupgrade]\nresource=\n",
       {"tools.conf:2: [pantrelupgrade] resource=: empty; the default "
        "/brennic/apps/brentools/windows${ARCH}/ is used"}},
      {"booleans", "[autoupgrade]\nallow-upgrade=yes\n[logging]\n  debug = maybe\n",
       {"tools.conf:2: [autoupgrade] allow-upgrade=yes: not true or false; the default true is "
        "used",
        "tools.conf:4: [logging] debug=maybe: not true or false; the default false is used"}},
      {"transfer bounds", "[brentools]\nconnect-timeout=0\nlow-speed-time=86401\n"
                          "transfer-max-bytes=lots\n",
       {"tools.conf:2: [brentools] connect-timeout=0: want 1 to 86400 seconds; the default 30 is "
        "used",
        "tools.conf:3: [brentools] low-speed-time=86401: want 1 to 86400 seconds; the default 60 "
        "is used",
        "tools.conf:4: [brentools] transfer-max-bytes=lots: want 1 to 9223372036854775807 bytes; "
        "the default 209715200 is used"}},
      {"no store yet", "[brentools]\npantrel-url=\n", {}},
      {"upper-case scheme", "[brentools]\npantrel-url=HTTP://127.0.0.1:8080/\n", {}},
      {"unsupported scheme", "[brentools]\npantrel-url=ftp://store.example/\n",
       {"tools.conf:2: [brentools] pantrel-url=ftp://store.example/: unsupported scheme \"ftp\" "
        "(http, https or file only)"}},
      {"control bytes escaped", "[brentools]\npantrel-url=http://x/\033[31mred\n",
       {"tools.conf:2: [brentools] pantrel-url=http://x/\\033[31mred: not a URL (Bad path)"}},
      {"a bad scheme in upper case", "[brentools]\npantrel-url=Gopher://x/\n",
       {"tools.conf:2: [brentools] pantrel-url=Gopher://x/: unsupported scheme \"gopher\" "
        "(http, https or file only)"}},
      {"anchors missing", "[brentools]\ntrust-anchors=" + missing + "\n",
       {"tools.conf:2: [brentools] trust-anchors=" + missing + ": cannot read the trust anchors " +
        missing + ": No such file or directory"}},
      {"anchors empty", "[brentools]\ntrust-anchors=\n",
       {"tools.conf:2: [brentools] trust-anchors=: no trust anchors are configured"}},
      {"anchors without a certificate", "[brentools]\ntrust-anchors=" + junk + "\n",
       {"tools.conf:2: [brentools] trust-anchors=" + junk + ": the trust anchors " + junk +
        " hold no certificate"}},
      {"an empty anchors folder", "[brentools]\ntrust-anchors=" + emptyFolder + "\n",
       {"tools.conf:2: [brentools] trust-anchors=" + emptyFolder + ": the trust anchors " +
        emptyFolder + " hold no certificate"}},
      {"everything at once, in file order",
       "[brentools]\npantrel-url=ftp://s/\ntrust-anchors=\n[pantrelupgrade]\npolcy=off\n",
       {"tools.conf:2: [brentools] pantrel-url=ftp://s/: unsupported scheme \"ftp\" (http, https "
        "or file only)",
        "tools.conf:3: [brentools] trust-anchors=: no trust anchors are configured",
        "tools.conf:5: [pantrelupgrade] polcy=off: unknown key (did you mean policy?); it is "
        "ignored"}},
  };
  // Whole vectors are compared, so an extra warning, a missing one or another order fails the row.
  // EXPECT lets the remaining rows run, and c.what names the one that failed.
  for (const auto &c : cases) {
    EXPECT_EQ(WarningsOf(c.text), c.warnings) << c.what;
  }
}

// curl's own wording of a parse failure is curl's; what is ours is the key,
// the value and that the reason is a parse failure
TEST_F(ConfigCheckTest, AStoreAddressThatDoesNotParseIsNamed) {
  // Three ways not to parse: a space inside the host, an IPv6 bracket left open and a scheme that
  // is empty.
  for (const char *url : {"http://exa mple/", "http://[::1/", "://nothing"}) {
    std::vector<std::string> warnings =
        WarningsOf(std::string("[brentools]\npantrel-url=") + url + "\n");
    // Fatal because warnings[0] is read below, which an empty vector would not allow.
    ASSERT_EQ(warnings.size(), 1u) << url;
    std::string start =
        std::string("tools.conf:2: [brentools] pantrel-url=") + url + ": not a URL (";
    // rfind with position 0 can match at the very start only, which makes this a starts-with test.
    // Together with the closing bracket checked next, it leaves the text in between to curl.
    EXPECT_EQ(warnings[0].rfind(start, 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[0].back(), ')') << warnings[0];
  }
}

// The sample holds every key that is read, so the list and the sample
// cannot drift apart: a key in the sample the list lacks fails here.
TEST_F(ConfigCheckTest, TheSampleConfigurationHoldsOnlyKnownKeys_AndGivesNoWarning) {
  g_autoptr(GKeyFile) sample = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(g_key_file_load_from_file(sample, PT_EXAMPLE_CONFIG, G_KEY_FILE_NONE, &error))
      << error->message;
  // Walks the groups of the service's own list and looks up the sample's keys in each. GKeyFile
  // skips comment lines, so a key that is commented out in the sample is not among those looked
  // up.
  for (const auto &known : brensvc::KnownConfigKeys()) {
    std::set<std::string> keys(known.keys.begin(), known.keys.end());
    // Null when the sample lacks the group, hence the fatal check before the loop. The list ends
    // with a null pointer and is freed at the end of each pass.
    g_auto(GStrv) inSample = g_key_file_get_keys(sample, known.group, nullptr, nullptr);
    ASSERT_NE(inSample, nullptr) << known.group;
    for (gchar **key = inSample; *key != nullptr; key++) {
      EXPECT_EQ(keys.count(*key), 1u) << "[" << known.group << "] " << *key;
    }
  }
  // the installed sample names the installed anchors, absent on a build
  // machine; pointed at a real certificate it warns about nothing
  g_key_file_set_string(sample, "brentools", BRENTOOLS_TRUST_ANCHORS_KEY, cert.c_str());
  // Zero findings is stricter than zero mistakes: a section that no part of the service reads is a
  // finding as well, so the sample may not hold one either.
  EXPECT_EQ(brensvc::CheckConfig(sample, "").size(), 0u);
  // and with its commented store address given, neither
  g_key_file_set_string(sample, "brentools", BRENTOOLS_PANTREL_URL_KEY, "http://127.0.0.1:8080/");
  EXPECT_EQ(brensvc::CheckConfig(sample, "").size(), 0u);
}

// --check-config on a path that is not there: the default path may be
// absent (the service then uses the defaults), one named with --config not
TEST_F(ConfigCheckTest, CheckingAMissingFileFailsOnlyWhenItWasNamed) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The second argument tells whether the path was named by the user. With false an absent file is
  // an ordinary state: the result is 0 and the line goes to stdout, with stderr left empty.
  EXPECT_EQ(brensvc::CheckConfigFile(missing, false), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), missing + ": absent; the defaults are used\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The same path, now named: the result is 1 and the streams swap roles. Both captures had to be
  // started again, since fetching the captured text ends a capture.
  EXPECT_EQ(brensvc::CheckConfigFile(missing, true), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            missing + ": cannot read: No such file or directory\n");
  // a folder in its place is no file the service would read
  ::testing::internal::CaptureStderr();
  // The folder exists, so this is not the missing-file case; the check has to look at the file
  // type to give this reason.
  EXPECT_EQ(brensvc::CheckConfigFile(emptyFolder, true), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            emptyFolder + ": cannot read: not a regular file\n");
}

// Fixture for ServiceConfig itself, whose warnings are seen through the captured log. The file at
// path does not exist until a test writes it, which the missing-file cases depend on.
class ConfigLoadTest : public ::testing::Test {
protected:
  // The capture is one shared object reached through Get(), so lines of an earlier test in the
  // same process would still be counted without the Clear.
  void SetUp() override {
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
  }
  // Adds the line's newline, so callers pass the text without it. The level defaults to warning; a
  // line logged as a message or as info is found by passing that level. Counts add up over a test
  // until the capture is cleared.
  size_t Count(const std::string &text, int level = G_LOG_LEVEL_WARNING) {
    return testsupport::LogCapture::Get().Count(BRENSVC_LOG_DOMAIN, text + "\n", level);
  }
  testsupport::TempRoots roots;
  std::string path = roots.Top() + "/tools.conf";
};

// At the start a file with mistakes is used as it is (there is nothing
// else), each mistake warned about; a changed file with mistakes is not
// loaded: the configuration in use stays, as "systemctl reload" refuses it.
TEST_F(ConfigLoadTest, WarnsAtTheFirstLoad_AndAReloadWithMistakesKeepsThePrevious) {
  const std::string unknown = "config: " + path + ":2: [pantrelupgrade] polcy=off: unknown key "
                              "(did you mean policy?); it is ignored";
  const std::string scheme = "config: " + path + ":4: [brentools] pantrel-url=ftp://s/: "
                             "unsupported scheme \"ftp\" (http, https or file only)";
  WriteFile(path, "[pantrelupgrade]\npolcy=off\n[brentools]\npantrel-url=ftp://s/\n");
  // The true marks the path as named by --config. It makes no difference in this test, as the file
  // exists before the load.
  brensvc::ServiceConfig config(path, true);
  config.Load();
  EXPECT_EQ(Count(unknown), 1u);
  EXPECT_EQ(Count(scheme), 1u);
  int reloads = 0;
  // The first callback decides where a reload is applied; here it runs the given function at once,
  // in the calling thread. The effect of Reload() can therefore be checked as soon as it returns,
  // with no main loop. The second counts the reloads that took effect.
  ASSERT_TRUE(config.Watch([](std::function<void()> apply) { apply(); }, [&] { reloads++; }));
  // the same bytes are no reload, and no warning again
  config.Reload();
  // The log is not cleared during this test, so a count still at 1 proves that the second look at
  // the file added no warning.
  EXPECT_EQ(Count(unknown), 1u);
  // a clean file loads
  WriteFile(path, "[pantrelupgrade]\npolicy=off\npoll-interval=900\n");
  config.Reload();
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(Count("config: reloaded " + path, G_LOG_LEVEL_MESSAGE), 1u);
  // a misspelt section and a value out of range: not loaded, each named
  WriteFile(path, "[pantrelupgarde]\npolicy=manual\n[pantrelupgrade]\npoll-interval=60\n");
  config.Reload();
  // Unchanged, because a refused file must not tell the listeners that the configuration changed.
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(Count("config: " + path + ":1: [pantrelupgarde]: unknown section (did you mean "
                  "[pantrelupgrade]?); its keys are ignored"),
            1u);
  EXPECT_EQ(Count("config: " + path + ":4: [pantrelupgrade] poll-interval=60: out of range: want "
                  "0 (none) or 900 to 2147483 seconds; the default 3600 is used"),
            1u);
  // The two mistakes are the misspelt section and the value 60. The policy inside the misspelt
  // section is not counted separately, since the section's keys are ignored as a whole.
  EXPECT_EQ(Count("config: " + path + " not loaded: 2 mistakes; keeping the previous "
                  "configuration"),
            1u);
  // Reads back what is in use. The refused file held policy=manual and poll-interval=60, the one
  // before it off and 900, so a partly applied reload would show in one of the two values.
  g_autofree gchar *policy = g_key_file_get_string(config.KeyFile(), "pantrelupgrade", "policy",
                                                   nullptr);
  EXPECT_STREQ(policy, "off");
  EXPECT_EQ(g_key_file_get_integer(config.KeyFile(), "pantrelupgrade", "poll-interval", nullptr),
            900);
  // mended, it loads; a section of another plug-in is only noted
  WriteFile(path, "[pantrelupgrade]\npolicy=manual\npoll-interval=0\n[other]\nk=v\n");
  config.Reload();
  // The unknown section [other] does not block the load: it is logged at message level and is not
  // a mistake, unlike [pantrelupgarde], which resembles a known name.
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(Count("config: " + path + ":4: [other]: a section no part of this service reads "
                  "(another plug-in may)",
                  G_LOG_LEVEL_MESSAGE),
            1u);
  // KeyFile() is called afresh after the reload instead of keeping an earlier pointer. The string
  // is a copy owned by this test, so the value read before the reload stays valid as well.
  g_autofree gchar *mended = g_key_file_get_string(config.KeyFile(), "pantrelupgrade", "policy",
                                                   nullptr);
  EXPECT_STREQ(mended, "manual");
  // a file that does not parse warns of nothing but that
  WriteFile(path, "[pantrelupgrade\npolcy=off\n");
  config.Reload();
  // The second line of the broken file repeats the mistake of the first load. The count staying at
  // 1 shows that the keys are not checked once parsing has failed.
  EXPECT_EQ(Count(unknown), 1u);
  EXPECT_EQ(reloads, 2);
  // Needed before the scope ends: the callback refers to reloads, which is declared after config
  // and so is destroyed before it. A reload arriving in between would write to a dead variable.
  config.StopWatching();
}

TEST_F(ConfigLoadTest, AtTheFirstLoadThereIsNoPreviousConfigurationToKeep) {
  {
    // The group header lacks its closing bracket, so GLib rejects the file on its first line.
    WriteFile(path, "[g\nk=1\n");
    brensvc::ServiceConfig config(path);
    config.Load();
    std::string start = "config: cannot parse " + path + ", using the defaults: ";
    std::vector<std::string> texts = testsupport::LogCapture::Get().Texts(BRENSVC_LOG_DOMAIN);
    // Counts the lines of every level in the service's domain, so the parse failure must be the
    // single thing said. It is fatal because texts[0] is read next; just its start is compared,
    // the rest being GLib's wording.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(start, 0), 0u) << texts[0];
  }
  testsupport::LogCapture::Get().Clear();
  {
    // The file of the block above has to go first, as mkdir fails on a path that exists.
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    brensvc::ServiceConfig config(path);
    config.Load();
    EXPECT_EQ(Count("config: cannot read " + path + ": not a regular file; using the defaults"), 1u);
    // rmdir succeeds on an empty folder only, so this also shows that loading put nothing inside
    // it.
    ASSERT_EQ(rmdir(path.c_str()), 0);
  }
}

// a path asked for that is not there is a mistake worth a warning; the
// default path may be absent on purpose
TEST_F(ConfigLoadTest, ANamedConfigurationThatIsMissingIsAWarning) {
  {
    brensvc::ServiceConfig config(path, true);
    config.Load();
    EXPECT_EQ(Count("config: " + path + " (named by --config) does not exist; using the defaults"),
              1u);
  }
  {
    // The same absent path without the flag: both the wording and the level change, from a warning
    // to info.
    brensvc::ServiceConfig config(path, false);
    config.Load();
    EXPECT_EQ(Count("config: " + path + " is absent or empty; using the defaults",
                    G_LOG_LEVEL_INFO),
              1u);
  }
  // an empty file that is there is no mistake
  testsupport::LogCapture::Get().Clear();
  // The flag is true again, yet the file exists, so its being empty is what counts. The capture
  // was cleared because the line expected below has the same text as the one from the block
  // before, and the count would otherwise be 2.
  WriteFile(path, "");
  brensvc::ServiceConfig config(path, true);
  config.Load();
  EXPECT_EQ(Count("config: " + path + " is absent or empty; using the defaults", G_LOG_LEVEL_INFO),
            1u);
  // Goes through all captured lines, whatever their log domain, so that a warning with an
  // unforeseen text fails too.
  for (const auto &line : testsupport::LogCapture::Get().Lines()) {
    EXPECT_NE(line.level, G_LOG_LEVEL_WARNING) << line.text;
  }
}

} // namespace
