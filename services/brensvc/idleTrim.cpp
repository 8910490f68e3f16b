// The service's memory trim at idle.
#include "idleTrim.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib.h>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21 /* Linux 5.4 */
#endif

namespace brensvc {

namespace {

long ResidentKiB() {
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents("/proc/self/statm", &text, nullptr, nullptr)) {
    return -1;
  }
  unsigned long size = 0, resident = 0;
  if (sscanf(text, "%lu %lu", &size, &resident) != 2) {
    return -1;
  }
  return static_cast<long>(resident * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) / 1024);
}

} // namespace

IdleTrimResult TrimIdleMemory() {
  IdleTrimResult result;
  result.rssBeforeKiB = ResidentKiB();
  malloc_trim(0);
  g_autofree gchar *maps = nullptr;
  if (g_file_get_contents("/proc/self/maps", &maps, nullptr, nullptr)) {
    g_auto(GStrv) lines = g_strsplit(maps, "\n", -1);
    for (gchar **line = lines; *line != nullptr; line++) {
      unsigned long start = 0, end = 0;
      char perms[5] = {};
      int pathAt = 0;
      // "start-end perms offset dev inode path"
      if (sscanf(*line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &pathAt) < 3 ||
          pathAt == 0 || (*line)[pathAt] != '/') {
        continue; // anonymous memory, the stack, the heap, vDSO
      }
      // written pages (relocations, data) would need swap; a shared mapping
      // is another process's business
      if (perms[1] != '-' || perms[3] != 'p' || g_str_has_prefix(*line + pathAt, "/dev/")) {
        continue;
      }
      if (madvise(reinterpret_cast<void *>(start), end - start, MADV_PAGEOUT) == 0) {
        result.mappingsPagedOut++;
      }
    }
  }
  result.rssAfterKiB = ResidentKiB();
  return result;
}

} // namespace brensvc
