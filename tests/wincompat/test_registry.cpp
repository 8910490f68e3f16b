// Registry keys as folders: the plug-in's power-cycle probe across service
// restarts and reboots, Windows' rules on volatile keys, and every way a
// key path or handle can be wrong.
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <tempRoots.h>
#include <wincompat/events.h>
#include <wincompat/registry.h>

namespace {

// The registry path and its folder must stay in step: backslashes become slashes, and
// HKEY_LOCAL_MACHINE shows up as the top folder HKLM under either root. The blanks and the comma
// belong to the names.
constexpr char16_t kPluginKey[] = u"Software\\Brennic, Inc.\\Brennic Tools\\PantrelUpgrade";
constexpr char kPluginFolder[] = "/HKLM/Software/Brennic, Inc./Brennic Tools/PantrelUpgrade";
// the file that marks a runtime folder that only mirrors a persistent key
constexpr char kMirrorMarker[] = "\\persistent-key";

// Takes valid UTF-8 only, because GLib returns null for anything else. The text is copied before
// GLib's buffer is released with g_free.
std::u16string Wide(const std::string &utf8) {
  gunichar2 *w = g_utf8_to_utf16(utf8.c_str(), -1, nullptr, nullptr, nullptr);
  std::u16string out(reinterpret_cast<char16_t *>(w));
  g_free(w);
  return out;
}

// Uses lstat, so a symbolic link that points to a folder does not count as one.
bool IsFolder(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A dangling symbolic link counts as existing, since lstat looks at the link itself. Any lstat
// error reads as absent.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A folder that cannot be opened gives the empty set too, so an empty result alone does not prove
// that the folder is there.
std::set<std::string> Names(const std::string &folder) {
  std::set<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (struct dirent *e = readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.insert(n);
      }
    }
    closedir(dir);
  }
  return names;
}

// The starting values match no success: -1 is not ERROR_SUCCESS, and 0 is neither of the two
// dispositions. Nothing closes the key on destruction, so a test that gets one has to pass it to
// RegCloseKey itself.
struct Opened {
  LONG status = -1;
  HKEY key = nullptr;
  DWORD disposition = 0;
};

// Passes no class name and no security attributes, with the reserved argument at 0, so that tests
// vary only parent, path, options and access. Tests that need another argument call
// RegCreateKeyExW directly.
Opened Create(HKEY parent, const std::u16string &subKey, DWORD options,
              REGSAM access = KEY_ALL_ACCESS) {
  Opened o;
  o.status = RegCreateKeyExW(parent, subKey.c_str(), 0, nullptr, options, access, nullptr, &o.key,
                             &o.disposition);
  return o;
}

// what the plug-in's PTUpgradeCheckPowercycle does: the persistent key, then
// its volatile subkey; the two dispositions (0 where a call failed)
std::pair<DWORD, DWORD> PowercycleProbe() {
  // KEY_CREATE_SUB_KEY is needed here because the subkey is made through this very handle; a
  // handle without it may only open what exists.
  Opened key = Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY);
  EXPECT_EQ(key.status, static_cast<LONG>(ERROR_SUCCESS));
  if (key.status != ERROR_SUCCESS) {
    return {0, 0};
  }
  // This disposition is the one that tells a reboot: the folder lies in the runtime root, which a
  // restart empties, while the parent's folder lives on in the state root. After a reboot the pair
  // is therefore opened, created.
  Opened sub = Create(key.key, u"Powercycle", REG_OPTION_VOLATILE, KEY_SET_VALUE);
  EXPECT_EQ(sub.status, static_cast<LONG>(ERROR_SUCCESS));
  if (sub.status == ERROR_SUCCESS) {
    EXPECT_EQ(RegCloseKey(sub.key), static_cast<LONG>(ERROR_SUCCESS));
  }
  EXPECT_EQ(RegCloseKey(key.key), static_cast<LONG>(ERROR_SUCCESS));
  return {key.disposition, sub.status == ERROR_SUCCESS ? sub.disposition : 0};
}

// Google Test builds a new fixture object for each test, so every test starts with its own pair of
// roots. State() is where persistent keys are expected, Runtime() where volatile ones are.
class RegistryTest : public ::testing::Test {
protected:
  // The rest is appended without a separator, so it has to begin with a slash.
  std::string State(const std::string &rest = "") const { return roots_.State() + rest; }
  std::string Runtime(const std::string &rest = "") const { return roots_.Runtime() + rest; }
  // the system restarts: the runtime root is emptied
  void Reboot() {
    // Only the runtime root is replaced, by an empty folder with the same path; the state root
    // keeps its contents, as a disk would. An ASSERT that fails here leaves this method only, not
    // the test that called it.
    testsupport::RemoveTree(roots_.Runtime());
    ASSERT_EQ(mkdir(roots_.Runtime().c_str(), 0755), 0);
  }

  testsupport::TempRoots roots_;
};

// --- the power-cycle probe ------------------------------------------------------

TEST_F(RegistryTest, FirstStartCreatesBothKeys) {
  // The pair is always persistent key first, volatile subkey second.
  EXPECT_EQ(PowercycleProbe(), std::make_pair(REG_CREATED_NEW_KEY, REG_CREATED_NEW_KEY));
  // This check has to stand beside the emptiness check below, which would also hold if the folder
  // did not exist.
  EXPECT_TRUE(IsFolder(State(kPluginFolder)));
  EXPECT_TRUE(IsFolder(Runtime(std::string(kPluginFolder) + "/Powercycle")));
  // the volatile key is not in the state root; the persistent one is in the
  // runtime root only as the way to it, marked as such
  EXPECT_FALSE(Exists(State(std::string(kPluginFolder) + "/Powercycle")));
  // The marker's name begins with a backslash, which separates names in a registry path, so no key
  // can ever ask for a folder of that name.
  EXPECT_TRUE(Names(Runtime(kPluginFolder)) ==
              (std::set<std::string>{"Powercycle", kMirrorMarker}));
  EXPECT_TRUE(Names(State(kPluginFolder)).empty());
}

// The probe closes its handles before it returns, so the later probes can learn of the keys only
// from what the first one left in the two roots. The third call shows that opening changes
// nothing.
TEST_F(RegistryTest, ServiceRestartWithoutRebootOpensBoth) {
  PowercycleProbe();
  EXPECT_EQ(PowercycleProbe(), std::make_pair(REG_OPENED_EXISTING_KEY, REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(PowercycleProbe(), std::make_pair(REG_OPENED_EXISTING_KEY, REG_OPENED_EXISTING_KEY));
}

// Covers both shapes of a restarted system: a runtime root that is present but empty, and one that
// does not exist. In both the persistent key is found in the state root, and only the subkey
// counts as new.
TEST_F(RegistryTest, FirstStartAfterRebootCreatesTheVolatileKeyOnly) {
  PowercycleProbe();
  Reboot();
  EXPECT_EQ(PowercycleProbe(), std::make_pair(REG_OPENED_EXISTING_KEY, REG_CREATED_NEW_KEY));
  EXPECT_EQ(PowercycleProbe(), std::make_pair(REG_OPENED_EXISTING_KEY, REG_OPENED_EXISTING_KEY));
  // a runtime root that is not there at all yet (its parent is) is made
  testsupport::RemoveTree(roots_.Runtime());
  EXPECT_EQ(PowercycleProbe(), std::make_pair(REG_OPENED_EXISTING_KEY, REG_CREATED_NEW_KEY));
}

// The reverse of a reboot: the state root loses its keys while the runtime root keeps the mirror
// folders and the volatile subkey.
TEST_F(RegistryTest, StateLostWithoutRebootMakesThePersistentKeyAnew) {
  PowercycleProbe();
  testsupport::RemoveTree(State("/HKLM"));
  // the runtime root's mirrors are no keys: the persistent key is new again,
  // and the volatile one is still there (the system did not restart)
  EXPECT_EQ(PowercycleProbe(), std::make_pair(REG_CREATED_NEW_KEY, REG_OPENED_EXISTING_KEY));
  EXPECT_TRUE(IsFolder(State(kPluginFolder)));
  // The recreated persistent key and the surviving subkey now belong together again, so both are
  // simply opened.
  EXPECT_EQ(PowercycleProbe(), std::make_pair(REG_OPENED_EXISTING_KEY, REG_OPENED_EXISTING_KEY));
}

// Once the state root has lost its keys, the runtime folder HKLM/Software is just a marked mirror
// and stands for no key. Creating a volatile key there reuses the folder and reports it as new.
TEST_F(RegistryTest, VolatileKeyMayTakeTheFolderOfAMirror) {
  PowercycleProbe();
  testsupport::RemoveTree(State("/HKLM"));
  Opened k = Create(HKEY_LOCAL_MACHINE, u"Software", REG_OPTION_VOLATILE);
  ASSERT_EQ(k.status, static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(k.disposition, REG_CREATED_NEW_KEY);
  // The marker has to go, because it is what tells a mirror from a volatile key. Left in place,
  // the folder would still pass for a mirror.
  EXPECT_FALSE(Exists(Runtime(std::string("/HKLM/Software/") + kMirrorMarker)));
  // now a volatile key: nothing persistent below it
  EXPECT_EQ(Create(k.key, u"Brennic, Inc.\\Other", REG_OPTION_NON_VOLATILE).status,
            static_cast<LONG>(ERROR_CHILD_MUST_BE_VOLATILE));
  RegCloseKey(k.key);
  // The persistent option does not matter here: the volatile key already exists, so it is opened
  // as it is.
  k = Create(HKEY_LOCAL_MACHINE, u"Software", REG_OPTION_NON_VOLATILE);
  EXPECT_EQ(k.disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(k.key);
}

TEST_F(RegistryTest, FoldersKeepBlanksAndCommaAndAre0755WhateverTheUmask) {
  // This mask would turn a plain mkdir with 0755 into 0700, so the check below holds only if the
  // modes are set regardless of the mask.
  mode_t old = umask(077);
  PowercycleProbe();
  // The mask belongs to the whole process, so it is put back before any assertion can leave the
  // test.
  umask(old);
  EXPECT_TRUE(Names(State("/HKLM/Software")) == std::set<std::string>{"Brennic, Inc."});
  EXPECT_TRUE(Names(State("/HKLM/Software/Brennic, Inc.")) ==
              std::set<std::string>{"Brennic Tools"});
  // The list includes folders made only as parents on the way, in both roots, since these need the
  // same mode as the key itself.
  for (const auto &folder :
       {State("/HKLM"), State("/HKLM/Software"), State("/HKLM/Software/Brennic, Inc."),
        State(kPluginFolder), Runtime(kPluginFolder),
        Runtime(std::string(kPluginFolder) + "/Powercycle")}) {
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    // Masking with 07777 keeps the set-id and sticky bits in the comparison, so an extra one would
    // fail as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    EXPECT_EQ(st.st_uid, geteuid()) << folder;
  }
}

// --- volatile keys ------------------------------------------------------------------

TEST_F(RegistryTest, MissingParentsOfAVolatileKeyAreMadeVolatile) {
  // None of the three levels exists yet. The disposition speaks of the last one, and the two above
  // it become volatile along with it.
  Opened k = Create(HKEY_LOCAL_MACHINE, u"Scratch\\Session\\Marker", REG_OPTION_VOLATILE);
  ASSERT_EQ(k.status, static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(k.disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(k.key);
  EXPECT_TRUE(IsFolder(Runtime("/HKLM/Scratch/Session/Marker")));
  EXPECT_FALSE(Exists(State("/HKLM/Scratch")));
  // the parent is volatile: a persistent child is refused
  Opened child = Create(HKEY_LOCAL_MACHINE, u"Scratch\\Kept", REG_OPTION_NON_VOLATILE);
  EXPECT_EQ(child.status, static_cast<LONG>(ERROR_CHILD_MUST_BE_VOLATILE));
  // A refused call hands out no handle, so there is nothing to close.
  EXPECT_EQ(child.key, nullptr);
  // and all of it vanishes with a restart
  Reboot();
  // Marker is new again, which also means that its volatile parents had to be rebuilt after the
  // restart.
  k = Create(HKEY_LOCAL_MACHINE, u"Scratch\\Session\\Marker", REG_OPTION_VOLATILE);
  EXPECT_EQ(k.disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(k.key);
}

// Reaches the volatile parent through an open handle, where the previous test names it in the
// path. The refusal must hold both ways.
TEST_F(RegistryTest, NonVolatileKeyUnderAVolatileOneIsRefused) {
  Opened v = Create(HKEY_LOCAL_MACHINE, u"Volatile", REG_OPTION_VOLATILE);
  ASSERT_EQ(v.status, static_cast<LONG>(ERROR_SUCCESS));
  Opened bad = Create(v.key, u"Persistent", REG_OPTION_NON_VOLATILE);
  EXPECT_EQ(bad.status, static_cast<LONG>(ERROR_CHILD_MUST_BE_VOLATILE));
  EXPECT_EQ(bad.key, nullptr);
  // The refusal comes before any folder is made, so neither root holds a trace of the child.
  EXPECT_FALSE(Exists(State("/HKLM/Volatile")));
  EXPECT_FALSE(Exists(Runtime("/HKLM/Volatile/Persistent")));
  // A path of several levels works below a handle too, and the level between is made on the way.
  Opened good = Create(v.key, u"AlsoVolatile\\Deeper", REG_OPTION_VOLATILE);
  EXPECT_EQ(good.status, static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(good.disposition, REG_CREATED_NEW_KEY);
  EXPECT_TRUE(IsFolder(Runtime("/HKLM/Volatile/AlsoVolatile/Deeper")));
  RegCloseKey(good.key);
  RegCloseKey(v.key);
}

TEST_F(RegistryTest, OptionsApplyOnlyWhenAKeyIsCreated) {
  // a persistent key asked for as volatile is opened as the persistent key
  Opened p = Create(HKEY_LOCAL_MACHINE, u"Kept", REG_OPTION_NON_VOLATILE);
  // Closing first makes the next call find the key by its folder rather than through a handle that
  // is still open.
  RegCloseKey(p.key);
  p = Create(HKEY_LOCAL_MACHINE, u"Kept", REG_OPTION_VOLATILE);
  ASSERT_EQ(p.status, static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(p.disposition, REG_OPENED_EXISTING_KEY);
  // Opening with the volatile option must not start a mirror in the runtime root; the key stays
  // purely persistent.
  EXPECT_FALSE(Exists(Runtime("/HKLM/Kept")));
  Opened pc = Create(p.key, u"Child", REG_OPTION_NON_VOLATILE); // allowed: it is persistent
  EXPECT_EQ(pc.status, static_cast<LONG>(ERROR_SUCCESS));
  RegCloseKey(pc.key);
  RegCloseKey(p.key);
  // a volatile key asked for as persistent is opened as the volatile key
  Opened v = Create(HKEY_LOCAL_MACHINE, u"Fleeting", REG_OPTION_VOLATILE);
  RegCloseKey(v.key);
  v = Create(HKEY_LOCAL_MACHINE, u"Fleeting", REG_OPTION_NON_VOLATILE);
  ASSERT_EQ(v.status, static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(v.disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_FALSE(Exists(State("/HKLM/Fleeting")));
  // What counts is the kind of the key that was opened, not the option passed when opening it, so
  // this handle still refuses a persistent child.
  EXPECT_EQ(Create(v.key, u"Child", REG_OPTION_NON_VOLATILE).status,
            static_cast<LONG>(ERROR_CHILD_MUST_BE_VOLATILE));
  RegCloseKey(v.key);
}

TEST_F(RegistryTest, KeyWhoseFolderWasRemovedIsDeleted) {
  Opened k = Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY);
  ASSERT_EQ(k.status, static_cast<LONG>(ERROR_SUCCESS));
  // The folder and its parents vanish while the handle stays open, as when another process deletes
  // the key.
  testsupport::RemoveTree(State("/HKLM/Software"));
  Opened sub = Create(k.key, u"Powercycle", REG_OPTION_VOLATILE, KEY_SET_VALUE);
  // The parent is checked before the subkey is made. Otherwise the call would build a mirror path
  // for a key that no longer exists, which the next check would catch.
  EXPECT_EQ(sub.status, static_cast<LONG>(ERROR_KEY_DELETED));
  EXPECT_FALSE(Exists(Runtime("/HKLM/Software")));
  // A deleted key leaves its handle valid for closing, so the caller can still release it.
  EXPECT_EQ(RegCloseKey(k.key), static_cast<LONG>(ERROR_SUCCESS));
}

// --- access ---------------------------------------------------------------------------

TEST_F(RegistryTest, RootThatIsNoFolderDeniesAccess) {
  // A plain file takes the place of the state root. This gives access denied, while a file in the
  // place of a key further down gives ERROR_BADKEY.
  testsupport::RemoveTree(roots_.State());
  int fd = open(roots_.State().c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  Opened k = Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE);
  EXPECT_EQ(k.status, static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(k.key, nullptr);
}

// Runs in two ways. As root, the child gives up its rights and meets folders owned by someone
// else. Otherwise the Software folder loses its write permission, which can show only that a new
// key below it is refused.
TEST_F(RegistryTest, CallerWithoutRightsOnTheRootIsDenied) {
  PowercycleProbe(); // the keys exist, made by this (root) process
  // The child needs to pass through the top folder under its new user id; otherwise it would fail
  // there and not at the keys.
  ASSERT_EQ(chmod(roots_.Top().c_str(), 0755), 0);
  const bool asRoot = geteuid() == 0;
  if (!asRoot) {
    // as unprivileged as this process can make itself
    ASSERT_EQ(chmod(State("/HKLM/Software").c_str(), 0555), 0);
  }
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // A failed expectation in the child would not reach the parent's test result. The child
  // therefore sends raw statuses through the pipe and uses its exit code for trouble of its own: 3
  // if it could not drop its rights, 4 if the write fell short.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (asRoot && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    LONG results[4];
    Opened created = Create(HKEY_LOCAL_MACHINE, u"Software\\New", REG_OPTION_NON_VOLATILE);
    results[0] = created.status;
    Opened reader = Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE, KEY_READ);
    // One number carries both outcomes: a disposition if the call worked, else the negated error.
    // Without the sign, error 2 would look like REG_OPENED_EXISTING_KEY, which is 2 as well.
    results[1] =
        reader.status == ERROR_SUCCESS ? static_cast<LONG>(reader.disposition) : -reader.status;
    Opened writer = Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE);
    results[2] = writer.status;
    Opened runtime = Create(HKEY_LOCAL_MACHINE, u"Elsewhere", REG_OPTION_VOLATILE);
    results[3] = runtime.status;
    ssize_t n = write(pipefd[1], results, sizeof results);
    // _exit ends the child on the spot. Returning would destroy the fixture in the child too and
    // run the remaining tests a second time.
    _exit(n == sizeof results ? 0 : 4);
  }
  // The parent has to drop its own write end, or the read below would wait forever if the child
  // died without writing.
  close(pipefd[1]);
  LONG results[4] = {};
  ASSERT_EQ(read(pipefd[0], results, sizeof results), static_cast<ssize_t>(sizeof results));
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (!asRoot) {
    // Gives the folder its write permission back once the child has ended, so that its contents
    // can be removed again.
    chmod(State("/HKLM/Software").c_str(), 0755);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(results[0], static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(results[1], static_cast<LONG>(REG_OPENED_EXISTING_KEY)); // reading is allowed
  // Without root the child still owns the plug-in key's folder and the runtime root, and both stay
  // writable, so these two calls have no reason to fail.
  if (asRoot) {
    EXPECT_EQ(results[2], static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(results[3], static_cast<LONG>(ERROR_ACCESS_DENIED));
  }
  EXPECT_FALSE(Exists(State("/HKLM/Software/New")));
}

// The right comes from the access the handle was opened with, not from the folder's mode: this
// process may write to the folder, yet creation through a KEY_READ handle is denied.
TEST_F(RegistryTest, HandleWithoutCreateSubKeyCannotCreate) {
  PowercycleProbe();
  Opened k = Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE, KEY_READ);
  ASSERT_EQ(k.status, static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(Create(k.key, u"Other", REG_OPTION_VOLATILE).status,
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  // The same handle may open a subkey that exists, since no folder has to be made for that.
  Opened existing = Create(k.key, u"Powercycle", REG_OPTION_VOLATILE, KEY_READ);
  EXPECT_EQ(existing.status, static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(existing.disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(existing.key);
  RegCloseKey(k.key);
  // KEY_WRITE and GENERIC_WRITE carry the right
  k = Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE, GENERIC_WRITE);
  Opened other = Create(k.key, u"Other", REG_OPTION_VOLATILE);
  EXPECT_EQ(other.status, static_cast<LONG>(ERROR_SUCCESS));
  RegCloseKey(other.key);
  RegCloseKey(k.key);
}

// --- names ----------------------------------------------------------------------------------

TEST_F(RegistryTest, NamesThatWouldLeaveTheRootAreRefused) {
  // The folder is made beforehand so that the emptiness check further down looks at a folder that
  // really exists.
  ASSERT_EQ(mkdir(State("/HKLM").c_str(), 0755), 0);
  // The bad part stands first, last or in the middle. For a path such as Software\..\..\Escaped
  // the whole path has to be checked before anything is made, or a Software folder would be left
  // behind.
  for (const char16_t *name : {u"..", u".", u"..\\Escaped", u"Software\\..\\..\\Escaped",
                               u"Software\\.", u"a/b", u"Software\\..", u"/etc", u"x/../../y"}) {
    // The two options lead to different roots, so each name is tried against both.
    for (DWORD options : {REG_OPTION_NON_VOLATILE, REG_OPTION_VOLATILE}) {
      Opened k = Create(HKEY_LOCAL_MACHINE, name, options);
      EXPECT_EQ(k.status, static_cast<LONG>(ERROR_INVALID_NAME))
          << std::string(name, name + std::char_traits<char16_t>::length(name));
      EXPECT_EQ(k.key, nullptr);
    }
  }
  // nothing was made, inside the roots or beside them
  EXPECT_TRUE(Names(State("/HKLM")).empty());
  EXPECT_FALSE(Exists(Runtime("/HKLM")));
  // Escaping a root by one level would land here, next to the three folders that belong to the
  // temporary top.
  EXPECT_TRUE(Names(roots_.Top()) == (std::set<std::string>{"state", "run", "tmp"}));
  // under a key handle too
  Opened k = Create(HKEY_LOCAL_MACHINE, u"Software", REG_OPTION_NON_VOLATILE);
  EXPECT_EQ(Create(k.key, u"..\\..\\x", REG_OPTION_VOLATILE).status,
            static_cast<LONG>(ERROR_INVALID_NAME));
  RegCloseKey(k.key);
}

TEST_F(RegistryTest, MalformedPathsAreRefused) {
  // Each of these has an empty name somewhere: the whole path, before a leading separator, after a
  // trailing one, or between two. That is a different error from a name that is present but not
  // allowed.
  for (const char16_t *name : {u"", u"\\Software", u"Software\\", u"Software\\\\Brennic", u"\\"}) {
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, name, REG_OPTION_NON_VOLATILE).status,
              static_cast<LONG>(ERROR_BAD_PATHNAME));
  }
  HKEY key = nullptr;
  // A null path is an invalid parameter, unlike the empty string above, which is a bad path.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  // The limit is inclusive: a name of 255 characters works and one of 256 does not.
  std::u16string longest(255, u'k'), tooLong(256, u'k');
  Opened ok = Create(HKEY_LOCAL_MACHINE, longest, REG_OPTION_NON_VOLATILE);
  EXPECT_EQ(ok.status, static_cast<LONG>(ERROR_SUCCESS));
  RegCloseKey(ok.key);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, tooLong, REG_OPTION_NON_VOLATILE).status,
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  // 255 characters that do not fit a file name in UTF-8
  EXPECT_EQ(
      Create(HKEY_LOCAL_MACHINE, std::u16string(200, u'\u00e9'), REG_OPTION_NON_VOLATILE).status,
      static_cast<LONG>(ERROR_INVALID_PARAMETER));
  // The first half of a surrogate pair without its second half has no UTF-8 form, so no folder
  // name can be made from it.
  const char16_t loneSurrogate[] = {u'K', 0xD800, 0};
  SetLastError(4242);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, loneSurrogate, REG_OPTION_NON_VOLATILE).status,
            static_cast<LONG>(ERROR_INVALID_NAME));
  EXPECT_EQ(GetLastError(), 4242u); // the result alone tells, as on Windows
  std::u16string deep;
  // Builds d\d\d and so on, 513 levels deep. Each name is short and valid, so the depth is what
  // gets refused.
  for (int i = 0; i < 513; i++) {
    deep += i == 0 ? u"d" : u"\\d";
  }
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, deep, REG_OPTION_VOLATILE).status,
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  // names other than ASCII are kept as UTF-8
  Opened accented = Create(HKEY_LOCAL_MACHINE, Wide("Software\\Brennic, Inc.\\Réglages"),
                           REG_OPTION_NON_VOLATILE);
  EXPECT_EQ(accented.status, static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_TRUE(IsFolder(State("/HKLM/Software/Brennic, Inc./Réglages")));
  RegCloseKey(accented.key);
}

// Each link leads to a folder outside the roots, and that folder must stay empty: following a link
// would create keys there.
TEST_F(RegistryTest, PlantedSymbolicLinksAreRefused) {
  std::string elsewhere = roots_.Top() + "/tmp/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(State("/HKLM").c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), State("/HKLM/Software").c_str()), 0);
  Opened k = Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE);
  EXPECT_EQ(k.status, static_cast<LONG>(ERROR_BADKEY));
  // Here the link is the last name in the path, while above it was a parent on the way. Both
  // positions are refused.
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software", REG_OPTION_NON_VOLATILE).status,
            static_cast<LONG>(ERROR_BADKEY));
  EXPECT_TRUE(Names(elsewhere).empty());
  // a dangling link, and a file, at a key's place
  ASSERT_EQ(unlink(State("/HKLM/Software").c_str()), 0);
  // With a dangling link, a creation that follows it could bring the target into being, so the
  // check below looks for exactly that.
  ASSERT_EQ(symlink((elsewhere + "/missing").c_str(), State("/HKLM/Software").c_str()), 0);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE).status,
            static_cast<LONG>(ERROR_BADKEY));
  EXPECT_FALSE(Exists(elsewhere + "/missing"));
  ASSERT_EQ(unlink(State("/HKLM/Software").c_str()), 0);
  int fd = open(State("/HKLM/Software").c_str(), O_WRONLY | O_CREAT, 0644);
  close(fd);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE).status,
            static_cast<LONG>(ERROR_BADKEY));
  // a link on the volatile key's way under the runtime root
  ASSERT_EQ(unlink(State("/HKLM/Software").c_str()), 0);
  // With the link and the file gone the persistent key can be made, so the refusal below can come
  // only from the runtime root.
  Opened key = Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE);
  ASSERT_EQ(key.status, static_cast<LONG>(ERROR_SUCCESS));
  // This mkdir succeeds only because making the persistent key has left the runtime root
  // untouched.
  ASSERT_EQ(mkdir(Runtime("/HKLM").c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), Runtime("/HKLM/Software").c_str()), 0);
  EXPECT_EQ(Create(key.key, u"Powercycle", REG_OPTION_VOLATILE).status,
            static_cast<LONG>(ERROR_BADKEY));
  EXPECT_TRUE(Names(elsewhere).empty());
  RegCloseKey(key.key);
}

// --- handles --------------------------------------------------------------------------------

TEST_F(RegistryTest, BadHandlesAndArguments) {
  // Closing the predefined key succeeds but does not use it up, so a second close succeeds as
  // well.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(RegCloseKey(nullptr), static_cast<LONG>(ERROR_INVALID_HANDLE));
  // Its address is a non-null pointer that was never handed out as a key.
  int local = 0;
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&local)), static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u))),
            static_cast<LONG>(ERROR_INVALID_HANDLE)); // HKEY_CURRENT_USER is not provided
  // Event handles and registry keys are separate kinds. An event is refused both as a key to close
  // and as a parent, and a key is refused by CloseHandle further down.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(RegCloseKey(static_cast<HKEY>(event)), static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(Create(static_cast<HKEY>(event), u"X", 0).status,
            static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(event));

  Opened k = Create(HKEY_LOCAL_MACHINE, u"Software", REG_OPTION_NON_VOLATILE);
  ASSERT_EQ(k.status, static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(k.key))); // an HKEY is no kernel handle
  // Succeeds because the refused CloseHandle left the key open.
  EXPECT_EQ(RegCloseKey(k.key), static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(RegCloseKey(k.key), static_cast<LONG>(ERROR_INVALID_HANDLE)); // closed twice
  EXPECT_EQ(Create(k.key, u"Child", 0).status, static_cast<LONG>(ERROR_INVALID_HANDLE));

  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, KEY_READ, nullptr,
                            nullptr, nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  // Starts out non-null, so that the null found after the failed call proves that the call cleared
  // it.
  HKEY out = reinterpret_cast<HKEY>(&local);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 1, nullptr, 0, KEY_READ, nullptr, &out,
                            nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(out, nullptr);
  // Bit 0x2 is neither of the two options the other tests use, 0 for persistent and 1 for
  // volatile.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0x2, KEY_READ, nullptr,
                            &out, nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  // no disposition wanted
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0,
                            KEY_READ | KEY_WOW64_64KEY, nullptr, &out, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(RegCloseKey(out), static_cast<LONG>(ERROR_SUCCESS));
}

// Eight threads run the probe's two calls at once. However they interleave, a single thread may
// see the subkey as new; the others must find it, and none may fail halfway through the shared
// path.
TEST_F(RegistryTest, ConcurrentCreatorsAgreeOnOneCreation) {
  constexpr int kThreads = 8;
  std::atomic<int> created{0}, opened{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      Opened k =
          Create(HKEY_LOCAL_MACHINE, kPluginKey, REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY);
      // If the parent failed, its key is null and this call fails too, so the thread counts once
      // as failed. The parent's own disposition is not counted.
      Opened sub = Create(k.key, u"Powercycle", REG_OPTION_VOLATILE, KEY_SET_VALUE);
      if (k.status != ERROR_SUCCESS || sub.status != ERROR_SUCCESS) {
        failed++;
      } else if (sub.disposition == REG_CREATED_NEW_KEY) {
        created++;
      } else {
        opened++;
      }
      // After a failure the key is null, and closing it merely returns ERROR_INVALID_HANDLE.
      RegCloseKey(sub.key);
      RegCloseKey(k.key);
    });
  }
  // The threads use the counters by reference, so they have to end before the counters are read or
  // go out of scope.
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(opened.load(), kThreads - 1);
}

} // namespace
