// The small files brenstore reads whole (the key, the certificate, the
// store's collection document): only a plain file, never waiting on a FIFO
// or a device, and never more than a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brenstore {

// The file's bytes; nullopt with *why set (a missing file also sets
// *missing when missing is given).
std::optional<std::string> ReadSmallFile(const std::string &path, size_t maxBytes,
                                         std::string *why, bool *missing = nullptr);

} // namespace brenstore
