/* On Windows the SDK's own declarations: the trust results are the SDK's
 * error codes (winerror.h). */
#pragma once

#include "wintypes.h"

/* a Win32 error code as an HRESULT (FACILITY_WIN32), usable where a
 * constant must be (a case label); the SDK's HRESULT_FROM_WIN32 may be an
 * inline function */
#define WINCOMPAT_HRESULT_FROM_WIN32(code)                                                         \
  ((HRESULT)((code) == 0 ? 0u : (((DWORD)(code)&0x0000FFFFu) | 0x80070000u)))
