/*
 * Tries one fixed sign-file path first, then falls back to a glob over the kbuild folders and
 * takes the last match in glob's sorted order.
 */
#include "signFile.h"

#include <glob.h>
#include <unistd.h>

namespace testsupport {

std::string SignFileProgram() {
  const char *preferred = "/usr/lib/linux-kbuild-6.1/scripts/sign-file";
  if (access(preferred, X_OK) == 0) {
    return preferred;
  }
  std::string found;
  glob_t matches;
  if (glob("/usr/lib/linux-kbuild-*/scripts/sign-file", 0, nullptr, &matches) == 0 &&
      matches.gl_pathc > 0) {
    found = matches.gl_pathv[matches.gl_pathc - 1];
  }
  globfree(&matches);
  return found;
}

} // namespace testsupport
