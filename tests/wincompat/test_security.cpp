/*
 * Checks the Windows calls for SIDs, access lists, security descriptors and file owners, in good
 * part by reading the raw bytes they produce. Sid(), Entry() and Acl() build the input in steps:
 * an entry points to a SID, the entries become an ACL, and WinCompat_AclToMode turns that ACL into
 * permission bits. SidPtr and LocalPtr release each block with the call that fits it. Failure
 * cases often preset an output with a marker value to show that it was left alone. The owner tests
 * query real files in temporary roots and are skipped unless run as root.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <tempRoots.h>
#include <wincompat/events.h>
#include <wincompat/files.h>
#include <wincompat/security.h>

namespace {

// SIDs go back through FreeSid, while ACLs and descriptors go back through LocalFree, so the two
// deleters must not be swapped. A deleter is needed in any case, since a void pointer has no
// default one.
struct SidFree {
  void operator()(void *sid) const { FreeSid(sid); }
};
using SidPtr = std::unique_ptr<void, SidFree>;
struct LocalFreer {
  void operator()(void *mem) const { LocalFree(mem); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

// S-R-A-S1-S2... read from the binary layout, independently of the library
std::string SidText(const void *sid) {
  // Byte 0 is the revision, byte 1 the number of sub-authorities, bytes 2 to 7 the authority with
  // its highest byte first. The sub-authorities follow from byte 8, four bytes each.
  const auto *b = static_cast<const unsigned char *>(sid);
  uint64_t authority = 0;
  for (int i = 2; i < 8; i++) {
    // The bytes 0, 0, 0, 0, 0, 5 end up as 5.
    authority = authority << 8 | b[i];
  }
  std::string text = "S-" + std::to_string(b[0]) + "-" + std::to_string(authority);
  for (int i = 0; i < b[1]; i++) {
    uint32_t sub;
    // The second sub-authority starts at 8 + 4 = 12. Copying the bytes avoids a cast that would
    // demand an aligned address.
    memcpy(&sub, b + 8 + 4 * i, 4);
    text += "-" + std::to_string(sub);
  }
  return text;
}

// Only the first two sub-authorities can be chosen; the other six are passed as 0. With a count of
// 0 or 1 the unused values do not become part of the SID.
SidPtr Sid(SID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0 = 0, DWORD s1 = 0) {
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&authority, count, s0, s1, 0, 0, 0, 0, 0, 0, &sid));
  return SidPtr(sid);
}

SidPtr Everyone() { return Sid(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID); }
SidPtr Admins() {
  return Sid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
}

// The entry stores the SID's address, not a copy, so the SID has to live until the entry has been
// turned into an ACL. TRUSTEE_IS_SID is what makes the name field be read as a SID.
EXPLICIT_ACCESS_W Entry(PSID sid, DWORD access, ACCESS_MODE mode = SET_ACCESS) {
  EXPLICIT_ACCESS_W entry = {};
  entry.grfAccessPermissions = access;
  entry.grfAccessMode = mode;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return entry;
}

// Returns an ACL that the caller owns. Without an old list it is built from the entries alone, and
// an empty list of entries is allowed.
LocalPtr Acl(std::vector<EXPLICIT_ACCESS_W> entries, PACL old = nullptr) {
  PACL acl = nullptr;
  EXPECT_EQ(SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), old, &acl),
            ERROR_SUCCESS);
  return LocalPtr(acl);
}

// The input has to be valid UTF-8, as GLib returns null otherwise.
std::u16string Wide(const std::string &utf8) {
  gunichar2 *w = g_utf8_to_utf16(utf8.c_str(), -1, nullptr, nullptr, nullptr);
  std::u16string out(reinterpret_cast<char16_t *>(w));
  g_free(w);
  return out;
}

} // namespace

TEST(Sid, BuildsTheBinaryLayout) {
  struct Case {
    SID_IDENTIFIER_AUTHORITY authority;
    BYTE count;
    DWORD s0, s1;
    const char *text;
  } cases[] = {
      {SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, "S-1-1-0"},
      {SECURITY_NT_AUTHORITY, 2, 32, 544, "S-1-5-32-544"},
      {SECURITY_UNIX_AUTHORITY, 2, 1, 1000, "S-1-22-1-1000"},
      {SECURITY_NULL_SID_AUTHORITY, 0, 0, 0, "S-1-0"},
  };
  // The length is an 8-byte header plus 4 bytes per sub-authority: 16 for S-1-5-32-544, and just 8
  // for S-1-0, which has none.
  for (const Case &c : cases) {
    SidPtr sid = Sid(c.authority, c.count, c.s0, c.s1);
    ASSERT_NE(sid, nullptr) << c.text;
    EXPECT_TRUE(IsValidSid(sid.get())) << c.text;
    EXPECT_EQ(SidText(sid.get()), c.text);
    EXPECT_EQ(GetLengthSid(sid.get()), 8u + 4u * c.count) << c.text;
  }
}

TEST(Sid, RefusesMoreThanEightSubAuthorities) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  // A marker address that is compared but never dereferenced.
  PSID sid = reinterpret_cast<PSID>(0x1);
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
  EXPECT_EQ(sid, reinterpret_cast<PSID>(0x1)); // untouched on failure
}

TEST(Sid, CopyAndEquality) {
  SidPtr admins = Admins();
  SidPtr everyone = Everyone();
  DWORD length = GetLengthSid(admins.get());
  std::vector<unsigned char> copy(length);
  // The buffer is declared one byte too short, 15 for a SID of 16 bytes, to hit the edge of the
  // size check.
  EXPECT_FALSE(CopySid(length - 1, copy.data(), admins.get()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(CopySid(length, copy.data(), admins.get()));
  EXPECT_TRUE(EqualSid(copy.data(), admins.get()));
  EXPECT_FALSE(EqualSid(everyone.get(), admins.get()));
  // The failed copy above set ERROR_INSUFFICIENT_BUFFER, so this value shows that the comparison
  // itself reset the last error. Callers can thus tell unequal from invalid.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS); // unequal is no failure

  // same authority and first sub-authority, different length
  SidPtr builtin = Sid(SECURITY_NT_AUTHORITY, 1, SECURITY_BUILTIN_DOMAIN_RID);
  // S-1-5-32 is the beginning of S-1-5-32-544, so comparing only as many sub-authorities as the
  // shorter one has would call them equal.
  EXPECT_FALSE(EqualSid(builtin.get(), admins.get()));
}

TEST(Sid, InvalidSidsAreRefused) {
  // The first differs from a valid SID only in its revision, 2 instead of 1. The second claims 16
  // sub-authorities where a SID may have 15, and its array ends after the header, so the count has
  // to be refused before any of them is read.
  unsigned char badRevision[12] = {2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  unsigned char tooMany[8] = {1, 16, 0, 0, 0, 0, 0, 5};
  for (unsigned char *bad : {badRevision, tooMany}) {
    EXPECT_FALSE(IsValidSid(bad));
    EXPECT_EQ(GetLengthSid(bad), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    // Even compared with itself an invalid SID is not equal, and the error tells why.
    EXPECT_FALSE(EqualSid(bad, bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    // Large enough for the 8 + 4 * 16 = 72 bytes that the second SID claims, so a lack of room
    // cannot be the reason for the failure.
    unsigned char dest[80];
    EXPECT_FALSE(CopySid(sizeof dest, dest, bad));
  }
  EXPECT_FALSE(IsValidSid(nullptr));
}

TEST(SidMapping, UidsAndGids) {
  // Uid 0 becomes the Administrators SID, other uids go below S-1-22-1 and gids below S-1-22-2.
  // Gid 0 gets no special treatment.
  struct Case {
    bool isGroup;
    uint32_t id;
    const char *text;
  } cases[] = {
      {false, 0, "S-1-5-32-544"}, {false, 1000, "S-1-22-1-1000"},
      {false, 65534, "S-1-22-1-65534"}, {true, 0, "S-1-22-2-0"}, {true, 100, "S-1-22-2-100"},
  };
  for (const Case &c : cases) {
    SidPtr sid(c.isGroup ? WinCompat_SidFromGid(c.id) : WinCompat_SidFromUid(c.id));
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(SidText(sid.get()), c.text);
    uint32_t uid = 12345;
    // The way back exists for users only, so a group's SID has to be refused rather than yield its
    // number as a uid.
    EXPECT_EQ(WinCompat_SidToUid(sid.get(), &uid), c.isGroup ? FALSE : TRUE) << c.text;
    if (!c.isGroup) {
      EXPECT_EQ(uid, c.id) << c.text;
    }
  }
  SidPtr root(WinCompat_SidFromUid(0));
  EXPECT_TRUE(EqualSid(root.get(), Admins().get()));
  uint32_t uid = 12345;
  EXPECT_FALSE(WinCompat_SidToUid(Everyone().get(), &uid));
  // The refused call has left the preset value alone.
  EXPECT_EQ(uid, 12345u);
}

TEST(SetEntriesInAcl, TwoEntryDaclHoldsCopiesOfTrusteesAndMasks) {
  // Declared outside the inner block so that the ACL outlives the SIDs it was built from.
  LocalPtr acl;
  {
    SidPtr everyone = Everyone();
    SidPtr admins = Admins();
    acl = Acl({Entry(everyone.get(), SYNCHRONIZE), Entry(admins.get(), EVENT_ALL_ACCESS)});
  } // the SIDs are gone: the ACL must not point at them
  ASSERT_NE(acl, nullptr);
  const auto *b = static_cast<const unsigned char *>(acl.get());
  // Reads a 16-bit field with its low byte first.
  auto word = [&](size_t at) { return static_cast<unsigned>(b[at] | b[at + 1] << 8); };
  auto dword = [&](size_t at) {
    uint32_t v;
    memcpy(&v, b + at, 4);
    return v;
  };
  EXPECT_EQ(b[0], 2); // ACL revision
  EXPECT_EQ(word(4), 2u);
  // An 8-byte ACL header and two ACEs, each with 4 bytes of header, 4 of mask and then the SID of
  // 12 or 16 bytes: 8 + 20 + 24 = 52.
  EXPECT_EQ(word(2), 8u + (8 + 12) + (8 + 16));
  // first ACE: allowed, Everyone, SYNCHRONIZE
  EXPECT_EQ(b[8], 0);
  // The first ACE starts at byte 8: type at 8, size at 10, mask at 12, SID at 16. Adding its size
  // of 20 gives byte 28 for the second.
  EXPECT_EQ(word(10), 20u);
  EXPECT_EQ(dword(12), SYNCHRONIZE);
  EXPECT_EQ(SidText(b + 16), "S-1-1-0");
  // second ACE: allowed, Administrators, EVENT_ALL_ACCESS
  EXPECT_EQ(b[28], 0);
  EXPECT_EQ(word(30), 24u);
  EXPECT_EQ(dword(32), 0x001F0003u);
  EXPECT_EQ(SidText(b + 36), "S-1-5-32-544");

  uint32_t mode = 0;
  ASSERT_TRUE(WinCompat_AclToMode(static_cast<PACL>(acl.get()), &mode));
  // Administrators give the owner read and write, 0600, and waiting for Everyone adds 0444.
  EXPECT_EQ(mode, 0644u); // others may wait, only root may change
}

TEST(SetEntriesInAcl, OldEntriesOfTheSameTrusteeAreReplaced) {
  SidPtr everyone = Everyone();
  SidPtr admins = Admins();
  LocalPtr old = Acl({Entry(everyone.get(), SYNCHRONIZE), Entry(admins.get(), EVENT_ALL_ACCESS)});
  // Everyone is in both lists. SET_ACCESS replaces the old mask instead of adding a second entry,
  // so the count stays at 2.
  LocalPtr merged = Acl({Entry(everyone.get(), EVENT_ALL_ACCESS)}, static_cast<PACL>(old.get()));
  const auto *b = static_cast<const unsigned char *>(merged.get());
  EXPECT_EQ(b[4], 2); // Everyone once (replaced), Administrators kept
  uint32_t mode = 0;
  ASSERT_TRUE(WinCompat_AclToMode(static_cast<PACL>(merged.get()), &mode));
  EXPECT_EQ(mode, 0666u);

  // Works from the same old list again, which the first merge must therefore have left unchanged.
  // Without Everyone only the owner's bits remain, 0600.
  LocalPtr revoked = Acl({Entry(everyone.get(), 0, REVOKE_ACCESS)}, static_cast<PACL>(old.get()));
  ASSERT_TRUE(WinCompat_AclToMode(static_cast<PACL>(revoked.get()), &mode));
  EXPECT_EQ(mode, 0600u);
}

TEST(SetEntriesInAcl, RefusesWhatItCannotBuild) {
  SidPtr everyone = Everyone();
  unsigned char badSid[12] = {3, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // The entry still holds a valid SID, so it is the form alone that gets refused. Names are a
  // known form without support, hence a different error from the invalid form below.
  EXPLICIT_ACCESS_W byName = Entry(everyone.get(), SYNCHRONIZE);
  byName.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  EXPLICIT_ACCESS_W badForm = Entry(everyone.get(), SYNCHRONIZE);
  badForm.Trustee.TrusteeForm = TRUSTEE_BAD_FORM;
  // The Windows access modes run from 0 to 6, so 7 is the first value outside them.
  EXPLICIT_ACCESS_W badMode = Entry(everyone.get(), SYNCHRONIZE, static_cast<ACCESS_MODE>(7));
  struct Case {
    EXPLICIT_ACCESS_W entry;
    DWORD error;
  } cases[] = {
      {byName, ERROR_NOT_SUPPORTED},
      {badForm, ERROR_INVALID_PARAMETER},
      {badMode, ERROR_INVALID_PARAMETER},
      {Entry(nullptr, SYNCHRONIZE), ERROR_INVALID_SID},
      {Entry(badSid, SYNCHRONIZE), ERROR_INVALID_SID},
  };
  for (Case &c : cases) {
    PACL acl = reinterpret_cast<PACL>(0x1);
    EXPECT_EQ(SetEntriesInAclW(1, &c.entry, nullptr, &acl), c.error);
    EXPECT_EQ(acl, reinterpret_cast<PACL>(0x1)); // untouched on failure
  }
  EXPLICIT_ACCESS_W ok = Entry(everyone.get(), SYNCHRONIZE);
  EXPECT_EQ(SetEntriesInAclW(1, &ok, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  PACL acl = nullptr;
  EXPECT_EQ(SetEntriesInAclW(1, nullptr, nullptr, &acl), ERROR_INVALID_PARAMETER);
}

TEST(AclToMode, MapsOnlyWhatAModeCanSay) {
  SidPtr everyone = Everyone();
  SidPtr admins = Admins();
  SidPtr user(WinCompat_SidFromUid(1000));
  // SYNCHRONIZE stands for the read bits and EVENT_MODIFY_STATE for the write bits. Administrators
  // fill the owner's place, Everyone all three, so 0400 and 0222 make 0622 in the third case. An
  // empty list grants nothing and maps to 0. A single user or a denying entry has no counterpart
  // in a mode and is refused.
  struct Case {
    std::vector<EXPLICIT_ACCESS_W> entries;
    BOOL mapped;
    uint32_t mode;
  } cases[] = {
      {{Entry(everyone.get(), SYNCHRONIZE)}, TRUE, 0444},
      {{Entry(admins.get(), EVENT_ALL_ACCESS)}, TRUE, 0600},
      {{Entry(admins.get(), SYNCHRONIZE), Entry(everyone.get(), EVENT_MODIFY_STATE)}, TRUE, 0622},
      {{}, TRUE, 0},
      {{Entry(user.get(), SYNCHRONIZE)}, FALSE, 0},
      {{Entry(everyone.get(), SYNCHRONIZE, DENY_ACCESS)}, FALSE, 0},
  };
  for (Case &c : cases) {
    LocalPtr acl = Acl(c.entries);
    // Preset to a value that no case expects, so that a refusal can be seen to leave it alone.
    uint32_t mode = 0777;
    EXPECT_EQ(WinCompat_AclToMode(static_cast<PACL>(acl.get()), &mode), c.mapped);
    EXPECT_EQ(mode, c.mapped ? c.mode : 0777u);
    if (!c.mapped) {
      EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
  }
}

TEST(AclToMode, RefusesMalformedAcls) {
  // The temporary SID lasts until the end of this statement, which is enough because the ACL holds
  // a copy.
  LocalPtr acl = Acl({Entry(Everyone().get(), SYNCHRONIZE)});
  auto *b = static_cast<unsigned char *>(acl.get());
  uint32_t mode = 0;
  b[4] = 2; // one more ACE than the ACL holds
  EXPECT_FALSE(WinCompat_AclToMode(static_cast<PACL>(acl.get()), &mode));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACL);
  // Puts the right count back, so that the next refusal is due to the ACE's size alone.
  b[4] = 1;
  // The size drops from 20 to 4, which covers the ACE's header but neither mask nor SID.
  b[10] = 4; // an ACE shorter than its SID
  EXPECT_FALSE(WinCompat_AclToMode(static_cast<PACL>(acl.get()), &mode));
  EXPECT_FALSE(WinCompat_AclToMode(nullptr, &mode));
}

TEST(SecurityDescriptor, KeepsTheDaclInTheMinimumBlock) {
  LocalPtr acl = Acl({Entry(Everyone().get(), SYNCHRONIZE)});
  // exactly the minimum: a write past it shows under AddressSanitizer
  LocalPtr sd(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
  ASSERT_TRUE(InitializeSecurityDescriptor(sd.get(), SECURITY_DESCRIPTOR_REVISION));
  // Both start as TRUE, so a FALSE afterwards must have been written by the call.
  BOOL present = TRUE, defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(0x1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
  EXPECT_FALSE(present);

  ASSERT_TRUE(SetSecurityDescriptorDacl(sd.get(), TRUE, static_cast<PACL>(acl.get()), FALSE));
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  // The descriptor keeps the caller's pointer, not a copy, so the ACL has to stay allocated as
  // long as the descriptor is used.
  EXPECT_EQ(dacl, acl.get());
  EXPECT_FALSE(defaulted);

  ASSERT_TRUE(SetSecurityDescriptorDacl(sd.get(), TRUE, nullptr, TRUE));
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr); // a NULL DACL, which is not "no DACL"
  EXPECT_TRUE(defaulted);
}

TEST(SecurityDescriptor, Failures) {
  // LPTR clears the memory, which gives the descriptor a definite revision of 0 until it is
  // initialised.
  LocalPtr sd(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
  EXPECT_FALSE(InitializeSecurityDescriptor(sd.get(), 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  EXPECT_FALSE(InitializeSecurityDescriptor(nullptr, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // never initialised: revision 0
  EXPECT_FALSE(SetSecurityDescriptorDacl(sd.get(), TRUE, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  EXPECT_FALSE(SetSecurityDescriptorDacl(nullptr, TRUE, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  BOOL present, defaulted;
  PACL dacl;
  EXPECT_FALSE(GetSecurityDescriptorDacl(nullptr, &present, &dacl, &defaulted));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(InitializeSecurityDescriptor(sd.get(), SECURITY_DESCRIPTOR_REVISION));
  // The descriptor is valid by now, so the null output pointer is the only thing to object to.
  EXPECT_FALSE(GetSecurityDescriptorDacl(sd.get(), &present, nullptr, &defaulted));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

class OwnerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to give files other owners";
    }
  }
  // O_EXCL makes a name used twice in one test fail instead of reusing the file. A gid of -1
  // leaves the group as it is.
  std::string MakeFile(const std::string &name, uid_t owner) {
    std::string path = roots_.Tmp() + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    EXPECT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  }
  // the owner SID that a query yields, checked to lie inside its descriptor
  static std::string OwnerOf(DWORD status, PSID owner, PSECURITY_DESCRIPTOR sd) {
    // Takes over the descriptor, so it is released on both ways out. The owner points into that
    // block, so its text is made before this goes out of scope.
    LocalPtr held(sd);
    if (status != ERROR_SUCCESS) {
      return "error " + std::to_string(status);
    }
    const auto *block = static_cast<const unsigned char *>(sd);
    const auto *sid = static_cast<const unsigned char *>(owner);
    EXPECT_EQ(sid, block + 20); // the owner follows the 20-byte header
    BOOL present = TRUE, defaulted;
    PACL dacl;
    EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    // Only the owner was asked for, so the descriptor has to say that it carries no DACL.
    EXPECT_FALSE(present);
    return SidText(owner);
  }
  std::string OwnerByPath(const std::string &path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = reinterpret_cast<PACL>(0x1);
    DWORD status = GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                         nullptr, &sd);
    if (status == ERROR_SUCCESS) {
      // The DACL was not requested, so a successful call overwrites the marker with null.
      EXPECT_EQ(dacl, nullptr);
    }
    return OwnerOf(status, owner, sd);
  }
  std::string OwnerByHandle(const std::string &path) {
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_READONLY, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &sd);
    // The handle is closed before the owner is read, because the descriptor is a block of its own
    // and does not depend on the open file.
    CloseHandle(file);
    return OwnerOf(status, owner, sd);
  }

  testsupport::TempRoots roots_;
};

TEST_F(OwnerTest, ByPathAndByHandle) {
  std::string rootFile = MakeFile("root-owned", 0);
  std::string userFile = MakeFile("user-owned", 1000);
  EXPECT_EQ(OwnerByPath(rootFile), "S-1-5-32-544");
  EXPECT_EQ(OwnerByHandle(rootFile), "S-1-5-32-544");
  EXPECT_EQ(OwnerByPath(userFile), "S-1-22-1-1000");
  EXPECT_EQ(OwnerByHandle(userFile), "S-1-22-1-1000");
}

TEST_F(OwnerTest, SymbolicLinkIsNotFollowed) {
  std::string target = MakeFile("target", 0);
  std::string link = roots_.Tmp() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // lchown changes the link and not its target, so the two owners differ: 2000 for the link and 0
  // for the file. A query that followed the link would report Administrators.
  ASSERT_EQ(lchown(link.c_str(), 2000, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(OwnerByPath(link), "S-1-22-1-2000");
}

TEST_F(OwnerTest, GroupOnRequest) {
  std::string path = MakeFile("grouped", 0);
  ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), 100), 0);
  // The owner starts as a marker, so the null below shows that a part not asked for is cleared on
  // success.
  PSID owner = reinterpret_cast<PSID>(0x1), group = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION,
                                  &owner, &group, nullptr, nullptr, &sd),
            ERROR_SUCCESS);
  LocalPtr held(sd);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(SidText(group), "S-1-22-2-100");
}

TEST_F(OwnerTest, Failures) {
  PSID owner = nullptr;
  // The same marker goes through the failing calls up to the check below, so a write by any of
  // them would show.
  PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1);
  std::u16string missing = Wide(roots_.Tmp() + "/missing");
  EXPECT_EQ(GetNamedSecurityInfoW(missing.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                  &owner, nullptr, nullptr, nullptr, &sd),
            ERROR_FILE_NOT_FOUND);
  const char16_t unpaired[] = {u'/', 0xD800, 0};
  EXPECT_EQ(GetNamedSecurityInfoW(unpaired, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                  nullptr, nullptr, nullptr, &sd),
            ERROR_INVALID_NAME);
  std::u16string file = Wide(MakeFile("present", 0));
  // Without a place for the descriptor the call has to fail, since the owner pointer would refer
  // to a block that the caller could not release.
  EXPECT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                  &owner, nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sd, reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1)); // untouched on failure

  EXPECT_EQ(GetSecurityInfo(INVALID_HANDLE_VALUE, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            &owner, nullptr, nullptr, nullptr, &sd),
            ERROR_INVALID_HANDLE);
  // A valid open handle, but of the wrong kind: it has to be refused just like
  // INVALID_HANDLE_VALUE.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetSecurityInfo(event, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &sd),
            ERROR_INVALID_HANDLE); // not a file
  CloseHandle(event);
}
