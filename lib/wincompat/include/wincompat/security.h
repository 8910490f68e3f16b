/* Security identifiers, ACLs and security descriptors.
 * SID mapping of this port: uid 0 is BUILTIN\Administrators (S-1-5-32-544);
 * any other uid n is S-1-22-1-n and gid n is S-1-22-2-n; Everyone is S-1-1-0. */
#pragma once

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

#define SID_MAX_SUB_AUTHORITIES 15
#define SID_REVISION 1

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1]; /* SubAuthorityCount entries */
} SID;
typedef void *PSID;

#define SECURITY_NULL_SID_AUTHORITY {{0, 0, 0, 0, 0, 0}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
#define SECURITY_UNIX_AUTHORITY {{0, 0, 0, 0, 0, 22}}
#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define SECURITY_UNIX_USER_RID 1u
#define SECURITY_UNIX_GROUP_RID 2u

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID *sid);
PVOID FreeSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL CopySid(DWORD destLength, PSID dest, PSID source);
BOOL EqualSid(PSID a, PSID b);
BOOL IsValidSid(PSID sid);

/* The SID of a uid or gid under the mapping above; a new SID freed with FreeSid. */
PSID WinCompat_SidFromUid(uint32_t uid);
PSID WinCompat_SidFromGid(uint32_t gid);
/* The uid a SID stands for; FALSE when it names no user (Everyone, a gid). */
BOOL WinCompat_SidToUid(PSID sid, uint32_t *uid);

/* access masks */
typedef DWORD ACCESS_MASK;
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

/* ACLs, built only through SetEntriesInAclW */
typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

typedef enum _TRUSTEE_FORM {
  TRUSTEE_IS_SID = 0,
  TRUSTEE_IS_NAME = 1,
  TRUSTEE_BAD_FORM = 2,
} TRUSTEE_FORM;

typedef enum _TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_DOMAIN = 3,
  TRUSTEE_IS_ALIAS = 4,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
} TRUSTEE_TYPE;

typedef enum _MULTIPLE_TRUSTEE_OPERATION {
  NO_MULTIPLE_TRUSTEE = 0,
} MULTIPLE_TRUSTEE_OPERATION;

typedef struct _TRUSTEE_W {
  struct _TRUSTEE_W *pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName; /* a PSID when TrusteeForm is TRUSTEE_IS_SID */
} TRUSTEE_W;

typedef enum _ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
} ACCESS_MODE;

#define NO_INHERITANCE 0x0u

typedef struct _EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
} EXPLICIT_ACCESS_W, *PEXPLICIT_ACCESS_W;

/* Returns an error code (not through GetLastError); the new ACL is freed with LocalFree. */
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL *newAcl);

/* security descriptors: absolute form only */
#define SECURITY_DESCRIPTOR_MIN_LENGTH 20u
#define SECURITY_DESCRIPTOR_REVISION 1u

typedef PVOID PSECURITY_DESCRIPTOR;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL *daclPresent, PACL *dacl,
                               BOOL *daclDefaulted);

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* Reads an ACL back as the owner-and-mode permissions it maps to on this
 * port: Administrators entries give the owner root its rights, Everyone
 * entries the rights of others.  FALSE for an ACL this port cannot map. */
BOOL WinCompat_AclToMode(PACL acl, uint32_t *mode);

/* owner queries of files */
typedef enum _SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
} SE_OBJECT_TYPE;

typedef DWORD SECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u

/* Both return an error code; *descriptor is freed with LocalFree and *owner
 * points into it. Symbolic links are not followed by GetNamedSecurityInfoW. */
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            PSID *owner, PSID *group, PACL *dacl, PACL *sacl,
                            PSECURITY_DESCRIPTOR *descriptor);
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                      PSID *owner, PSID *group, PACL *dacl, PACL *sacl,
                      PSECURITY_DESCRIPTOR *descriptor);

#ifdef __cplusplus
}
#endif
