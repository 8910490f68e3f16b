/* On Windows the SDK's own declarations. */
#pragma once

#include "wintypes.h"

#include <winreg.h>
