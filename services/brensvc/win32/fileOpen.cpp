// The configuration file's calls on Windows.
#include "../fileOpen.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include <glib.h>

namespace brensvc {

int OpenToRead(const char *path) {
  g_autofree gunichar2 *wide = g_utf8_to_utf16(path, -1, nullptr, nullptr, nullptr);
  if (wide == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return _wopen(reinterpret_cast<const wchar_t *>(wide), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// The file itself is watched; a link's target is not followed.
std::string ResolvedPath(const char *) {
  return "";
}

} // namespace brensvc
