/* On Windows the SDK's own declarations: the trust results are the SDK's
 * error codes (winerror.h). */
#pragma once

#include "wintypes.h"
