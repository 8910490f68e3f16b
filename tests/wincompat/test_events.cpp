#include <chrono>
#include <functional>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <logCapture.h>
#include <tempRoots.h>
#include <wincompat/events.h>

namespace {

constexpr int kWakeTimeoutMs = 5000; // only a hung watch waits this long
// Serves as both user and group id when a child drops root or a file is given away.
constexpr uid_t kNobody = 65534;

// Expects valid UTF-8. The cast only renames the unit, as gunichar2 and char16_t are both 16 bits
// wide, and the glib buffer is copied before it is freed.
std::u16string Wide(const std::string &utf8) {
  gunichar2 *w = g_utf8_to_utf16(utf8.c_str(), -1, nullptr, nullptr, nullptr);
  std::u16string out(reinterpret_cast<char16_t *>(w));
  g_free(w);
  return out;
}

// A timeout of 0 asks about this moment without waiting. A timeout, a poll error and a wake
// without POLLIN all count as not readable.
bool Readable(int fd, int timeoutMs) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN);
}

// unique_ptr does not run its deleter on null, so a failed Create or Open closes nothing and the
// error code it set is still there for the test to read.
struct HandleCloser {
  void operator()(void *h) const {
    if (h != nullptr) {
      CloseHandle(h);
    }
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// the security a created notification event gets: Everyone may wait,
// Administrators may do everything
class NotifyAttributes {
public:
  // Builds the chain from the inside out: SIDs, the ACL naming them, the descriptor pointing at
  // the ACL, and the attributes pointing at the descriptor.
  NotifyAttributes() {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    EXPECT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                         &everyone_));
    EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins_));
    EXPLICIT_ACCESS_W entries[2] = {};
    PSID sids[2] = {everyone_, admins_};
    // Paired by index with sids: Everyone gets SYNCHRONIZE only, Administrators get everything.
    DWORD rights[2] = {SYNCHRONIZE, EVENT_ALL_ACCESS};
    for (int i = 0; i < 2; i++) {
      entries[i].grfAccessPermissions = rights[i];
      entries[i].grfAccessMode = SET_ACCESS;
      entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
      entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    // Returns its error code directly instead of through GetLastError, hence the comparison with
    // ERROR_SUCCESS.
    EXPECT_EQ(SetEntriesInAclW(2, entries, nullptr, &acl_), ERROR_SUCCESS);
    sd_ = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    EXPECT_TRUE(InitializeSecurityDescriptor(sd_, SECURITY_DESCRIPTOR_REVISION));
    // The descriptor keeps a pointer to the ACL, not a copy, so acl_ must live as long as sd_ is
    // in use. TRUE says a DACL is present; without it the ACL would be ignored.
    EXPECT_TRUE(SetSecurityDescriptorDacl(sd_, TRUE, acl_, FALSE));
    sa_ = {sizeof sa_, sd_, FALSE};
  }
  // Each block goes back to the allocator it came from: FreeSid for the SIDs, LocalFree for the
  // ACL and the descriptor.
  ~NotifyAttributes() {
    FreeSid(everyone_);
    FreeSid(admins_);
    LocalFree(acl_);
    LocalFree(sd_);
  }
  // The pointer is good only while this object lives, so a test declares the object before the
  // Create call that uses it.
  SECURITY_ATTRIBUTES *Get() { return &sa_; }

private:
  PSID everyone_ = nullptr, admins_ = nullptr;
  PACL acl_ = nullptr;
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_ = {};
};

class EventTest : public ::testing::Test {
protected:
  // Asks for manual reset, the one kind the layer accepts. Null attributes mean the default, which
  // gives a file of mode 0600.
  Handle Create(const std::string &name, bool initial = false,
                SECURITY_ATTRIBUTES *attributes = nullptr) {
    return Handle(CreateEventW(attributes, TRUE, initial, Wide(name).c_str()));
  }
  Handle Open(const std::string &name, DWORD access) {
    return Handle(OpenEventW(access, FALSE, Wide(name).c_str()));
  }
  // Takes the name without its prefix: the event "Global\\Shared" is looked up here as "Shared".
  std::string EventFile(const std::string &name) { return roots_.Runtime() + "/events/" + name; }

  // runs fn in a child process as nobody; the child's exit code is the result
  int AsNobody(const std::function<int()> &fn) {
    // The child works on a copy of this process, so open handles and the temporary roots are there
    // for fn to use, but what fn changes in memory is lost to the parent.
    pid_t pid = fork();
    if (pid == 0) {
      // The order matters: groups and group id go first, because once the user id is dropped the
      // process no longer has the right to change them. Setting real, effective and saved ids
      // together leaves no way back to root.
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        // 100 marks a failed drop of rights, so fn should return small codes of its own. 200 below
        // stands for a child that did not exit normally, such as one killed by a signal.
        _exit(100);
      }
      // _exit skips destructors and exit handlers, which would otherwise run a second time in the
      // child on the parent's fixtures and test state.
      _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  }

  // gtest builds a new fixture for each test, so no event file is carried over from one to the
  // next.
  testsupport::TempRoots roots_;
};

} // namespace

TEST_F(EventTest, CreateOpenSetResetWait) {
  Handle created = Create("Global\\Plain");
  ASSERT_NE(created, nullptr);
  // Success, as opposed to ERROR_ALREADY_EXISTS, is how a caller learns that the event was newly
  // made.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  Handle waiter = Open("Global\\Plain", SYNCHRONIZE);
  ASSERT_NE(waiter, nullptr);

  EXPECT_EQ(WaitForSingleObject(waiter.get(), 0), WAIT_TIMEOUT);
  EXPECT_FALSE(WinCompat_HandleIsSignalled(waiter.get()));
  ASSERT_TRUE(SetEvent(created.get()));
  EXPECT_EQ(WaitForSingleObject(waiter.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(WinCompat_HandleIsSignalled(waiter.get()));
  EXPECT_EQ(WaitForSingleObject(waiter.get(), 0), WAIT_OBJECT_0); // manual reset: stays set
  ASSERT_TRUE(ResetEvent(created.get()));
  EXPECT_EQ(WaitForSingleObject(waiter.get(), 0), WAIT_TIMEOUT);
  EXPECT_FALSE(WinCompat_HandleIsSignalled(created.get()));
}

TEST_F(EventTest, CreatedInitiallySignalled) {
  Handle created = Create("Global\\Early", true);
  ASSERT_NE(created, nullptr);
  // The temporary handle lives to the end of the full expression, so it is still open while its
  // state is read.
  EXPECT_TRUE(WinCompat_HandleIsSignalled(Open("Global\\Early", SYNCHRONIZE).get()));
}

// The short sleep makes it likely that the wait has begun before the set. Either order passes,
// since a manual-reset event stays set for a wait that starts late.
TEST_F(EventTest, WaitReturnsWhenAnotherThreadSets) {
  Handle created = Create("Global\\Later");
  ASSERT_NE(created, nullptr);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(created.get());
  });
  EXPECT_EQ(WaitForSingleObject(created.get(), kWakeTimeoutMs), WAIT_OBJECT_0);
  // The thread uses created by reference, so it must end before the handle is closed.
  setter.join();
}

// Only the lower bound is checked, so a slow machine cannot fail the test. The steady clock keeps
// changes of the system time out of the measurement.
TEST_F(EventTest, WaitTimesOutNoSooner) {
  Handle created = Create("Global\\Never");
  ASSERT_NE(created, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(created.get(), 30), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(EventTest, FileOwnerAndModeFollowTheDacl) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the owner is root only when created as root";
  }
  mode_t old = umask(077); // the modes must not depend on the creator's umask
  NotifyAttributes attributes;
  Handle shared = Create("Global\\Shared", false, attributes.Get());
  Handle priv = Create("Global\\Private");
  // Restored before the assertions: a failing ASSERT returns at once and would leave the whole
  // test process with umask 077.
  umask(old);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(priv, nullptr);
  struct stat st;
  ASSERT_EQ(stat(EventFile("Shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // SYNCHRONIZE for Everyone becomes read permission for all, and the right to change stays with
  // the owner, giving 0644. Had the umask applied, 077 would have cut this to 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(EventFile("Private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u); // no attributes: the creator only
  ASSERT_EQ(stat((roots_.Runtime() + "/events").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(EventTest, OthersMayWaitButNotChange) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to become another user";
  }
  ASSERT_EQ(chmod(roots_.Top().c_str(), 0755), 0); // let nobody reach the runtime root
  NotifyAttributes attributes;
  // Starts signalled, so that a child reading "set" has really read the state and not merely a
  // default of unset.
  Handle created = Create("Global\\Guarded", true, attributes.Get());
  ASSERT_NE(created, nullptr);
  // The exit code tells which step failed: 1 the wait access, 2 a change through the waiting
  // handle, 3 an open with change rights, 4 a create over the existing name.
  int result = AsNobody([] {
    HANDLE waiter = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Guarded");
    if (waiter == nullptr || !WinCompat_HandleIsSignalled(waiter)) {
      return 1;
    }
    if (SetEvent(waiter) || GetLastError() != ERROR_ACCESS_DENIED) {
      return 2;
    }
    CloseHandle(waiter);
    for (DWORD access : {EVENT_MODIFY_STATE, EVENT_ALL_ACCESS}) {
      HANDLE changer = OpenEventW(access, FALSE, u"Global\\Guarded");
      if (changer != nullptr || GetLastError() != ERROR_ACCESS_DENIED) {
        return 3;
      }
    }
    // Creating over an existing name must not be a way around the refusals above, so it has to
    // fail with the same error.
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Guarded");
    return again == nullptr && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 4;
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(WinCompat_HandleIsSignalled(created.get()));
}

// Here the same user made the event and could write its file, so the refusal must come from the
// rights the handle was opened with, not from file permissions.
TEST_F(EventTest, SynchronizeOnlyHandleCannotChangeTheState) {
  Handle created = Create("Global\\ReadOnly");
  ASSERT_NE(created, nullptr);
  Handle waiter = Open("Global\\ReadOnly", SYNCHRONIZE);
  ASSERT_NE(waiter, nullptr);
  EXPECT_FALSE(SetEvent(waiter.get()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WinCompat_HandleIsSignalled(created.get()));
  // The event is set first so that the refused reset has something to undo; on an unset event the
  // check after it would prove nothing.
  ASSERT_TRUE(SetEvent(created.get()));
  EXPECT_FALSE(ResetEvent(waiter.get()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(WinCompat_HandleIsSignalled(created.get()));

  Handle changer = Open("Global\\ReadOnly", EVENT_MODIFY_STATE);
  ASSERT_NE(changer, nullptr);
  EXPECT_TRUE(ResetEvent(changer.get()));
  EXPECT_FALSE(WinCompat_HandleIsSignalled(created.get()));
}

TEST_F(EventTest, OpenOfAMissingEventFails) {
  // Cleared first so that the code read afterwards must come from the open itself.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(Open("Global\\Missing", SYNCHRONIZE), nullptr); // no events folder yet
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Handle other = Create("Global\\Other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Open("Global\\Missing", SYNCHRONIZE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open("Local\\Missing", SYNCHRONIZE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(EventTest, CreatingAnExistingEventKeepsItsState) {
  Handle first = Create("Global\\Twice");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(SetEvent(first.get()));
  // The initial state of false applies only to a new event; as this one exists and is set, the
  // second handle must find it still set.
  Handle second = Create("Global\\Twice", false);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(WinCompat_HandleIsSignalled(second.get()));
  ASSERT_TRUE(ResetEvent(second.get())); // the same object
  EXPECT_FALSE(WinCompat_HandleIsSignalled(first.get()));
}

TEST_F(EventTest, InvalidNamesAreRefused) {
  // A lone low surrogate has no UTF-8 form, so this name is built unit by unit instead of through
  // Wide.
  const char16_t unpaired[] = {u'G', u'l', u'o', u'b', u'a', u'l', u'\\', 0xDC00, 0};
  // The part after the prefix becomes a file name, so an empty one, the dot names and those
  // holding a slash are refused.
  for (std::u16string name : {std::u16string(u"Global\\"), std::u16string(u"Global\\."),
                              std::u16string(u"Global\\.."), std::u16string(u"Global\\a/b"),
                              std::u16string(u"Global\\../escape"), std::u16string(unpaired)}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  // From the events folder "../escape" would land in the runtime root; the level above it is
  // checked as well.
  struct stat st;
  EXPECT_NE(stat((roots_.Top() + "/escape").c_str(), &st), 0);
  EXPECT_NE(stat((roots_.Runtime() + "/escape").c_str(), &st), 0);
}

TEST_F(EventTest, LongestNameOfTheNotifyRecordFits) {
  // The prefix counts 7, and 7 + 252 = 259. The file name keeps only the 252, which stays within
  // the usual Linux limit of 255 bytes.
  std::string name = "Global\\" + std::string(252, 'n'); // 259 characters in all
  Handle created = Create(name);
  ASSERT_NE(created, nullptr);
  EXPECT_NE(Open(name, SYNCHRONIZE), nullptr);
}

TEST_F(EventTest, WhatLiesUnderTheNameIsNotFollowed) {
  // Made by hand because no event exists yet to bring the folder with it, and the planted objects
  // must be there first.
  ASSERT_EQ(mkdir((roots_.Runtime() + "/events").c_str(), 0755), 0);
  std::string target = roots_.Tmp() + "/target";
  // close succeeds only on a valid descriptor, so this one check covers the open too.
  ASSERT_EQ(close(open(target.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  ASSERT_EQ(symlink(target.c_str(), EventFile("Link").c_str()), 0);
  ASSERT_EQ(mkfifo(EventFile("Fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(EventFile("Folder").c_str(), 0755), 0);
  // A plain open would follow the link, and could block on the FIFO until someone opened its other
  // end. All three must fail at once with the same error.
  for (const char *name : {"Global\\Link", "Global\\Fifo", "Global\\Folder"}) {
    // Asks for an initially set event, so that a followed link would leave a byte in the target
    // and show up in its size.
    EXPECT_EQ(Create(name, true), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << name; // another object has the name
    EXPECT_EQ(Open(name, SYNCHRONIZE), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << name;
  }
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0); // no state byte written through the link
}

TEST_F(EventTest, RefusesWhatItDoesNotProvide) {
  // The second argument, FALSE, asks for auto reset, which is refused rather than quietly treated
  // as manual.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\Auto"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  // LPTR zeroes the memory, and without InitializeSecurityDescriptor it carries no valid revision.
  PSECURITY_DESCRIPTOR unset = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  SECURITY_ATTRIBUTES bad = {sizeof bad, unset, FALSE};
  EXPECT_EQ(Create("Global\\BadDescriptor", false, &bad), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  LocalFree(unset);
  struct stat st;
  // The descriptor is judged before anything is created, so the refusal leaves no file.
  EXPECT_NE(stat(EventFile("BadDescriptor").c_str(), &st), 0);

  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
  EXPECT_EQ(WinCompat_HandleWatchOpen(INVALID_HANDLE_VALUE), -1);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// EventTest is already a gtest Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class WatchTest : public EventTest,
                  public ::testing::WithParamInterface<const char *> {};

// the watch fires on a change made through another handle, and stays quiet
// while nothing changes
TEST_P(WatchTest, FiresOnChangeOnly) {
  std::string name = GetParam();
  Handle created = Create(name);
  ASSERT_NE(created, nullptr);
  // Opened with the right to change but not to wait, and kept apart from the watched handle so
  // that the wake has to travel through the shared event.
  Handle other = Open(name, EVENT_MODIFY_STATE);
  ASSERT_NE(other, nullptr);
  int watch = WinCompat_HandleWatchOpen(created.get());
  ASSERT_GE(watch, 0);
  EXPECT_FALSE(Readable(watch, 0));

  ASSERT_TRUE(SetEvent(other.get()));
  EXPECT_TRUE(Readable(watch, kWakeTimeoutMs));
  EXPECT_TRUE(WinCompat_HandleIsSignalled(created.get()));
  // The descriptor stays readable until drained, so without this the next checks would see the
  // first change again.
  WinCompat_HandleWatchDrain(watch);
  EXPECT_FALSE(Readable(watch, 0));

  ASSERT_TRUE(SetEvent(other.get())); // already set: nothing changes
  // No waiting here: a wake queued by the redundant set would already be readable when SetEvent
  // returns.
  EXPECT_FALSE(Readable(watch, 0));

  ASSERT_TRUE(ResetEvent(other.get()));
  EXPECT_TRUE(Readable(watch, kWakeTimeoutMs));
  EXPECT_FALSE(WinCompat_HandleIsSignalled(created.get()));
  // The watch is a plain descriptor of its own, closed with close and not with CloseHandle.
  close(watch);
}

INSTANTIATE_TEST_SUITE_P(GlobalAndLocal, WatchTest,
                         ::testing::Values("Global\\Watched", "Local\\Watched", "Watched"));

// The child opens the event by name instead of using the inherited handle, as an unrelated process
// would. Its exit code shows that the set succeeded, so a missing wake can be blamed on the watch.
TEST_F(EventTest, WatchFiresWhenAnotherProcessSets) {
  Handle created = Create("Global\\Remote");
  ASSERT_NE(created, nullptr);
  int watch = WinCompat_HandleWatchOpen(created.get());
  ASSERT_GE(watch, 0);
  pid_t pid = fork();
  if (pid == 0) {
    HANDLE setter = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\Remote");
    _exit(setter != nullptr && SetEvent(setter) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Readable(watch, kWakeTimeoutMs));
  EXPECT_TRUE(WinCompat_HandleIsSignalled(created.get()));
  close(watch);
}

TEST_F(EventTest, LocalEventsLiveOnlyWhileAHandleDoes) {
  Handle unnamed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_NE(unnamed, nullptr);
  EXPECT_TRUE(SetEvent(unnamed.get()));
  EXPECT_EQ(WaitForSingleObject(unnamed.get(), 0), WAIT_OBJECT_0);

  Handle named = Create("Local\\Mine");
  ASSERT_NE(named, nullptr);
  Handle same = Create("Mine");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(SetEvent(same.get()));
  EXPECT_TRUE(WinCompat_HandleIsSignalled(named.get()));
  // Both handles must go before the name is free; with either one left, the open below would
  // succeed.
  named.reset();
  same.reset();
  EXPECT_EQ(Open("Mine", SYNCHRONIZE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  struct stat st;
  EXPECT_NE(stat((roots_.Runtime() + "/events").c_str(), &st), 0); // no file for them
}

// --- who may hold events -------------------------------------------------------

namespace {

// the layer's warnings, texts only
std::vector<std::string> Warnings() {
  // Keeps the order in which the lines were logged and drops other domains and levels, so tests
  // can compare the whole list and catch an extra warning as well as a missing one.
  std::vector<std::string> out;
  for (const auto &line : testsupport::LogCapture::Get().Lines()) {
    if (line.domain == "wincompat" && line.level == G_LOG_LEVEL_WARNING) {
      out.push_back(line.text);
    }
  }
  return out;
}

// Must match the layer's text to the letter, newline included. The mode is padded to four octal
// digits, so 0755 prints as "0755" and 01777 as "1777". The user id named at the end is the
// caller's effective one, 0 when the test runs as root.
std::string Refusal(const char *what, const std::string &path, uid_t owner, mode_t mode) {
  char text[512];
  snprintf(text, sizeof text,
           "Events: refusing the %s %s: owned by uid %u with mode %04o; it must be owned by "
           "root or uid %u and not writable by group or others\n",
           what, path.c_str(), static_cast<unsigned>(owner), static_cast<unsigned>(mode),
           static_cast<unsigned>(geteuid()));
  return text;
}

struct TrustCase {
  const char *name;
  bool folder; // the events folder, else the event file
  bool byOther; // owned by another user, else by root
  mode_t mode;
  // The expected verdict, written out per row instead of being worked out from owner and mode, so
  // the test does not repeat the rule it checks.
  bool refused;
};

// gtest finds this through the argument's namespace and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const TrustCase &c, std::ostream *os) { *os << c.name; }

// A row is refused when the owner is another user or when group or others may write. The sticky
// bit is no excuse, as others could still add files to the folder. A private 0600 file of another
// user is refused too, because that owner can change it.
const TrustCase kTrustCases[] = {
    {"folder_0755", true, false, 0755, false},
    {"folder_0700", true, false, 0700, false},
    {"folder_group_writable", true, false, 0775, true},
    {"folder_world_writable", true, false, 0757, true},
    {"folder_sticky_world_writable", true, false, 01777, true},
    {"folder_of_another_user", true, true, 0755, true},
    {"file_0644", false, false, 0644, false},
    {"file_0600", false, false, 0600, false},
    {"file_group_writable", false, false, 0664, true},
    {"file_world_writable", false, false, 0646, true},
    {"file_of_another_user", false, true, 0644, true},
    {"file_of_another_user_private", false, true, 0600, true},
};

class EventTrustTest : public EventTest, public ::testing::WithParamInterface<TrustCase> {
protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to give the folder and file to another user";
    }
    testsupport::LogCapture::Get().Install();
    testsupport::LogCapture::Get().Clear();
  }
};

} // namespace

// A folder or file that others may change is refused for every use, with one
// line each time; one that only root (or we) may change is used as before.
TEST_P(EventTrustTest, OnlyRootOrOurOwnUserMayHoldEvents) {
  const TrustCase &c = GetParam();
  NotifyAttributes attributes;
  // Made and opened while owner and mode are still good; the target is spoiled only afterwards, so
  // old handles can be compared with new opens.
  Handle created = Create("Global\\Held", false, attributes.Get());
  ASSERT_NE(created, nullptr);
  Handle changer = Open("Global\\Held", EVENT_MODIFY_STATE); // opened while sound
  ASSERT_NE(changer, nullptr);
  const std::string folder = roots_.Runtime() + "/events";
  const std::string target = c.folder ? folder : EventFile("Held");
  const uid_t owner = c.byOther ? kNobody : 0;
  ASSERT_EQ(chown(target.c_str(), owner, owner), 0);
  ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
  const std::string refusal =
      Refusal(c.folder ? "event folder" : "event file", target, owner, c.mode);
  // Warnings from the setup are dropped, so the final list holds only those of the calls below.
  testsupport::LogCapture::Get().Clear();

  const struct {
    const char *call;
    std::function<HANDLE()> open;
  } opens[] = {
      {"create existing", [&] { return CreateEventW(nullptr, TRUE, FALSE, u"Global\\Held"); }},
      {"open to wait", [&] { return OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Held"); }},
      {"open to change", [&] { return OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\Held"); }},
  };
  for (const auto &o : opens) {
    // Reset before each call, so a code left by the previous one cannot pass for this one's.
    SetLastError(ERROR_SUCCESS);
    Handle h(o.open());
    if (c.refused) {
      EXPECT_EQ(h, nullptr) << o.call;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << o.call;
    } else {
      EXPECT_NE(h, nullptr) << o.call;
    }
  }
  // a new event in a folder refused is never made
  SetLastError(ERROR_SUCCESS);
  Handle fresh = Create("Global\\Fresh");
  struct stat st;
  // A bad folder bars new events too, whereas a bad file concerns only its own event, so "Fresh"
  // is still made in the file rows.
  if (c.refused && c.folder) {
    EXPECT_EQ(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_NE(lstat(EventFile("Fresh").c_str(), &st), 0);
  } else {
    EXPECT_NE(fresh, nullptr);
  }
  // a handle opened before is refused too once its file is no longer sound
  const bool changeRefused = c.refused && !c.folder;
  SetLastError(ERROR_SUCCESS);
  // Changes through an open handle check the file again but not the folder. In the refused folder
  // rows the set therefore still works, and in the refused file rows the event stays unset.
  EXPECT_EQ(SetEvent(changer.get()), changeRefused ? FALSE : TRUE);
  EXPECT_EQ(GetLastError(), changeRefused ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
  EXPECT_EQ(WinCompat_HandleIsSignalled(created.get()), changeRefused ? FALSE : TRUE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(ResetEvent(changer.get()), changeRefused ? FALSE : TRUE);
  EXPECT_EQ(GetLastError(), changeRefused ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);

  // A refused folder logs 4 lines: three opens and the create of "Fresh". A refused file logs 5:
  // three opens, the set and the reset. Reading the state in between adds none.
  const size_t refusals = c.refused ? (c.folder ? 4u : 5u) : 0u;
  std::vector<std::string> expected(refusals, refusal);
  EXPECT_EQ(Warnings(), expected);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Owners, EventTrustTest, ::testing::ValuesIn(kTrustCases),
                         [](const auto &info) { return std::string(info.param.name); });

// our own user's folder and file are sound to us, and to nobody else
TEST_F(EventTest, FolderAndFileOfTheServicesOwnUserAreItsOwn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to become another user";
  }
  ASSERT_EQ(chmod(roots_.Top().c_str(), 0755), 0);
  // Lets the child, once it is nobody, create the events folder itself and so become its owner.
  ASSERT_EQ(chown(roots_.Runtime().c_str(), kNobody, kNobody), 0);
  // the event lives while its maker holds it: the maker waits for the pipe
  // to close, having said on it that the event is made
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Each side closes the ends it does not use. If the child kept its copy of release[1], its
    // read would never see the end of the pipe and it would wait forever.
    close(ready[0]);
    close(release[1]);
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(100);
    }
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Theirs");
    char made = h != nullptr && SetEvent(h) ? 'y' : 'n';
    // Reports failure as well as success, so the parent gets an answer either way and need not
    // wait for a timeout.
    if (write(ready[1], &made, 1) != 1) {
      _exit(101);
    }
    char byte;
    while (read(release[0], &byte, 1) > 0) {
    }
    _exit(h != nullptr && CloseHandle(h) ? 0 : 1);
  }
  // With this copy closed, the read below returns 0 if the child dies before it writes, instead of
  // blocking.
  close(ready[1]);
  close(release[0]);
  char made = 0;
  ASSERT_EQ(read(ready[0], &made, 1), 1);
  close(ready[0]);
  ASSERT_EQ(made, 'y');
  struct stat st;
  ASSERT_EQ(stat(EventFile("Theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  testsupport::LogCapture::Get().Install();
  testsupport::LogCapture::Get().Clear();
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(Open("Global\\Theirs", SYNCHRONIZE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const std::string folder = roots_.Runtime() + "/events";
  // One line only, and it names the folder: the folder is judged before the file, so the file
  // never gets a warning of its own. To root, a folder of uid 65534 is neither root's nor its own.
  EXPECT_EQ(Warnings(), (std::vector<std::string>{Refusal("event folder", folder, kNobody, 0755)}));
  // The same folder and file are accepted here because the caller's effective user is now their
  // owner.
  int reopened = AsNobody([] {
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\Theirs");
    return h != nullptr && ResetEvent(h) && CloseHandle(h) ? 0 : 1;
  });
  EXPECT_EQ(reopened, 0);
  // its last handle closed, the event is gone, as a kernel object goes
  close(release[1]);
  // Waiting for the child makes sure its CloseHandle has run before the file is looked for.
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(stat(EventFile("Theirs").c_str(), &st), 0);
}

// A Global\ event lives while a handle to it does, in this process or
// another; the last close removes it, and a new one starts afresh.
TEST_F(EventTest, EventEndsWithItsLastHandle) {
  Handle first = Create("Global\\Lifetime", true);
  ASSERT_NE(first, nullptr);
  Handle second(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Lifetime"));
  ASSERT_NE(second, nullptr);
  struct stat st;
  // The creator's handle goes first, which shows that the event belongs to whoever still holds it
  // and not to its maker.
  first.reset();
  // another process sees it, set, while this one holds a handle
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Lifetime");
    _exit(h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's exit must not take the file with it while second is open in this process.
  EXPECT_EQ(stat(EventFile("Lifetime").c_str(), &st), 0);
  second.reset();
  EXPECT_NE(stat(EventFile("Lifetime").c_str(), &st), 0);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(Open("Global\\Lifetime", SYNCHRONIZE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // made again, it is a new event in its initial state
  Handle again = Create("Global\\Lifetime", false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "not ERROR_ALREADY_EXISTS";
  EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_TIMEOUT);
}

// a descriptor that lets others change the event never makes one, though it
// still opens a sound event that is already there
TEST_F(EventTest, EventOthersCouldChangeIsNeverCreated) {
  testsupport::LogCapture::Get().Install();
  testsupport::LogCapture::Get().Clear();
  std::unique_ptr<void, HLOCAL (*)(HLOCAL)> sd(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH),
                                               LocalFree);
  ASSERT_TRUE(InitializeSecurityDescriptor(sd.get(), SECURITY_DESCRIPTOR_REVISION));
  // A null DACL grants everyone full access, unlike an empty one, which grants nobody anything. As
  // a file mode it comes to 0666.
  ASSERT_TRUE(SetSecurityDescriptorDacl(sd.get(), TRUE, nullptr, FALSE)); // a NULL DACL: everyone
  SECURITY_ATTRIBUTES everyone = {sizeof everyone, sd.get(), FALSE};

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(Create("Global\\Open", false, &everyone), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  struct stat st;
  EXPECT_NE(lstat(EventFile("Open").c_str(), &st), 0);
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "Events: refusing to create the event file " + EventFile("Open") +
                            " with mode 0666: it must not be writable by group or others\n"}));

  // Made without attributes, so its file has mode 0600 and passes the checks.
  Handle sound = Create("Global\\Sound");
  ASSERT_NE(sound, nullptr);
  // For an existing event the descriptor is not applied, so the wide-open one is no ground for
  // refusal and the mode stays 0600.
  Handle again = Create("Global\\Sound", false, &everyone);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_EQ(stat(EventFile("Sound").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// the folders the layer makes pass its own checks, whatever the umask
TEST_F(EventTest, FoldersTheLayerMakesAreItsUsersAndClosedToOthers) {
  const std::string runtime = roots_.Top() + "/fresh";
  // Points the layer at a root that does not exist yet, so it has to make both that folder and the
  // events folder below it.
  setenv("BRENTOOLS_RUNTIME_ROOT", runtime.c_str(), 1);
  // With no umask to trim the mode, a folder made with looser permissions than 0755 would show
  // them here.
  mode_t old = umask(0);
  Handle created = Create("Global\\First");
  umask(old);
  ASSERT_NE(created, nullptr);
  for (const std::string &folder : {runtime, runtime + "/events"}) {
    struct stat st;
    // lstat does not follow links, so a link to a folder would not pass for one.
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_uid, geteuid()) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  // Opening runs the owner and mode checks on the folders just made, which shows that the layer
  // accepts its own work.
  EXPECT_NE(Open("Global\\First", SYNCHRONIZE), nullptr);
}
