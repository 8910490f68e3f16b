/*
 * Allocates zeroed memory or aborts through Panic, and frees it.
 */
#include <brentools/brentools.h>

#include <cstdio>
#include <cstdlib>

extern "C" void bren_free(void *ptr) {
  free(ptr);
}

extern "C" void *UtilSafeMalloc0(size_t size) {
  // calloc(1, 0) may return null, which would look like exhaustion.
  void *mem = calloc(1, size == 0 ? 1 : size);
  if (mem == nullptr) {
    Panic("Unable to allocate %zu bytes\n", size);
  }
  return mem;
}
