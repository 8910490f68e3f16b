/* One-time initialisation.  A callback that returns FALSE leaves the record
 * uninitialised (the next call tries again); one that succeeds stores its
 * context, which every later call hands back without running it.  Callers
 * racing the first run wait for it to finish. */
#pragma once

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef union _INIT_ONCE {
  PVOID Ptr;
} INIT_ONCE, *PINIT_ONCE, *LPINIT_ONCE;

#define INIT_ONCE_STATIC_INIT {0}
/* the low bits of a context are the record's own: contexts must be aligned */
#define INIT_ONCE_CTX_RESERVED_BITS 2

typedef BOOL(CALLBACK *PINIT_ONCE_FN)(PINIT_ONCE initOnce, PVOID parameter, PVOID *context);

void InitOnceInitialize(PINIT_ONCE initOnce);
/* FALSE when the callback failed (its error stays in GetLastError) or the
 * context it gave has reserved bits set (ERROR_INVALID_PARAMETER). */
BOOL InitOnceExecuteOnce(PINIT_ONCE initOnce, PINIT_ONCE_FN initFn, PVOID parameter,
                         LPVOID *context);

#ifdef __cplusplus
}
#endif
