// The host's pure logic: transcript escaping, scripted replies and its own
// answers, console lines, and keeping store requests inside the store.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "replies.h"
#include "storePath.h"
#include "systemHarness.h"
#include "tempRoots.h"
#include "transcript.h"

namespace {

using namespace std::string_literals;

TEST(TranscriptJson, EscapesWhatJsonNeedsAndKeepsUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text 34=1", "\"plain text 34=1\""},
      {"tools.capability.features 34=1\0"s, "\"tools.capability.features 34=1\\u0000\""},
      {"a\0b"s, "\"a\\u0000b\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // bytes that are no UTF-8: one escape per byte, the rest kept
      {"\xff", "\"\\u00ff\""},
      {"a\xc3", "\"a\\u00c3\""},
      {"\xc3(x", "\"\\u00c3(x\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(brenhost::JsonString(c.in), c.out) << brenhost::ReadableString(c.in);
  }
}

TEST(TranscriptJson, ValidTextReadsBackByteExact) {
  for (std::string text : {"a\0b\0"s, "\x01\"\\\n"s, "\xe2\x82\xac\x7f"s}) {
    auto parsed = systest::ParseFlatJson("{\"text\":" + brenhost::JsonString(text) + "}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["text"].string, text);
  }
}

TEST(TranscriptReadable, ShowsEveryByte) {
  EXPECT_EQ(brenhost::ReadableString("ab\0\n\"\\\x80"s), "\"ab\\0\\n\\\"\\\\\\x80\"");
}

TEST(ReplyRule, Parses) {
  struct Case {
    std::string option;
    std::string prefix;
    bool ok;
    std::optional<std::string> text;
  } cases[] = {
      {"hyx.tools.set_install_state=", "hyx.tools.set_install_state", true, ""},
      {"hyx.tools.set_install_state 2=OK", "hyx.tools.set_install_state 2", true, "OK"},
      {"x=!broken", "x", false, "broken"},
      {"x=!", "x", false, ""},
      {"x=<none>", "x", true, std::nullopt},
      {"x=!<none>", "x", false, std::nullopt},
      {"x=\\!bang", "x", true, "!bang"},
      {"x=\\<none>", "x", true, "<none>"},
      {"x=a=b", "x", true, "a=b"},
  };
  for (const auto &c : cases) {
    std::string why;
    auto rule = brenhost::ParseReplyRule(c.option, &why);
    ASSERT_TRUE(rule) << c.option;
    EXPECT_EQ(rule->prefix, c.prefix) << c.option;
    EXPECT_EQ(rule->answer.ok, c.ok) << c.option;
    EXPECT_EQ(rule->answer.text, c.text) << c.option;
  }
  for (std::string bad : {"", "no-equals", "=text"}) {
    std::string why;
    EXPECT_FALSE(brenhost::ParseReplyRule(bad, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

TEST(Responder, AnswersWhatAGuestSends) {
  brenhost::Responder r;
  r.SetHostVersion(1234, 2);
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> reply;
  } cases[] = {
      {"hyx.tools.set_install_state 2", true, ""},
      {"hyx.tools.set_version_status 9", true, ""},
      {"toolinstall.end 0", true, ""},
      {"tools.capability.features 34=1\0"s, true, ""},
      {"hyx.autoupgrade.poweron_policy", true, "disabled"},
      {"brencheck.host_version", true, "1234 2"},
      {"log a line\n", true, ""},
      {"hyx.autoupgrade.poweron_policy extra", false, "Unknown command"},
      {"hyx.tools.set_install_stateX 1", false, "Unknown command"},
      {"", false, "Unknown command"},
  };
  for (const auto &c : cases) {
    std::string note;
    brenhost::Answer a = r.Respond(c.text, &note);
    EXPECT_EQ(a.ok, c.ok) << brenhost::ReadableString(c.text);
    EXPECT_EQ(a.text, c.reply) << brenhost::ReadableString(c.text);
  }
  EXPECT_EQ(r.LastCapabilities(), "34=1");
  std::string note;
  r.Respond("log hello\n", &note);
  EXPECT_EQ(note, "host log: hello");
}

TEST(Responder, ScriptedRulesComeFirstAndReplaceEachOther) {
  brenhost::Responder r;
  std::string why;
  r.AddRule(*brenhost::ParseReplyRule("hyx.tools.set_install_state=!refused", &why));
  r.AddRule(*brenhost::ParseReplyRule("custom.thing=<none>", &why));
  r.SetPoweronPolicy("enabled");
  std::string note;
  brenhost::Answer a = r.Respond("hyx.tools.set_install_state 1", &note);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "refused");
  a = r.Respond("custom.thing 1", &note);
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.text.has_value());
  EXPECT_EQ(r.Respond("hyx.autoupgrade.poweron_policy", &note).text, "enabled");
  r.AddRule(*brenhost::ParseReplyRule("hyx.tools.set_install_state=", &why));
  a = r.Respond("hyx.tools.set_install_state 1", &note);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "");
}

TEST(ConsoleLine, Parses) {
  using K = brenhost::ConsoleCommand::Kind;
  struct Case {
    std::string line;
    K kind;
    std::string guestText;
  } cases[] = {
      {"start", K::ToGuest, "pantrelUpgrade.start"},
      {"  start /qn ADDLOCAL=x  ", K::ToGuest, "pantrelUpgrade.start /qn ADDLOCAL=x"},
      {"cancel", K::ToGuest, "pantrelUpgrade.cancel"},
      {"pantrel on", K::ToGuest, "pantrel.state 1"},
      {"pantrel off", K::ToGuest, "pantrel.state 0"},
      {"reset", K::ToGuest, "reset"},
      {"send foo bar", K::ToGuest, "foo bar"},
      {"capabilities", K::Capabilities, ""},
      {"poweron-policy enabled", K::PoweronPolicy, ""},
      {"reply a=b", K::Reply, ""},
      {"wait 0.5", K::Wait, ""},
      {"quit", K::Quit, ""},
      {"", K::None, ""},
      {"# a comment", K::None, ""},
  };
  for (const auto &c : cases) {
    std::string why;
    auto cmd = brenhost::ParseConsoleLine(c.line, &why);
    ASSERT_TRUE(cmd) << c.line << ": " << why;
    EXPECT_EQ(cmd->kind, c.kind) << c.line;
    EXPECT_EQ(cmd->guestText, c.guestText) << c.line;
  }
  for (std::string bad : {"pantrel", "pantrel maybe", "cancel now", "wait", "wait -1", "wait 2x",
                          "poweron-policy", "reply nothing", "send", "frobnicate"}) {
    std::string why;
    EXPECT_FALSE(brenhost::ParseConsoleLine(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(ConsoleLine, ExecScriptSplitsAtSemicolons) {
  EXPECT_EQ(brenhost::SplitExecScript(" pantrel on;wait 1 ;; start a b; "),
            (std::vector<std::string>{"pantrel on", "wait 1", "start a b"}));
  EXPECT_TRUE(brenhost::SplitExecScript(" ; ").empty());
}

TEST(StorePath, StaysInsideTheStore) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/", ""},
      {"/metadata.json", "metadata.json"},
      {"//brennic/./apps//x/", "brennic/apps/x"},
      {"/a/..", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"/a/../../b", std::nullopt},
      {"/a/..b/c..", "a/..b/c.."},
      {"relative", std::nullopt},
      {"", std::nullopt},
      {"/a\0b"s, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(brenhost::StoreRelativePath(c.in), c.out) << brenhost::ReadableString(c.in);
  }
}

TEST(StorePath, OpenBeneathRefusesLinksOutOfTheStore) {
  testsupport::TempRoots roots;
  std::string store = roots.Top() + "/store";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((store + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(g_file_set_contents((store + "/sub/in.txt").c_str(), "in", -1, nullptr));
  ASSERT_TRUE(g_file_set_contents((roots.Top() + "/secret").c_str(), "out", -1, nullptr));
  ASSERT_EQ(symlink("sub/in.txt", (store + "/inner-link").c_str()), 0);
  ASSERT_EQ(symlink("../secret", (store + "/up-link").c_str()), 0);
  ASSERT_EQ(symlink((roots.Top() + "/secret").c_str(), (store + "/abs-link").c_str()), 0);
  ASSERT_EQ(symlink("..", (store + "/sub/parent").c_str()), 0);
  int storeFd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(storeFd, 0);
  for (std::string ok : {"sub/in.txt", "inner-link", "sub/parent/sub/in.txt"}) {
    int fd = brenhost::OpenBeneath(storeFd, ok);
    EXPECT_GE(fd, 0) << ok << ": " << g_strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
  }
  for (std::string out : {"up-link", "abs-link", "sub/parent/../secret"}) {
    errno = 0;
    int fd = brenhost::OpenBeneath(storeFd, out);
    EXPECT_LT(fd, 0) << out;
    EXPECT_EQ(errno, EXDEV) << out;
    if (fd >= 0) {
      close(fd);
    }
  }
  close(storeFd);
}

} // namespace
