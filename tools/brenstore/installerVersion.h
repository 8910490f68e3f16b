// The tools version an installer declares in its own version resource.
#pragma once

#include <optional>
#include <string>

#include "storeNames.h"

namespace brenstore {

// The product version of the installer's version resource (major, minor and
// patch; the build number is not part of a tools version), read with the
// Windows version-resource calls.  nullopt with *why set, naming the Windows
// error, when the file has none or it cannot be read.
std::optional<ToolsVersion> ReadInstallerVersion(const std::string &path, std::string *why);

} // namespace brenstore
