// The JSON resource: what loads, the exact lines of each refusal, the root
// and object-key queries with the walk's passing over of values, and the
// comparison.
#include <string>
#include <vector>

#include <algorithm>

#include <jsonResource.h>
#include <wincompat/files.h>

#include "resourceTestUtil.h"

namespace {

using restest::kDebug;
using restest::kInfo;
using restest::kWarning;
using restest::Line;

// The (1) is the result of the open; an oversized file ends the same line with (0). A document
// whose contents are refused still logs (1) first, as the file itself was opened.
constexpr const char *kOpened = "PTUtil_FileVerifyOpen: exit  res file open exit (1)\n";
// Compared with the log character by character, so the spelling here has to stay the same as in
// the message that the resource logs.
constexpr const char *kNotJsonFormat =
    "PTJsonResourceIsValid: failed: conents are not valid json format discarded\n";

// {"a":["x",...]} with the given number of tokens in all
std::string DocumentOfTokens(int tokens) {
  // The object, its key and the array take three tokens and each "x" one more: 128 tokens mean 125
  // elements, 129 mean 126. For less than three the loop adds nothing and the document still has
  // three tokens.
  std::string doc = "{\"a\":[";
  for (int i = 0; i < tokens - 3; i++) {
    doc += i == 0 ? "\"x\"" : ",\"x\"";
  }
  return doc + "]}";
}

// The object takes 9 bytes and blanks fill the rest, so the size changes while the token count
// stays at 3. A size below 9 would cut the object short.
std::string PaddedTo(size_t bytes) {
  std::string doc = "{\"a\":\"b\"}";
  doc.resize(bytes, ' ');
  return doc;
}

// One file and the outcome of loading it. The lines are the whole plug-in log of the load, so an
// extra line fails the case just as a missing one does.
struct LoadCase {
  const char *name;
  std::string document;
  bool loads;
  std::vector<Line> lines; // '@' stands for the path
};

// GoogleTest finds this by argument type and prints the name in its reports, instead of dumping a
// record whose document may hold a megabyte of blanks or bytes that are not UTF-8.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

// The four lines of a document that opens but fails in the parser, from the innermost message
// outwards. The cases differ just in the parser's line, which carries its result code.
std::vector<Line> ParseRefused(const std::string &parserLine) {
  return {{kDebug, kOpened},
          {kWarning, parserLine},
          {kWarning, kNotJsonFormat},
          {kWarning, "PTJson_ResourceCreate: failed: not valid json: @.\n"}};
}

// In the parser's lines a negative number is a jsmn error: -1 when the tokens run out, -2 for an
// invalid character, -3 for text that ends too early. Zero or more is the token count of a
// document that parsed but has no object as root: 0 for blanks, 3 for an array of two strings, 1
// for a lone string. The not_utf8 case has no parser line, because the encoding is refused before
// parsing: 0xC3 needs a continuation byte and 0x28 is none.
const std::vector<LoadCase> &LoadCases() {
  static const std::vector<LoadCase> cases = {
      {"exactly_128_tokens", DocumentOfTokens(128), true, {{kDebug, kOpened}}},
      {"129_tokens", DocumentOfTokens(129), false,
       ParseRefused("PTJsonParserInit: Failed: parse JSON: -1\n")},
      {"largest_file", PaddedTo(JSON_RESOURCE_MAX_BYTES), true, {{kDebug, kOpened}}},
      {"one_byte_over_largest", PaddedTo(JSON_RESOURCE_MAX_BYTES + 1), false,
       {{kWarning, "PTUtil_FileVerifyOpen: failed: size check for @: 0 1048577\n"},
        {kDebug, "PTUtil_FileVerifyOpen: exit  res file open exit (0)\n"},
        {kWarning, "PTJson_ResourceCreate: failed: open file (@)\n"},
        {kWarning, "PTJson_ResourceCreate: failed: not valid json: @.\n"}}},
      {"blanks_only", " \t\r\n ", false,
       ParseRefused("PTJsonParserInit: Failed: No Root or Root is not an object: 0\n")},
      {"root_array", "[\"a\",\"b\"]", false,
       ParseRefused("PTJsonParserInit: Failed: No Root or Root is not an object: 3\n")},
      {"root_string", "\"abc\"", false,
       ParseRefused("PTJsonParserInit: Failed: No Root or Root is not an object: 1\n")},
      {"bom_prefixed", "\xEF\xBB\xBF{\"a\":\"b\"}", false,
       ParseRefused("PTJsonParserInit: Failed: parse JSON: -2\n")},
      {"bare_number_key", "{1:\"a\"}", false,
       ParseRefused("PTJsonParserInit: Failed: parse JSON: -2\n")},
      {"ends_inside_value", "{\"a\":\"b", false,
       ParseRefused("PTJsonParserInit: Failed: parse JSON: -3\n")},
      {"not_utf8", "{\"a\":\"\xC3\x28\"}", false,
       {{kDebug, kOpened},
        {kWarning, "PTJsonResourceIsValid: failed: conents are not a valid UTF-8, discarded\n"},
        {kWarning, "PTJson_ResourceCreate: failed: not valid json: @.\n"}}},
  };
  return cases;
}

// Turns the '@' marks into the real path, which is known only once the test has its temporary
// folder. The lines are changed as copies, so the shared case table keeps its marks.
std::vector<Line> WithPath(const std::vector<Line> &lines, const std::string &path) {
  std::vector<Line> out;
  for (auto l : lines) {
    // The search goes on behind the inserted path, so an '@' within the path itself is not
    // replaced again and the loop comes to an end.
    for (size_t at = l.second.find('@'); at != std::string::npos;
         at = l.second.find('@', at + path.size())) {
      l.second.replace(at, 1, path);
    }
    out.push_back(l);
  }
  return out;
}

class JsonLoadTest : public restest::ResourceTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(JsonLoadTest, LoadsOnlyRootObjectsWithinLimits) {
  const LoadCase &c = GetParam();
  const std::string path = Path(std::string(c.name) + ".json");
  restest::MakeFile(path, c.document);
  // Counted after the file is written and closed, so the difference at the end comes from the load
  // alone. The count includes the descriptor that reads the folder, both times, which cancels out.
  const int fdsBefore = restest::OpenDescriptorCount();

  // Starts as a non-null dummy, so the null check of the refused cases passes only if the create
  // call itself resets the pointer.
  JsonResource *res = reinterpret_cast<JsonResource *>(0x1);
  EXPECT_EQ(PTJson_ResourceCreate(path.c_str(), &res), c.loads ? TRUE : FALSE);
  // Checked before the destroy call, so the log holds the lines of the load only.
  EXPECT_EQ(restest::PluginLines(), WithPath(c.lines, path));
  if (c.loads) {
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->initialised);
    EXPECT_GE(res->tokenCount, 1);
    // Trailing blanks count too: the largest file has to report its full padded size, not the 9
    // bytes of its object.
    EXPECT_EQ(res->contentsLength, c.document.size());
    PTJson_ResourceDestroy(res);
  } else {
    EXPECT_EQ(res, nullptr);
  }
  // Holds on both branches: a refused load must close its file by itself, a successful one by the
  // destroy call above.
  EXPECT_EQ(restest::OpenDescriptorCount(), fdsBefore) << "a descriptor was left open";
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, JsonLoadTest, ::testing::ValuesIn(LoadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// a loaded document, queried through the public calls
class JsonQueryTest : public restest::ResourceTest {
protected:
  // Also runs when no document was loaded or the test has already destroyed it; res_ is null then,
  // which the destroy call accepts.
  void TearDown() override { PTJson_ResourceDestroy(res_); }

  // Replaces the current document, so one test can load several in a row. The counter gives each
  // its own file: doc0.json, doc1.json and so on.
  void Load(const std::string &document) {
    const std::string path = Path("doc" + std::to_string(loads_++) + ".json");
    restest::MakeFile(path, document);
    PTJson_ResourceDestroy(res_);
    // Reset before the next create, so a load that fails early cannot leave TearDown with a
    // pointer that was already destroyed.
    res_ = nullptr;
    ASSERT_TRUE(PTJson_ResourceCreate(path.c_str(), &res_)) << document;
    // Drops the lines of the load, so the tests compare nothing but what their queries log.
    testsupport::LogCapture::Get().Clear();
  }

  JsonResource *res_ = nullptr;
  int loads_ = 0;
};

// Pins down the walk line by line. The tokens are 0 root, 1 a, 2 "1", 3 b, 4 the number. "res idx"
// is the token index, while "child idx" counts the members passed and rises after a name, so a's
// value already shows 1. Key b matches by name, but type 3, a string, is wanted; the walk ends
// without a result and the node's value stays null.
TEST_F(JsonQueryTest, NumberValueIsReportedNotOfTypeString) {
  Load("{\"a\":\"1\",\"b\":2}");
  JsonKeyNode node = {"b", nullptr};
  EXPECT_FALSE(PTJson_ResourceGetKeyNode(res_, nullptr, &node));
  EXPECT_EQ(node.value, nullptr);
  const std::string walk = "PTUtilJsonGetObjectValue: ";
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{
                {kDebug, "PTJson_ResourceGetKeyNode: Object: root.\n"},
                {kDebug, walk + "Search JSON OBJECT key b with 2 child nodes\n"},
                {kDebug, walk + "res idx 1 nodes child idx 0 Value: a\n"},
                {kDebug, walk + "Skipped name entry : a\n"},
                {kDebug, walk + "res idx 2 nodes child idx 1 Value: 1\n"},
                {kDebug, walk + "Skipped child Value: 1\n"},
                {kDebug, walk + "res idx 3 nodes child idx 1 Value: b\n"},
                {kDebug, walk + "Matched name entry : b\n"},
                {kWarning, walk + "Failed mismatched key b: Type not 3\n"},
                {kDebug, "PTJsonResourceGetKeyValue: failed: JSON resource not found b\n"},
                {kWarning, "PTJson_ResourceGetKeyNode: Failed: Get: b.\n"},
            }));

  testsupport::LogCapture::Get().Clear();
  node.key = "a";
  ASSERT_TRUE(PTJson_ResourceGetKeyNode(res_, nullptr, &node));
  EXPECT_STREQ(node.value, "1");
  // A found value is handed over to the caller, who frees it with g_free; the tests below do the
  // same.
  g_free(node.value);
  auto lines = restest::PluginLines();
  // Only the last two lines are compared, as the walk's own lines are covered above; the size
  // check keeps the index from running below zero.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], Line(kInfo, "PTJsonResourceGetKeyValue: Found key { a: 1 }\n"));
  EXPECT_EQ(lines.back(), Line(kDebug, "PTJson_ResourceGetKeyNode: key a : 1.\n"));
}

const char *kLeafDocument =
    "{\"installer\":{\"version\":\"1.2.3\",\"file\":\"setup.exe\"},\"type\":\"leaf\"}";

// The installer object fills tokens 2 to 6, so the walk goes on at token 7. The child index stays
// at 1 across that jump: the object's inner tokens are not members of the root, whose size is 2.
// Were they counted, the walk would end before it reached "type".
TEST_F(JsonQueryTest, ObjectPassedOverDoesNotUseUpARootKey) {
  Load(kLeafDocument);
  JsonKeyNode node = {"type", nullptr};
  ASSERT_TRUE(PTJson_ResourceGetKeyNode(res_, nullptr, &node));
  EXPECT_STREQ(node.value, "leaf");
  g_free(node.value);
  const std::string walk = "PTUtilJsonGetObjectValue: ";
  const std::string object = "{\"version\":\"1.2.3\",\"file\":\"setup.exe\"}";
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{
                {kDebug, "PTJson_ResourceGetKeyNode: Object: root.\n"},
                {kDebug, walk + "Search JSON OBJECT key type with 2 child nodes\n"},
                {kDebug, walk + "res idx 1 nodes child idx 0 Value: installer\n"},
                {kDebug, walk + "Skipped name entry : installer\n"},
                {kDebug, walk + "res idx 2 nodes child idx 1 Value: " + object + "\n"},
                {kDebug, walk + "JSON OBJECT: " + object + "\n"},
                {kDebug, walk + "res idx 7 nodes child idx 1 Value: type\n"},
                {kDebug, walk + "Matched name entry : type\n"},
                {kInfo, "PTJsonResourceGetKeyValue: Found key { type: leaf }\n"},
                {kDebug, "PTJson_ResourceGetKeyNode: key type : leaf.\n"},
            }));
}

// Two walks in a row: the first finds the object at token 2 of the document, the second searches
// within it. The second counts tokens from the object, so "version", token 3 of the document, is
// logged as index 1.
TEST_F(JsonQueryTest, ObjectKeyIsFoundInsideItsObject) {
  Load(kLeafDocument);
  JsonKeyNode node = {"file", nullptr};
  ASSERT_TRUE(PTJson_ResourceGetKeyNode(res_, "installer", &node));
  EXPECT_STREQ(node.value, "setup.exe");
  g_free(node.value);
  const std::string walk = "PTUtilJsonGetObjectValue: ";
  const std::string obj = "PTJsonResourceGetObjectKeyValue: ";
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{
                {kDebug, "PTJson_ResourceGetKeyNode: Object: installer.\n"},
                {kDebug, obj + "get object : installer { file : XXX } \n"},
                {kDebug, walk + "Search JSON OBJECT key installer with 2 child nodes\n"},
                {kDebug, walk + "res idx 1 nodes child idx 0 Value: installer\n"},
                {kDebug, walk + "Matched name entry : installer\n"},
                {kDebug, obj + "find object installer idx 2\n"},
                {kDebug, walk + "Search JSON OBJECT key file with 2 child nodes\n"},
                {kDebug, walk + "res idx 1 nodes child idx 0 Value: version\n"},
                {kDebug, walk + "Skipped name entry : version\n"},
                {kDebug, walk + "res idx 2 nodes child idx 1 Value: 1.2.3\n"},
                {kDebug, walk + "Skipped child Value: 1.2.3\n"},
                {kDebug, walk + "res idx 3 nodes child idx 1 Value: file\n"},
                {kDebug, walk + "Matched name entry : file\n"},
                {kInfo, obj + "Found Object- installer { file: setup.exe }\n"},
                {kDebug, "PTJson_ResourceGetKeyNode: key file : setup.exe.\n"},
            }));
}

// The inner object has two members but no key. A walk that took its size of 2 as two pairs of name
// and value would run on into the root and return "evil" as the installer's file.
const char *kColonlessInstaller = "{\"installer\":{\"x\" \"y\"},\"file\":\"evil\"}";

// One query on one document. Unlike a load case, it names just the log lines that matter, and
// other lines may stand between them.
struct QueryCase {
  const char *name;
  const char *document;
  const char *object; // NULL: a root key
  const char *key;
  const char *value;  // NULL: not found
  std::vector<Line> alsoLogged; // in this order, among the other lines
};

void PrintTo(const QueryCase &c, std::ostream *os) { *os << c.name; }

// Names are compared as raw text: escapes are not decoded in keys or values, and case and length
// count. A key found with the wrong type does not end the walk, so in the first case the number is
// passed by and the second "k" answers.
const std::vector<QueryCase> &QueryCases() {
  static const std::string walk = "PTUtilJsonGetObjectValue: ";
  // The number added to this text is the jsmn type of the value that stopped the walk: 1 an
  // object, 2 an array, 4 a number, true, false or null.
  static const std::string unsupported = walk + "Failed JSON OBJECT:  unsupported type ";
  // A passed object may hold something other than a string only as its last value; earlier on, the
  // walk gives up and even a later root key is not found. Containers in last place and arrays are
  // jumped whole. In scalars_as_last_value_pass, "o" and its object take tokens 1 to 6, "p" and
  // its object 7 to 10, so "k" is token 11 with child index 2. In the colonless cases the size
  // counts strings that are no keys: {"a" "b"} fills tokens 2 to 4 and "k" follows at 5.
  static const std::vector<QueryCase> cases = {
      {"later_key_of_same_name_wins", "{\"k\":1,\"k\":\"second\"}", nullptr, "k", "second",
       {{kWarning, walk + "Failed mismatched key k: Type not 3\n"}}},
      {"object_key_not_at_root", kLeafDocument, nullptr, "file", nullptr,
       {{kDebug, "PTJsonResourceGetKeyValue: failed: JSON resource not found file\n"},
        {kWarning, "PTJson_ResourceGetKeyNode: Failed: Get: file.\n"}}},
      {"object_without_the_key", kLeafDocument, "installer", "size", nullptr,
       {{kDebug, "PTJsonResourceGetObjectKeyValue: Failed: to find object key : size \n"},
        {kWarning, "PTJson_ResourceGetKeyNode: Failed: Get: installer : size\n"}}},
      {"missing_object", kLeafDocument, "nothere", "file", nullptr,
       {{kWarning, "PTJsonResourceGetObjectKeyValue: Failed: to find object : nothere \n"},
        {kWarning, "PTJson_ResourceGetKeyNode: Failed: Get: nothere : file\n"}}},
      {"object_name_holds_a_string", "{\"installer\":\"x\"}", "installer", "file", nullptr,
       {{kWarning, walk + "Failed mismatched key installer: Type not 1\n"},
        {kWarning, "PTJsonResourceGetObjectKeyValue: Failed: to find object : installer \n"}}},
      {"number_inside_passed_object", "{\"o\":{\"n\":1,\"z\":\"x\"},\"k\":\"v\"}", nullptr, "k",
       nullptr, {{kWarning, unsupported + "4\n"}}},
      {"true_inside_passed_object", "{\"o\":{\"n\":true,\"z\":\"x\"},\"k\":\"v\"}", nullptr, "k",
       nullptr, {{kWarning, unsupported + "4\n"}}},
      {"null_inside_passed_object", "{\"o\":{\"n\":null,\"z\":\"x\"},\"k\":\"v\"}", nullptr, "k",
       nullptr, {{kWarning, unsupported + "4\n"}}},
      {"object_inside_passed_object", "{\"o\":{\"n\":{\"a\":\"b\"},\"z\":\"x\"},\"k\":\"v\"}",
       nullptr, "k", nullptr, {{kWarning, unsupported + "1\n"}}},
      {"empty_object_inside_passed_object", "{\"o\":{\"n\":{},\"z\":\"x\"},\"k\":\"v\"}", nullptr,
       "k", nullptr, {{kWarning, unsupported + "1\n"}}},
      {"array_inside_passed_object", "{\"o\":{\"n\":[\"a\"],\"z\":\"x\"},\"k\":\"v\"}", nullptr,
       "k", nullptr, {{kWarning, unsupported + "2\n"}}},
      {"scalars_as_last_value_pass", "{\"o\":{\"z\":\"x\",\"n\":false},\"p\":{\"n\":7},\"k\":\"v\"}",
       nullptr, "k", "v", {{kDebug, walk + "res idx 11 nodes child idx 2 Value: k\n"}}},
      {"arrays_passed_over", "{\"list\":[\"k\",\"b\",1,true],\"k\":\"v\"}", nullptr, "k", "v",
       {{kDebug, walk + "JSON ARRAY: [\"k\",\"b\",1,true]\n"},
        {kDebug, walk + "res idx 7 nodes child idx 1 Value: k\n"}}},
      // a naive skip of one token per element or last value lands on the inner "k"
      {"nested_object_as_last_value", "{\"o\":{\"z\":\"x\",\"last\":{\"k\":\"inner\"}},\"k\":\"outer\"}",
       nullptr, "k", "outer", {}},
      {"nested_array_as_last_value",
       "{\"o\":{\"z\":\"x\",\"last\":[\"k\",{\"k\":\"inner\"}]},\"k\":\"outer\"}", nullptr, "k",
       "outer", {}},
      {"object_in_array", "{\"arr\":[{\"k\":\"inner\"}],\"k\":\"outer\"}", nullptr, "k",
       "outer", {}},
      {"arrays_in_array", "{\"arr\":[[\"k\",[\"k\"]],\"k\"],\"k\":\"outer\"}", nullptr, "k",
       "outer", {}},
      {"nested_containers_before_object_key",
       "{\"installer\":{\"meta\":[{\"file\":\"inner\"}],\"file\":\"setup.exe\"}}", "installer",
       "file", "setup.exe", {}},
      {"escaped_key_does_not_match_plain", "{\"ke\\u0079\":\"v1\"}", nullptr, "key", nullptr,
       {{kDebug, walk + "Skipped name entry : ke\\\\u0079\n"}}}, // logged escaped
      {"escaped_key_matches_raw", "{\"ke\\u0079\":\"v1\"}", nullptr, "ke\\u0079", "v1", {}},
      {"escapes_kept_in_value", "{\"key\":\"a\\\"b\\\\c\\n\"}", nullptr, "key", "a\\\"b\\\\c\\n",
       {}},
      {"longer_and_capitalised_keys", "{\"files\":\"1\",\"File\":\"2\",\"fil\":\"3\"}", nullptr,
       "file", nullptr, {}},
      {"capitalised_key_exact", "{\"files\":\"1\",\"File\":\"2\",\"fil\":\"3\"}", nullptr, "File",
       "2", {}},
      {"empty_root", "{}", nullptr, "k", nullptr,
       {{kDebug, walk + "Search JSON OBJECT key k with 0 child nodes\n"},
        {kDebug, "PTJsonResourceGetKeyValue: failed: JSON resource not found k\n"}}},
      {"empty_object_value", "{\"o\":{},\"k\":\"v\"}", "o", "k", nullptr,
       {{kDebug, walk + "Search JSON OBJECT key k with 0 child nodes\n"}}},
      // malformed documents that strict jsmn still takes: a string with no
      // colon counts among its object's members without being a key, so an
      // object holds fewer keys than its size says; no walk leaves its object
      {"colonless_member_keeps_root_value_out", kColonlessInstaller, "installer", "file", nullptr,
       {{kDebug, "PTJsonResourceGetObjectKeyValue: Failed: to find object key : file \n"}}},
      {"colonless_member_root_key_at_root", kColonlessInstaller, nullptr, "file", "evil", {}},
      {"colonless_member_hides_no_root_key", "{\"o\":{\"a\" \"b\"},\"k\":\"v\"}", nullptr, "k",
       "v", {{kDebug, walk + "res idx 5 nodes child idx 1 Value: k\n"}}},
      {"colonless_member_before_last_key", "{\"o\":{\"a\" \"b\",\"z\":\"x\"},\"k\":\"v\"}",
       nullptr, "k", "v", {{kDebug, walk + "res idx 7 nodes child idx 1 Value: k\n"}}},
      {"key_after_the_root_ends", "{\"a\" \"b\"} \"file\":\"evil\"", nullptr, "file", nullptr,
       {{kDebug, walk + "Skipped child Value: b\n"},
        {kDebug, "PTJsonResourceGetKeyValue: failed: JSON resource not found file\n"}}},
      {"second_root_after_colonless_object", "{\"installer\":{\"x\" \"y\"}} {\"file\":\"evil\"}",
       "installer", "file", nullptr,
       {{kDebug, "PTJsonResourceGetObjectKeyValue: Failed: to find object key : file \n"}}},
      {"colonless_root_pair_is_no_key", "{\"o\":{\"a\" \"b\"}, \"k\" \"v\"}", nullptr, "k",
       nullptr, {{kDebug, walk + "Skipped child Value: k\n"}}},
  };
  return cases;
}

// Takes Load and the cleanup from JsonQueryTest and adds the case as parameter.
class JsonQueryTableTest : public JsonQueryTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(JsonQueryTableTest, FindsTheValueTheDocumentHolds) {
  const QueryCase &c = GetParam();
  Load(c.document);
  // A dummy address that is never read. A failed query has to leave the node's value as it was,
  // neither cleared nor half written.
  gchar *const untouched = reinterpret_cast<gchar *>(0x1);
  JsonKeyNode node = {c.key, untouched};
  const gboolean found = PTJson_ResourceGetKeyNode(res_, c.object, &node);
  if (c.value != nullptr) {
    // Stops here on a failed query, since the dummy must be neither compared as text nor freed.
    ASSERT_TRUE(found);
    EXPECT_STREQ(node.value, c.value);
    g_free(node.value);
  } else {
    EXPECT_FALSE(found);
    EXPECT_EQ(node.value, untouched);
  }
  auto lines = restest::PluginLines();
  auto at = lines.begin();
  for (const auto &wanted : c.alsoLogged) {
    // Each search begins at the previous match, so a wanted line that was logged before it counts
    // as missing.
    at = std::find(at, lines.end(), wanted);
    ASSERT_NE(at, lines.end()) << "missing, or out of order: " << wanted.second;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, JsonQueryTableTest, ::testing::ValuesIn(QueryCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Only a string at the root that is equal in full passes. The second document holds another "type"
// inside "o", which must not be taken for the root's; a number, an object or an absent key gives
// FALSE, not an error.
TEST_F(JsonQueryTest, NameIsEqualComparesTheWholeTextWithCase) {
  const JsonKeyNode leaf = {"type", const_cast<gchar *>("leaf")};
  const struct {
    const char *document;
    bool equal;
  } cases[] = {
      {"{\"type\":\"leaf\"}", true},
      {"{\"o\":{\"type\":\"x\",\"z\":\"y\"},\"type\":\"leaf\"}", true},
      {"{\"type\":\"collection\"}", false},
      {"{\"type\":\"Leaf\"}", false},
      {"{\"type\":\"leaf \"}", false},
      {"{\"type\":\"lea\"}", false},
      {"{\"other\":\"leaf\"}", false},
      {"{\"type\":1}", false},
      {"{\"type\":{\"leaf\":\"leaf\"}}", false},
  };
  for (const auto &c : cases) {
    Load(c.document);
    EXPECT_EQ(PTJson_ResourceNameIsEqual(res_, &leaf), c.equal ? TRUE : FALSE) << c.document;
  }
}

// A zeroed record stands for one whose load never finished: initialised is 0, and the handle and
// token count are set to invalid values. Both queries refuse it, but the key query logs its object
// line before it checks.
TEST_F(JsonQueryTest, QueriesRefuseARecordNotLoaded) {
  JsonResource *blank = g_new0(JsonResource, 1);
  blank->fileHandle = INVALID_HANDLE_VALUE;
  blank->tokenCount = -1;
  JsonKeyNode node = {"type", const_cast<gchar *>("leaf")};
  EXPECT_FALSE(PTJson_ResourceNameIsEqual(blank, &node));
  EXPECT_FALSE(PTJson_ResourceGetKeyNode(blank, nullptr, &node));
  EXPECT_EQ(restest::PluginLines(),
            (std::vector<Line>{
                {kWarning, "PTJson_ResourceNameIsEqual: Failed JSON not initialized\n"},
                {kDebug, "PTJson_ResourceGetKeyNode: Object: root.\n"},
                {kWarning, "PTJson_ResourceGetKeyNode: Failed JSON not initialized\n"},
            }));
  // Destroy has to cope with such a record and with null, as TearDown relies on the latter.
  PTJson_ResourceDestroy(blank);
  PTJson_ResourceDestroy(nullptr);
}

TEST_F(JsonQueryTest, FileStaysExclusiveUntilDestroyed) {
  const std::string path = Path("held.json");
  restest::MakeFile(path, kLeafDocument);
  // Widens the path character by character, which is right for ASCII paths only.
  const auto wide = std::u16string(path.begin(), path.end());
  const int fdsBefore = restest::OpenDescriptorCount();
  ASSERT_TRUE(PTJson_ResourceCreate(path.c_str(), &res_));
  // Offers to share reading and is still refused, so it is the resource's own handle that shuts
  // others out.
  HANDLE other = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  PTJson_ResourceDestroy(res_);
  // Keeps TearDown from destroying the same record twice.
  res_ = nullptr;
  EXPECT_EQ(restest::OpenDescriptorCount(), fdsBefore);
  // Asks for sole access this time, which can only succeed once the resource has let go of the
  // file.
  other = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);
}

} // namespace
