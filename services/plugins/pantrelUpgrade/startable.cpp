// The installer's execute bit, given once its signature is trusted.
#include "fileUtil.h"

#include <sys/stat.h>

#include <cerrno>

gboolean PTUtil_MakeStartable(const char *path, const char **why) {
  if (chmod(path, S_IRWXU) != 0) {
    *why = g_strerror(errno);
    return FALSE;
  }
  return TRUE;
}
