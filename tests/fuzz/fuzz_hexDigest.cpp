// Arbitrary text as an expected digest: the hex conversion alone, and the
// whole digest check of a small file against it.
#include <cstdlib>
#include <string>

#include <fileUtil.h>

#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzsupport::QuietLogs();
  static const uint8_t kContent[] = {'a', 'b', 'c'};
  static const std::string path = fuzzsupport::WriteInputFile("installer", kContent, sizeof(kContent));
  const std::string text(reinterpret_cast<const char *>(data), size); // c_str() ends at a NUL
  free(CTHexToBytes(text.c_str()));
  PTUtil_FileComputeSha256(path.c_str(), text.c_str());
  return 0;
}
