// Keeping store requests inside the store folder.
#pragma once

#include <optional>
#include <string>

namespace brenhost {

// The path below the store folder for a decoded request path ("/a/b.json"
// gives "a/b.json", "/" gives ""), or nullopt when it does not stay inside:
// a ".." segment, no leading '/', or a NUL.  Empty and "." segments drop out.
std::optional<std::string> StoreRelativePath(const std::string &decodedPath);

// Opens relative (from StoreRelativePath) for reading below the folder
// storeFd, resolving every component beneath it: a symbolic link that points
// out of the store fails with EXDEV, as do magic links.  Never blocks: a FIFO
// or a device opens at once, so the caller checks that it got a regular file.
// -1 with errno set.
int OpenBeneath(int storeFd, const std::string &relative);

} // namespace brenhost
