/* On Windows the SDK's own declarations. */
#pragma once

#include "security.h"
