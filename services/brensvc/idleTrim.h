// What the service gives back once its work is over (a run has ended and
// the service waits an hour for the next): the heap's free pages, and the
// file pages (curl's, OpenSSL's and the rest of the code a run used) that
// only this process holds.  The next run reads them back as it needs them.
#pragma once

namespace brensvc {

struct IdleTrimResult {
  long rssBeforeKiB = 0;
  long rssAfterKiB = 0;
  unsigned mappingsPagedOut = 0;
};

// malloc_trim(0), then MADV_PAGEOUT of every private read-only file mapping
// (the kernel leaves alone the pages other processes map too)
IdleTrimResult TrimIdleMemory();

} // namespace brensvc
