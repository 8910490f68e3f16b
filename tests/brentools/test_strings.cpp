// Formatting, conversion, validation and searching of text.
#include <brentools/brentools.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// The explicit length keeps NUL bytes inside the text. Building a std::string from the bare
// literal would stop at the first one, so "A\0b\0" would shrink to one byte instead of four.
std::string Bytes(const char *data, size_t len) {
  return std::string(data, len);
}

// The returned text belongs to the caller and is released with bren_free. The length pointer is
// optional, and an empty result is still an allocated, terminated string, not null.
TEST(StrAsprintf, FormatsIntoMallocedText) {
  size_t length = 0;
  char *text = Str_Asprintf(&length, "%s %d=%u", "tools.capability.features", 34, 1u);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "tools.capability.features 34=1");
  EXPECT_EQ(length, strlen(text));
  bren_free(text);
  text = Str_Asprintf(nullptr, "%s", "");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  bren_free(text);
}

TEST(StrSnprintf, CountOrMinusOneWhenCut) {
  struct Case {
    size_t size;
    const char *arg;
    int expected;
    const char *buffer;
  } const cases[] = {
      {8, "abc", 3, "abc"},
      {4, "abc", 3, "abc"},    // exactly fits with its NUL
      {4, "abcd", -1, "abc"},  // cut, still terminated
      {1, "a", -1, ""},
      {8, "", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arg);
    char buf[8];
    // Filling the buffer with a visible character proves that the terminator comes from the call.
    // Without it, a missing NUL could go unnoticed on a stack that happens to hold zeros.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(Str_Snprintf(buf, c.size, "%s", c.arg), c.expected);
    EXPECT_STREQ(buf, c.buffer);
  }
  // With no room even for the NUL the text counts as cut, so the answer is -1 and the null buffer
  // is not written to.
  EXPECT_EQ(Str_Snprintf(nullptr, 0, "%s", "a"), -1);
}

// The surrogate pair row works out like this: U+1D11E less 0x10000 is 0xD11E, whose upper ten bits
// are 0x34 and lower ten 0x11E. That gives the units D834 and DD1E, stored low byte first as 34 D8
// 1E DD.
TEST(CodeSetUtf8ToUtf16le, ConvertsToLittleEndianUnits) {
  struct Case {
    std::string in;
    std::string out; // UTF-16LE bytes without the terminating unit
  } const cases[] = {
      {"", ""},
      {"Ab", Bytes("A\0b\0", 4)},
      {"\xC3\xA9", Bytes("\xE9\0", 2)},                        // U+00E9
      {"\xE2\x82\xAC", Bytes("\xAC\x20", 2)},                  // U+20AC
      {"\xF0\x9D\x84\x9E", Bytes("\x34\xD8\x1E\xDD", 4)},      // U+1D11E, a surrogate pair
      {"C:\\x", Bytes("C\0:\0\\\0x\0", 8)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char *out = nullptr;
    // Starting from a wrong value shows that the length is also written for empty input, where the
    // expected 0 could otherwise be a leftover.
    size_t outLen = 99;
    ASSERT_TRUE(CodeSet_Utf8ToUtf16le(c.in.data(), c.in.size(), &out, &outLen));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(outLen, c.out.size());
    EXPECT_EQ(std::string(out, outLen), c.out);
    // The terminator is one UTF-16 unit, so two zero bytes follow the text, and neither is counted
    // in outLen.
    EXPECT_EQ(out[outLen], '\0');
    EXPECT_EQ(out[outLen + 1], '\0');
    free(out);
  }
}

TEST(CodeSetUtf8ToUtf16le, RefusesInvalidText) {
  const std::string cases[] = {
      "\xFF",
      "a\xC3",               // truncated
      "\xED\xA0\x80",        // a surrogate
      "\xC0\xAF",            // overlong
      Bytes("a\0b", 3),      // a NUL would cut the name short
  };
  for (const auto &c : cases) {
    // This pointer is a mark and is never dereferenced or freed. If it is still there after a
    // refusal, the caller's output was left alone and there is nothing to release.
    char *out = reinterpret_cast<char *>(0x1);
    EXPECT_FALSE(CodeSet_Utf8ToUtf16le(c.data(), c.size(), &out, nullptr));
    EXPECT_EQ(out, reinterpret_cast<char *>(0x1)) << "output clobbered";
  }
  // only the given length counts
  char *out = nullptr;
  // The invalid fourth byte lies outside the given length of 3, so three characters become three
  // units, which is 6 bytes.
  size_t outLen = 0;
  ASSERT_TRUE(CodeSet_Utf8ToUtf16le("abc\xFF", 3, &out, &outLen));
  EXPECT_EQ(outLen, 6u);
  free(out);
}

// The rows sit on both sides of each limit: F4 8F BF BF is the last valid character and F4 90 80
// 80 the first value past it. An embedded NUL is valid here, although CodeSet_Utf8ToUtf16le
// refuses it.
TEST(UnicodeIsBufferValid, Utf8PerRfc3629) {
  struct Case {
    std::string bytes;
    gboolean valid;
    const char *what;
  } const cases[] = {
      {"", TRUE, "empty"},
      {"{\"a\": \"b\"}", TRUE, "ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", TRUE, "two, three and four bytes"},
      {"\xF4\x8F\xBF\xBF", TRUE, "U+10FFFF, the last character"},
      {"\xEF\xBF\xBD", TRUE, "U+FFFD"},
      {Bytes("a\0b", 3), TRUE, "a NUL is the character U+0000"},
      {"\xC0\xAF", FALSE, "overlong two bytes"},
      {"\xC1\xBF", FALSE, "overlong two bytes, top"},
      {"\xE0\x80\xAF", FALSE, "overlong three bytes"},
      {"\xF0\x80\x80\xAF", FALSE, "overlong four bytes"},
      {"\xED\xA0\x80", FALSE, "high surrogate"},
      {"\xED\xBF\xBF", FALSE, "low surrogate"},
      {"\xF4\x90\x80\x80", FALSE, "above U+10FFFF"},
      {"\xF5\x80\x80\x80", FALSE, "F5 lead byte"},
      {"\xF8\x88\x80\x80\x80", FALSE, "five-byte form"},
      {"\xE2\x82", FALSE, "truncated at the end"},
      {"\xE2\x82x", FALSE, "truncated before ascii"},
      {Bytes("\xE2\x82\0", 3), FALSE, "truncated before a NUL"},
      {"\x80", FALSE, "lone continuation"},
      {"\xFE\xFF", FALSE, "FE FF"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Unicode_IsBufferValid(c.bytes.data(), static_cast<ssize_t>(c.bytes.size()),
                                    STRING_ENCODING_UTF8),
              c.valid)
        << c.what;
  }
}

TEST(UnicodeIsBufferValid, LengthAndEncoding) {
  // only the given bytes count: a sequence cut by the length is invalid
  EXPECT_FALSE(Unicode_IsBufferValid("\xE2\x82\xAC", 2, STRING_ENCODING_UTF8));
  EXPECT_TRUE(Unicode_IsBufferValid("ab\xFF", 2, STRING_ENCODING_UTF8));
  // a negative length means up to the NUL
  EXPECT_TRUE(Unicode_IsBufferValid("ab\xE2\x82\xAC", -1, STRING_ENCODING_UTF8));
  EXPECT_FALSE(Unicode_IsBufferValid("ab\xFF", -1, STRING_ENCODING_UTF8));
  // no other encoding is known
  EXPECT_FALSE(Unicode_IsBufferValid("ab", 2, 1));
  // Null is invalid even with length 0, whereas an empty but non-null buffer is valid.
  EXPECT_FALSE(Unicode_IsBufferValid(nullptr, 0, STRING_ENCODING_UTF8));
}

// Offsets count bytes, not characters. C3 89 and C3 A9 are the two cases of one accented letter
// and must not match, while identical non-ASCII bytes do match beside ASCII letters that differ in
// case.
TEST(StrUtilCaselessStrstr, AsciiCaseOnly) {
  struct Case {
    const char *text, *needle;
    int offset; // -1: no match
  } const cases[] = {
      {"Hello World", "WORLD", 6}, {"Hello World", "hello", 0}, {"aaab", "AAB", 1},
      {"abc", "", 0},              {"abc", "abcd", -1},         {"", "a", -1},
      {"/S /V", "/v", 3},          {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9", -1},
      {"x\xC3\x89y", "\xC3\x89Y", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    const char *match = StrUtil_CaselessStrstr(c.text, c.needle);
    if (c.offset < 0) {
      EXPECT_EQ(match, nullptr);
    } else {
      // Comparing pointers, not text, shows that the match points into the caller's own string.
      EXPECT_EQ(match, c.text + c.offset);
    }
  }
  EXPECT_EQ(StrUtil_CaselessStrstr(nullptr, "a"), nullptr);
}

TEST(StrEscapeForLog, ControlBytesAndBackslashNeverReachTheLineRaw) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string text;  // without asciiOnly
    std::string ascii; // with asciiOnly, as g_strescape escapes
  } const cases[] = {
      {"", "", ""},
      {"setup.exe /s", "setup.exe /s", "setup.exe /s"},
      {"a\nWARNING forged", "a\\nWARNING forged", "a\\nWARNING forged"},
      {"\r\t\b\f\v", "\\r\\t\\b\\f\\v", "\\r\\t\\b\\f\\v"},
      {"\x1b[31mred\x7f", "\\033[31mred\\177", "\\033[31mred\\177"},
      {"C:\\n", "C:\\\\n", "C:\\\\n"}, // a backslash and an n, not a newline
      {"a\0b"s, "a\\000b", "a\\000b"},
      {"\0\0"s, "\\000\\000", "\\000\\000"},
      {"x\0"s, "x\\000", "x\\000"},
      {"/v\"/qn REBOOT=R\"", "/v\"/qn REBOOT=R\"", "/v\\\"/qn REBOOT=R\\\""},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\\303\\251t\\303\\251"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Each input runs in both modes. They differ in the rows with double quotes and with bytes
    // above 0x7F, which are left as they are unless asciiOnly is set.
    for (gboolean asciiOnly : {0, 1}) {
      gchar *escaped = Str_EscapeForLog(c.in.data(), static_cast<gssize>(c.in.size()), asciiOnly);
      ASSERT_NE(escaped, nullptr);
      EXPECT_EQ(std::string(escaped), asciiOnly ? c.ascii : c.text);
      g_free(escaped);
    }
  }
  // -1: up to the NUL
  gchar *escaped = Str_EscapeForLog("a\nb\0c", -1, FALSE);
  EXPECT_STREQ(escaped, "a\\nb");
  g_free(escaped);
  EXPECT_EQ(Str_EscapeForLog(nullptr, 3, FALSE), nullptr);
}

// every byte value, one at a time, between two others: the
// escaped text holds no byte below 0x20 and no DEL, and reads back as the input
TEST(StrEscapeForLog, EveryByteRoundTripsThroughGCompress) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int byte = 0; byte <= 0xFF; byte++) {
    SCOPED_TRACE(byte);
    const char in[3] = {'<', static_cast<char>(byte), '>'};
    gchar *escaped = Str_EscapeForLog(in, sizeof in, FALSE);
    ASSERT_NE(escaped, nullptr);
    for (const char *p = escaped; *p != '\0'; p++) {
      // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
      // wrongly count as below 0x20.
      EXPECT_FALSE(static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f);
    }
    gchar *back = g_strcompress(escaped);
    size_t backLength = byte == 0 ? 1 : strlen(back); // g_strcompress stops at the NUL it makes
    // For byte 0 just the leading '<' can be compared, since the unescaped text ends, as a C
    // string, at the NUL in the middle.
    EXPECT_EQ(std::string(back, backLength), std::string(in, byte == 0 ? 1 : sizeof in));
    g_free(back);
    g_free(escaped);
  }
}

} // namespace
