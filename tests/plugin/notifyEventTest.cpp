// The two machine-wide events: the watched one that appears late or never,
// the created one with its security, and the cached state.
#include "testHost.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ptUpgradeInt.h"

namespace pttest {
namespace {

constexpr int kWarning = G_LOG_LEVEL_WARNING;
constexpr int kInfo = G_LOG_LEVEL_INFO;
constexpr int kDebug = G_LOG_LEVEL_DEBUG;
// GLib's monotonic clock counts in microseconds, so this is 2000 * 1000 = 2000000.
constexpr gint64 kRetryUs = 2000 * G_TIME_SPAN_MILLISECOND;

// a record that is shut down however the test ends
struct Slot {
  // Stays null until an init function fills it in. A Slot is a local of the test body, so its
  // record is shut down before the fixture's TearDown runs.
  NotifyEvent *record = nullptr;
  // PTShutdownNotify takes the address because it also clears the pointer. A record that was never
  // made, or was already shut down by the test, is therefore fine here.
  ~Slot() { PTShutdownNotify(&record); }
};

// the event as its owner, another process on the machine, holds it
struct OwnerEvent {
  HANDLE handle = nullptr;
  OwnerEvent(const std::u16string &fullName, bool signalled) {
    // The second argument makes it a manual-reset event: it stays signalled after a successful
    // wait, so looking at it does not change it.
    handle = CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, fullName.c_str());
  }
  ~OwnerEvent() {
    if (handle != nullptr) {
      CloseHandle(handle);
    }
  }
};

// Asks the event itself through a handle of its own, not the record's cached state, so tests can
// tell the two apart. The zero timeout makes the wait a mere poll. An event that cannot be opened
// fails the test and reads as not signalled.
bool IsSignalled(const std::u16string &fullName) {
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, fullName.c_str());
  if (h == nullptr) {
    ADD_FAILURE() << "cannot open " << Narrow(fullName.c_str());
    return false;
  }
  bool signalled = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return signalled;
}

using NotifyEvents = PluginTest;

// PTInitNotify makes the first attempt itself and the retry timer makes the other four. The timers
// are fired by hand, so the test checks the two seconds from the ready time without waiting for
// them.
TEST_F(NotifyEvents, WatchedEventNeverCreatedGetsFiveAttemptsTwoSecondsApart) {
  Slot slot;
  // The ready time is the moment of the failed attempt plus the delay. That moment is not known
  // exactly, so it is bracketed: one reading before the attempt and one after it give the lower
  // and upper bound.
  gint64 before = host().LoopNow();
  PTInitNotify(host().Ctx(), u"PtNeverThere", &slot.record);
  gint64 after = g_get_monotonic_time();
  ASSERT_NE(slot.record, nullptr);
  EXPECT_EQ(slot.record->handle, INVALID_HANDLE_VALUE);
  // One of the five attempts has been used.
  EXPECT_EQ(slot.record->retriesLeft, 4);
  EXPECT_EQ(TestHost::PluginLogCount("PTInitNotify: Pending open Global\\PtNeverThere event\n",
                                     kInfo),
            1u);

  for (int retry = 1; retry <= 4; retry++) {
    SCOPED_TRACE(retry);
    // Read from the record anew in each round, since every failed attempt but the last leaves a
    // timer for the next one.
    GSource *timer = slot.record->retryTimer;
    ASSERT_NE(timer, nullptr);
    // never sooner than 2000 ms after the failed attempt
    gint64 ready = g_source_get_ready_time(timer);
    EXPECT_GE(ready, before + kRetryUs);
    EXPECT_LE(ready, after + kRetryUs);
    before = host().LoopNow();
    ASSERT_TRUE(host().FireTimer(timer));
    after = g_get_monotonic_time();
  }
  EXPECT_EQ(slot.record->retryTimer, nullptr);
  EXPECT_EQ(slot.record->retriesLeft, 0);
  // No source may be left that would call back with this record, as it would then be used after
  // its shutdown.
  EXPECT_EQ(g_main_context_find_source_by_user_data(host().MainContext(), slot.record), nullptr);
  EXPECT_EQ(TestHost::PluginLogCount("PTNotifyOpenWithRetry: Retry open:  Global\\PtNeverThere\n",
                                     kDebug),
            5u);
  // 2 is ERROR_FILE_NOT_FOUND: no event has that name yet.
  EXPECT_EQ(TestHost::PluginLogCount("PTOpenNotify: Error: Opening Global\\PtNeverThere = 2\n",
                                     kDebug),
            5u);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTNotifyOpenWithRetry: Failed to open Global\\PtNeverThere event\n", kWarning),
            1u);
  EXPECT_EQ(TestHost::PluginLogCount("PTNotifyOpenWithRetry: no other program has created the "
                                     "Global\\PtNeverThere event: it counts as not set\n",
                                     kInfo),
            1u);
  EXPECT_FALSE(PTNotify_IsSet(slot.record));

  // the event appearing now changes nothing: no attempt is left
  OwnerEvent owner(u"Global\\PtNeverThere", true);
  host().DispatchPending();
  EXPECT_EQ(slot.record->handle, INVALID_HANDLE_VALUE);
}

// the warning alone leaves the reader guessing what follows from it
TEST_F(NotifyEvents, RebootEventNeverCreatedSaysThatUpgradesAreNotHeldBack) {
  Slot slot;
  PTInitNotify(host().Ctx(), u"BrenToolsNeedReboot", &slot.record);
  ASSERT_NE(slot.record, nullptr);
  // The record drops its timer after the last attempt, which ends the loop. The assertion leaves
  // the test if a timer cannot be fired, so it cannot spin forever.
  while (slot.record->retryTimer != nullptr) {
    ASSERT_TRUE(host().FireTimer(slot.record->retryTimer));
  }
  EXPECT_EQ(slot.record->retriesLeft, 0);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTNotifyOpenWithRetry: Failed to open Global\\BrenToolsNeedReboot event\n",
                kWarning),
            1u);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTNotifyOpenWithRetry: no other program has created the "
                "Global\\BrenToolsNeedReboot event: no reboot is pending, so upgrades are not "
                "held back by one\n",
                kInfo),
            1u);
  EXPECT_FALSE(PTNotify_IsSet(slot.record));
}

TEST_F(NotifyEvents, RebootEventCreatedAfterLoadIsOpenedAtTheThirdAttemptAndWatched) {
  // Loading makes the first attempt. The event does not exist yet, so the record is left with a
  // retry timer.
  ASSERT_NE(host().Load(), nullptr);
  NotifyEvent *reboot = gPluginData.rebootEvent;
  ASSERT_NE(reboot, nullptr);
  ASSERT_TRUE(host().FireTimer(reboot->retryTimer)); // second attempt, about 2 s in: fails
  EXPECT_EQ(reboot->handle, INVALID_HANDLE_VALUE);

  OwnerEvent owner(u"Global\\BrenToolsNeedReboot", false);
  ASSERT_NE(owner.handle, nullptr);
  ASSERT_TRUE(host().FireTimer(reboot->retryTimer)); // third: opens
  EXPECT_NE(reboot->handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(reboot->retryTimer, nullptr);
  ASSERT_NE(reboot->watchSource, nullptr);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTNotifyOpenWithRetry: Opened Global\\BrenToolsNeedReboot event for source and "
                "callback\n",
                kInfo),
            1u);
  // One line each for the attempt at load, the failed retry and the one that opened the event.
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTNotifyOpenWithRetry: Retry open:  Global\\BrenToolsNeedReboot\n"),
            3u);

  // not signalled: the watch stays quiet
  host().DispatchPending();
  EXPECT_EQ(reboot->isSet, FALSE);

  ASSERT_TRUE(SetEvent(owner.handle));
  // SetEvent alone does not touch the record. The cached state changes in the watch's callback,
  // which needs the main loop to run.
  ASSERT_TRUE(host().RunUntil([&] { return reboot->isSet != 0; }));
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTWaitForNotifyComplete: signaled Global\\BrenToolsNeedReboot state changed\n",
                kDebug),
            1u);
  EXPECT_TRUE(g_source_is_destroyed(reboot->watchSource)); // fires once

  // once seen, it counts as set even when its owner resets it
  ASSERT_TRUE(ResetEvent(owner.handle));
  host().DispatchPending();
  EXPECT_TRUE(PTNotify_IsSet(reboot));
}

// The event exists before the record, so the first attempt opens it and no retry timer is made.
// Opening does not read the state: isSet stays FALSE until the loop dispatches the watch, and a
// single iteration that does not block is enough for that.
TEST_F(NotifyEvents, EventAlreadySignalledFiresAtTheFirstDispatch) {
  OwnerEvent owner(u"Global\\PtAlreadySet", true);
  ASSERT_NE(owner.handle, nullptr);
  Slot slot;
  PTInitNotify(host().Ctx(), u"PtAlreadySet", &slot.record);
  ASSERT_NE(slot.record->handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(slot.record->retryTimer, nullptr);
  EXPECT_EQ(TestHost::PluginLogCount("PTInitNotify: Pending open Global\\PtAlreadySet event\n"),
            0u);
  EXPECT_EQ(slot.record->isSet, FALSE);
  g_main_context_iteration(host().MainContext(), FALSE);
  EXPECT_EQ(slot.record->isSet, TRUE);
}

TEST_F(NotifyEvents, ShutdownCancelsAPendingRetry) {
  Slot slot;
  PTInitNotify(host().Ctx(), u"PtPending", &slot.record);
  // The extra reference keeps the GSource in memory after the record lets go of it. Without it,
  // asking below whether it was destroyed would read freed memory.
  GSource *timer = g_source_ref(slot.record->retryTimer);
  PTShutdownNotify(&slot.record);
  EXPECT_EQ(slot.record, nullptr);
  EXPECT_TRUE(g_source_is_destroyed(timer));
  g_source_unref(timer);
  EXPECT_EQ(TestHost::PluginLogCount("PTShutdownNotify: shutdown: Global\\PtPending\n", kDebug),
            1u);
}

TEST_F(NotifyEvents, CreatedEventMayBeWaitedOnByAnyoneAndChangedOnlyByRoot) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to own the event and to become another user";
  }
  Slot slot;
  PTInitCreateNotify(u"PtSecured", &slot.record);
  ASSERT_NE(slot.record, nullptr);
  ASSERT_NE(slot.record->handle, INVALID_HANDLE_VALUE);
  // A created event is neither watched nor retried, so its record needs no application context and
  // has no attempts left.
  EXPECT_EQ(slot.record->appCtx, nullptr);
  EXPECT_EQ(slot.record->retriesLeft, 0);

  // wincompat keeps a named event as a file in the events folder, without the "Global\" prefix.
  // The access list thus becomes the file's owner and mode.
  std::string path = host().Roots().Runtime() + "/events/PtSecured";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // 0644 lets root read and write and everyone else read: reading is enough to wait, while
  // changing the event needs writing. The mask also covers the set-id and sticky bits, which must
  // be clear.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // another user reaches the folder, then may open to wait but not to change
  ASSERT_EQ(chmod(host().Roots().Top().c_str(), 0755), 0);
  // Dropping root cannot be undone, so a child process does it and reports through its exit code.
  // It leaves with _exit, which skips the exit handlers and buffered output inherited from the
  // test process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(10);
    }
    HANDLE waiter = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\PtSecured");
    if (waiter == nullptr) {
      _exit(11);
    }
    // The handle was opened for waiting only, so setting the event through it must be refused even
    // though the handle is valid.
    if (SetEvent(waiter)) {
      _exit(12);
    }
    HANDLE changer = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\PtSecured");
    if (changer != nullptr) {
      _exit(13);
    }
    // GetLastError must follow the failed open directly, as another call could replace the value.
    // Access denied is the one right reason; an event not found, for example, would give 14.
    _exit(GetLastError() == ERROR_ACCESS_DENIED ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 no wait, 12 set, 13 modify open, 14 error";
  // The refused SetEvent must also have left the event as it was.
  EXPECT_FALSE(IsSignalled(u"Global\\PtSecured"));
}

TEST_F(NotifyEvents, SecurityAttributesHoldEveryoneSynchronizeAndAdministratorsAll) {
  PSID everyone = nullptr, admins = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPLICIT_ACCESS_W entries[2];
  // Junk in the structures shows that the function fills in each field checked below and does not
  // count on zeroed memory from its caller.
  memset(entries, 0xA5, sizeof entries);
  SECURITY_ATTRIBUTES sa;
  memset(&sa, 0xA5, sizeof sa);
  ASSERT_EQ(PTUpgradeCreateNotifySA(&everyone, &admins, &acl, &sd, entries, 2, &sa), 0u);

  PSID expectedEveryone = nullptr;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &expectedEveryone));
  // The administrators group is represented by the SID of uid 0, which is why root ends up as the
  // one who may change the event.
  PSID expectedAdmins = WinCompat_SidFromUid(0);
  EXPECT_TRUE(EqualSid(everyone, expectedEveryone));
  EXPECT_TRUE(EqualSid(admins, expectedAdmins));
  FreeSid(expectedEveryone);
  FreeSid(expectedAdmins);

  // The order matters: entry 0 is for everyone and entry 1 for the administrators. A caller asking
  // for one entry gets just the first.
  struct {
    PSID sid;
    DWORD access;
  } expected[] = {{everyone, SYNCHRONIZE}, {admins, EVENT_ALL_ACCESS}};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].grfAccessPermissions, expected[i].access);
    EXPECT_EQ(entries[i].grfAccessMode, SET_ACCESS);
    EXPECT_EQ(entries[i].grfInheritance, NO_INHERITANCE);
    EXPECT_EQ(entries[i].Trustee.pMultipleTrustee, nullptr);
    EXPECT_EQ(entries[i].Trustee.MultipleTrusteeOperation, NO_MULTIPLE_TRUSTEE);
    EXPECT_EQ(entries[i].Trustee.TrusteeForm, TRUSTEE_IS_SID);
    EXPECT_EQ(entries[i].Trustee.TrusteeType, TRUSTEE_IS_WELL_KNOWN_GROUP);
    // With TRUSTEE_IS_SID the name field carries a SID pointer. It is the same pointer as the one
    // handed out, not a copy, so the SIDs must live as long as the entries are used.
    EXPECT_EQ(static_cast<PSID>(entries[i].Trustee.ptstrName), expected[i].sid);
  }
  EXPECT_EQ(sa.nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(sa.lpSecurityDescriptor, sd);
  EXPECT_EQ(sa.bInheritHandle, FALSE);
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  // The attributes point to the descriptor and the descriptor to this very list. All of them stay
  // allocated until the checks are done, and the caller frees each part.
  EXPECT_EQ(dacl, acl);
  EXPECT_FALSE(defaulted);
  uint32_t mode = 0;
  ASSERT_TRUE(WinCompat_AclToMode(acl, &mode));
  EXPECT_EQ(mode, 0644u);

  FreeSid(everyone);
  FreeSid(admins);
  LocalFree(acl);
  LocalFree(sd);
}

TEST_F(NotifyEvents, SecurityAttributesWithOneEntryGrantOnlyWaiting) {
  PSID everyone = nullptr, admins = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPLICIT_ACCESS_W entry;
  SECURITY_ATTRIBUTES sa;
  // The count of 1 matches the single entry given, so the administrators get no entry of their
  // own. The mode is then 0444: everyone's right to wait also covers the owner, and nobody gets
  // write access.
  ASSERT_EQ(PTUpgradeCreateNotifySA(&everyone, &admins, &acl, &sd, &entry, 1, &sa), 0u);
  EXPECT_EQ(entry.grfAccessPermissions, SYNCHRONIZE);
  uint32_t mode = 0;
  ASSERT_TRUE(WinCompat_AclToMode(acl, &mode));
  EXPECT_EQ(mode, 0444u);
  FreeSid(everyone);
  FreeSid(admins);
  LocalFree(acl);
  LocalFree(sd);
}

TEST_F(NotifyEvents, SetTwiceChangesTheEventOnce) {
  Slot slot;
  PTInitCreateNotify(u"PtSetTwice", &slot.record);
  ASSERT_NE(slot.record, nullptr);
  // Drops the lines from the creation, since the whole log is compared below.
  testsupport::LogCapture::Get().Clear();

  EXPECT_TRUE(PTNotify_Set(slot.record, TRUE));
  EXPECT_TRUE(IsSignalled(u"Global\\PtSetTwice"));
  // A set that takes effect reads the cached state twice and both reads give 0, so the cache
  // changes only after the second. "exit 1" is the return value, TRUE for a change made.
  std::vector<std::string> expected = {
      "PTNotify_IsSet: Global\\PtSetTwice state 0\n",
      "PTNotify_IsSet: Global\\PtSetTwice state 0\n",
      "PTNotify_Set: Global\\PtSetTwice set state 1 exit 1\n",
  };
  EXPECT_EQ(TestHost::PluginLog(), expected);

  // someone else resets it; the second set trusts the cache and calls nothing
  HANDLE other = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\PtSetTwice");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(ResetEvent(other));
  CloseHandle(other);
  testsupport::LogCapture::Get().Clear();
  // FALSE here means that nothing was changed, not that an error occurred. The cache and the event
  // now disagree: the record says set while the event is reset.
  EXPECT_FALSE(PTNotify_Set(slot.record, TRUE));
  EXPECT_FALSE(IsSignalled(u"Global\\PtSetTwice"));
  expected = {
      "PTNotify_IsSet: Global\\PtSetTwice state 1\n",
      "PTNotify_Set: Global\\PtSetTwice set state 1 exit 0\n",
  };
  EXPECT_EQ(TestHost::PluginLog(), expected);
  EXPECT_TRUE(PTNotify_IsSet(slot.record));

  // The cache still says set, so this request differs from it and goes through, although the event
  // was already reset.
  EXPECT_TRUE(PTNotify_Set(slot.record, FALSE));
  EXPECT_FALSE(PTNotify_IsSet(slot.record));
}

TEST_F(NotifyEvents, ResetOnAFreshRecordDoesNothingEvenWhenTheObjectWasLeftSignalled) {
  OwnerEvent earlier(u"Global\\PtLeftSet", true);
  ASSERT_NE(earlier.handle, nullptr);
  Slot slot;
  // Creating an event whose name exists opens the existing one and leaves its state alone, so it
  // is still signalled here.
  PTInitCreateNotify(u"PtLeftSet", &slot.record);
  ASSERT_NE(slot.record, nullptr);
  EXPECT_EQ(slot.record->isSet, FALSE); // the cache starts clear whatever the object holds
  // The request equals the cached FALSE, so the call returns before it reaches the event.
  EXPECT_FALSE(PTNotify_Set(slot.record, FALSE));
  EXPECT_TRUE(IsSignalled(u"Global\\PtLeftSet"));
  EXPECT_EQ(TestHost::PluginLogCount("PTNotify_Set: Global\\PtLeftSet set state 0 exit 0\n",
                                     kDebug),
            1u);
}

TEST_F(NotifyEvents, FailedChangeKeepsTheCachedState) {
  // the watched record may only wait: every change is refused
  OwnerEvent owner(u"Global\\PtWaitOnly", false);
  Slot slot;
  // PTInitNotify opens the event for waiting only, whoever runs the test. Even root therefore gets
  // error 5, ERROR_ACCESS_DENIED, when it tries to change the event through this record.
  PTInitNotify(host().Ctx(), u"PtWaitOnly", &slot.record);
  ASSERT_NE(slot.record->handle, INVALID_HANDLE_VALUE);

  EXPECT_FALSE(PTNotify_Set(slot.record, TRUE));
  EXPECT_FALSE(PTNotify_IsSet(slot.record));
  EXPECT_FALSE(IsSignalled(u"Global\\PtWaitOnly"));
  EXPECT_EQ(TestHost::PluginLogCount("PTNotifySetState: Error: Set notify = 5\n", kWarning), 1u);
  EXPECT_EQ(TestHost::PluginLogCount("PTNotify_Set: Global\\PtWaitOnly set state 1 exit 0\n"), 1u);

  ASSERT_TRUE(SetEvent(owner.handle));
  // Now the other direction: the watch has to bring the cache to TRUE first, as a reset of a
  // record that is not set would return without trying.
  ASSERT_TRUE(host().RunUntil([&] { return slot.record->isSet != 0; }));
  EXPECT_FALSE(PTNotify_Set(slot.record, FALSE));
  EXPECT_TRUE(PTNotify_IsSet(slot.record));
  EXPECT_TRUE(IsSignalled(u"Global\\PtWaitOnly"));
  // The count runs over the whole test: one refusal from the set above and one from this reset.
  EXPECT_EQ(TestHost::PluginLogCount("PTNotifySetState: Error: Set notify = 5\n", kWarning), 2u);
}

TEST_F(NotifyEvents, NoRecordIsNeverSetAndCannotBeChanged) {
  EXPECT_FALSE(PTNotify_IsSet(nullptr));
  EXPECT_FALSE(PTNotify_Set(nullptr, TRUE));
  EXPECT_FALSE(PTNotify_Set(nullptr, FALSE));
  // Here the address itself is null, not just the record it points to. Both are accepted, and
  // nothing is logged.
  PTShutdownNotify(nullptr);
  EXPECT_TRUE(TestHost::PluginLog().empty());
}

// A null name gives an event without a name, so no "Global\" prefix is stored and the record's
// name is empty. The log then shows "unamed", which is compared letter for letter.
TEST_F(NotifyEvents, UnnamedEventLogsUnamed) {
  Slot slot;
  PTInitCreateNotify(nullptr, &slot.record);
  ASSERT_NE(slot.record, nullptr);
  EXPECT_EQ(slot.record->name[0], 0);
  EXPECT_TRUE(PTNotify_Set(slot.record, TRUE));
  EXPECT_EQ(TestHost::PluginLogCount("PTNotify_Set: unamed set state 1 exit 1\n", kDebug), 1u);
}

// The slash makes the name invalid: 123 is ERROR_INVALID_NAME. The last line of the log shows that
// the half-made record goes through the normal shutdown, which clears the caller's pointer. Later
// calls then meet a null record and return FALSE.
TEST_F(NotifyEvents, FailedCreationLeavesNoRecord) {
  Slot slot;
  PTInitCreateNotify(u"bad/name", &slot.record);
  EXPECT_EQ(slot.record, nullptr);
  std::vector<std::string> expected = {
      "PTInitCreateNotify: init: bad/name\n",
      "PTCreateNotify: Error: Creating Global\\bad/name = 123\n",
      "PTInitCreateNotify: Failed creating event 123\n",
      "PTNotify_Create: Failed open bad/name event 123\n",
      "PTShutdownNotify: shutdown: Global\\bad/name\n",
  };
  EXPECT_EQ(TestHost::PluginLog(), expected);
  EXPECT_EQ(TestHost::PluginLogCount("PTInitCreateNotify: Failed creating event 123\n", kInfo),
            1u);
  EXPECT_EQ(TestHost::PluginLogCount("PTNotify_Create: Failed open bad/name event 123\n",
                                     kWarning),
            1u);
  EXPECT_FALSE(PTNotify_Set(slot.record, TRUE));
}

// The "Global\" prefix takes 7 of the 259 characters, which leaves 252 for the given name: 252 + 7
// = 259 just fits, 253 + 7 = 260 is cut by one.
struct NameCase {
  size_t givenChars;
  bool cut;
};
// GoogleTest finds this by its name and argument type and uses it to describe the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const NameCase &c, std::ostream *os) {
  *os << c.givenChars << " characters";
}

class NotifyNames : public PluginTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NotifyNames, FullNameIsBoundedTo259Characters) {
  const NameCase &c = GetParam();
  std::string given(c.givenChars, 'n');
  std::u16string wide = Wide(given);
  Slot slot;
  PTInitCreateNotify(wide.c_str(), &slot.record);
  ASSERT_NE(slot.record, nullptr);
  std::string full = "Global\\" + given;
  if (c.cut) {
    full.resize(259);
  }
  EXPECT_EQ(Narrow(slot.record->name), full);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTCreateNotifyName: Error: StringCbPrintf failed (" + given + ")\n", kWarning),
            c.cut ? 1u : 0u);
  // the operation went on with the cut name
  EXPECT_NE(slot.record->handle, INVALID_HANDLE_VALUE);
  // Dropping the 7 characters of "Global\" leaves the file name. At most 252 characters remain,
  // which is within the 255 bytes Linux file systems commonly allow.
  EXPECT_TRUE(g_file_test((host().Roots().Runtime() + "/events/" + full.substr(7)).c_str(),
                          G_FILE_TEST_IS_REGULAR));
}

INSTANTIATE_TEST_SUITE_P(NotifyEvents, NotifyNames,
                         ::testing::Values(NameCase{1, false}, NameCase{252, false},
                                           NameCase{253, true}, NameCase{300, true}),
                         [](const ::testing::TestParamInfo<NameCase> &info) {
                           // The suffix becomes part of the test's name, so it must be unique in
                           // the suite and made of letters, digits or underscores, such as
                           // "252chars".
                           return std::to_string(info.param.givenChars) + "chars";
                         });

// 260 + 7 = 267 characters are cut to 259. No such event exists, so a retry is still pending when
// the Slot shuts the record down.
TEST_F(NotifyEvents, WatchedNameIsCutTheSameWay) {
  std::string given(260, 'w');
  std::u16string wide = Wide(given);
  Slot slot;
  PTInitNotify(host().Ctx(), wide.c_str(), &slot.record);
  ASSERT_NE(slot.record, nullptr);
  EXPECT_EQ(Narrow(slot.record->name).size(), 259u);
  EXPECT_EQ(TestHost::PluginLogCount(
                "PTCreateNotifyName: Error: StringCbPrintf failed (" + given + ")\n", kWarning),
            1u);
}

} // namespace
} // namespace pttest
