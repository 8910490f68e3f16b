// Arbitrary bytes as a PE image (its first two bytes forced to "MZ", so that
// every input reaches the PE reader): the version-resource reader on bytes,
// then VerQueryValueW's root lookup on the block it yields.  The block must
// be self-contained: the lookup stays inside it, and a smaller buffer is
// refused without being written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <versionParse.h>

#include "fuzzSupport.h"

namespace {

[[noreturn]] void Broken(const char *what) {
  fprintf(stderr, "fuzz_peVersion: %s\n", what);
  abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  if (image.size() >= 2) {
    image[0] = 'M';
    image[1] = 'Z';
  }
  size_t needed = 0;
  DWORD error = WinCompat_ParseVersionResource(image.data(), image.size(), nullptr, 0, &needed);
  if (error != ERROR_INSUFFICIENT_BUFFER) {
    if (needed != 0 || error == ERROR_SUCCESS) {
      Broken("a failure reported a size");
    }
    return 0;
  }
  if (needed < 40 || needed > 0xFFFF) {
    Broken("block size out of range");
  }
  std::vector<uint8_t> small(needed - 1, 0xA5);
  size_t again = 0;
  if (WinCompat_ParseVersionResource(image.data(), image.size(), small.data(), small.size(),
                                     &again) != ERROR_INSUFFICIENT_BUFFER ||
      again != needed || small != std::vector<uint8_t>(needed - 1, 0xA5)) {
    Broken("a short buffer was not refused whole");
  }
  std::vector<uint8_t> block(needed);
  if (WinCompat_ParseVersionResource(image.data(), image.size(), block.data(), block.size(),
                                     &again) != ERROR_SUCCESS ||
      again != needed) {
    Broken("the second read differs");
  }
  size_t offset = 0;
  size_t length = 0;
  if (WinCompat_LocateFixedFileInfo(block.data(), block.size(), &offset, &length) !=
          ERROR_SUCCESS ||
      offset + length > block.size() || (block[0] | (block[1] << 8)) != static_cast<int>(needed)) {
    Broken("the block does not answer its own root query");
  }
  return 0;
}
