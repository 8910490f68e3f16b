// Sessions (through the BRENTOOLS_SESSIONS_FILE seam) and access tokens.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <tempRoots.h>
#include <wincompat/events.h>
#include <wincompat/sessions.h>

namespace {

// Ids up to 2147483647 (0x7FFFFFFF) are expected to stand for themselves, so a number that the
// layer chooses must have the top bit set. That split is what keeps a chosen number from meeting
// the number of a decimal id.
constexpr DWORD kFirstAssigned = 0x80000000u;

// Copies one code unit at a time up to the zero terminator, so the pointer must not be null. The
// result owns its characters and can still be compared after the enumeration block has been freed.
std::string Narrow(LPCWSTR text) {
  std::string out;
  for (; *text != 0; text++) {
    out.push_back(static_cast<char>(*text)); // the names are ASCII
  }
  return out;
}

// A copy of one enumerated session that holds no pointer into the block, so a list of these
// outlives the WTSFreeMemory call in Enumerate.
struct Entry {
  DWORD id;
  std::string name;
  WTS_CONNECTSTATE_CLASS state;
};

// Gives a test its own sessions file. Write replaces the file's content, the environment variable
// leads the enumeration to it, and Enumerate, EnumerateError and NumberOf look at what comes back.
// The variable belongs to the whole process, so two of these tests cannot run at the same time in
// one process.
class SessionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The file is named here but not created. A test that does not call Write therefore sees a
    // missing file, which MissingFileFails relies on.
    file_ = roots_.Top() + "/sessions";
    // The final 1 overwrites a value that is already set, so one inherited from the shell cannot
    // decide which file is read.
    setenv("BRENTOOLS_SESSIONS_FILE", file_.c_str(), 1);
  }
  void TearDown() override { unsetenv("BRENTOOLS_SESSIONS_FILE"); }

  // Replaces the whole content instead of appending. The stream is flushed and closed when it goes
  // out of scope, so the text is in the file before the next enumeration opens it.
  void Write(const std::string &text) {
    std::ofstream out(file_, std::ios::trunc);
    out << text;
  }

  // the enumeration as a list; fails the test when the call fails
  std::vector<Entry> Enumerate() {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 99;
    EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
        << "error " << GetLastError();
    std::vector<Entry> out;
    // EXPECT_TRUE records a failure but does not return. After a failed call the pointer may still
    // be null while count is 99, and the loop below would then read through null.
    if (sessions == nullptr) {
      return out;
    }
    // one block: the names lie behind the array
    auto *end = reinterpret_cast<const char *>(sessions + count);
    for (DWORD i = 0; i < count; i++) {
      // The end pointer is the address just past the last element. With 4 sessions it is the
      // address of sessions[4], and a name starting before it would overlap the array.
      EXPECT_GE(reinterpret_cast<const char *>(sessions[i].pWinStationName), end);
      out.push_back(
          {sessions[i].SessionId, Narrow(sessions[i].pWinStationName), sessions[i].State});
    }
    // The names live in the same block as the array, so this one call releases both. It has to
    // come after the loop has copied them.
    WTSFreeMemory(sessions);
    return out;
  }

  DWORD EnumerateError() {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    // Clears what an earlier call left behind. A failure that sets no error then returns 0 and
    // does not match the expected code by accident.
    SetLastError(0);
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    return GetLastError();
  }

  // Enumerates afresh on each call, so the answer reflects the file as it is now. The lookup goes
  // by the reported name, which is the seat where a session has one, so a logind id finds a
  // session without a seat. When nothing matches, the recorded failure is the signal and not the
  // 0, since 0 can also be a session's number.
  DWORD NumberOf(const std::string &name) {
    for (const Entry &e : Enumerate()) {
      if (e.name == name) {
        return e.id;
      }
    }
    ADD_FAILURE() << "no session named " << name;
    return 0;
  }

  testsupport::TempRoots roots_;
  std::string file_;
};

// The fields of a line are id, state, optional seat and optional user id. The four lines cover the
// four states and leave out different trailing fields, so the test also shows that the shorter
// forms are accepted.
TEST_F(SessionsTest, StatesMapFromLogind) {
  Write("3 active seat0 1000\n"
        "c1 online\n"
        "7 closing - 1002\n"
        "8 opening seat1\n");
  std::vector<Entry> list = Enumerate();
  // ASSERT and not EXPECT: with fewer entries the indexing below would run past the end of the
  // vector.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, 3u);
  EXPECT_EQ(list[0].name, "seat0"); // the seat where there is one
  EXPECT_EQ(list[0].state, WTSActive);
  EXPECT_GE(list[1].id, kFirstAssigned);
  EXPECT_EQ(list[1].name, "c1"); // else the logind id
  EXPECT_EQ(list[1].state, WTSConnected);
  EXPECT_EQ(list[2].id, 7u);
  // The "-" in the seat field means no seat and is not taken as a name, so the name falls back to
  // the id.
  EXPECT_EQ(list[2].name, "7");
  EXPECT_EQ(list[2].state, WTSDisconnected);
  EXPECT_EQ(list[3].name, "seat1");
  EXPECT_EQ(list[3].state, WTSInit);
}

// The ids 9, 2, 5 are in neither rising nor falling order, and the one with a seat is in the
// middle. Sorting by number or moving the seated session to the front would both fail here.
TEST_F(SessionsTest, SeveralActiveKeepFileOrder) {
  Write("9 active\n2 active seat0\n5 active\n");
  std::vector<Entry> list = Enumerate();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 9u);
  EXPECT_EQ(list[1].id, 2u);
  EXPECT_EQ(list[2].id, 5u);
}

// Ids such as "c11" have no number of their own, so the layer picks one and has to remember it
// between enumerations. A number a caller has stored would otherwise come to mean another session.
TEST_F(SessionsTest, NonNumericIdsKeepTheirNumbers) {
  Write("c11 active\nc12 online\n");
  DWORD c11 = NumberOf("c11"), c12 = NumberOf("c12");
  EXPECT_GE(c11, kFirstAssigned);
  EXPECT_GE(c12, kFirstAssigned);
  EXPECT_NE(c11, c12);
  EXPECT_NE(c11, 0xFFFFFFFFu); // WTS_CURRENT_SESSION is never handed out
  // another order, another call, a new id in between: the same numbers
  Write("c13 active\nc12 online\nc11 active\n");
  EXPECT_EQ(NumberOf("c11"), c11);
  EXPECT_EQ(NumberOf("c12"), c12);
  // In the second file c13 stands where c11 stood in the first. Numbering by position in the file
  // would give it c11's number, and this comparison would catch that.
  EXPECT_NE(NumberOf("c13"), c11);
  EXPECT_NE(NumberOf("c13"), c12);
}

// Shows the border between ids used as they are and ids that get a chosen number. 2147483647 keeps
// its value, while 2147483648 already lies in the range of chosen numbers and so must not be able
// to clash with one of them.
TEST_F(SessionsTest, OnlyCanonicalSmallDecimalsAreTheirOwnNumber) {
  Write("0 online\n2147483647 online\n2147483648 online\n007 online\n");
  std::vector<Entry> list = Enumerate();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, 0u);
  EXPECT_EQ(list[1].id, 2147483647u);
  EXPECT_GE(list[2].id, kFirstAssigned);
  EXPECT_GE(list[3].id, kFirstAssigned); // "007" is not session 7
  // Both of these got a chosen number, so they must also be kept apart from each other.
  EXPECT_NE(list[2].id, list[3].id);
}

TEST_F(SessionsTest, EmptyFileIsAnEmptyList) {
  Write("");
  PWTS_SESSION_INFOW sessions = nullptr;
  // An untouched 0 would look just like the right answer, so the count starts at 99 and the call
  // has to write the 0 itself.
  DWORD count = 99;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_NE(sessions, nullptr); // still one allocation to free
  WTSFreeMemory(sessions);
}

// The one real line starts with a tab, separates its fields with tabs and ends in a carriage
// return and newline. The last field is thus "1000\r", which must still be read as the user id
// 1000 and not be refused as malformed.
TEST_F(SessionsTest, CommentsAndBlankLinesAreSkipped) {
  Write("# who is logged on\n\n   \n\t4\tactive\tseat0\t1000\r\n# end\n");
  std::vector<Entry> list = Enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 4u);
  EXPECT_EQ(list[0].name, "seat0");
}

TEST_F(SessionsTest, MissingFileFails) { EXPECT_EQ(EnumerateError(), ERROR_FILE_NOT_FOUND); }

// One bad line makes the whole enumeration fail; it is not skipped. In the "listed twice" case
// both lines are well formed on their own, so the reader has to compare ids across lines to refuse
// it.
TEST_F(SessionsTest, MalformedFilesFail) {
  for (const char *text : {"3 awake\n",                   // unknown state
                           "3\n",                         // no state
                           "3 active seat0 1000 extra\n", // too many fields
                           "3 active seat0 lots\n",       // uid not a number
                           "3 active seat0 4294967295\n", // (uid_t)-1 is no user
                           "3 active\n3 online\n",        // listed twice
                           "s/1 active\n",                // not an id
                           "3 active se:at\n"}) {         // not a seat
    Write(text);
    EXPECT_EQ(EnumerateError(), ERROR_INVALID_DATA) << text;
  }
  Write(std::string(64, 'a') + " active\n"); // too long an id
  EXPECT_EQ(EnumerateError(), ERROR_INVALID_DATA);
}

// The file is valid and each call gets one wrong argument, so the error code can be traced to that
// argument. A foreign server handle has a code of its own, unlike the other four cases.
TEST_F(SessionsTest, ArgumentsAreChecked) {
  Write("3 active\n");
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  EXPECT_FALSE(WTSEnumerateSessionsW(reinterpret_cast<HANDLE>(1), 0, 1, &sessions, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 1, 1, &sessions, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &sessions, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, nullptr, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  WTSFreeMemory(nullptr); // nothing to free is fine
}

// Does not use the fixture, because the fixture would set the variable. What comes back depends on
// the machine, so the test asks for success and, for the sessions there are, a name that is not
// empty.
TEST(SessionsLogind, EnumeratesWithoutTheSeam) {
  unsetenv("BRENTOOLS_SESSIONS_FILE");
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  // a machine without logind has no sessions; one with it lists them
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
      << GetLastError();
  for (DWORD i = 0; i < count; i++) {
    EXPECT_NE(sessions[i].pWinStationName[0], 0);
  }
  WTSFreeMemory(sessions);
}

// ---- tokens ---------------------------------------------------------------

struct TokenCloser {
  // Closing is itself a check: a handle that was already closed or is not valid fails the test at
  // this point. For that reason WrongHandlesAreRefused, which closes a token twice on purpose,
  // keeps a raw handle.
  void operator()(void *h) const {
    if (h != nullptr) {
      EXPECT_TRUE(CloseHandle(h));
    }
  }
};
using Token = std::unique_ptr<void, TokenCloser>;

// Builds on the sessions fixture because the number given to a token is looked up in the same
// file. ProcessToken, Duplicate, SessionOf and IdentityOf expect success and record a failure
// otherwise, so tests of refusals call the functions directly.
class TokensTest : public SessionsTest {
protected:
  Token ProcessToken(DWORD access = TOKEN_ALL_ACCESS) {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token)) << GetLastError();
    return Token(token);
  }
  // The type comes before the level here, while DuplicateTokenEx takes the level first. Swapping
  // the two in the call below would ask for another kind of token.
  Token Duplicate(HANDLE source, DWORD access = TOKEN_ALL_ACCESS, TOKEN_TYPE type = TokenPrimary,
                  SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation) {
    HANDLE token = nullptr;
    EXPECT_TRUE(DuplicateTokenEx(source, access, nullptr, level, type, &token)) << GetLastError();
    return Token(token);
  }
  DWORD SessionOf(HANDLE token) {
    // Session 0 is a real answer, meaning no session, so the variable starts at 0xDEAD to make a
    // value that was not written stand out.
    DWORD session = 0xDEAD, length = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &length));
    EXPECT_EQ(length, sizeof session);
    return session;
  }
  WINCOMPAT_TOKEN_IDENTITY IdentityOf(HANDLE token) {
    WINCOMPAT_TOKEN_IDENTITY identity;
    EXPECT_TRUE(WinCompat_GetTokenIdentity(token, &identity)) << GetLastError();
    return identity;
  }
  // Returns the result unchecked, since tests use it for both success and refusal. GetLastError
  // has to be read straight after it, before another call can change the error.
  BOOL SetSession(HANDLE token, DWORD session) {
    return SetTokenInformation(token, TokenSessionId, &session, sizeof session);
  }
};

TEST_F(TokensTest, ProcessTokenHoldsOurIdentity) {
  Write("3 active seat0\n");
  Token token = ProcessToken();
  WINCOMPAT_TOKEN_IDENTITY identity = IdentityOf(token.get());
  EXPECT_EQ(identity.uid, geteuid());
  EXPECT_EQ(identity.gid, getegid());
  EXPECT_EQ(identity.type, TokenPrimary);
  EXPECT_EQ(identity.access, TOKEN_ALL_ACCESS);
  EXPECT_EQ(identity.sessionId, 0u); // under the seam the process is in no session
  EXPECT_STREQ(identity.logindSession, "");
  EXPECT_STREQ(identity.seat, "");

  // The call with size 0 returns how many supplementary groups there are, and the second call
  // fills the list and returns how many it wrote.
  std::vector<gid_t> ours(static_cast<size_t>(getgroups(0, nullptr)));
  ours.resize(static_cast<size_t>(getgroups(static_cast<int>(ours.size()), ours.data())));
  DWORD count = 0;
  std::vector<uint32_t> groups;
  // With no groups, a buffer of 0 entries would be large enough, so the answer "too small" can be
  // expected only if there is at least one.
  if (!ours.empty()) {
    EXPECT_FALSE(WinCompat_GetTokenGroups(token.get(), nullptr, 0, &count));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, ours.size());
  }
  groups.resize(ours.size());
  ASSERT_TRUE(WinCompat_GetTokenGroups(token.get(), groups.data(),
                                       static_cast<DWORD>(groups.size()), &count));
  EXPECT_EQ(count, ours.size());
  EXPECT_TRUE(std::equal(groups.begin(), groups.end(), ours.begin()));
  // A null buffer with capacity 0 is the size query used above. Null with a capacity of 4
  // contradicts itself and is refused as a bad parameter.
  EXPECT_FALSE(WinCompat_GetTokenGroups(token.get(), nullptr, 4, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(TokensTest, DuplicateGetsTheSessionItIsGiven) {
  Write("c1 online\n3 active seat0 1000\n");
  Token process = ProcessToken();
  Token primary = Duplicate(process.get());
  DWORD type = 0, length = 0;
  ASSERT_TRUE(GetTokenInformation(primary.get(), TokenType, &type, sizeof type, &length));
  EXPECT_EQ(type, static_cast<DWORD>(TokenPrimary));

  ASSERT_TRUE(SetSession(primary.get(), 3)) << GetLastError();
  EXPECT_EQ(SessionOf(primary.get()), 3u);
  WINCOMPAT_TOKEN_IDENTITY identity = IdentityOf(primary.get());
  EXPECT_EQ(identity.sessionId, 3u);
  EXPECT_STREQ(identity.logindSession, "3");
  EXPECT_STREQ(identity.seat, "seat0");
  EXPECT_EQ(identity.uid, geteuid());      // the session does not change who it is
  EXPECT_EQ(SessionOf(process.get()), 0u); // each token on its own

  // a session without a seat, under a number of this layer's choosing
  DWORD c1 = NumberOf("c1");
  ASSERT_TRUE(SetSession(primary.get(), c1)) << GetLastError();
  identity = IdentityOf(primary.get());
  EXPECT_EQ(identity.sessionId, c1);
  EXPECT_STREQ(identity.logindSession, "c1");
  // The token was in session 3 with "seat0" just before, so this also shows that changing the
  // session clears the old seat.
  EXPECT_STREQ(identity.seat, "");

  // a duplicate of a duplicate keeps its session
  Token copy = Duplicate(primary.get(), 0);
  EXPECT_EQ(SessionOf(copy.get()), c1);
  EXPECT_EQ(IdentityOf(copy.get()).access, TOKEN_ALL_ACCESS); // 0: the source's access

  // session 0 is no session
  ASSERT_TRUE(SetSession(primary.get(), 0));
  identity = IdentityOf(primary.get());
  EXPECT_EQ(identity.sessionId, 0u);
  // Going back to 0 must also empty the text fields; otherwise the identity would still name "c1"
  // beside the number 0.
  EXPECT_STREQ(identity.logindSession, "");
}

TEST_F(TokensTest, UnknownSessionsAreRefused) {
  Write("3 active seat0\n");
  // The process token is a temporary that is closed at the end of this statement. The duplicate is
  // used afterwards, so it has to live independently of its source.
  Token token = Duplicate(ProcessToken().get());
  EXPECT_FALSE(SetSession(token.get(), 42));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetSession(token.get(), 0xFFFFFFFFu));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // the list is read at each call: a session that ended cannot be given
  ASSERT_TRUE(SetSession(token.get(), 3));
  Write("4 active seat0\n");
  EXPECT_FALSE(SetSession(token.get(), 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SessionOf(token.get()), 3u); // a refusal changes nothing
  // With the file gone, the error of reading the list is passed on. It is not turned into "unknown
  // session", which would be ERROR_INVALID_PARAMETER.
  unlink(file_.c_str());
  EXPECT_FALSE(SetSession(token.get(), 4));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(TokensTest, SizesAndClassesAreChecked) {
  Write("3 active\n");
  Token token = Duplicate(ProcessToken().get());
  DWORD session = 3;
  uint64_t wide = 3;
  // The size has to be exactly that of a DWORD: 2 bytes are too few, and the 8 bytes of the next
  // call are too many even though the value 3 would fit.
  EXPECT_FALSE(SetTokenInformation(token.get(), TokenSessionId, &session, 2));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  EXPECT_FALSE(SetTokenInformation(token.get(), TokenSessionId, &wide, sizeof wide));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  EXPECT_FALSE(SetTokenInformation(token.get(), TokenSessionId, nullptr, sizeof session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetTokenInformation(token.get(), TokenType, &session, sizeof session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER); // query only
  EXPECT_FALSE(SetTokenInformation(token.get(), static_cast<TOKEN_INFORMATION_CLASS>(1), &session,
                                   sizeof session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  DWORD length = 0;
  uint16_t small = 0;
  // Reading has another rule than writing. A buffer that is too small gives
  // ERROR_INSUFFICIENT_BUFFER and reports the size needed, and the null buffer of size 0 below
  // gets the same answer.
  EXPECT_FALSE(GetTokenInformation(token.get(), TokenSessionId, &small, sizeof small, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, sizeof(DWORD));
  EXPECT_FALSE(GetTokenInformation(token.get(), TokenSessionId, nullptr, 0, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(GetTokenInformation(token.get(), TokenSessionId, &session, sizeof session, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(
      GetTokenInformation(token.get(), TokenImpersonationLevel, &session, sizeof session, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER); // a primary token has no level
  EXPECT_FALSE(WinCompat_GetTokenIdentity(token.get(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(TokensTest, WrongHandlesAreRefused) {
  Write("3 active\n");
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(nullptr, TOKEN_ALL_ACCESS, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_ALL_ACCESS, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // an event is not a token, the process pseudo handle neither
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  DWORD session = 3, length = 0;
  WINCOMPAT_TOKEN_IDENTITY identity;
  // The other arguments are valid, session 3 included, so the handle alone can cause these errors.
  // The same three values go through four functions, each of which has to check the kind of handle
  // and not just that it is open.
  for (HANDLE wrong : {event, GetCurrentProcess(), static_cast<HANDLE>(nullptr)}) {
    HANDLE copy = nullptr;
    EXPECT_FALSE(DuplicateTokenEx(wrong, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                  TokenPrimary, &copy));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetTokenInformation(wrong, TokenSessionId, &session, sizeof session));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetTokenInformation(wrong, TokenSessionId, &session, sizeof session, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WinCompat_GetTokenIdentity(wrong, &identity));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_TRUE(CloseHandle(event));

  // a closed token is gone
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  EXPECT_TRUE(CloseHandle(token));
  // The old value is used again on purpose. The test makes no other handle after closing it, so
  // the value cannot have been given to a new object by this test.
  EXPECT_FALSE(CloseHandle(token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetTokenInformation(token, TokenSessionId, &session, sizeof session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WinCompat_GetTokenIdentity(token, &identity));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(TokensTest, AccessRightsAreChecked) {
  Write("3 active\n");
  Token queryOnly = ProcessToken(TOKEN_QUERY);
  HANDLE copy = nullptr;
  EXPECT_FALSE(DuplicateTokenEx(queryOnly.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                TokenPrimary, &copy));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetSession(queryOnly.get(), 3));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The refused attempt must leave the session at 0. Reading it back works because TOKEN_QUERY is
  // the one right this handle has.
  EXPECT_EQ(SessionOf(queryOnly.get()), 0u);

  // setting a session needs both adjust-default and adjust-session
  Token process = ProcessToken();
  Token adjustDefault = Duplicate(process.get(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT);
  EXPECT_FALSE(SetSession(adjustDefault.get(), 3));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Has the two rights for setting but not the one for reading, so setting succeeds while the
  // identity query below is denied. Each operation checks its own rights.
  Token both = Duplicate(process.get(), TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID);
  EXPECT_TRUE(SetSession(both.get(), 3));
  WINCOMPAT_TOKEN_IDENTITY identity;
  EXPECT_FALSE(WinCompat_GetTokenIdentity(both.get(), &identity)); // no TOKEN_QUERY
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // generic rights map onto token rights
  EXPECT_EQ(IdentityOf(ProcessToken(GENERIC_ALL).get()).access, TOKEN_ALL_ACCESS);
  EXPECT_EQ(IdentityOf(ProcessToken(MAXIMUM_ALLOWED).get()).access, TOKEN_ALL_ACCESS);
  EXPECT_EQ(IdentityOf(ProcessToken(GENERIC_READ).get()).access, READ_CONTROL | TOKEN_QUERY);
}

TEST_F(TokensTest, TypesAndImpersonationLevels) {
  Token process = ProcessToken();
  HANDLE copy = nullptr;
  // Token types are 1 and 2 and levels run from 0 to 3, so 3 and 7 lie just outside or well
  // outside. The level is checked even though the second call asks for a primary token, which has
  // no level to report.
  EXPECT_FALSE(DuplicateTokenEx(process.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                static_cast<TOKEN_TYPE>(3), &copy));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DuplicateTokenEx(process.get(), TOKEN_ALL_ACCESS, nullptr,
                                static_cast<SECURITY_IMPERSONATION_LEVEL>(7), TokenPrimary, &copy));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DuplicateTokenEx(process.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                TokenPrimary, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  Token identification =
      Duplicate(process.get(), TOKEN_ALL_ACCESS, TokenImpersonation, SecurityIdentification);
  DWORD value = 0, length = 0;
  ASSERT_TRUE(GetTokenInformation(identification.get(), TokenType, &value, sizeof value, &length));
  EXPECT_EQ(value, static_cast<DWORD>(TokenImpersonation));
  // This query succeeds here, while SizesAndClassesAreChecked expects it to be refused for a
  // primary token.
  ASSERT_TRUE(GetTokenInformation(identification.get(), TokenImpersonationLevel, &value,
                                  sizeof value, &length));
  EXPECT_EQ(value, static_cast<DWORD>(SecurityIdentification));
  EXPECT_EQ(IdentityOf(identification.get()).type, TokenImpersonation);
  // no primary token and no higher level from an identification token
  EXPECT_FALSE(DuplicateTokenEx(identification.get(), TOKEN_ALL_ACCESS, nullptr,
                                SecurityImpersonation, TokenPrimary, &copy));
  EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
  EXPECT_FALSE(DuplicateTokenEx(identification.get(), TOKEN_ALL_ACCESS, nullptr, SecurityDelegation,
                                TokenImpersonation, &copy));
  EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
  // from an impersonation-level token a primary token can be made
  Token impersonation =
      Duplicate(process.get(), TOKEN_ALL_ACCESS, TokenImpersonation, SecurityImpersonation);
  Token primary = Duplicate(impersonation.get());
  EXPECT_EQ(IdentityOf(primary.get()).type, TokenPrimary);
}

// Whether the test runs inside a unit depends on how it was started, so both answers are accepted
// and each is checked for consistency.
TEST(SystemdUnit, AnswersWhetherWeRunInAUnit) {
  char unit[256];
  if (WinCompat_GetSystemdUnit(unit, sizeof unit)) {
    EXPECT_NE(unit[0], '\0');
    // A null buffer of size 0 asks just whether there is a unit. The next call has room for the
    // terminator alone, and the name is not empty, so it must be reported as too small.
    EXPECT_TRUE(WinCompat_GetSystemdUnit(nullptr, 0));
    EXPECT_FALSE(WinCompat_GetSystemdUnit(unit, 1));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  } else {
    DWORD error = GetLastError();
    EXPECT_TRUE(error == ERROR_NOT_SUPPORTED || error == ERROR_NOT_FOUND) << error;
  }
  // Expected in both cases, so the arguments must be judged whether or not there is a unit.
  EXPECT_FALSE(WinCompat_GetSystemdUnit(nullptr, 8));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
