// What the fuzz targets share: a private folder for their input files and a
// quiet log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// Lines are still formatted (so format faults show), then dropped: a fuzzer
// must not flood its output.
void QuietLogs();
// The path of a root-owned plain file in this process's private folder
// (removed at exit) that holds exactly these bytes.
std::string WriteInputFile(const char *name, const uint8_t *data, size_t size);

} // namespace fuzzsupport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
