// The version of a Linux-native image: the FDO packaging-metadata note
// (https://systemd.io/ELF_PACKAGE_METADATA/, written by `ld --package-metadata`
// into .note.package), owner "FDO", type 0xcafe1a7e, whose descriptor is a
// JSON object such as {"type":"deb","version":"12.4.7"}.  A "version" of
// three decimal numbers a.b.c, each at most 65535, becomes the fixed record's
// product and file version a.b.c.0: MS = (a << 16) | b, LS = c << 16.
//
// ELF32 and ELF64 of either byte order.  The notes are looked for in every
// SHT_NOTE section and, in an image without section headers, in every PT_NOTE
// segment.  Tables and notes are bounds-checked against the file with 64-bit
// arithmetic that cannot wrap (an ELF64 offset may be any 64-bit value), and
// the numbers of headers and of notes walked are capped.
#define JSMN_STRICT
#define JSMN_STATIC
#include <jsmn.h> // first: the tokenizer's definitions live in this unit only

#include "versionParse.h"

#include <string_view>

namespace wincompat::version {

namespace {

constexpr uint32_t kNoteTypePackage = 0xcafe1a7eu;
constexpr char kNoteOwner[] = "FDO"; // namesz 4 with its NUL
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kPtNote = 4;
constexpr uint32_t kMaxHeaders = 4096;         // sections or segments; real images have tens
constexpr uint32_t kMaxNotes = 4096;           // notes walked in one image, all areas together
constexpr uint32_t kMaxDescriptor = 64u << 10; // a package note is a few hundred bytes
constexpr int kMaxTokens = 1024;
constexpr uint16_t kPnXnum = 0xFFFF;

struct NoteArea {
  uint64_t offset;
  uint64_t size;
  uint64_t align;
};

class ElfImage {
public:
  explicit ElfImage(const ImageSource &image) : image_(image) {}

  // ERROR_SUCCESS with the version, or why there is none
  DWORD FindVersion(uint16_t version[3]);

private:
  uint16_t U16(const uint8_t *p) const {
    return big_ ? static_cast<uint16_t>((p[0] << 8) | p[1]) : Le16(p);
  }
  uint32_t U32(const uint8_t *p) const {
    return big_ ? (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                      (static_cast<uint32_t>(p[2]) << 8) | p[3]
                : Le32(p);
  }
  uint64_t U64(const uint8_t *p) const {
    return big_ ? (static_cast<uint64_t>(U32(p)) << 32) | U32(p + 4) : Le64(p);
  }
  // an address-sized field: 4 bytes in ELF32, 8 in ELF64
  uint64_t Addr(const uint8_t *p) const { return is64_ ? U64(p) : U32(p); }

  // the table of `count` entries of `entrySize` bytes (at least `minimum`) at offset
  DWORD ReadTable(uint64_t offset, uint32_t count, uint32_t entrySize, uint32_t minimum,
                  std::vector<uint8_t> &table) const;
  DWORD CollectAreas(std::vector<NoteArea> &areas);
  // ERROR_SUCCESS when the note is found (its descriptor in `descriptor`),
  // ERROR_RESOURCE_TYPE_NOT_FOUND when the area does not hold it
  DWORD SearchArea(const NoteArea &area, std::vector<uint8_t> &descriptor);

  const ImageSource &image_;
  bool is64_ = false;
  bool big_ = false;
  uint32_t notesLeft_ = kMaxNotes;
};

DWORD ElfImage::ReadTable(uint64_t offset, uint32_t count, uint32_t entrySize, uint32_t minimum,
                          std::vector<uint8_t> &table) const {
  table.clear();
  if (count == 0) {
    return ERROR_SUCCESS;
  }
  if (count > kMaxHeaders || entrySize < minimum) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint64_t bytes = static_cast<uint64_t>(count) * entrySize; // < 2^28
  if (!InRange(offset, bytes, image_.Size())) {
    return ERROR_BAD_EXE_FORMAT;
  }
  table.resize(static_cast<size_t>(bytes));
  return image_.Read(offset, table.data(), table.size()) ? ERROR_SUCCESS : ERROR_BAD_EXE_FORMAT;
}

DWORD ElfImage::CollectAreas(std::vector<NoteArea> &areas) {
  uint8_t ident[16];
  if (!image_.Read(0, ident, sizeof(ident)) || ident[6] != 1 /* EV_CURRENT */) {
    return ERROR_BAD_EXE_FORMAT;
  }
  if (ident[4] != 1 && ident[4] != 2) { // ELFCLASS32, ELFCLASS64
    return ERROR_BAD_EXE_FORMAT;
  }
  if (ident[5] != 1 && ident[5] != 2) { // ELFDATA2LSB, ELFDATA2MSB
    return ERROR_BAD_EXE_FORMAT;
  }
  is64_ = ident[4] == 2;
  big_ = ident[5] == 2;

  uint8_t header[64];
  const size_t headerSize = is64_ ? 64 : 52;
  if (!image_.Read(0, header, headerSize)) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint64_t phoff = Addr(header + (is64_ ? 32 : 28));
  const uint64_t shoff = Addr(header + (is64_ ? 40 : 32));
  const uint8_t *counts = header + (is64_ ? 54 : 42); // e_phentsize, e_phnum, e_shentsize, e_shnum
  const uint32_t phentsize = U16(counts);
  uint32_t phnum = U16(counts + 2);
  const uint32_t shentsize = U16(counts + 4);
  uint32_t shnum = U16(counts + 6);
  const uint32_t shdrSize = is64_ ? 64 : 40;
  const uint32_t phdrSize = is64_ ? 56 : 32;

  // extended numbering: the real counts are in the first section header
  std::vector<uint8_t> table;
  if (shoff != 0 && (shnum == 0 || phnum == kPnXnum)) {
    DWORD error = ReadTable(shoff, 1, shentsize, shdrSize, table);
    if (error != ERROR_SUCCESS) {
      return error;
    }
    if (shnum == 0) {
      const uint64_t count = Addr(table.data() + (is64_ ? 32 : 20)); // sh_size
      if (count > kMaxHeaders) {
        return ERROR_BAD_EXE_FORMAT;
      }
      shnum = static_cast<uint32_t>(count);
    }
    if (phnum == kPnXnum) {
      phnum = U32(table.data() + (is64_ ? 44 : 28)); // sh_info
    }
  }

  if (shoff != 0 && shnum != 0) {
    DWORD error = ReadTable(shoff, shnum, shentsize, shdrSize, table);
    if (error != ERROR_SUCCESS) {
      return error;
    }
    for (uint32_t i = 0; i < shnum; i++) {
      const uint8_t *s = table.data() + static_cast<size_t>(i) * shentsize;
      if (U32(s + 4) != kShtNote) {
        continue;
      }
      areas.push_back(is64_ ? NoteArea{U64(s + 24), U64(s + 32), U64(s + 48)}
                            : NoteArea{U32(s + 16), U32(s + 20), U32(s + 32)});
    }
    return ERROR_SUCCESS;
  }

  // no section headers (a stripped-down image): the segments
  if (phoff != 0 && phnum != 0) {
    DWORD error = ReadTable(phoff, phnum, phentsize, phdrSize, table);
    if (error != ERROR_SUCCESS) {
      return error;
    }
    for (uint32_t i = 0; i < phnum; i++) {
      const uint8_t *p = table.data() + static_cast<size_t>(i) * phentsize;
      if (U32(p) != kPtNote) {
        continue;
      }
      areas.push_back(is64_ ? NoteArea{U64(p + 8), U64(p + 32), U64(p + 48)}
                            : NoteArea{U32(p + 4), U32(p + 16), U32(p + 28)});
    }
  }
  return ERROR_SUCCESS;
}

DWORD ElfImage::SearchArea(const NoteArea &area, std::vector<uint8_t> &descriptor) {
  if (!InRange(area.offset, area.size, image_.Size())) {
    return ERROR_BAD_EXE_FORMAT;
  }
  // names and descriptors are padded to 4 bytes, or to 8 in an area aligned so
  const uint64_t align = area.align == 8 ? 8 : 4;
  const uint64_t end = area.offset + area.size;
  uint64_t pos = area.offset;
  while (end - pos >= 12) {
    if (notesLeft_ == 0) {
      return ERROR_BAD_EXE_FORMAT;
    }
    notesLeft_--;
    uint8_t note[12];
    if (!image_.Read(pos, note, sizeof(note))) {
      return ERROR_BAD_EXE_FORMAT;
    }
    const uint64_t nameSize = U32(note);
    const uint64_t descSize = U32(note + 4);
    const uint32_t type = U32(note + 8);
    // offsets from the note's start, rounded up to the alignment (gABI; as readelf)
    const uint64_t nameAt = pos + 12;
    const uint64_t descAt = pos + ((12 + nameSize + align - 1) & ~(align - 1));
    if (!InRange(nameAt, nameSize, end) || descAt > end || !InRange(descAt, descSize, end)) {
      return ERROR_BAD_EXE_FORMAT; // a note that runs past its area
    }
    char name[sizeof(kNoteOwner)];
    if (type == kNoteTypePackage && nameSize == sizeof(kNoteOwner) &&
        image_.Read(nameAt, name, sizeof(name)) && memcmp(name, kNoteOwner, sizeof(name)) == 0) {
      if (descSize > kMaxDescriptor) {
        descriptor.clear(); // found, but no package note is that long
        return ERROR_SUCCESS;
      }
      descriptor.resize(static_cast<size_t>(descSize));
      return image_.Read(descAt, descriptor.data(), descriptor.size()) ? ERROR_SUCCESS
                                                                       : ERROR_BAD_EXE_FORMAT;
    }
    const uint64_t next = pos + ((descAt - pos + descSize + align - 1) & ~(align - 1));
    if (next >= end) {
      break; // the last note's padding may be cut off at the area's end
    }
    pos = next;
  }
  return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// the end of the token subtree that starts at `at`, or -1 when it is incomplete
int SkipTree(const std::vector<jsmntok_t> &tokens, int at) {
  int pending = 1;
  int i = at;
  while (pending > 0) {
    if (i >= static_cast<int>(tokens.size()) || tokens[i].size < 0) {
      return -1;
    }
    pending += tokens[i].size - 1;
    i++;
  }
  return i;
}

// "a.b.c": three decimal numbers of 1 to 5 digits, each at most 65535
bool ParseVersionText(std::string_view text, uint16_t version[3]) {
  size_t pos = 0;
  for (int part = 0; part < 3; part++) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') {
        return false;
      }
      pos++;
    }
    uint32_t value = 0;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      pos++;
      digits++;
    }
    if (digits == 0 || digits > 5 || value > 0xFFFF) {
      return false;
    }
    version[part] = static_cast<uint16_t>(value);
  }
  return pos == text.size();
}

// The top-level "version" string member of a JSON object text.  One object,
// nothing after it, the member present once with a string value.
bool VersionFromJson(const std::vector<uint8_t> &descriptor, uint16_t version[3]) {
  size_t length = descriptor.size();
  while (length > 0 && descriptor[length - 1] == 0) {
    length--; // the text's NUL and the note's padding
  }
  const char *text = reinterpret_cast<const char *>(descriptor.data());
  if (length == 0 || memchr(text, 0, length) != nullptr) {
    return false;
  }
  jsmn_parser parser;
  jsmn_init(&parser);
  const int count = jsmn_parse(&parser, text, length, nullptr, 0);
  if (count <= 0 || count > kMaxTokens) {
    return false;
  }
  std::vector<jsmntok_t> tokens(static_cast<size_t>(count));
  jsmn_init(&parser);
  if (jsmn_parse(&parser, text, length, tokens.data(), static_cast<unsigned>(count)) != count) {
    return false;
  }
  if (tokens[0].type != JSMN_OBJECT || SkipTree(tokens, 0) != count) {
    return false;
  }
  bool found = false;
  int at = 1;
  for (int member = 0; member < tokens[0].size; member++) {
    if (at + 1 >= count) {
      return false;
    }
    const jsmntok_t &key = tokens[at];
    const jsmntok_t &value = tokens[at + 1];
    if (key.type != JSMN_STRING || key.size != 1) {
      return false;
    }
    const std::string_view name(text + key.start, static_cast<size_t>(key.end - key.start));
    if (name == "version") {
      if (found || value.type != JSMN_STRING) {
        return false; // twice, or not a string: no version to trust
      }
      const std::string_view v(text + value.start, static_cast<size_t>(value.end - value.start));
      if (!ParseVersionText(v, version)) {
        return false;
      }
      found = true;
    }
    at = SkipTree(tokens, at + 1);
    if (at < 0) {
      return false;
    }
  }
  return found;
}

DWORD ElfImage::FindVersion(uint16_t version[3]) {
  std::vector<NoteArea> areas;
  DWORD error = CollectAreas(areas);
  if (error != ERROR_SUCCESS) {
    return error;
  }
  std::vector<uint8_t> descriptor;
  for (const NoteArea &area : areas) {
    error = SearchArea(area, descriptor);
    if (error == ERROR_RESOURCE_TYPE_NOT_FOUND) {
      continue;
    }
    if (error != ERROR_SUCCESS) {
      return error;
    }
    // the first package note decides
    return VersionFromJson(descriptor, version) ? ERROR_SUCCESS : ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

} // namespace

DWORD ReadElfVersionBlock(const ImageSource &image, std::vector<uint8_t> &block) {
  block.clear();
  ElfImage elf(image);
  uint16_t version[3] = {};
  DWORD error = elf.FindVersion(version);
  if (error != ERROR_SUCCESS) {
    return error;
  }
  VS_FIXEDFILEINFO info = {};
  info.dwSignature = kFixedInfoSignature;
  info.dwStrucVersion = 0x00010000u;
  info.dwFileVersionMS = (static_cast<DWORD>(version[0]) << 16) | version[1];
  info.dwFileVersionLS = static_cast<DWORD>(version[2]) << 16; // build 0
  info.dwProductVersionMS = info.dwFileVersionMS;
  info.dwProductVersionLS = info.dwFileVersionLS;
  info.dwFileFlagsMask = 0x3Fu; // VS_FFI_FILEFLAGSMASK; no flag set
  // dwFileOS VOS_UNKNOWN, dwFileType VFT_UNKNOWN, no date: nothing says more
  block = MakeVersionBlock(info);
  return ERROR_SUCCESS;
}

} // namespace wincompat::version
