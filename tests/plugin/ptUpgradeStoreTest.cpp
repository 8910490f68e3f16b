// A run's temporary root, the store locations from the configuration, the
// tools version text and its comparison, and the fetch and verification of
// single store files (from a file:// store, so no server is needed here;
// storeClientTest takes the host's HTTP store).
#include "testHost.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <brentools/pantrelClient.h>

#include "../resources/resourceTestUtil.h"
#include "ptUpgradeInt.h"

// ---- the host library, where a case needs what it cannot be made to do

namespace {

// when set, the temporary folder that File_GetSafeRandomTmpDir hands out
std::string gFixedTmpBase;
// when set, raised as soon as a transfer has completed
std::atomic<uint8_t> *gCancelOnCompletion = nullptr;

// RTLD_NEXT starts the search behind the object that makes this call, so a wrapper below that
// shares its name with a library function finds the library's one. An ordinary lookup could return
// the wrapper itself, which would then call itself without end.
template <class Fn> Fn NextDefinition(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The host library makes a new folder at every call; a long-lived one, as a
// Windows guest's temporary folder is, is what lets two runs meet one name.
extern "C" char *File_GetSafeRandomTmpDir(gboolean useConf) {
  // An empty string means the override is off. The result is a heap copy, so the global's own
  // buffer is not handed out and the next run gets the same base again, whatever the caller did
  // with its string.
  if (!gFixedTmpBase.empty()) {
    return strdup(gFixedTmpBase.c_str());
  }
  // The static looks the library function up once, on the first call that isn't overridden, and
  // keeps it for the rest of the process.
  static auto real = NextDefinition<char *(*)(gboolean)>("File_GetSafeRandomTmpDir");
  return real(useConf);
}

// The cancel command arriving just as a store document has come in.
extern "C" int PantrelClient_SessionGetContent(PantrelSession *session, const char *storePath,
                                               const char *localPath, uint64_t maxBytes,
                                               TransferCallback callback, void *data) {
  static auto real = NextDefinition<int (*)(PantrelSession *, const char *, const char *,
                                            uint64_t, TransferCallback, void *)>(
      "PantrelClient_SessionGetContent");
  // The real transfer runs to its end first, and the flag goes up only on PANTREL_OK. The caller
  // therefore sees a good result and a cancel together, while a failed transfer leaves the flag
  // alone.
  int result = real(session, storePath, localPath, maxBytes, callback, data);
  if (result == PANTREL_OK && gCancelOnCompletion != nullptr) {
    gCancelOnCompletion->store(1);
  }
  return result;
}

namespace pttest {
namespace {

using restest::kDebug;
using restest::kInfo;
using restest::kWarning;
using restest::Line;

// Logged once for each transfer attempt, so the number of these lines tells a single try from a
// repeated one.
constexpr const char *kEnteringClient = "Entering PTClient_GetContent.\n";
constexpr const char *kDestroyEntering = "PTUpgradeDestroyResCtxFromFile: Entering\n";

// the plug-in's lines without the progress lines of PTClientProgress
std::vector<Line> LinesWithoutProgress() {
  std::vector<Line> out;
  for (const Line &l : restest::PluginLines()) {
    // rfind with start position 0 can only match at index 0, which makes it a "starts with" test
    // that doesn't scan the rest of the line. The other helpers here use it the same way.
    if (l.second.rfind("PTClientProgress: ", 0) != 0) {
      out.push_back(l);
    }
  }
  return out;
}

// Counts lines that begin with the given text. A caller that passes a whole line with its newline
// gets, in effect, an exact match; a shorter text counts a family of lines.
size_t CountLines(const std::string &prefix) {
  size_t n = 0;
  for (const Line &l : restest::PluginLines()) {
    n += l.second.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

// The capture is one object shared by the process. Loops clear it just before the call under test,
// so that exact comparisons see no lines from the set-up or from an earlier case.
void ClearLog() { testsupport::LogCapture::Get().Clear(); }

// An unreadable file gives a marker text and no test failure, so a comparison with the expected
// content fails and shows why. The length is passed on, so binary fixtures with zero bytes come
// back whole.
std::string ReadFile(const std::string &path) {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    return "<unreadable>";
  }
  std::string out(contents, length);
  g_free(contents);
  return out;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names come in directory order, unsorted, so compare them only where order can't matter. A
// folder that can't be opened is reported as a failure, because the empty result alone would look
// like an empty folder.
std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list " << dir;
    return out;
  }
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      out.push_back(e->d_name);
    }
  }
  closedir(d);
  return out;
}

// the names the standard generator gives after srand(seed)
std::vector<std::string> NamesForSeed(const std::string &base, time_t seed, int count) {
  // This restarts the process-wide rand() sequence, so it is called after the runs it is compared
  // with. Each name uses one draw: the second entry is what a run tries after its first name was
  // refused. A draw of 0xabcd gives "base/0000abcd/".
  srand(static_cast<unsigned>(seed));
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) {
    gchar *name = g_strdup_printf("%s/%08x/", base.c_str(), static_cast<unsigned>(rand()));
    names.push_back(name);
    g_free(name);
  }
  return names;
}

// the names of the debug lines of failed creations, in order
std::vector<std::string> FailedCreations() {
  const std::string prefix = "PTUpgradeCreateTempRoot: Failed: create temporary directory ";
  std::vector<std::string> names;
  for (const Line &l : restest::PluginLines()) {
    if (l.first == kDebug && l.second.rfind(prefix, 0) == 0) {
      // Takes off the prefix and the two characters that end the line after the name. What remains
      // keeps its trailing slash and so compares directly with the entries of NamesForSeed.
      names.push_back(l.second.substr(prefix.size(), l.second.size() - prefix.size() - 2));
    }
  }
  return names;
}

bool IsLowerHex8(const std::string &s) {
  return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---- temporary root ----------------------------------------------------

using TempRoot = PluginTest;

TEST_F(TempRoot, IsANewFolderNamedBaseSlashEightLowercaseHexDigitsSlash) {
  gchar *root = PTUpgradeCreateTempRoot();
  ASSERT_NE(root, nullptr);
  std::string path(root);
  g_free(root);

  // base: the host library's new private folder under BRENTOOLS_TMP_ROOT
  const std::string tmp = host().Roots().Tmp() + "/";
  ASSERT_EQ(path.rfind(tmp, 0), 0u) << path;
  // With the temporary root cut off, the rest looks like "brentools-AbCdEf/0000abcd/". The first
  // slash is then at 16, the digits fill 17 to 24, and the last slash at 25 makes the size 26.
  std::string rest = path.substr(tmp.size());
  size_t slash = rest.find('/');
  ASSERT_NE(slash, std::string::npos) << path;
  EXPECT_EQ(rest.substr(0, strlen("brentools-")), "brentools-");
  EXPECT_TRUE(IsLowerHex8(rest.substr(slash + 1, 8))) << path;
  // The exact size rules out a ninth digit or a further folder level, which the check of the eight
  // digits alone would let through.
  EXPECT_EQ(rest.size(), slash + 1 + 8 + 1) << path;
  EXPECT_EQ(rest.back(), '/');

  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The comparison covers the whole log, so it also proves that the first name was taken and no
  // failed creation came before it.
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{
                {kInfo, "PTUpgradeCreateTempRoot: Success using temporary directory " + path +
                            "\n"}}));
}

TEST_F(TempRoot, RunsInTheSameSecondDrawTheSameNamesAndSkipOneStillThere) {
  // Both runs must share one base to collide. With the library's own new folder for each call,
  // equal names would end up in different folders and both would succeed at once.
  std::string base = host().Roots().Tmp() + "/long-lived";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  gFixedTmpBase = base;
  std::string first, second;
  std::vector<std::string> expected;
  // the seed is the second of the call: retried when the clock moved on between
  for (int tries = 0; tries < 3; tries++) {
    ClearLog();
    time_t before = time(nullptr);
    gchar *a = PTUpgradeCreateTempRoot();
    gchar *b = PTUpgradeCreateTempRoot();
    time_t after = time(nullptr);
    first = a != nullptr ? a : "";
    second = b != nullptr ? b : "";
    g_free(a);
    g_free(b);
    // Equal readings before and after mean that both calls fell into one second and used the same
    // seed, which is also the value needed to work out the expected names.
    if (before == after) {
      expected = NamesForSeed(base, before, 2);
      break;
    }
    // Reached only when the clock moved on. The folders of this try are removed so that the next
    // try starts from an empty base, where the first name is free.
    for (const std::string &dir : Entries(base)) {
      rmdir((base + "/" + dir).c_str());
    }
  }
  // The override is cleared before the first assertion that can end the test, since it is global
  // and would otherwise reach the tests that follow.
  gFixedTmpBase.clear();
  ASSERT_EQ(expected.size(), 2u) << "the clock moved on in every try";

  EXPECT_EQ(first, expected[0]);
  // the second run's first name is the first run's root, still there
  EXPECT_EQ(second, expected[1]);
  // The first run creates name 0. The second draws name 0 again, finds it taken, logs one failure
  // and creates name 1. Exactly one failed name is therefore expected over both runs.
  EXPECT_EQ(FailedCreations(), std::vector<std::string>{expected[0]});
  EXPECT_TRUE(Exists(first));
  EXPECT_TRUE(Exists(second));
  EXPECT_EQ(CountLines("PTUpgradeCreateTempRoot: Failed: Could not"), 0u);
}

TEST_F(TempRoot, TenFailedCreationsNameTheTenthAndLeaveNothingBehind) {
  // a base that the host library can still make, but too long a path for
  // any name in it (ENAMETOOLONG), whoever runs the test
  std::string root = host().Roots().Tmp();
  // With a PATH_MAX of 4096 this is 4096 - 1 - 17 - 6 = 4072. The library's folder then has a path
  // of 4089 characters, which still fits. A slash, eight digits and a closing slash make 4099,
  // over the limit of 4095 plus the terminating zero.
  const size_t rootLength = PATH_MAX - 1 - strlen("/brentools-XXXXXX") - 6;
  while (root.size() < rootLength) {
    // A single path component is limited too (255 bytes on common file systems), so the length is
    // built from parts of at most 200. The 1 taken off leaves room for the slash in front of the
    // part.
    size_t part = std::min<size_t>(200, rootLength - root.size() - 1);
    root += "/" + std::string(part, 'd');
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0) << root.size();
  }
  setenv("BRENTOOLS_TMP_ROOT", root.c_str(), 1);

  gchar *result = nullptr;
  // The two start values differ only so that the loop is entered. It stops after the first call
  // that began and ended within one second, or after three tries.
  time_t before = 0, after = 1;
  for (int tries = 0; tries < 3 && before != after; tries++) {
    ClearLog();
    before = time(nullptr);
    result = PTUpgradeCreateTempRoot();
    after = time(nullptr);
  }
  // Restored before any check, so a failed assertion can't leave the over-long root set for later
  // tests.
  setenv("BRENTOOLS_TMP_ROOT", host().Roots().Tmp().c_str(), 1);
  EXPECT_EQ(result, nullptr);
  g_free(result);

  std::vector<std::string> tried = FailedCreations();
  ASSERT_EQ(tried.size(), 10u);
  // The name ends in a slash, so the search starts one character before it and finds the slash in
  // front of the digits: "/r/brentools-AbCdEf/0000abcd/" gives "/r/brentools-AbCdEf".
  std::string base = tried[0].substr(0, tried[0].rfind('/', tried[0].size() - 2));
  EXPECT_EQ(base.rfind(root + "/brentools-", 0), 0u);
  // If every try crossed a second, the seed isn't known and only this comparison is left out. The
  // count, the base and the final warning are checked in either case.
  if (before == after) {
    EXPECT_EQ(tried, NamesForSeed(base, before, 10));
  }
  EXPECT_EQ(restest::PluginLines().back(),
            (Line{kWarning,
                  "PTUpgradeCreateTempRoot: Failed: Could not create temporary directory " +
                      tried[9] + ".\n"}));
  EXPECT_EQ(CountLines("PTUpgradeCreateTempRoot: Success"), 0u);
  // not even the base that the host library made for the call
  EXPECT_EQ(Entries(root), std::vector<std::string>{});
}

TEST_F(TempRoot, NoTemporaryFolderFromTheHostLibrary) {
  // The root names a folder that doesn't exist, so the library can't make its own folder in it.
  // The run has to stop there: one warning, and no attempt at a name.
  setenv("BRENTOOLS_TMP_ROOT", (host().Roots().Tmp() + "/missing").c_str(), 1);
  gchar *result = PTUpgradeCreateTempRoot();
  setenv("BRENTOOLS_TMP_ROOT", host().Roots().Tmp().c_str(), 1);
  EXPECT_EQ(result, nullptr);
  g_free(result);
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{
                {kWarning,
                 "PTUpgradeCreateTempRoot: Failed: Unable to get system temporary directory.\n"}}));
}

// ---- store locations ---------------------------------------------------

struct ConfigCase {
  const char *name;
  std::optional<std::string> value; // nullopt: the key is absent
  std::string expected;
};

using StoreLocation = PluginTest;

TEST_F(StoreLocation, ResourcePlaceholdersAndTrailingSlash) {
  // Only the exact text "${ARCH}" is replaced, at every place where it occurs, and "${${ARCH}}"
  // shows that the braces around it stay. The final slash is added when it is missing and not
  // doubled, so "/" remains "/".
  const std::vector<ConfigCase> cases = {
      {"absent", std::nullopt, "/brennic/apps/brentools/windows32/"},
      {"empty", "", "/brennic/apps/brentools/windows32/"},
      {"placeholder twice", "/a/${ARCH}/b${ARCH}", "/a/32/b32/"},
      {"placeholders side by side", "/${ARCH}${ARCH}/", "/3232/"},
      {"no trailing slash", "/store/tools", "/store/tools/"},
      {"only a slash", "/", "/"},
      {"no placeholder", "/plain/folder/", "/plain/folder/"},
      {"near misses stay", "/${arch}/${ARCH/$ARCH/", "/${arch}/${ARCH/$ARCH/"},
      {"inside other braces", "/${${ARCH}}/", "/${32}/"},
  };
  for (const ConfigCase &c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    // An absent key and an empty value are two different states of the configuration, and both
    // have to give the default. Each case sets or removes the key, because the host's
    // configuration carries over from one pass to the next.
    if (c.value.has_value()) {
      host().SetString("pantrelupgrade", "resource", c.value->c_str());
    } else {
      host().RemoveKey("pantrelupgrade", "resource");
    }
    gchar *resource = PTUpgradeResourceGetConfig(host().Config());
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(std::string(resource), c.expected);
    g_free(resource);
    EXPECT_EQ(restest::PluginLines(),
              (std::vector<Line>{
                  {kDebug, "PTUpgradeResourceGetConfig: Using BrenTools resource " + c.expected +
                               "\n"}}));
  }
}

// Unlike the resource location, the set value is expected back exactly as written: "tools-next"
// gets no slash at its end.
TEST_F(StoreLocation, VersionKeyDefaultsWhenAbsentOrEmpty) {
  const std::vector<ConfigCase> cases = {
      {"absent", std::nullopt, "brentools"},
      {"empty", "", "brentools"},
      {"set", "tools-next", "tools-next"},
  };
  for (const ConfigCase &c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    if (c.value.has_value()) {
      host().SetString("pantrelupgrade", "brentools-version-key", c.value->c_str());
    } else {
      host().RemoveKey("pantrelupgrade", "brentools-version-key");
    }
    gchar *key = PTUpgradeToolsVersionGetConfig(host().Config());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(key), c.expected);
    g_free(key);
    EXPECT_EQ(restest::PluginLines(),
              (std::vector<Line>{
                  {kDebug, "PTUpgradeToolsVersionGetConfig: Using BrenTools version key " +
                               c.expected + "\n"}}));
  }
}

// ---- tools version -----------------------------------------------------

struct VersionTextCase {
  const char *text; // nullptr: no text at all
  bool valid;
  uint8_t major, minor, patch;
  // There are two kinds of refusal. Text that doesn't have the form of a version gives a warning,
  // while well-formed numbers out of range are refused silently.
  bool warns; // the "invalid version" line
  // The components are packed five bits each: 12.4.6 is 12 * 1024 + 4 * 32 + 6 = 12422. The
  // largest valid version gives 32767, so the default can't be a real encoding and serves as "not
  // given".
  uint32_t encoded = 0xFFFFFFFFu; // when given, what the components encode to
};

TEST(ToolsVersion, TextToComponents) {
  // These tests use no fixture, so the log capture has to be installed here before the first line
  // is expected from it.
  testsupport::LogCapture::Get().Install();
  const std::vector<VersionTextCase> cases = {
      {"12.4.6", true, 12, 4, 6, false, 12422},
      {"31.31.31", true, 31, 31, 31, false, 32767},
      {"0.0.0", true, 0, 0, 0, false, 0},
      {"12.4", false, 0, 0, 0, true},
      {"12.4.", false, 0, 0, 0, true},
      {"12..6", false, 0, 0, 0, true},
      {"12 .4.6", false, 0, 0, 0, true}, // a dot must follow at once
      {"", false, 0, 0, 0, true},
      {"   ", false, 0, 0, 0, true},
      {"v12.4.6", false, 0, 0, 0, true},
      {"12.+.6", false, 0, 0, 0, true},
      {nullptr, false, 0, 0, 0, true},
      // after the third number anything goes
      {"12.4.7.1", true, 12, 4, 7, false, 12423},
      {"12.4.7x", true, 12, 4, 7, false, 12423},
      // blanks before each number are skipped, a plus sign is taken
      {" 12.\t4. 6", true, 12, 4, 6, false},
      {"+12.4.+6", true, 12, 4, 6, false},
      // out of range: no line, the caller reports it
      {"12.4.32", false, 0, 0, 0, false},
      {"12.32.0", false, 0, 0, 0, false},
      {"32.0.0", false, 0, 0, 0, false},
      // above 255 "%hhu" would wrap into a valid-looking 12.4.6 / 12.4.0
      {"12.4.262", false, 0, 0, 0, false},
      {"12.4.256", false, 0, 0, 0, false},
      {"12.4.99999999999999999999", false, 0, 0, 0, false},
      // negative values are no versions either ("-1" would read as 255)
      {"-1.4.6", false, 0, 0, 0, false},
      {"12.-4.6", false, 0, 0, 0, false},
  };
  for (const VersionTextCase &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? std::string("\"") + c.text + "\"" : "NULL");
    ClearLog();
    // 99 lies outside the valid range of 0 to 31. A refused text that had still written one
    // component, even a 0, would show in the checks below.
    uint8_t major = 99, minor = 99, patch = 99;
    gboolean valid = PTToolsVersionStrToComponents(c.text, &major, &minor, &patch);
    EXPECT_EQ(valid != FALSE, c.valid);
    if (c.valid) {
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
      EXPECT_EQ(patch, c.patch);
      if (c.encoded != 0xFFFFFFFFu) {
        EXPECT_EQ(PT_TOOLS_VERSION_ENCODE(major, minor, patch), c.encoded);
      }
    } else {
      // never clobbered on failure
      EXPECT_EQ(major, 99);
      EXPECT_EQ(minor, 99);
      EXPECT_EQ(patch, 99);
    }
    std::vector<Line> expected;
    if (c.warns) {
      expected.push_back({kWarning, std::string("PTToolsVersionStrToComponents: Failed: invalid "
                                                "version ") +
                                        (c.text != nullptr ? c.text : "(NULL)") + "\n"});
    }
    // For the out-of-range cases the expected list is empty, so this also proves that the refusal
    // made no line of its own.
    EXPECT_EQ(restest::PluginLines(), expected);
  }
}

TEST(ToolsVersion, EncodingKeepsTheOrderOfTheComponents) {
  EXPECT_EQ(TOOLS_VERSION_INSTALLED, 12422u);
  EXPECT_EQ(PT_TOOLS_VERSION_ENCODE(31, 31, 31), 32767u);
  EXPECT_EQ(PT_TOOLS_VERSION_ENCODE(0, 0, 0), 0u);
  // The neighbours are the tightest cases: 12.4.31 is 12447 and 12.5.0 is 12448; 12.31.31 is 13311
  // and 13.0.0 is 13312. Plain integer comparison therefore orders versions correctly as long as
  // no component exceeds 31.
  EXPECT_LT(PT_TOOLS_VERSION_ENCODE(12, 4, 31), PT_TOOLS_VERSION_ENCODE(12, 5, 0));
  EXPECT_LT(PT_TOOLS_VERSION_ENCODE(12, 31, 31), PT_TOOLS_VERSION_ENCODE(13, 0, 0));
}

TEST(ToolsVersion, CompareInEveryMode) {
  struct Case {
    uint32_t first, second;
    int32_t mode;
    bool qualifies;
  };
  // The first number is the one being judged against the second, so 12423 against 12422 counts as
  // newer. Mode 3 is none of the three named modes and has to qualify nothing, not even equal
  // versions.
  const std::vector<Case> cases = {
      {12422, 12422, COMPARE_EQUAL, true},     {12422, 12422, COMPARE_NEWER, false},
      {12422, 12422, COMPARE_SAME_OR_NEWER, true}, {12422, 12422, 3, false},
      {12423, 12422, COMPARE_EQUAL, false},    {12423, 12422, COMPARE_NEWER, true},
      {12423, 12422, COMPARE_SAME_OR_NEWER, true}, {12423, 12422, 3, false},
      {12421, 12422, COMPARE_EQUAL, false},    {12421, 12422, COMPARE_NEWER, false},
      {12421, 12422, COMPARE_SAME_OR_NEWER, false}, {12421, 12422, 3, false},
      {12423, 12422, -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " vs " << c.second << " mode " << c.mode);
    EXPECT_EQ(PTToolsVersionCompare(c.first, c.second, c.mode) != FALSE, c.qualifies);
  }
}

// ---- fetch and verification from a file:// store ----------------------

class StoreFetch : public PluginTest {
protected:
  // The base set-up comes first because the folders hang off the host's roots. The local folder's
  // name ends in a slash since file names are appended to it directly, and "/v" is the store
  // folder that the tests request as "/v/".
  void SetUp() override {
    PluginTest::SetUp();
    store_ = host().Roots().Top() + "/store";
    local_ = host().Roots().Tmp() + "/run/";
    ASSERT_EQ(mkdir(store_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((store_ + "/v").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
    host().SetString("brentools", "pantrel-url", ("file://" + store_ + "/").c_str());
  }
  void TearDown() override {
    // The pointer refers to a flag that is local to a test's loop. An assertion that ends the test
    // early would otherwise leave it pointing at a variable that no longer exists.
    gCancelOnCompletion = nullptr;
    PluginTest::TearDown();
  }
  void Put(const std::string &name, const std::string &bytes) {
    restest::MakeFile(store_ + "/v/" + name, bytes);
  }
  // "@" in an expected line stands for the local folder
  std::vector<Line> Expand(std::vector<Line> lines) const {
    for (Line &l : lines) {
      // The search starts again from the beginning after each replacement and ends when no "@" is
      // left. This relies on the local folder's own path containing none.
      for (size_t at; (at = l.second.find('@')) != std::string::npos;) {
        l.second.replace(at, 1, local_);
      }
    }
    return lines;
  }

  std::string store_, local_;
};

TEST_F(StoreFetch, WholeFileWithTheLinesInOrder) {
  Put("a.txt", "hello, store");
  // A null digest, PT_VERSION_ANY and a null cancel flag switch off the three optional checks, so
  // only the transfer itself is tested. The returned path belongs to the caller and is released
  // with g_free.
  gchar *path = PTUpgradePantrelGetFile("/v/", local_.c_str(), "a.txt", nullptr, PT_VERSION_ANY,
                                        nullptr);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), local_ + "a.txt");
  EXPECT_EQ(ReadFile(path), "hello, store");
  g_free(path);
  EXPECT_EQ(LinesWithoutProgress(),
            Expand({{kDebug, "PTUpgradePantrelGetFile: File: a.txt\n"},
                    {kDebug, "PTUpgradePantrelGetFile: Fetching: /v/a.txt->@a.txt\n"},
                    {kDebug, kEnteringClient},
                    {kInfo, "PTClient_GetContent: Success: get content of /v/a.txt\n"},
                    {kDebug, "PTUpgradePantrelGetFile: Exit Pantrel file: @a.txt\n"}}));
}

TEST_F(StoreFetch, FailuresGiveNullAfterTheirLines) {
  std::string outside = host().Roots().Top() + "/outside.txt";
  // A failed transfer is tried a second time, so the entry line and the client's warning come in
  // two pairs. The function's own warning and its exit line follow once, after the last attempt.
  auto failedTwice = [](int code, const char *what) {
    std::string client = "PTClient_GetContent: Failed: get content of /v/a.txt, Error: " +
                         std::to_string(code) + "\n";
    return std::vector<Line>{
        {kDebug, "PTUpgradePantrelGetFile: File: a.txt\n"},
        {kDebug, "PTUpgradePantrelGetFile: Fetching: /v/a.txt->@a.txt\n"},
        {kDebug, kEnteringClient},
        {kWarning, client},
        {kDebug, kEnteringClient},
        {kWarning, client},
        {kWarning, std::string("PTUpgradePantrelGetFile: ") + what + ": Fetching: /v/a.txt.\n"},
        {kDebug, "PTUpgradePantrelGetFile: Exit Pantrel file: (NULL)\n"}};
  };
  struct Case {
    const char *name;
    std::function<void()> setup;
    bool cancelled;
    std::vector<Line> lines;
    bool linkStays; // the planted link is still there, its target unchanged
  };
  const std::vector<Case> cases = {
      {"not in the store", [] {}, false, failedTwice(PANTREL_E_STORE_READ, "Failed"), false},
      {"larger than the transfer cap",
       [&] {
         Put("a.txt", std::string(1000, 'x'));
         host().SetInteger("brentools", "transfer-max-bytes", 100);
       },
       false, failedTwice(PANTREL_E_TOO_LARGE, "Failed"), false},
      {"a link planted at the local path",
       [&] {
         // The store does have the file, so the failure can only come from the local side. The
         // fetch must refuse to write through the link, or the file outside the local folder would
         // be overwritten.
         Put("a.txt", "from the store");
         restest::MakeFile(outside, "not to be touched");
         ASSERT_EQ(symlink(outside.c_str(), (local_ + "a.txt").c_str()), 0);
       },
       false, failedTwice(PANTREL_E_LOCAL_FILE, "Failed"), true},
      // no transfer at all
      {"cancelled before the fetch", [&] { Put("a.txt", "from the store"); }, true,
       {{kDebug, "PTUpgradePantrelGetFile: File: a.txt\n"},
        {kWarning, "PTUpgradePantrelGetFile: Canceled: Fetching: /v/a.txt.\n"},
        {kDebug, "PTUpgradePantrelGetFile: Exit Pantrel file: (NULL)\n"}},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((store_ + "/v/a.txt").c_str());
    // unlink removes a planted link itself and not its target. Both names are cleared before the
    // set-up step, because that step may create them again; a name that isn't there is no problem.
    unlink((local_ + "a.txt").c_str());
    host().RemoveKey("brentools", "transfer-max-bytes");
    c.setup();
    ClearLog();
    std::atomic<uint8_t> cancel{static_cast<uint8_t>(c.cancelled ? 1 : 0)};
    // Only the cancelled case passes a flag. The others pass null, which shows that a caller
    // without a cancel command is served as well.
    gchar *path = PTUpgradePantrelGetFile("/v/", local_.c_str(), "a.txt", nullptr,
                                          PT_VERSION_ANY, c.cancelled ? &cancel : nullptr);
    EXPECT_EQ(path, nullptr);
    g_free(path);
    EXPECT_EQ(LinesWithoutProgress(), Expand(c.lines));
    if (c.linkStays) {
      char target[PATH_MAX] = "";
      // readlink succeeds only on a symbolic link, so a result above 0 proves that the link wasn't
      // replaced by a regular file. It writes no terminating zero, hence the cleared buffer and
      // the byte kept free.
      EXPECT_GT(readlink((local_ + "a.txt").c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(ReadFile(outside), "not to be touched");
    } else {
      EXPECT_FALSE(Exists(local_ + "a.txt"));
    }
  }
}

TEST_F(StoreFetch, VersionBeforeDigestAndBothMustMatch) {
  std::string installer = ReadFile(PT_FIXTURE_INSTALLER); // its note says 12.4.7
  // ReadFile's marker for an unreadable file is only 12 characters long, so this stops the test
  // when the fixture is missing and keeps the marker from being used as an installer.
  ASSERT_GT(installer.size(), 100u);
  Put("setup.bin", installer);
  Put("plain.bin", "no version resource in here\n");
  auto digestOf = [](const std::string &bytes) {
    gchar *hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                             reinterpret_cast<const guchar *>(bytes.data()),
                                             bytes.size());
    std::string out(hex);
    g_free(hex);
    return out;
  };
  const std::string setupDigest = digestOf(installer);
  const std::string plainDigest = digestOf("no version resource in here\n");
  const std::string wrongDigest(64, '0');
  const uint32_t v1247 = PT_TOOLS_VERSION_ENCODE(12, 4, 7);

  struct Case {
    const char *name;
    const char *file;
    const std::string *digest; // nullptr: no digest test
    uint32_t version;
    std::string failure; // the last warning; "" when the file passes
    // Tells the order of the checks. Where the version is missing or different, the digest handed
    // over is the right one and still no hashing may show in the log.
    bool hashed;         // the digest was computed
  };
  const std::vector<Case> cases = {
      {"no version resource: the digest is not computed", "plain.bin", &plainDigest, v1247,
       "PTUpgradePantrelGetFile: Failed: plain.bin missing file version.\n", false},
      {"another version", "setup.bin", &setupDigest, TOOLS_VERSION_INSTALLED,
       "PTUpgradePantrelGetFile: Failed: file version check: expect 12422 has 12423.\n", false},
      {"the version matches, the digest does not", "setup.bin", &wrongDigest, v1247,
       "PTUpgradePantrelGetFile: Failed: Compute SHA-256: setup.bin value: " + wrongDigest +
           ".\n",
       true},
      {"both match", "setup.bin", &setupDigest, v1247, "", true},
      {"the digest only", "plain.bin", &plainDigest, PT_VERSION_ANY, "", true},
      {"neither, as for store documents", "plain.bin", nullptr, PT_VERSION_ANY, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A file rejected in an earlier case stays in the local folder, and several cases use the same
    // name. Removing it makes sure that the file found afterwards comes from this fetch.
    unlink((local_ + c.file).c_str());
    ClearLog();
    gchar *path = PTUpgradePantrelGetFile("/v/", local_.c_str(), c.file,
                                          c.digest != nullptr ? c.digest->c_str() : nullptr,
                                          c.version, nullptr);
    std::vector<Line> lines = LinesWithoutProgress();
    ASSERT_FALSE(lines.empty());
    if (c.failure.empty()) {
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(std::string(path), local_ + c.file);
      EXPECT_EQ(lines.back(), (Line{kDebug, "PTUpgradePantrelGetFile: Exit Pantrel file: " +
                                                local_ + c.file + "\n"}));
      EXPECT_EQ(CountLines("PTUpgradePantrelGetFile: Failed"), 0u);
    } else {
      EXPECT_EQ(path, nullptr);
      ASSERT_GE(lines.size(), 2u);
      // A rejection ends with two lines, the reason and then the exit line with "(NULL)", so the
      // reason is the last but one.
      EXPECT_EQ(lines[lines.size() - 2], (Line{kWarning, c.failure}));
      EXPECT_EQ(lines.back(),
                (Line{kDebug, "PTUpgradePantrelGetFile: Exit Pantrel file: (NULL)\n"}));
      // a rejected file stays where it was written
      EXPECT_TRUE(Exists(local_ + c.file));
    }
    g_free(path);
    // Either of the two prefixes counts as proof that the digest step ran. The sum is formed
    // before the comparison with 0, and the result must equal the case's flag in both directions.
    EXPECT_EQ(CountLines("PTUtil_FileComputeSha256: ") + CountLines("PTUtil_FileVerifyOpen: ") > 0,
              c.hashed);
    if (c.version == v1247 && std::string(c.file) == "setup.bin") {
      EXPECT_EQ(CountLines("PTUtil_GetFileVersion: file version " + local_ +
                           "setup.bin: 12.4.7 (12423)\n"),
                1u);
    }
    if (std::string(c.file) == "plain.bin" && c.version != PT_VERSION_ANY) {
      EXPECT_EQ(CountLines("PTUtil_GetFileVersion: Failed to get info size from " + local_ +
                           "plain.bin, error "),
                1u);
    }
  }
}

// A copy of a real PE launcher whose fixed version record says 12.3.39 as
// its product version; "" when the record is not where its signature says.
std::string PeWithProductVersion(uint16_t major, uint16_t minor, uint16_t patch) {
  std::string pe = ReadFile(std::string(PT_PE_FIXTURE_DIR) + "/pe32-distlib-t32-id1.exe");
  const std::string signature("\xBD\x04\xEF\xFE", 4); // VS_FIXEDFILEINFO, little-endian
  size_t at = pe.find(signature);
  if (at == std::string::npos || pe.find(signature, at + 1) != std::string::npos ||
      at + 24 > pe.size()) {
    return "";
  }
  auto put32 = [&pe](size_t offset, uint32_t value) {
    for (int i = 0; i < 4; i++) {
      pe[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  };
  put32(at + 16, (uint32_t{major} << 16) | minor); // dwProductVersionMS
  put32(at + 20, uint32_t{patch} << 16);           // dwProductVersionLS
  return pe;
}

// 12.3.39 encodes as 12.4.7 does: the packed numbers agree, the versions do not.
TEST_F(StoreFetch, AFileVersionComponentOf32OrMoreFailsThoughTheNumbersAgree) {
  const std::string installer = ReadFile(PT_FIXTURE_INSTALLER); // its note says 12.4.7
  const std::string spilling = ReadFile(PT_FIXTURE_INSTALLER_SPILL); // its note says 12.3.39
  const std::string pe = PeWithProductVersion(12, 3, 39);
  // The counterpart to the altered copy: same launcher, same edit, but a valid version. If it
  // passes while the other fails, the cause is the component 39 and not the edit or the file
  // format.
  const std::string peTwelveFourSeven = PeWithProductVersion(12, 4, 7);
  ASSERT_FALSE(pe.empty()) << "the PE fixture's fixed record was not found";
  const uint32_t v1247 = PT_TOOLS_VERSION_ENCODE(12, 4, 7);
  // Confirms the premise: 12 * 1024 + 3 * 32 + 39 = 12423, the same as 12 * 1024 + 4 * 32 + 7. The
  // 39 spills over into the minor number, so comparing packed numbers alone would accept the wrong
  // file.
  ASSERT_EQ(PT_TOOLS_VERSION_ENCODE(12, 3, 39), v1247);
  struct Case {
    const char *file;
    const std::string *bytes;
    const char *read; // as the version reader's debug line shows it
    bool passes;
  };
  const Case cases[] = {
      {"setup.bin", &installer, "12.4.7", true},
      {"spill.bin", &spilling, "12.3.39", false},
      {"setup.exe", &peTwelveFourSeven, "12.4.7", true},
      {"spill.exe", &pe, "12.3.39", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Put(c.file, *c.bytes);
    ClearLog();
    gchar *path =
        PTUpgradePantrelGetFile("/v/", local_.c_str(), c.file, nullptr, v1247, nullptr);
    EXPECT_EQ(path != nullptr, c.passes);
    g_free(path);
    // The reader's line is expected for the refused files too. They are read correctly, and it is
    // the check afterwards that turns them down.
    EXPECT_EQ(CountLines("PTUtil_GetFileVersion: file version " + local_ + c.file + ": " +
                         c.read + " (12423)\n"),
              1u);
    // The warning shows the same number twice, which looks odd in a log but is the mark of this
    // case: the packed values agree and a component is out of range.
    EXPECT_EQ(CountLines("PTUpgradePantrelGetFile: Failed: file version check: expect 12423 has "
                         "12423.\n"),
              c.passes ? 0u : 1u);
  }
}

// ---- store documents ---------------------------------------------------

TEST_F(StoreFetch, DocumentsOpenOnlyWhenWholeOfTheRightTypeAndNotCancelled) {
  // The node says which key must have which value for a document to be accepted. The cast only
  // fits the literal to the field's type; this value is not allocated and must not be freed.
  const JsonKeyNode leafType = {"type", const_cast<gchar *>("leaf")};
  struct Case {
    const char *name;
    std::optional<std::string> document; // nullopt: not in the store
    uint8_t cancelBefore;
    bool cancelOnCompletion;
    std::string failure; // the warning before the release, "" when it opens
  };
  const std::vector<Case> cases = {
      {"leaf", std::string("{\"type\":\"leaf\",\"installer\":{\"file\":\"x\"}}"), 0, false, ""},
      {"wrong type", std::string("{\"type\":\"collection\"}"), 0, false,
       "PTUpgradeCreateJsonResCtx: Failed: resource type : { type : leaf }.\n"},
      {"not JSON", std::string("type: leaf\n"), 0, false,
       "PTUpgradeCreateJsonResCtx: Failed: create resource: @metadata.json.\n"},
      {"cancelled while it came in", std::string("{\"type\":\"leaf\"}"), 0, true,
       "PTUpgradeCreateJsonResCtx: Canceled: parsing: { type : leaf }\n"},
      {"not in the store", std::nullopt, 0, false,
       "PTUpgradePantrelGetFile: Failed: Fetching: /v/metadata.json.\n"},
      {"cancelled before the fetch", std::string("{\"type\":\"leaf\"}"), 1, false,
       "PTUpgradePantrelGetFile: Canceled: Fetching: /v/metadata.json.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((store_ + "/v/metadata.json").c_str());
    unlink((local_ + "metadata.json").c_str());
    if (c.document.has_value()) {
      Put("metadata.json", *c.document);
    }
    std::atomic<uint8_t> cancel{c.cancelBefore};
    // The wrapped transfer raises this flag once the document has arrived. The fetch therefore
    // succeeds and the cancel is first noticed before parsing, a point that a flag set in advance
    // can't reach.
    gCancelOnCompletion = c.cancelOnCompletion ? &cancel : nullptr;
    // Counted before the call, so that a descriptor left open on an error path, or after the
    // release of an opened document, shows as a difference at the end of the case.
    int descriptors = restest::OpenDescriptorCount();
    ClearLog();
    JsonResource *resource =
        PTUpgradeCreateJsonResCtx("metadata.json", &leafType, "/v/", &cancel, local_.c_str());
    gCancelOnCompletion = nullptr;
    std::vector<Line> lines = LinesWithoutProgress();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), (Line{kDebug, "PTUpgradeCreateJsonResCtx: File: metadata.json\n"}));
    if (c.failure.empty()) {
      ASSERT_NE(resource, nullptr);
      // An opened document is handed over without being released. It stays the caller's until
      // PTUpgradeDestroyResCtxFromFile is called, as happens a few lines down.
      EXPECT_EQ(CountLines(kDestroyEntering), 0u);
      EXPECT_EQ(CountLines("PTUpgradeCreateJsonResCtx: Creating resource: output: " + local_ +
                           "metadata.json.\n"),
                1u);
      // The null value marks the field to be filled in. The lookup puts an allocated string there,
      // which the caller frees separately from the resource.
      JsonKeyNode file = {"file", nullptr};
      EXPECT_TRUE(PTJson_ResourceGetKeyNode(resource, "installer", &file));
      EXPECT_STREQ(file.value, "x");
      g_free(file.value);
      ClearLog();
      PTUpgradeDestroyResCtxFromFile(resource);
      EXPECT_EQ(restest::PluginLines(), (std::vector<Line>{{kDebug, kDestroyEntering}}));
    } else {
      EXPECT_EQ(resource, nullptr);
      // the warning, then the release (its entry line even when nothing was opened)
      EXPECT_EQ(lines[lines.size() - 1], (Line{kDebug, kDestroyEntering}));
      // A failed fetch logs its own exit line between the warning and the release, so its warning
      // is third from the end. Failures after the fetch have only the release behind them and are
      // second from the end.
      size_t at = c.failure.rfind("PTUpgradePantrelGetFile", 0) == 0 ? 3 : 2;
      EXPECT_EQ(lines[lines.size() - at], Expand({{kWarning, c.failure}})[0]);
    }
    // nothing of a refused document stays open
    EXPECT_EQ(restest::OpenDescriptorCount(), descriptors);
  }
}

// A store document is taken only up to the limit of the open that reads it:
// one larger is refused by its transfer before a byte of it is written
// (not downloaded whole and then refused by the open), with one warning
// that names the cap and no second attempt; the run then ends as for a
// missing document.  The installer keeps the configured cap.
TEST_F(StoreFetch, DocumentsOverTheOpenLimitAreRefusedBeforeTheyAreWritten) {
  const JsonKeyNode leafType = {"type", const_cast<gchar *>("leaf")};
  const std::string leaf = "{\"type\":\"leaf\"}";
  // Blanks after the closing brace are legal JSON, so the text remains a valid leaf document at
  // any size and only the size decides the outcome. The size must be at least the 15 characters of
  // the document, or the unsigned subtraction would wrap.
  auto padded = [&](size_t size) { return leaf + std::string(size - leaf.size(), ' '); };
  const std::string documentCap = "this transfer's cap of " +
                                  std::to_string(JSON_RESOURCE_MAX_BYTES) + " bytes";
  struct Case {
    const char *name;
    std::function<void()> put;
    const char *configuredCap; // transfer-max-bytes, or nullptr
    std::string refusal;       // what the transfer's warning names; "" when it opens
  };
  // The smaller cap applies and is the one named: 1048576 for documents, or the configured 4096
  // when that is lower. The sparse file has the full announced size, 150 * 1048576 = 157286400,
  // without that much data being written to disk.
  const std::vector<Case> cases = {
      {"exactly the open's limit", [&] { Put("metadata.json", padded(JSON_RESOURCE_MAX_BYTES)); },
       nullptr, ""},
      {"one byte over", [&] { Put("metadata.json", padded(JSON_RESOURCE_MAX_BYTES + 1)); },
       nullptr, "announced 1048577 bytes, more than " + documentCap},
      {"150 MiB", [&] { restest::MakeSparseFile(store_ + "/v/metadata.json", 150 << 20); },
       nullptr, "announced 157286400 bytes, more than " + documentCap},
      {"a smaller configured cap still holds", [&] { Put("metadata.json", padded(5000)); },
       "4096", "announced 5000 bytes, more than transfer-max-bytes=4096"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((store_ + "/v/metadata.json").c_str());
    unlink((local_ + "metadata.json").c_str());
    host().RemoveKey("brentools", "transfer-max-bytes");
    if (c.configuredCap != nullptr) {
      host().SetString("brentools", "transfer-max-bytes", c.configuredCap);
    }
    c.put();
    ClearLog();
    JsonResource *resource =
        PTUpgradeCreateJsonResCtx("metadata.json", &leafType, "/v/", nullptr, local_.c_str());
    std::vector<std::string> transferWarnings;
    // These warnings carry the host library's log domain and not the plug-in's, so they are taken
    // from the capture directly.
    for (const auto &l : testsupport::LogCapture::Get().Lines()) {
      if (l.domain == BRENTOOLS_LOG_DOMAIN && l.level == G_LOG_LEVEL_WARNING) {
        transferWarnings.push_back(l.text);
      }
    }
    if (c.refusal.empty()) {
      EXPECT_NE(resource, nullptr);
      EXPECT_TRUE(transferWarnings.empty()) << ::testing::PrintToString(transferWarnings);
      PTUpgradeDestroyResCtxFromFile(resource);
      continue;
    }
    EXPECT_EQ(resource, nullptr);
    ASSERT_EQ(transferWarnings.size(), 1u) << ::testing::PrintToString(transferWarnings);
    EXPECT_NE(transferWarnings[0].find(c.refusal), std::string::npos) << transferWarnings[0];
    // In the failure test above, a file over the configured cap is attempted twice. A document
    // over its limit must give only one attempt.
    EXPECT_EQ(CountLines(kEnteringClient), 1u) << "the refusal was tried again";
    EXPECT_EQ(CountLines("PTClient_GetContent: Failed: get content of /v/metadata.json, Error: " +
                         std::to_string(PANTREL_E_TOO_LARGE) + "\n"),
              1u);
    EXPECT_EQ(CountLines("PTUpgradePantrelGetFile: Failed: Fetching: /v/metadata.json.\n"), 1u);
    EXPECT_EQ(CountLines("PTUpgradeCreateJsonResCtx: Creating resource"), 0u);
    // the transfer told of no byte received, and left no file
    for (const Line &l : restest::PluginLines()) {
      long long received = 0;
      // Only progress lines match the pattern, and each one that does must report 0 bytes. Having
      // no progress line at all is accepted as well.
      if (sscanf(l.second.c_str(), "PTClientProgress: Received bytes: %lld", &received) == 1) {
        EXPECT_EQ(received, 0) << l.second;
      }
    }
    EXPECT_FALSE(Exists(local_ + "metadata.json"));
  }

  // the installer is no document: a file over the documents' cap comes in whole
  host().RemoveKey("brentools", "transfer-max-bytes");
  // Twice the documents' limit, fetched straight through PTUpgradePantrelGetFile. It arrives whole
  // only if the limit belongs to the opening of documents and isn't built into the fetch. The last
  // case's configured cap of 4096 had to be removed first.
  const std::string installer = padded(2 * JSON_RESOURCE_MAX_BYTES);
  Put("setup.bin", installer);
  ClearLog();
  gchar *path = PTUpgradePantrelGetFile("/v/", local_.c_str(), "setup.bin", nullptr,
                                        PT_VERSION_ANY, nullptr);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(ReadFile(path).size(), installer.size());
  g_free(path);
}

TEST_F(StoreFetch, DestroyAcceptsNothing) {
  // Callers can release without checking whether the open succeeded. The entry line is logged for
  // null too, which is why the refused documents above end with it.
  PTUpgradeDestroyResCtxFromFile(nullptr);
  EXPECT_EQ(restest::PluginLines(), (std::vector<Line>{{kDebug, kDestroyEntering}}));
}

} // namespace
} // namespace pttest
