/* Under Wine every file is owned by the Wine user, and setting an owner
 * succeeds without effect, so no file there is owned by Administrators or
 * SYSTEM.  A test build of the Windows tree (CMake option
 * PT_WIN32_TEST_OWNER_SID, which defines PT_TEST_OWNER_SID) names that one
 * SID, which the owner checks then accept too.  A release build has no such
 * path: there this is always false. */
#pragma once

#include <wincompat/security.h>

#ifdef PT_TEST_OWNER_SID
static inline BOOL BrenTools_IsTestOwner(PSID sid) {
  PSID accepted = NULL;
  if (sid == NULL || !ConvertStringSidToSidW(WSTR(PT_TEST_OWNER_SID), &accepted)) {
    return FALSE;
  }
  BOOL same = EqualSid(sid, accepted);
  LocalFree(accepted);
  return same;
}
#else
static inline BOOL BrenTools_IsTestOwner(PSID sid) {
  (void)sid;
  return FALSE;
}
#endif
