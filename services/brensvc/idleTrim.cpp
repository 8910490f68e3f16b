// The service's memory trim at idle.
#include "idleTrim.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib.h>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21 /* Linux 5.4 */
#endif

namespace brensvc {

namespace {

// statm's second figure, read and parsed without stdio: after the page-out,
// code that only this process ran would have to come back from disk
long ResidentKiB() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) {
    return -1;
  }
  buf[n] = '\0';
  const char *p = strchr(buf, ' ');
  if (p == nullptr) {
    return -1;
  }
  long pages = 0;
  for (p++; *p >= '0' && *p <= '9'; p++) {
    pages = pages * 10 + (*p - '0');
  }
  return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Range {
  unsigned long start, end;
};

} // namespace

IdleTrimResult TrimIdleMemory(const IdleTrimNotice &beforePageOut) {
  IdleTrimResult result;
  result.rssBeforeKiB = ResidentKiB();
  malloc_trim(0);
  // every range first, then the page-outs back to back, so that no parsing
  // runs on code just paged out
  std::vector<Range> ranges;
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
      // the code running this loop stays: paged out, it would fault straight back
      const auto self = reinterpret_cast<unsigned long>(&TrimIdleMemory);
      if (self >= start && self < end) {
        continue;
      }
      ranges.push_back({start, end});
    }
  }
  if (beforePageOut) {
    beforePageOut(ResidentKiB(), ranges.size());
  }
  for (const Range &r : ranges) {
    if (madvise(reinterpret_cast<void *>(r.start), r.end - r.start, MADV_PAGEOUT) == 0) {
      result.mappingsPagedOut++;
    }
  }
  result.rssAfterKiB = ResidentKiB();
  return result;
}

} // namespace brensvc
