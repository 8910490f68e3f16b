// printf into a std::string, of any length (strings.cpp).
#pragma once

#include <string>

#include <glib.h>

namespace brentools {

std::string Printf(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

} // namespace brentools
