// SIDs, ACLs and security descriptors in their Windows binary layouts, so
// that callers may copy, compare and free them the Windows way.

#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <sys/stat.h>

#include <wincompat/security.h>

namespace {

// binary layouts; every multi-byte field is read and written with memcpy,
// since callers may keep these structures in byte buffers of any alignment
constexpr size_t kSidHeaderBytes = 8; // revision, count, authority
// The code reads and writes the revision at byte 0, the size as a WORD at 2 and the entry count as
// a WORD at 4; the other header bytes stay zero in an ACL built here.
constexpr size_t kAclHeaderBytes = 8;
constexpr size_t kAceHeaderBytes = 8; // type, flags, size, access mask
constexpr BYTE kAclRevision = 2;
constexpr BYTE kAclRevisionDs = 4;
constexpr BYTE kAccessAllowedAceType = 0;
constexpr BYTE kAccessDeniedAceType = 1;
constexpr BYTE kInheritOnlyAce = 0x08;
constexpr BYTE kValidInheritFlags = 0x1F;
constexpr size_t kMaxAclBytes = 0xFFFC; // AclSize is a WORD, kept DWORD-aligned

// security descriptor: revision, sbz1, control; then either the absolute
// form's DACL pointer at offset 8 (fits the 20-byte minimum on 64-bit) or the
// self-relative form's owner, group, SACL and DACL offsets
constexpr WORD kSeDaclPresent = 0x0004;
constexpr WORD kSeDaclDefaulted = 0x0008;
constexpr WORD kSeSelfRelative = 0x8000;
constexpr size_t kSdControlOffset = 2;
constexpr size_t kSdAbsoluteDaclOffset = 8;
// Offsets in the self-relative form count from the start of the descriptor, and 0 means the part
// is absent. The SACL's slot at 12 has no constant because it is left zero.
constexpr size_t kSdRelativeOwnerOffset = 4;
constexpr size_t kSdRelativeGroupOffset = 8;
constexpr size_t kSdRelativeDaclOffset = 16;
constexpr size_t kSdRelativeBytes = 20;
// InitializeSecurityDescriptor clears only SECURITY_DESCRIPTOR_MIN_LENGTH bytes, so the DACL
// pointer has to end within them. With 8-byte pointers it takes bytes 8 to 15.
static_assert(kSdAbsoluteDaclOffset + sizeof(PACL) <= SECURITY_DESCRIPTOR_MIN_LENGTH);

constexpr SID_IDENTIFIER_AUTHORITY kWorldAuthority = SECURITY_WORLD_SID_AUTHORITY;
constexpr SID_IDENTIFIER_AUTHORITY kNtAuthority = SECURITY_NT_AUTHORITY;
constexpr SID_IDENTIFIER_AUTHORITY kUnixAuthority = SECURITY_UNIX_AUTHORITY;

// The offset is in bytes and nothing is bounds-checked here: the caller must know that offset +
// sizeof(T) bytes are readable. T must be trivially copyable, as the value is built from raw
// bytes.
template <class T> T Load(const void *base, size_t offset) {
  T value;
  memcpy(&value, static_cast<const BYTE *>(base) + offset, sizeof value);
  return value;
}

template <class T> void Store(void *base, size_t offset, T value) {
  memcpy(static_cast<BYTE *>(base) + offset, &value, sizeof value);
}

const BYTE *Bytes(const void *p) { return static_cast<const BYTE *>(p); }

// A SID grows by one DWORD for each sub-authority: two of them give 8 + 4 * 2 = 16 bytes. The
// result is a multiple of 4, which keeps the ACEs and ACLs built below DWORD-aligned in size.
size_t SidBytes(BYTE subAuthorityCount) { return kSidHeaderBytes + 4u * subAuthorityCount; }

// Reads just the first two bytes, so those must be readable. The cap on the count also bounds what
// SidLength can return, but the memory behind the pointer cannot be checked here; ForEachAce does
// that against the ACE size.
bool SidIsValid(const void *sid) {
  return sid != nullptr && Bytes(sid)[0] == SID_REVISION &&
         Bytes(sid)[1] <= SID_MAX_SUB_AUTHORITIES;
}

// Takes the count byte as it stands, so call SidIsValid first.
size_t SidLength(const void *sid) { return SidBytes(Bytes(sid)[1]); }

DWORD SubAuthority(const void *sid, size_t index) {
  return Load<DWORD>(sid, kSidHeaderBytes + 4 * index);
}

bool SidIs(const void *sid, const SID_IDENTIFIER_AUTHORITY &authority,
           std::initializer_list<DWORD> subs) {
  // Validity comes first because the count byte means nothing without it. Comparing the counts
  // next keeps the loop below inside the SID, as it reads one sub-authority for each value in
  // subs.
  if (!SidIsValid(sid) || Bytes(sid)[1] != subs.size() ||
      memcmp(Bytes(sid) + 2, authority.Value, 6) != 0) {
    return false;
  }
  size_t i = 0;
  for (DWORD sub : subs) {
    if (SubAuthority(sid, i++) != sub) {
      return false;
    }
  }
  return true;
}

bool SidsEqual(const void *a, const void *b) {
  // Both SIDs must already be valid. The length test goes first so that memcmp never runs past the
  // shorter one; equal bytes then mean the same revision, count, authority and sub-authorities.
  return SidLength(a) == SidLength(b) && memcmp(a, b, SidLength(a)) == 0;
}

bool SidIsEveryone(const void *sid) { return SidIs(sid, kWorldAuthority, {SECURITY_WORLD_RID}); }

// builds a SID into malloc'ed memory (the FreeSid allocator)
PSID NewSid(const SID_IDENTIFIER_AUTHORITY &authority, std::initializer_list<DWORD> subs) {
  // The callers here pass two sub-authorities, so this takes 16 bytes and the cast to BYTE loses
  // nothing. A longer list would have to stay within SID_MAX_SUB_AUTHORITIES to pass SidIsValid.
  auto *sid = static_cast<BYTE *>(malloc(SidBytes(static_cast<BYTE>(subs.size()))));
  if (sid == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(subs.size());
  memcpy(sid + 2, authority.Value, 6);
  size_t i = 0;
  for (DWORD sub : subs) {
    Store<DWORD>(sid, kSidHeaderBytes + 4 * i++, sub);
  }
  return sid;
}

PSID SidForUid(uint32_t uid) {
  // Root is presented as the built-in Administrators group, the SID that Windows code expects for
  // a privileged owner. WinCompat_SidToUid turns it back into 0; other uids travel as the second
  // sub-authority.
  if (uid == 0) {
    return NewSid(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  }
  return NewSid(kUnixAuthority, {SECURITY_UNIX_USER_RID, uid});
}

// One ACE as it lies in an ACL: where it starts and its fields.
struct AceView {
  size_t offset;
  BYTE type;
  BYTE flags;
  WORD size;
  ACCESS_MASK mask;
  // Points into the walked ACL, so it is good only as long as that ACL is.
  const BYTE *sid;
};

// Walks every ACE of an ACL, checking each lies within AclSize and holds a
// valid SID; false for a malformed ACL.
template <class Fn> bool ForEachAce(const void *acl, Fn &&fn) {
  // A null ACL counts as malformed. SetEntriesInAclW, where a null old ACL is legal, therefore
  // tests for it before calling.
  if (acl == nullptr) {
    return false;
  }
  BYTE revision = Bytes(acl)[0];
  auto aclSize = Load<WORD>(acl, 2);
  auto aceCount = Load<WORD>(acl, 4);
  if ((revision != kAclRevision && revision != kAclRevisionDs) || aclSize < kAclHeaderBytes) {
    return false;
  }
  size_t offset = kAclHeaderBytes;
  for (WORD i = 0; i < aceCount; i++) {
    // The fixed part of the entry must lie inside the ACL before its fields are read. Offset never
    // exceeds aclSize, a WORD, so these sums cannot overflow.
    if (offset + kAceHeaderBytes > aclSize) {
      return false;
    }
    AceView ace{offset, Bytes(acl)[offset], Bytes(acl)[offset + 1], Load<WORD>(acl, offset + 2),
                Load<ACCESS_MASK>(acl, offset + 4), Bytes(acl) + offset + kAceHeaderBytes};
    // The order matters: the first two tests put at least 16 bytes inside the ACL, so SidIsValid
    // may read the SID's count, and only then can the SID's full length be held against the entry.
    // A SID with two sub-authorities needs a size of at least 8 + 16 = 24; a larger size is
    // accepted and the surplus skipped.
    if (ace.size < kAceHeaderBytes + kSidHeaderBytes || offset + ace.size > aclSize ||
        !SidIsValid(ace.sid) || kAceHeaderBytes + SidLength(ace.sid) > ace.size) {
      return false;
    }
    // fn sees this entry before the later ones are checked, so a caller must throw away what it
    // gathered when the walk ends in false.
    fn(ace);
    offset += ace.size;
  }
  return true;
}

// rights of an access mask as read/write/execute bits (event and file rights
// share their low bits: 0x1 query/read data, 0x2 modify/write data)
uint32_t RwxOf(ACCESS_MASK mask) {
  // The result has the form of one octal digit of a mode: GENERIC_READ | GENERIC_WRITE gives 4 + 2
  // = 6, and GENERIC_ALL gives 7. Rights outside the three tests are dropped without an error.
  uint32_t bits = 0;
  if (mask & (SYNCHRONIZE | GENERIC_READ | GENERIC_ALL | 0x1u)) {
    bits |= 4;
  }
  if (mask & (GENERIC_WRITE | GENERIC_ALL | 0x2u)) {
    bits |= 2;
  }
  if (mask & (GENERIC_EXECUTE | GENERIC_ALL | 0x20u)) {
    bits |= 1;
  }
  return bits;
}

// An entry waiting to be written by SetEntriesInAclW. It carries no size, since that is computed
// from the SID, and its sid is borrowed from the caller's entry or the old ACL, so both must stay
// untouched until the new ACL is filled.
struct NewAce {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  const BYTE *sid;
};

// enumerations read as plain integers: a caller may hand any value
template <class E> int RawEnum(const E &value) {
  int raw = 0;
  static_assert(sizeof(E) == sizeof raw);
  memcpy(&raw, &value, sizeof raw);
  return raw;
}

bool TrusteeSid(const EXPLICIT_ACCESS_W &entry, const BYTE **sid, DWORD *error) {
  const TRUSTEE_W &t = entry.Trustee;
  int form = RawEnum(t.TrusteeForm);
  // Names are tested here, ahead of the general form check, so that they answer
  // ERROR_NOT_SUPPORTED while an unknown form answers ERROR_INVALID_PARAMETER.
  if (t.pMultipleTrustee != nullptr ||
      RawEnum(t.MultipleTrusteeOperation) != NO_MULTIPLE_TRUSTEE || form == TRUSTEE_IS_NAME) {
    *error = ERROR_NOT_SUPPORTED; // no account names or impersonation on this port
    return false;
  }
  if (form != TRUSTEE_IS_SID) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  // With TRUSTEE_IS_SID the ptstrName field holds a SID pointer, not text. A null one fails here
  // too. The pointer handed back still belongs to the caller of SetEntriesInAclW.
  if (!SidIsValid(t.ptstrName)) {
    *error = ERROR_INVALID_SID;
    return false;
  }
  *sid = reinterpret_cast<const BYTE *>(t.ptstrName);
  return true;
}

// Self-relative descriptor holding an owner and/or group SID, in one block.
DWORD OwnerDescriptor(const struct stat &st, SECURITY_INFORMATION info, PSID *owner,
                      PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *descriptor) {
  // The descriptor is required even when only owner or group is wanted: those two point into its
  // block, and the block's address is what the caller needs to free it.
  if (descriptor == nullptr ||
      (info & ~(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) != 0) {
    // DACL and SACL queries are not provided: modes are not ACLs here
    return descriptor == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED;
  }
  // Both SIDs are temporary; their bytes are copied into the block below and the originals freed
  // on every way out.
  PSID ownerSid = (info & OWNER_SECURITY_INFORMATION) ? SidForUid(st.st_uid) : nullptr;
  PSID groupSid = (info & GROUP_SECURITY_INFORMATION) ? WinCompat_SidFromGid(st.st_gid) : nullptr;
  // A null SID is an error only if it was asked for. The other one may have been made already, and
  // free accepts null, so both are released without further tests.
  if (((info & OWNER_SECURITY_INFORMATION) && ownerSid == nullptr) ||
      ((info & GROUP_SECURITY_INFORMATION) && groupSid == nullptr)) {
    free(ownerSid);
    free(groupSid);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  size_t ownerBytes = ownerSid ? SidLength(ownerSid) : 0;
  size_t groupBytes = groupSid ? SidLength(groupSid) : 0;
  // LPTR zeroes the block, so the offset of any part not filled in reads as absent. With both SIDs
  // of two sub-authorities the block is 20 + 16 + 16 = 52 bytes, the owner at 20 and the group at
  // 36; with the group alone, the group moves up to 20.
  auto *block = static_cast<BYTE *>(LocalAlloc(LPTR, kSdRelativeBytes + ownerBytes + groupBytes));
  if (block == nullptr) {
    free(ownerSid);
    free(groupSid);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  block[0] = SECURITY_DESCRIPTOR_REVISION;
  Store<WORD>(block, kSdControlOffset, kSeSelfRelative);
  if (ownerSid) {
    memcpy(block + kSdRelativeBytes, ownerSid, ownerBytes);
    Store<DWORD>(block, kSdRelativeOwnerOffset, static_cast<DWORD>(kSdRelativeBytes));
  }
  if (groupSid) {
    memcpy(block + kSdRelativeBytes + ownerBytes, groupSid, groupBytes);
    Store<DWORD>(block, kSdRelativeGroupOffset, static_cast<DWORD>(kSdRelativeBytes + ownerBytes));
  }
  // These came from malloc in NewSid and go back through free, unlike the block, which is
  // LocalAlloc memory for the caller to release with LocalFree.
  free(ownerSid);
  free(groupSid);
  if (owner) {
    *owner = ownerBytes ? block + kSdRelativeBytes : nullptr;
  }
  if (group) {
    *group = groupBytes ? block + kSdRelativeBytes + ownerBytes : nullptr;
  }
  // Set to null although such queries are refused above, so a caller that passes these pointers
  // never reads an unset variable.
  if (dacl) {
    *dacl = nullptr;
  }
  if (sacl) {
    *sacl = nullptr;
  }
  *descriptor = block;
  return ERROR_SUCCESS;
}

// checks a descriptor's header; sets the last error when it is unusable
bool DescriptorHeaderOk(const void *sd) {
  // Checks the revision byte and nothing more: offsets and pointers inside the descriptor are not
  // examined.
  if (sd == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (Bytes(sd)[0] != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return false;
  }
  return true;
}

} // namespace

extern "C" {

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID *sid) {
  if (authority == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The limit is the number of sub-authority parameters, not what a SID may hold. A count of 0 is
  // accepted and gives a bare 8-byte SID.
  if (subAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  auto *out = static_cast<BYTE *>(malloc(SidBytes(subAuthorityCount)));
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  out[0] = SID_REVISION;
  out[1] = subAuthorityCount;
  memcpy(out + 2, authority->Value, 6);
  // Copies only the first subAuthorityCount values; the remaining arguments are ignored, whatever
  // they hold.
  memcpy(out + kSidHeaderBytes, subs, 4u * subAuthorityCount);
  *sid = out;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  // Only for SIDs that came from malloc: those of AllocateAndInitializeSid and the
  // WinCompat_SidFrom functions. Owner and group pointers from GetSecurityInfo lie inside a
  // descriptor and must not be passed here. Null is fine.
  free(sid);
  return nullptr;
}

BOOL IsValidSid(PSID sid) { return SidIsValid(sid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) {
  // An invalid SID gives 0, which no valid one can, since the header alone is 8 bytes.
  if (!SidIsValid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return 0;
  }
  return static_cast<DWORD>(SidLength(sid));
}

BOOL CopySid(DWORD destLength, PSID dest, PSID source) {
  if (!SidIsValid(source)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  size_t length = SidLength(source);
  // The size is tested before the destination, so a null dest with a length of 0 answers
  // ERROR_INSUFFICIENT_BUFFER rather than ERROR_INVALID_PARAMETER.
  if (destLength < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (dest == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // memmove, because source and destination may overlap in the caller's buffer.
  memmove(dest, source, length);
  return TRUE;
}

BOOL EqualSid(PSID a, PSID b) {
  // FALSE has two meanings here, and only the last error tells them apart: ERROR_INVALID_SID for
  // bad input, ERROR_SUCCESS for two valid SIDs that differ.
  if (!SidIsValid(a) || !SidIsValid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS); // "not equal" is no failure
  return SidsEqual(a, b) ? TRUE : FALSE;
}

PSID WinCompat_SidFromUid(uint32_t uid) { return SidForUid(uid); }

PSID WinCompat_SidFromGid(uint32_t gid) {
  // Group 0 gets no special SID, unlike uid 0: the gid is always the second sub-authority.
  return NewSid(kUnixAuthority, {SECURITY_UNIX_GROUP_RID, gid});
}

BOOL WinCompat_SidToUid(PSID sid, uint32_t *uid) {
  if (uid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!SidIsValid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // The reverse of the special case in SidForUid, and the usual way to uid 0.
  if (SidIs(sid, kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})) {
    *uid = 0;
    return TRUE;
  }
  // The count must be known to be 2 before sub-authorities 0 and 1 are read. For uid 1000 the SID
  // holds {SECURITY_UNIX_USER_RID, 1000}, and the second value is the answer. For any other SID
  // *uid is left as it was.
  if (Bytes(sid)[1] == 2 && memcmp(Bytes(sid) + 2, kUnixAuthority.Value, 6) == 0 &&
      SubAuthority(sid, 0) == SECURITY_UNIX_USER_RID) {
    *uid = SubAuthority(sid, 1);
    return TRUE;
  }
  SetLastError(ERROR_NOT_FOUND);
  return FALSE;
}

DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL *newAcl) {
  // Errors come back as the return value, and *newAcl is written only on success. With no entries
  // and no old ACL the result is a valid, empty ACL of 8 bytes.
  if (newAcl == nullptr || (count > 0 && entries == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  // denials first, then grants, then what the old ACL keeps (canonical order)
  std::vector<NewAce> denied, allowed, kept;
  std::vector<const BYTE *> replaced; // trustees whose old entries are dropped
  for (ULONG i = 0; i < count; i++) {
    const EXPLICIT_ACCESS_W &entry = entries[i];
    int mode = RawEnum(entry.grfAccessMode);
    // Unused entries are skipped before their trustee is looked at, so the rest of such an entry
    // may hold anything.
    if (mode == NOT_USED_ACCESS) {
      continue;
    }
    const BYTE *sid = nullptr;
    DWORD error = ERROR_SUCCESS;
    if (!TrusteeSid(entry, &sid, &error)) {
      return error;
    }
    // The flags are stored in a single byte of the ACE. Testing the full DWORD first means that no
    // bit is lost unnoticed in the cast below.
    if ((entry.grfInheritance & ~static_cast<DWORD>(kValidInheritFlags)) != 0) {
      return ERROR_INVALID_PARAMETER;
    }
    NewAce ace{kAccessAllowedAceType, static_cast<BYTE>(entry.grfInheritance),
               entry.grfAccessPermissions, sid};
    switch (mode) {
    // A grant adds an entry of its own and leaves the trustee's old entries in place; nothing is
    // merged.
    case GRANT_ACCESS:
      allowed.push_back(ace);
      break;
    // Differs from a grant in that every old entry of this trustee goes, denials included.
    case SET_ACCESS:
      allowed.push_back(ace);
      replaced.push_back(sid);
      break;
    case DENY_ACCESS:
      ace.type = kAccessDeniedAceType;
      denied.push_back(ace);
      break;
    // Affects the old ACL only: entries given for the same trustee in this call are still added.
    case REVOKE_ACCESS:
      replaced.push_back(sid);
      break;
    default:
      return ERROR_INVALID_PARAMETER;
    }
  }
  if (oldAcl != nullptr) {
    bool ok = ForEachAce(oldAcl, [&](const AceView &ace) {
      for (const BYTE *sid : replaced) {
        // The match is on the SID alone, whatever the type, flags or mask of the old entry.
        // ForEachAce has checked ace.sid and TrusteeSid the other, as SidsEqual requires.
        if (SidsEqual(sid, ace.sid)) {
          return;
        }
      }
      // Only these four fields are carried over. Bytes between the end of the SID and the end of
      // the old entry are dropped, so a kept entry may shrink.
      kept.push_back({ace.type, ace.flags, ace.mask, ace.sid});
    });
    if (!ok) {
      return ERROR_INVALID_ACL;
    }
  }
  // First pass: measure. A single grant to Everyone, whose SID has one sub-authority, takes 8 + 8
  // + 12 = 28 bytes.
  size_t total = kAclHeaderBytes;
  size_t aceCount = 0;
  for (const auto *list : {&denied, &allowed, &kept}) {
    for (const NewAce &ace : *list) {
      total += kAceHeaderBytes + SidLength(ace.sid);
      aceCount++;
    }
  }
  // Must come before the casts to WORD below, which would cut a larger total short. An entry takes
  // at least 16 bytes, so the count fits as well.
  if (total > kMaxAclBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  auto *acl = static_cast<BYTE *>(LocalAlloc(LPTR, total));
  if (acl == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  acl[0] = kAclRevision;
  Store<WORD>(acl, 2, static_cast<WORD>(total));
  Store<WORD>(acl, 4, static_cast<WORD>(aceCount));
  size_t offset = kAclHeaderBytes;
  // Second pass: write, over the same lists in the same order as the measuring pass, so offset
  // ends exactly at total. A change to the size of an entry has to be made in both loops.
  for (const auto *list : {&denied, &allowed, &kept}) {
    for (const NewAce &ace : *list) {
      size_t sidBytes = SidLength(ace.sid);
      acl[offset] = ace.type;
      acl[offset + 1] = ace.flags;
      Store<WORD>(acl, offset + 2, static_cast<WORD>(kAceHeaderBytes + sidBytes));
      Store<ACCESS_MASK>(acl, offset + 4, ace.mask);
      memcpy(acl + offset + kAceHeaderBytes, ace.sid, sidBytes);
      offset += kAceHeaderBytes + sidBytes;
    }
  }
  *newAcl = reinterpret_cast<PACL>(acl);
  return ERROR_SUCCESS;
}

BOOL WinCompat_AclToMode(PACL acl, uint32_t *mode) {
  if (mode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Worked example: full access for root gives owner 7 and read for Everyone gives others 4, so
  // the mode is 0744. With write alone for root, owner is 2, and 2 | 4 makes it 0644. An ACL
  // without entries gives 0.
  uint32_t owner = 0, others = 0;
  bool mappable = true;
  // The callback cannot stop the walk, so it only notes that an entry has no equivalent in a mode.
  // A malformed ACL is thus reported as such even when an earlier entry was unmappable, and *mode
  // is written in neither case.
  bool wellFormed = ForEachAce(acl, [&](const AceView &ace) {
    if (ace.flags & kInheritOnlyAce) {
      return; // applies to children only
    }
    uint32_t uid = 1;
    // PSID is not const, though the functions called with it here only read. If WinCompat_SidToUid
    // fails it sets the last error, which one of the two failure exits below then replaces.
    auto *sid = const_cast<BYTE *>(ace.sid);
    if (ace.type != kAccessAllowedAceType) {
      mappable = false; // a mode cannot deny what it grants elsewhere
    } else if (SidIsEveryone(sid)) {
      others |= RwxOf(ace.mask);
    } else if (WinCompat_SidToUid(sid, &uid) && uid == 0) {
      owner |= RwxOf(ace.mask);
    } else {
      mappable = false;
    }
  });
  if (!wellFormed) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  if (!mappable) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // everyone includes the owner and the group
  *mode = ((owner | others) << 6) | (others << 3) | others;
  return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (sd == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // The caller's buffer must hold at least this many bytes. All zero means an absolute descriptor
  // with no DACL present, which is what SetSecurityDescriptorDacl expects to find.
  memset(sd, 0, SECURITY_DESCRIPTOR_MIN_LENGTH);
  static_cast<BYTE *>(sd)[0] = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
  if (!DescriptorHeaderOk(sd)) {
    return FALSE;
  }
  auto control = Load<WORD>(sd, kSdControlOffset);
  if (control & kSeSelfRelative) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR); // only absolute descriptors are changed
    return FALSE;
  }
  // Both bits are cleared first so that nothing of an earlier call remains; the defaulted bit is
  // set again only together with the present bit.
  control &= static_cast<WORD>(~(kSeDaclPresent | kSeDaclDefaulted));
  if (daclPresent) {
    control |= kSeDaclPresent;
    if (daclDefaulted) {
      control |= kSeDaclDefaulted;
    }
  }
  Store<WORD>(sd, kSdControlOffset, control);
  // Stores the pointer, not a copy, so the ACL must outlive the descriptor's use. Present with a
  // null pointer is a state of its own: the present bit stays set and GetSecurityDescriptorDacl
  // reports TRUE with a null DACL.
  Store<PACL>(sd, kSdAbsoluteDaclOffset, daclPresent ? dacl : nullptr);
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL *daclPresent, PACL *dacl,
                               BOOL *daclDefaulted) {
  if (daclPresent == nullptr || dacl == nullptr || daclDefaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!DescriptorHeaderOk(sd)) {
    return FALSE;
  }
  auto control = Load<WORD>(sd, kSdControlOffset);
  PACL found = nullptr;
  if (control & kSeDaclPresent) {
    // The two forms keep the DACL in different places: a 32-bit offset at 16 here, a pointer at 8
    // in the absolute form. Reading one as the other would give a meaningless address, so the
    // control bit decides. Either way the caller gets a pointer to the ACL itself, not a copy.
    if (control & kSeSelfRelative) {
      auto offset = Load<DWORD>(sd, kSdRelativeDaclOffset);
      found = offset ? reinterpret_cast<PACL>(static_cast<BYTE *>(sd) + offset) : nullptr;
    } else {
      found = Load<PACL>(sd, kSdAbsoluteDaclOffset);
    }
  }
  *daclPresent = (control & kSeDaclPresent) ? TRUE : FALSE;
  *dacl = found;
  *daclDefaulted = (control & kSeDaclDefaulted) ? TRUE : FALSE;
  return TRUE;
}

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            PSID *owner, PSID *group, PACL *dacl, PACL *sacl,
                            PSECURITY_DESCRIPTOR *descriptor) {
  if (type != SE_FILE_OBJECT) {
    return ERROR_INVALID_PARAMETER;
  }
  auto path = wincompat::WideToUtf8(name);
  if (!path) {
    return ERROR_INVALID_NAME;
  }
  struct stat st;
  if (lstat(path->c_str(), &st) != 0) { // a link's own owner, as for a reparse point
    return wincompat::ErrorFromErrno(errno);
  }
  // Only st_uid and st_gid are used from here on. The caller owns the descriptor that results and
  // frees it as one block.
  return OwnerDescriptor(st, info, owner, group, dacl, sacl, descriptor);
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                      PSID *owner, PSID *group, PACL *dacl, PACL *sacl,
                      PSECURITY_DESCRIPTOR *descriptor) {
  using wincompat::HandleKind;
  if (type != SE_FILE_OBJECT) {
    return ERROR_INVALID_PARAMETER;
  }
  wincompat::HandleObject *object = wincompat::LookupHandle(handle, HandleKind::File);
  // A file handle object may carry no descriptor, hence the second test; fstat needs a real one.
  if (object == nullptr || object->Fd() < 0) {
    return ERROR_INVALID_HANDLE;
  }
  struct stat st;
  // Asks about the open file itself, so the answer holds even if its path has since been renamed
  // or removed.
  if (fstat(object->Fd(), &st) != 0) {
    return wincompat::ErrorFromErrno(errno);
  }
  return OwnerDescriptor(st, info, owner, group, dacl, sacl, descriptor);
}

} // extern "C"
