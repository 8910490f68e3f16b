// The VS_VERSIONINFO block: finding its fixed record, making one, and the
// dispatch from an image's first bytes to its reader.  Nothing here uses the
// rest of the layer (no last-error state), so the fuzz targets compile this
// file with the readers on their own.
#include "versionParse.h"

namespace wincompat::version {

namespace {

// Builds and checks version blocks, and picks the reader for an image by its first bytes.
// MakeVersionBlock lays out lengths, key and fixed record at the same offsets that
// WinCompat_LocateFixedFileInfo verifies, so the two must change together.
// WinCompat_ParseVersionResource runs ReadVersionBlock over bytes in memory and copies the result
// out. Errors are returned as codes.
constexpr char16_t kVersionKey[kKeyUnits] = u"VS_VERSION_INFO";

// Low byte first on any host: 0x0102 is stored as 02 01. The caller must have sized the vector,
// since the index is not checked.
void PutLe16(std::vector<uint8_t> &out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(std::vector<uint8_t> &out, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; i++) {
    out[at + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
  }
}

} // namespace

std::vector<uint8_t> MakeVersionBlock(const VS_FIXEDFILEINFO &info) {
  // Zero filling covers the bytes between the key and the value that nothing below writes.
  std::vector<uint8_t> block(kValueOffset + kFixedInfoSize, 0);
  PutLe16(block, 0, static_cast<uint16_t>(block.size()));
  PutLe16(block, 2, static_cast<uint16_t>(kFixedInfoSize));
  PutLe16(block, 4, 0); // binary value
  for (size_t i = 0; i < kKeyUnits; i++) {
    PutLe16(block, kKeyOffset + 2 * i, static_cast<uint16_t>(kVersionKey[i]));
  }
  const DWORD fields[] = {info.dwSignature,     info.dwStrucVersion,     info.dwFileVersionMS,
                          info.dwFileVersionLS, info.dwProductVersionMS, info.dwProductVersionLS,
                          info.dwFileFlagsMask, info.dwFileFlags,        info.dwFileOS,
                          info.dwFileType,      info.dwFileSubtype,      info.dwFileDateMS,
                          info.dwFileDateLS};
  // Thirteen DWORDs make 52 bytes; a field added or dropped here fails to compile instead of
  // shifting the record.
  static_assert(sizeof(fields) == kFixedInfoSize);
  for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); i++) {
    PutLe32(block, kValueOffset + 4 * i, fields[i]);
  }
  return block;
}

// Clears the block first, so an unrecognised image leaves it empty. An image too short for a
// magic, or whose first bytes cannot be read, also ends as ERROR_BAD_EXE_FORMAT.
DWORD ReadVersionBlock(const ImageSource &image, std::vector<uint8_t> &block) {
  block.clear();
  uint8_t magic[4] = {};
  const uint64_t size = image.Size();
  if (size >= 2 && image.Read(0, magic, 2) && magic[0] == 'M' && magic[1] == 'Z') {
    return ReadPeVersionBlock(image, block);
  }
  if (size >= 4 && image.Read(0, magic, 4) && magic[0] == 0x7F && magic[1] == 'E' &&
      magic[2] == 'L' && magic[3] == 'F') {
    return ReadElfVersionBlock(image, block);
  }
  return ERROR_BAD_EXE_FORMAT;
}

} // namespace wincompat::version

using namespace wincompat::version;

extern "C" DWORD WinCompat_LocateFixedFileInfo(const uint8_t *block, size_t available,
                                               size_t *offset, size_t *length) {
  if (block == nullptr || offset == nullptr || length == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *offset = 0;
  *length = 0;
  // Must precede the reads below, which touch the header and key.
  if (available < kValueOffset) {
    return ERROR_INVALID_DATA;
  }
  const size_t total = Le16(block);
  const size_t valueLength = Le16(block + 2);
  // The length the block claims may be smaller than what is available, but not larger.
  if (total < kValueOffset || total > available) {
    return ERROR_INVALID_DATA;
  }
  for (size_t i = 0; i < kKeyUnits; i++) {
    if (Le16(block + kKeyOffset + 2 * i) != static_cast<uint16_t>(kVersionKey[i])) {
      return ERROR_INVALID_DATA;
    }
  }
  // total is at least kValueOffset here, so the subtraction cannot wrap. A block from
  // MakeVersionBlock fits exactly: 52 against 52.
  if (valueLength > total - kValueOffset) {
    return ERROR_INVALID_DATA;
  }
  // A value shorter than 4 bytes has no signature to compare and is accepted, including an empty
  // one.
  if (valueLength >= 4 && Le32(block + kValueOffset) != kFixedInfoSignature) {
    return ERROR_INVALID_DATA;
  }
  *offset = kValueOffset;
  *length = valueLength;
  return ERROR_SUCCESS;
}

extern "C" DWORD WinCompat_ParseVersionResource(const uint8_t *data, size_t size, uint8_t *out,
                                                size_t capacity, size_t *needed) {
  if (needed != nullptr) {
    *needed = 0;
  }
  if ((data == nullptr && size != 0) || (out == nullptr && capacity != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Gives the memory source a non-null pointer when the caller passes null with size 0.
  static const uint8_t kNothing = 0;
  MemorySource image(data != nullptr ? data : &kNothing, size);
  std::vector<uint8_t> block;
  DWORD error = ReadVersionBlock(image, block);
  if (error != ERROR_SUCCESS) {
    return error;
  }
  // Stored before the capacity check, so a call with a null buffer and capacity 0 learns the size.
  if (needed != nullptr) {
    *needed = block.size();
  }
  if (capacity < block.size()) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  memcpy(out, block.data(), block.size());
  return ERROR_SUCCESS;
}
