/* Code-signing trust of a downloaded file. */
#pragma once

#include <stdint.h>

#include <wincompat/wintypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when path carries an appended signature (the signed-kernel-module
 * format) that verifies against the configured trust anchors ([brentools]
 * trust-anchors of the configuration given to BrenTools_SetConfig);
 * otherwise nonzero with the cause in GetLastError() as a Windows trust
 * code (TRUST_E_*, CERT_E_*). */
LONG System_VerifyTrust(const char *path);

#ifdef __cplusplus
}
#endif
