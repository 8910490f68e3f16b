// Private to lib/wincompat: the readers behind the version-resource calls.
//
// An image is read through an ImageSource: bounded reads at offsets, so the
// readers never take in the whole file and the same code runs over a file
// (pread, version.cpp) and over bytes in memory (the fuzz targets).  The
// readers yield a self-contained VS_VERSIONINFO block:
//
//   offset  0  WORD  wLength       bytes of the whole block
//           2  WORD  wValueLength  bytes of the fixed record (52 when complete)
//           4  WORD  wType         0: binary value
//           6  WCHAR szKey[16]     "VS_VERSION_INFO" and its NUL, UTF-16LE
//          38  WORD  padding       to the next DWORD boundary
//          40  VS_FIXEDFILEINFO    wValueLength bytes, signature 0xFEEF04BD
//          ..  children (StringFileInfo, VarFileInfo): kept for PE, not read
//
// PE (peVersion.cpp): the block is the RT_VERSION resource's bytes as they
// are in the file, cut to its wLength.  ELF (elfVersion.cpp): a block of
// exactly this layout and no children is made from the FDO packaging-metadata
// note's "version".
//
// Error codes (DWORD, as GetLastError would report them):
//   ERROR_BAD_EXE_FORMAT           neither PE nor ELF, or a damaged image:
//                                  truncated, an offset or size outside the
//                                  file or its section, a count over its cap,
//                                  a resource directory that loops
//   ERROR_RESOURCE_DATA_NOT_FOUND  a PE image without a resource directory
//   ERROR_RESOURCE_TYPE_NOT_FOUND  a resource directory without RT_VERSION;
//                                  an ELF image without the note, or whose
//                                  note's "version" is not three 16-bit numbers
//   ERROR_INVALID_DATA             an RT_VERSION resource that is not a
//                                  well-formed VS_VERSIONINFO block
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <wincompat/version.h>

extern "C" {

/* The version block of the image held in data[0, size): the bytes that
 * GetFileVersionInfoW would write for a file holding them.
 * ERROR_SUCCESS: *needed is the block's size and the block is in out.
 * ERROR_INSUFFICIENT_BUFFER: *needed is the block's size, out is untouched
 * (capacity 0 with out NULL asks for the size).  Any other code: the image
 * has no usable version resource (see above), *needed is 0.
 * Exported for the fuzz targets, which feed bytes without files. */
DWORD WinCompat_ParseVersionResource(const uint8_t *data, size_t size, uint8_t *out,
                                     size_t capacity, size_t *needed);

/* What VerQueryValueW(block, "\\") finds: the offset and length in bytes of
 * the fixed record inside a VS_VERSIONINFO block of which `available` bytes
 * may be read.  ERROR_SUCCESS, or ERROR_INVALID_DATA for a block that is not
 * well formed (wLength under 40 or over `available`, another key, a value
 * running past wLength, a value of 4 bytes or more without the signature).
 * A record shorter than 52 bytes is reported with its real length. */
DWORD WinCompat_LocateFixedFileInfo(const uint8_t *block, size_t available, size_t *offset,
                                    size_t *length);
}

namespace wincompat::version {

constexpr uint32_t kFixedInfoSignature = 0xFEEF04BDu;
constexpr size_t kFixedInfoSize = 52;     // sizeof(VS_FIXEDFILEINFO)
constexpr size_t kKeyOffset = 6;          // after wLength, wValueLength, wType
constexpr size_t kKeyUnits = 16;          // "VS_VERSION_INFO" and its NUL
constexpr size_t kValueOffset = 40;       // kKeyOffset + 32, DWORD-aligned
constexpr size_t kMaxBlockSize = 0xFFFFu; // wLength is a WORD
// Files above this size are refused with ERROR_FILE_TOO_LARGE before any read.
constexpr uint64_t kMaxImageSize = 256ull << 20;

// Bytes of an image, read at offsets.
class ImageSource {
public:
  virtual ~ImageSource() = default;
  virtual uint64_t Size() const = 0;
  // Exactly `length` bytes at `offset`; false when the range is not wholly
  // inside the image or the read failed.
  virtual bool Read(uint64_t offset, void *out, size_t length) const = 0;
};

class MemorySource final : public ImageSource {
public:
  MemorySource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void *out, size_t length) const override {
    if (offset > size_ || length > size_ - offset) {
      return false;
    }
    if (length != 0) {
      memcpy(out, data_ + offset, length);
    }
    return true;
  }

private:
  const uint8_t *data_;
  size_t size_;
};

// true when [offset, offset + length) lies within [0, limit), without overflow
inline bool InRange(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

inline uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t *p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// The version block of an image (dispatch on its first bytes), as above.
DWORD ReadVersionBlock(const ImageSource &image, std::vector<uint8_t> &block);
// The readers for one format each; the image's magic is already known.
DWORD ReadPeVersionBlock(const ImageSource &image, std::vector<uint8_t> &block);
DWORD ReadElfVersionBlock(const ImageSource &image, std::vector<uint8_t> &block);

// A VS_VERSIONINFO block of the layout above, without children, holding info.
std::vector<uint8_t> MakeVersionBlock(const VS_FIXEDFILEINFO &info);

} // namespace wincompat::version
