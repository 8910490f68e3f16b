// What the service gives back once its work is over (a run has ended and
// the service waits an hour for the next): the heap's free pages, and the
// file pages (curl's, OpenSSL's and the rest of the code a run used) that
// only this process holds.  The next run reads them back as it needs them.
#pragma once

#include <cstddef>
#include <functional>

namespace brensvc {

struct IdleTrimResult {
  long rssBeforeKiB = 0;
  long rssAfterKiB = 0;
  unsigned mappingsPagedOut = 0;
};

// Told what is about to be paged out (the resident KiB after malloc_trim, the
// mappings), before any page is: code that runs after the page-out and that
// only this process used (a log line's formatting) would come back from disk.
using IdleTrimNotice = std::function<void(long rssKiB, size_t mappings)>;

// malloc_trim(0), then MADV_PAGEOUT of every private read-only file mapping
// (the kernel leaves alone the pages other processes map too)
IdleTrimResult TrimIdleMemory(const IdleTrimNotice &beforePageOut = nullptr);

} // namespace brensvc
