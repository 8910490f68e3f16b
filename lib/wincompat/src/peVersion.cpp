// The RT_VERSION resource of a PE32/PE32+ image, read along the PE/COFF
// layout, trusting nothing in the file:
//
//   DOS header ("MZ", e_lfanew at 0x3C) -> "PE\0\0" -> COFF file header
//   -> optional header (magic 0x10b PE32 / 0x20b PE32+) -> data directory 2
//   (resource table RVA, size) -> section table (RVA to file offset)
//   -> resource directory: type 16 by ID -> name ID 1 (VS_VERSION_INFO)
//   -> language (the first entry) -> data entry (RVA, size) -> VS_VERSIONINFO
//
// Every offset is checked against the structure that holds it with 64-bit
// arithmetic on 32-bit fields (no sum can wrap); counts are capped; the
// directory walk has exactly three levels and refuses a directory offset
// seen before, so a directory that refers back to itself cannot loop.
#include "versionParse.h"

#include <array>

namespace wincompat::version {

namespace {

constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr size_t kDosHeaderSize = 64;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
// the Windows loader takes at most 96 sections; more is no image it would run
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr size_t kDirectoryHeaderSize = 16;
constexpr size_t kDirectoryEntrySize = 8;
constexpr size_t kDataEntrySize = 16;
// far above what any image carries in one directory (types, names or languages)
constexpr uint32_t kMaxDirectoryEntries = 4096;
constexpr uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr uint32_t kNameIsStringFlag = 0x80000000u;
constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kVersionInfoId = 1; // VS_VERSION_INFO, the one name Windows looks for

struct Section {
  uint32_t virtualAddress;
  uint32_t virtualSize;
  uint32_t rawSize;
  uint32_t rawOffset;
};

struct Entry {
  uint32_t name;   // an ID, or a string offset with kNameIsStringFlag
  uint32_t target; // a subdirectory offset with kSubdirectoryFlag, else a data entry offset
};

class PeImage {
public:
  explicit PeImage(const ImageSource &image) : image_(image) {}

  DWORD Read(std::vector<uint8_t> &block);

private:
  DWORD ReadHeaders();
  // the file offset of [rva, rva + length) when a section holds it all in
  // the file's own bytes (not in the zero-filled tail of the section)
  bool MapRva(uint64_t rva, uint64_t length, uint64_t *offset) const;
  // `length` bytes at an offset inside the resource table
  bool ReadResource(uint64_t offset, void *out, size_t length) const;
  DWORD ReadDirectory(uint32_t offset, std::vector<Entry> &entries);

  const ImageSource &image_;
  std::vector<Section> sections_;
  uint32_t resourceRva_ = 0;
  uint32_t resourceSize_ = 0;
  std::array<uint32_t, 3> visited_ = {};
  size_t visitedCount_ = 0;
};

DWORD PeImage::ReadHeaders() {
  uint8_t dos[kDosHeaderSize];
  if (!image_.Read(0, dos, sizeof(dos))) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint64_t peOffset = Le32(dos + 0x3C);
  uint8_t coff[4 + kCoffHeaderSize];
  if (!image_.Read(peOffset, coff, sizeof(coff)) || memcmp(coff, "PE\0\0", 4) != 0) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint32_t sectionCount = Le16(coff + 4 + 2);
  const uint32_t optionalSize = Le16(coff + 4 + 16);
  const uint64_t optionalOffset = peOffset + sizeof(coff);
  if (sectionCount > kMaxSections || optionalSize < 2) {
    return ERROR_BAD_EXE_FORMAT;
  }
  std::vector<uint8_t> optional(optionalSize);
  if (!image_.Read(optionalOffset, optional.data(), optional.size())) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint16_t magic = Le16(optional.data());
  size_t countAt; // NumberOfRvaAndSizes; the data directory follows it
  if (magic == kMagicPe32) {
    countAt = 92;
  } else if (magic == kMagicPe32Plus) {
    countAt = 108;
  } else {
    return ERROR_BAD_EXE_FORMAT;
  }
  if (optional.size() < countAt + 4) {
    return ERROR_BAD_EXE_FORMAT;
  }
  // only the directories that both the count names and the optional header
  // holds exist; the others are absent, as they are to the loader
  const uint64_t named = Le32(optional.data() + countAt);
  const uint64_t held = (optional.size() - countAt - 4) / 8;
  const uint64_t directoryCount = named < held ? named : held;
  if (directoryCount > kResourceDirectoryIndex) {
    const uint8_t *entry = optional.data() + countAt + 4 + 8 * kResourceDirectoryIndex;
    resourceRva_ = Le32(entry);
    resourceSize_ = Le32(entry + 4);
  }

  std::vector<uint8_t> table(static_cast<size_t>(sectionCount) * kSectionHeaderSize);
  if (!image_.Read(optionalOffset + optionalSize, table.data(), table.size())) {
    return ERROR_BAD_EXE_FORMAT;
  }
  sections_.reserve(sectionCount);
  for (uint32_t i = 0; i < sectionCount; i++) {
    const uint8_t *header = table.data() + static_cast<size_t>(i) * kSectionHeaderSize;
    sections_.push_back(
        Section{Le32(header + 12), Le32(header + 8), Le32(header + 16), Le32(header + 20)});
  }
  return ERROR_SUCCESS;
}

bool PeImage::MapRva(uint64_t rva, uint64_t length, uint64_t *offset) const {
  for (const Section &s : sections_) {
    // a section spans VirtualSize in memory (SizeOfRawData when that is 0)
    const uint64_t span = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    if (rva < s.virtualAddress || rva - s.virtualAddress >= span) {
      continue;
    }
    const uint64_t within = rva - s.virtualAddress;
    if (!InRange(within, length, span) || !InRange(within, length, s.rawSize)) {
      return false; // runs past the section, or into its zero-filled tail
    }
    *offset = static_cast<uint64_t>(s.rawOffset) + within;
    return InRange(*offset, length, image_.Size());
  }
  return false;
}

bool PeImage::ReadResource(uint64_t offset, void *out, size_t length) const {
  uint64_t at = 0;
  return InRange(offset, length, resourceSize_) &&
         MapRva(static_cast<uint64_t>(resourceRva_) + offset, length, &at) &&
         image_.Read(at, out, length);
}

DWORD PeImage::ReadDirectory(uint32_t offset, std::vector<Entry> &entries) {
  entries.clear();
  for (size_t i = 0; i < visitedCount_; i++) {
    if (visited_[i] == offset) {
      return ERROR_BAD_EXE_FORMAT; // refers back to a directory on the path: a loop
    }
  }
  if (visitedCount_ == visited_.size()) {
    return ERROR_BAD_EXE_FORMAT; // deeper than type, name and language
  }
  visited_[visitedCount_++] = offset;

  uint8_t header[kDirectoryHeaderSize];
  if (!ReadResource(offset, header, sizeof(header))) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint32_t count = static_cast<uint32_t>(Le16(header + 12)) + Le16(header + 14);
  if (count > kMaxDirectoryEntries) {
    return ERROR_BAD_EXE_FORMAT;
  }
  std::vector<uint8_t> raw(static_cast<size_t>(count) * kDirectoryEntrySize);
  if (!ReadResource(static_cast<uint64_t>(offset) + kDirectoryHeaderSize, raw.data(), raw.size())) {
    return ERROR_BAD_EXE_FORMAT;
  }
  entries.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = raw.data() + static_cast<size_t>(i) * kDirectoryEntrySize;
    entries.push_back(Entry{Le32(e), Le32(e + 4)});
  }
  return ERROR_SUCCESS;
}

DWORD PeImage::Read(std::vector<uint8_t> &block) {
  DWORD error = ReadHeaders();
  if (error != ERROR_SUCCESS) {
    return error;
  }
  if (resourceRva_ == 0 || resourceSize_ == 0) {
    return ERROR_RESOURCE_DATA_NOT_FOUND;
  }

  // type: RT_VERSION, by ID
  std::vector<Entry> entries;
  if ((error = ReadDirectory(0, entries)) != ERROR_SUCCESS) {
    return error;
  }
  const Entry *type = nullptr;
  for (const Entry &e : entries) {
    if ((e.name & kNameIsStringFlag) == 0 && e.name == kRtVersion) {
      type = &e;
      break;
    }
  }
  if (type == nullptr) {
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  if ((type->target & kSubdirectoryFlag) == 0) {
    return ERROR_BAD_EXE_FORMAT;
  }

  // name: VS_VERSION_INFO (ID 1) only, as Windows' own reader takes it; a
  // version resource under another name (distlib's launchers use 102) is not
  // the file's version
  if ((error = ReadDirectory(type->target & ~kSubdirectoryFlag, entries)) != ERROR_SUCCESS) {
    return error;
  }
  if (entries.empty()) {
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  const Entry *name = nullptr;
  for (const Entry &e : entries) {
    if ((e.name & kNameIsStringFlag) == 0 && e.name == kVersionInfoId) {
      name = &e;
      break;
    }
  }
  if (name == nullptr) {
    return ERROR_RESOURCE_DATA_NOT_FOUND;
  }
  if ((name->target & kSubdirectoryFlag) == 0) {
    return ERROR_BAD_EXE_FORMAT;
  }

  // language: the first entry, which must lead to data
  if ((error = ReadDirectory(name->target & ~kSubdirectoryFlag, entries)) != ERROR_SUCCESS) {
    return error;
  }
  if (entries.empty()) {
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  if ((entries.front().target & kSubdirectoryFlag) != 0) {
    return ERROR_BAD_EXE_FORMAT;
  }
  uint8_t dataEntry[kDataEntrySize];
  if (!ReadResource(entries.front().target, dataEntry, sizeof(dataEntry))) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint32_t dataRva = Le32(dataEntry);
  const uint32_t dataSize = Le32(dataEntry + 4);

  // the VS_VERSIONINFO bytes: at most one block's worth of them is read
  const size_t wanted = dataSize < kMaxBlockSize ? dataSize : kMaxBlockSize;
  if (wanted < kValueOffset) {
    return ERROR_INVALID_DATA;
  }
  uint64_t at = 0;
  if (!MapRva(dataRva, wanted, &at)) {
    return ERROR_BAD_EXE_FORMAT;
  }
  block.resize(wanted);
  if (!image_.Read(at, block.data(), block.size())) {
    block.clear();
    return ERROR_BAD_EXE_FORMAT;
  }
  size_t valueOffset = 0;
  size_t valueLength = 0;
  error = WinCompat_LocateFixedFileInfo(block.data(), block.size(), &valueOffset, &valueLength);
  if (error != ERROR_SUCCESS) {
    block.clear();
    return error;
  }
  block.resize(Le16(block.data())); // the structure itself, without the resource's padding
  return ERROR_SUCCESS;
}

} // namespace

DWORD ReadPeVersionBlock(const ImageSource &image, std::vector<uint8_t> &block) {
  PeImage pe(image);
  DWORD error = pe.Read(block);
  if (error != ERROR_SUCCESS) {
    block.clear();
  }
  return error;
}

} // namespace wincompat::version
