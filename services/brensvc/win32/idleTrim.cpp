// What the service gives back once its work is over, on Windows: the
// heaps' free blocks, and the working set, which the system pages out as it
// needs (the next run takes back what it uses).
#include "../idleTrim.h"

#include <windows.h>
#include <psapi.h>

#include <vector>

namespace brensvc {

namespace {

long ResidentKiB() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    return 0;
  }
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

} // namespace

IdleTrimResult TrimIdleMemory(const IdleTrimNotice &beforePageOut) {
  IdleTrimResult result;
  result.rssBeforeKiB = ResidentKiB();
  std::vector<HANDLE> heaps(64);
  DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  if (count > heaps.size()) {
    heaps.resize(count);
    count = GetProcessHeaps(count, heaps.data());
  }
  for (DWORD i = 0; i < count && i < heaps.size(); i++) {
    HeapCompact(heaps[i], 0);
  }
  result.rssAfterKiB = ResidentKiB();
  if (beforePageOut) {
    beforePageOut(result.rssAfterKiB, 0);
  }
  // (SIZE_T)-1 twice: empty the working set
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
  return result;
}

} // namespace brensvc
