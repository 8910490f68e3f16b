// Version resources: GetFileVersionInfoSizeW, GetFileVersionInfoW and
// VerQueryValueW on real PE files (fixtures cut from Debian's and Python's
// launchers, data/README.md), on ELF images linked with and without
// `ld --package-metadata`, on images damaged in every structure the readers
// walk, and on files that are no image at all.  When python3-pefile is
// installed, every real PE file found at the known Debian and pip locations is
// compared with pefile's answer.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <tempRoots.h>
#include <versionParse.h>
#include <wincompat/version.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The length -1 makes GLib read up to the terminator, and the count it writes leaves out the
// terminator of the result. GLib allocates the result, so it is copied and then released with
// g_free.
std::u16string Wide(const std::string &s) {
  glong written = 0;
  gunichar2 *w = g_utf8_to_utf16(s.c_str(), -1, nullptr, &written, nullptr);
  std::u16string out(reinterpret_cast<const char16_t *>(w), static_cast<size_t>(written));
  g_free(w);
  return out;
}

// A file that cannot be opened gives an empty vector and no error, so a caller that depends on the
// content has to check for that, as DamagedPeTest does in SetUp.
Bytes ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Fixture(const std::string &name) {
  return std::string(PT_VERSION_DATA_DIR) + "/" + name;
}

// Puts the value together from bytes, low byte first, whatever the byte order of the machine: 4D
// 5A reads as 0x5A4D. at() throws when the offset is out of range, so a wrong offset in a test
// fails instead of reading past the vector.
uint16_t Get16(const Bytes &b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
uint32_t Get32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}
// Overwrites two bytes in place, low byte first, and does not grow the vector. The offsets of
// everything behind the change stay valid, which the damage tests depend on.
void Put16(Bytes &b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
// Stores the low half first, so 0x80000010 becomes 10 00 00 80.
void Put32(Bytes &b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// What PTUtil_GetFileVersion does: size, info, root query.
struct Outcome {
  DWORD error = ERROR_SUCCESS; // the first failing call's GetLastError, or 0
  DWORD size = 0;
  UINT valueLength = 0;
  VS_FIXEDFILEINFO info = {};
  Bytes block;
};

Outcome Query(const std::string &path) {
  Outcome out;
  const std::u16string wide = Wide(path);
  DWORD handle = 0xDEADBEEF;
  SetLastError(0xFFFF);
  out.size = GetFileVersionInfoSizeW(wide.c_str(), &handle);
  EXPECT_EQ(handle, 0u) << path;
  if (out.size == 0) {
    out.error = GetLastError();
    EXPECT_NE(out.error, ERROR_SUCCESS) << path;
    return out;
  }
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << path;
  out.block.assign(out.size, 0xAA);
  if (!GetFileVersionInfoW(wide.c_str(), 0, out.size, out.block.data())) {
    out.error = GetLastError();
    return out;
  }
  // the block itself: its wLength, which the size asked for covers twice
  // and 4 (Windows' room for a narrow copy), "FE2X" right after it
  const size_t blockLength = Get16(out.block, 0);
  EXPECT_EQ(out.size, 2 * blockLength + 4) << path;
  EXPECT_EQ(memcmp(out.block.data() + blockLength, "FE2X", 4), 0) << path;
  out.block.resize(blockLength);
  void *value = nullptr;
  if (!VerQueryValueW(out.block.data(), u"\\", &value, &out.valueLength)) {
    out.error = GetLastError();
    return out;
  }
  const auto *start = static_cast<const uint8_t *>(value);
  // a pointer into the buffer, and the value wholly inside it
  EXPECT_GE(start, out.block.data()) << path;
  EXPECT_LE(start + out.valueLength, out.block.data() + out.block.size()) << path;
  memcpy(&out.info, value, out.valueLength < sizeof(out.info) ? out.valueLength : sizeof(out.info));
  return out;
}

// Supplies temporary files for the tests. Write creates or replaces a file and returns its path,
// which usually goes straight into Query; ErrorOf joins the two for tests that need just the
// error.
class VersionTest : public ::testing::Test {
protected:
  std::string Path(const std::string &name) const { return roots_.Tmp() + "/" + name; }
  std::string Write(const std::string &name, const Bytes &bytes) {
    const std::string path = Path(name);
    // Opened with trunc, so a test can reuse one name for many images without old bytes remaining
    // behind a shorter one. The stream closes on return, before the path is used.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
    return path;
  }
  std::string Write(const std::string &name, const std::string &text) {
    return Write(name, Bytes(text.begin(), text.end()));
  }
  DWORD ErrorOf(const std::string &name, const Bytes &bytes) {
    return Query(Write(name, bytes)).error;
  }

  testsupport::TempRoots roots_;
};

// ---------------------------------------------------------------- real files

struct Expected {
  const char *file;
  DWORD error; // 0: the record below
  DWORD size;
  DWORD fileMS, fileLS, productMS, productLS;
};

// The PE values are what python3-pefile 2023.2.7 reports for these fixtures
// (VS_FIXEDFILEINFO[0]: FileVersionMS/LS, ProductVersionMS/LS; no
// VS_FIXEDFILEINFO for the last two) and the sizes are the RT_VERSION data
// entry sizes peres 0.81 (pev) prints (Size=776).  peres -v itself prints the
// record 8 bytes early: its "File Version" 65263.1213.1.0 is the signature
// and structure version, its "Product Version" 1.1.0.14 the file version.
// The ELF values follow from the note's "12.4.7".
// The sizes are what GetFileVersionInfoSizeW asks for on Windows (as
// measured under Wine): twice the resource and 4.  distlib names its
// version resource 102, where Windows reads name 1 (VS_VERSION_INFO) only:
// as shipped, those launchers have no version for Windows, and the -id1
// copies (make-fixtures.py) differ from them in that name alone.  Debian's
// kernel32.dll (Wine's, libwine:i386) is a PE32 image that nobody here cut.
const Expected kRealFiles[] = {
    {"pe32-distlib-t32.exe", ERROR_RESOURCE_DATA_NOT_FOUND, 0, 0, 0, 0, 0},
    {"pe32plus-distlib-w64.exe", ERROR_RESOURCE_DATA_NOT_FOUND, 0, 0, 0, 0, 0},
    {"pe32-distlib-t32-fileversion-7.8.9.10.exe", ERROR_RESOURCE_DATA_NOT_FOUND, 0, 0, 0, 0, 0},
    {"pe32-distlib-t32-id1.exe", 0, 1556, 0x00010001, 0x0000000E, 0x00010001, 0x0000000E},
    {"pe32plus-distlib-w64-id1.exe", 0, 1556, 0x00010001, 0x0000000E, 0x00010001, 0x0000000E},
    // product 1.1.0.14, file 7.8.9.10 (pefile: FileVersionMS 0x00070008, LS 0x0009000a)
    {"pe32-distlib-t32-id1-fileversion-7.8.9.10.exe", 0, 1556, 0x00070008, 0x0009000A, 0x00010001,
     0x0000000E},
    // pefile: one name (1), its first language's data 868 bytes, 10.0.18362.1350
    {"/usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll", 0, 1740, 0x000A0000, 0x47BA0546,
     0x000A0000, 0x47BA0546},
    {"pe32plus-wininst-noversion.exe", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0, 0, 0, 0},
    {"pe32-setuptools-cli32-norsrc.exe", ERROR_RESOURCE_DATA_NOT_FOUND, 0, 0, 0, 0, 0},
    {PT_VERSION_ELF_NOTE, 0, 188, 0x000C0004, 0x00070000, 0x000C0004, 0x00070000},
    {PT_VERSION_ELF_PLAIN, ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0, 0, 0, 0},
    {PT_VERSION_ELF_NOTE_SHORT, ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0, 0, 0, 0},
    {PT_VERSION_ELF_NOTE_LETTERS, ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0, 0, 0, 0},
};

TEST(VersionRealFiles, TableOfFixturesAndLinkedImages) {
  for (const Expected &e : kRealFiles) {
    // The linked ELF images are given as absolute paths and the PE fixtures as bare names, so a
    // leading slash tells which ones need the data folder put in front.
    const std::string path = e.file[0] == '/' ? e.file : Fixture(e.file);
    SCOPED_TRACE(path);
    const Outcome out = Query(path);
    EXPECT_EQ(out.error, e.error);
    // A file without a version already fails at the size call, so the size must be 0 and there is
    // no record to compare.
    if (e.error != 0) {
      EXPECT_EQ(out.size, 0u);
      continue;
    }
    EXPECT_EQ(out.size, e.size);
    EXPECT_EQ(out.valueLength, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(out.info.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(out.info.dwStrucVersion, 0x00010000u);
    EXPECT_EQ(out.info.dwFileVersionMS, e.fileMS);
    EXPECT_EQ(out.info.dwFileVersionLS, e.fileLS);
    EXPECT_EQ(out.info.dwProductVersionMS, e.productMS);
    EXPECT_EQ(out.info.dwProductVersionLS, e.productLS);
  }
}

TEST(VersionRealFiles, PeBlockIsTheResourceAsItIsInTheFile) {
  const Bytes image = ReadBytes(Fixture("pe32-distlib-t32-id1.exe"));
  const Outcome out = Query(Fixture("pe32-distlib-t32-id1.exe"));
  ASSERT_EQ(out.error, ERROR_SUCCESS);
  // the block occurs in the file byte for byte, children and all
  auto at = std::search(image.begin(), image.end(), out.block.begin(), out.block.end());
  ASSERT_NE(at, image.end());
  const std::u16string key = u"StringFileInfo";
  const auto *keyBytes = reinterpret_cast<const uint8_t *>(key.data());
  EXPECT_NE(std::search(out.block.begin(), out.block.end(), keyBytes, keyBytes + 2 * key.size()),
            out.block.end());
  // and the byte entry of the fuzz targets reads the same
  size_t needed = 0;
  EXPECT_EQ(WinCompat_ParseVersionResource(image.data(), image.size(), nullptr, 0, &needed),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(needed, out.block.size());
  Bytes block(needed);
  EXPECT_EQ(WinCompat_ParseVersionResource(image.data(), image.size(), block.data(), block.size(),
                                           &needed),
            ERROR_SUCCESS);
  EXPECT_EQ(block, out.block);
}

TEST(VersionRealFiles, OnlyTheProductVersionDiffersFromTheFileVersionAsTheFileSays) {
  const Outcome out = Query(Fixture("pe32-distlib-t32-id1-fileversion-7.8.9.10.exe"));
  ASSERT_EQ(out.error, ERROR_SUCCESS);
  // what the plug-in takes: product major.minor.patch = 1.1.0
  EXPECT_EQ(out.info.dwProductVersionMS >> 16, 1u);
  EXPECT_EQ(out.info.dwProductVersionMS & 0xFFFF, 1u);
  EXPECT_EQ(out.info.dwProductVersionLS >> 16, 0u);
  EXPECT_EQ(out.info.dwFileVersionMS >> 16, 7u);
}

TEST(VersionRealFiles, ElfBlockHasTheLayoutOfAPeBlock) {
  const Outcome out = Query(PT_VERSION_ELF_NOTE);
  ASSERT_EQ(out.error, ERROR_SUCCESS);
  ASSERT_EQ(out.block.size(), 92u);
  // The size 92 is made up of 6 bytes of header, 32 bytes of key with its terminator, 2 bytes of
  // padding up to offset 40, and the 52 bytes of the fixed record. The three header words are the
  // total length, the value length and the type, where 0 means binary.
  EXPECT_EQ(Get16(out.block, 0), 92u);
  EXPECT_EQ(Get16(out.block, 2), 52u);
  EXPECT_EQ(Get16(out.block, 4), 0u);
  const std::u16string key = u"VS_VERSION_INFO";
  // The key has 15 characters and a terminator, so comparing 32 bytes checks the terminator as
  // well.
  EXPECT_EQ(memcmp(out.block.data() + 6, key.c_str(), 32), 0);
  EXPECT_EQ(Get32(out.block, 40), VS_FFI_SIGNATURE);
}

TEST(VersionRealFiles, SymbolicLinksAreFollowed) {
  testsupport::TempRoots roots;
  const std::string link = roots.Tmp() + "/link.exe";
  ASSERT_EQ(symlink(Fixture("pe32-distlib-t32-id1.exe").c_str(), link.c_str()), 0);
  EXPECT_EQ(Query(link).error, ERROR_SUCCESS);
}

// ------------------------------------------------------ damaged PE images

// Where the structures of a fixture are, walked here by hand so that the
// mutations below hit exactly the field they name.
struct PeLayout {
  // The members are offsets into the file and not RVAs, so the tests can pass them straight to
  // Get16, Get32, Put16 and Put32.
  size_t peOffset = 0;
  size_t sectionCountAt = 0;
  size_t magicAt = 0;
  size_t directoryCountAt = 0;
  size_t resourceDirectoryAt = 0; // the data directory entry: RVA, size
  size_t sectionTable = 0;
  size_t rootAt = 0;      // resource directory root, file offset
  size_t typeEntryAt = 0; // the type-16 entry
  size_t nameDirAt = 0;
  size_t langDirAt = 0;
  size_t langEntryAt = 0;
  size_t dataEntryAt = 0;
  size_t blockAt = 0;
  size_t rsrcSectionAt = 0; // its section header
};

// Follows the chain a reader has to follow: headers, section table, resource root, type, name,
// language, data entry, block. It expects an undamaged image, so it has few checks of its own, and
// SetUp confirms the result by looking at the block it ends in.
PeLayout Layout(const Bytes &image) {
  PeLayout l;
  // The field at 0x3C holds the offset of the "PE\0\0" signature. The 4 signature bytes are
  // followed by a 20-byte file header whose second word is the section count, which gives the
  // offsets 6 for the count and 24 for the optional header.
  l.peOffset = Get32(image, 0x3C);
  l.sectionCountAt = l.peOffset + 6;
  const size_t optional = l.peOffset + 24;
  l.magicAt = optional;
  const bool plus = Get16(image, optional) == 0x20b;
  // PE32+ stores the four stack and heap sizes in 8 bytes each instead of 4, which moves the
  // directory count by 16, from 92 to 108.
  l.directoryCountAt = optional + (plus ? 108 : 92);
  // Skips the 4-byte count and the first two directory entries of 8 bytes each. The resource table
  // is the entry with index 2.
  l.resourceDirectoryAt = l.directoryCountAt + 4 + 16;
  // The optional header has no fixed length. Its size is read from the file header, and the
  // section table starts right behind it.
  l.sectionTable = optional + Get16(image, l.peOffset + 20);
  const uint32_t rsrcRva = Get32(image, l.resourceDirectoryAt);
  // Turns an address in the loaded image into a file offset through the section that holds it.
  // With a section at RVA 0x5000 whose raw data starts at 0x3200, RVA 0x5040 becomes 0x3240.
  auto map = [&](uint32_t rva) -> size_t {
    for (size_t i = 0; i < Get16(image, l.sectionCountAt); i++) {
      const size_t h = l.sectionTable + 40 * i;
      const uint32_t va = Get32(image, h + 12);
      if (rva >= va && rva < va + Get32(image, h + 8)) {
        return Get32(image, h + 20) + (rva - va);
      }
    }
    ADD_FAILURE() << "rva " << rva << " not mapped";
    return 0;
  };
  // Goes through the same sections again because map returns an offset and not the header it came
  // from. The tests need that header to damage the position and size of the section's raw data.
  for (size_t i = 0; i < Get16(image, l.sectionCountAt); i++) {
    const size_t h = l.sectionTable + 40 * i;
    if (rsrcRva >= Get32(image, h + 12) && rsrcRva < Get32(image, h + 12) + Get32(image, h + 8)) {
      l.rsrcSectionAt = h;
    }
  }
  l.rootAt = map(rsrcRva);
  // A resource directory has a 16-byte header that counts named entries at offset 12 and numbered
  // ones at 14. The entries follow directly, 8 bytes each, so entry i is at 16 + 8 * i.
  const size_t count = Get16(image, l.rootAt + 12) + Get16(image, l.rootAt + 14);
  for (size_t i = 0; i < count; i++) {
    if (Get32(image, l.rootAt + 16 + 8 * i) == 16) {
      l.typeEntryAt = l.rootAt + 16 + 8 * i;
    }
  }
  // The top bit of an entry's second field marks a subdirectory and is masked off. The remaining
  // offset counts from the resource root, not from the directory that the entry is in.
  l.nameDirAt = l.rootAt + (Get32(image, l.typeEntryAt + 4) & 0x7FFFFFFF);
  // Takes the first entry of the directory: 16 bytes of header, then 4 bytes of id, then the
  // offset. The fixtures are used with their first name and first language.
  l.langDirAt = l.rootAt + (Get32(image, l.nameDirAt + 16 + 4) & 0x7FFFFFFF);
  l.langEntryAt = l.langDirAt + 16;
  // No mask here, because a language entry leads to a data entry and has its top bit clear.
  l.dataEntryAt = l.rootAt + Get32(image, l.langEntryAt + 4);
  // Unlike the offsets inside the directory tree, the data entry gives the position of the block
  // as an RVA, so it has to go through the section table.
  l.blockAt = map(Get32(image, l.dataEntryAt));
  return l;
}

// Runs its tests on the PE32 and the PE32+ fixture. SetUp loads the image and finds its
// structures, and With applies one change to a fresh copy and returns the resulting error. The
// unchanged image is kept, so damages do not add up.
class DamagedPeTest : public VersionTest, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    image_ = ReadBytes(Fixture(GetParam()));
    ASSERT_FALSE(image_.empty());
    layout_ = Layout(image_);
    // the layout is right: the block starts with its length and key
    ASSERT_EQ(Get16(image_, layout_.blockAt), 776u);
    ASSERT_EQ(Get32(image_, layout_.blockAt + 40), VS_FFI_SIGNATURE);
  }
  // The change has to overwrite bytes without inserting or removing some, since the offsets in
  // layout_ were taken from the original image.
  DWORD With(const std::function<void(Bytes &)> &change) {
    Bytes copy = image_;
    change(copy);
    return ErrorOf("damaged.exe", copy);
  }
  Bytes image_;
  PeLayout layout_;
};

TEST_P(DamagedPeTest, TruncatedImagesAreBadFormat) {
  // The cuts go through the structures in the order they are read: inside the first magic, before
  // and after the header offset, in the signature, the optional header and the first section
  // header, then before the resource root, in its first entry and in the block. The last cut
  // leaves 775 of the block's 776 bytes, so one missing byte is enough.
  const size_t cuts[] = {1,
                         0x3C,
                         0x40,
                         layout_.peOffset + 2,
                         layout_.peOffset + 24 + 10,
                         layout_.sectionTable + 20,
                         layout_.rootAt,
                         layout_.rootAt + 20,
                         layout_.blockAt + 20,
                         layout_.blockAt + 775};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    Bytes copy(image_.begin(), image_.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(ErrorOf("truncated.exe", copy), ERROR_BAD_EXE_FORMAT);
  }
}

TEST_P(DamagedPeTest, HeaderOffsetsOutOfRangeAreBadFormat) {
  const PeLayout &l = layout_;
  // In 32 bits 0xFFFFFFF0 + 24 wraps to 8, which lies inside the file again. The range check must
  // not be fooled by such a sum.
  EXPECT_EQ(With([](Bytes &b) { Put32(b, 0x3C, 0xFFFFFFF0u); }), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(With([](Bytes &b) { Put32(b, 0x3C, 0x40); }), ERROR_BAD_EXE_FORMAT); // no "PE\0\0"
  EXPECT_EQ(With([&](Bytes &b) { Put16(b, l.magicAt, 0x107); }), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(With([&](Bytes &b) { Put16(b, l.sectionCountAt, 97); }), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(With([&](Bytes &b) { Put16(b, l.sectionCountAt, 0); }), ERROR_BAD_EXE_FORMAT);
  // The section table is located through this size, so 0xFFFF moves it 65535 bytes behind the
  // start of the optional header, away from the real table.
  EXPECT_EQ(With([&](Bytes &b) { Put16(b, l.peOffset + 20, 0xFFFF); }), ERROR_BAD_EXE_FORMAT);
  // the resource table outside every section, or past its section
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.resourceDirectoryAt, 0x7FFF0000u); }),
            ERROR_BAD_EXE_FORMAT);
  // Near the top of the 32-bit range, where adding the 16 bytes of a directory header wraps to 8.
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.resourceDirectoryAt, 0xFFFFFFF8u); }),
            ERROR_BAD_EXE_FORMAT);
  // the resource section's raw data past the end of the file, or overflowing
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.rsrcSectionAt + 20, 0xFFFFFE00u); }),
            ERROR_BAD_EXE_FORMAT);
  // no raw data: the resources would be in the zero-filled part of the section
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.rsrcSectionAt + 16, 0); }), ERROR_BAD_EXE_FORMAT);
}

TEST_P(DamagedPeTest, ResourceDirectoryOutOfRangeOrLoopingIsBadFormat) {
  const PeLayout &l = layout_;
  // the type entry leads back to the root, the name directory to itself
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.typeEntryAt + 4, 0x80000000u); }),
            ERROR_BAD_EXE_FORMAT);
  // Offsets inside the resource tree count from the root, so the file offset is made relative
  // before it is written into an entry.
  const uint32_t nameDir = static_cast<uint32_t>(l.nameDirAt - l.rootAt);
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.nameDirAt + 16 + 4, 0x80000000u | nameDir); }),
            ERROR_BAD_EXE_FORMAT);
  // the language entry leads to a directory, the type entry to data
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.langEntryAt + 4, 0x80000000u | nameDir); }),
            ERROR_BAD_EXE_FORMAT);
  // The top bit is clear, so the type entry claims to lead directly to data. The tree has exactly
  // three levels, and data is accepted at the third.
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.typeEntryAt + 4, 0x10); }), ERROR_BAD_EXE_FORMAT);
  // entries past the table, counts over the cap
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.typeEntryAt + 4, 0xFFFFFFF0u); }),
            ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.langEntryAt + 4, 0x7FFFFFF0u); }),
            ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(With([&](Bytes &b) {
              // The two counts add up to 131070, while a sum kept in 16 bits would be 65534. The
              // total must be formed in a wider type before it is compared with a limit.
              Put16(b, l.rootAt + 12, 0xFFFF);
              Put16(b, l.rootAt + 14, 0xFFFF);
            }),
            ERROR_BAD_EXE_FORMAT);
  // a resource table size that ends before the directories do
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.resourceDirectoryAt + 4, 24); }), ERROR_BAD_EXE_FORMAT);
  // the data entry's RVA outside every section, its size past its section
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.dataEntryAt, 0xFFFFFF00u); }), ERROR_BAD_EXE_FORMAT);
  // The RVA is still right and only the size is changed, so the start passes and the end has to be
  // checked on its own, without the sum overflowing.
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.dataEntryAt + 4, 0xFFFFFFFFu); }),
            ERROR_BAD_EXE_FORMAT);
}

TEST_P(DamagedPeTest, NoResourceDirectoryOrNoVersionResource) {
  const PeLayout &l = layout_;
  // With a count of 2 the image has the entries 0 and 1, so the resource entry with index 2 does
  // not exist even though its bytes are still there. This group reports missing resource data,
  // while the cases below have a resource tree without a usable version and report a missing type.
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.directoryCountAt, 2); }),
            ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.resourceDirectoryAt, 0); }),
            ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.resourceDirectoryAt + 4, 0); }),
            ERROR_RESOURCE_DATA_NOT_FOUND);
  // The rest of the tree is intact, so the block could still be reached; with its id changed from
  // 16 to 17 the entry must not be used.
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.typeEntryAt, 17); }), ERROR_RESOURCE_TYPE_NOT_FOUND);
  // a name "16" given as a string is not the type ID 16
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.typeEntryAt, 0x80000010u); }),
            ERROR_RESOURCE_TYPE_NOT_FOUND);
  // RT_VERSION with no names, or a name with no languages
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.nameDirAt + 12, 0); }), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.langDirAt + 12, 0); }), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// In these cases the headers and the resource tree are sound and the damage lies in the version
// block or its size. That has an error of its own, ERROR_INVALID_DATA, instead of the one for a
// broken image.
TEST_P(DamagedPeTest, MalformedVersionBlocksAreInvalidData) {
  const PeLayout &l = layout_;
  const size_t b0 = l.blockAt;
  // A resource of 20 bytes ends before offset 40, where the fixed record starts. The block length
  // of 30 two lines below is too short for the same reason.
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, l.dataEntryAt + 4, 20); }), ERROR_INVALID_DATA);
  EXPECT_EQ(With([&](Bytes &b) { Put16(b, b0, 777); }), ERROR_INVALID_DATA); // past the resource
  EXPECT_EQ(With([&](Bytes &b) { Put16(b, b0, 30); }), ERROR_INVALID_DATA);
  // Offset 6 is the start of the key and 28 bytes further is its 15th and last letter, so the key
  // becomes "VS_VERSION_INFX". A comparison of just the beginning would miss it.
  EXPECT_EQ(With([&](Bytes &b) { Put16(b, b0 + 6 + 28, 'X'); }), ERROR_INVALID_DATA); // the key
  EXPECT_EQ(With([&](Bytes &b) { Put32(b, b0 + 40, 0xFEEF04BEu); }), ERROR_INVALID_DATA);
  EXPECT_EQ(With([&](Bytes &b) { Put16(b, b0 + 2, 0xFFFF); }), ERROR_INVALID_DATA);
  // The record starts at 40, and 40 + 737 is 777, one more than the block holds. A length of 736
  // would end exactly with the block.
  EXPECT_EQ(With([&](Bytes &b) { Put16(b, b0 + 2, 777 - 40); }), ERROR_INVALID_DATA);
}

TEST_P(DamagedPeTest, ShortFixedRecordIsReportedWithItsLength) {
  for (uint16_t length : {0, 4, 20, 51}) {
    SCOPED_TRACE(length);
    Bytes copy = image_;
    Put16(copy, layout_.blockAt + 2, length);
    const Outcome out = Query(Write("short.exe", copy));
    ASSERT_EQ(out.error, ERROR_SUCCESS);
    EXPECT_EQ(out.valueLength, length);
    EXPECT_EQ(out.size, 2u * 776u + 4u);
  }
  // a record longer than 52 bytes is reported as long as it is, too
  Bytes copy = image_;
  Put16(copy, layout_.blockAt + 2, 60);
  EXPECT_EQ(Query(Write("long.exe", copy)).valueLength, 60u);
}

TEST_P(DamagedPeTest, NameOneIsTheOnlyNameRead) {
  // The icon type's name directory (7 entries) is rewritten as RT_VERSION's
  // with two names: one leads to the real version block, the other to the
  // group-icon data, which is no VS_VERSIONINFO.
  const PeLayout &l = layout_;
  auto typeTarget = [&](uint32_t type) -> uint32_t {
    const size_t count = Get16(image_, l.rootAt + 12) + Get16(image_, l.rootAt + 14);
    for (size_t i = 0; i < count; i++) {
      if (Get32(image_, l.rootAt + 16 + 8 * i) == type) {
        return Get32(image_, l.rootAt + 16 + 8 * i + 4) & 0x7FFFFFFF;
      }
    }
    ADD_FAILURE() << "no type " << type;
    return 0;
  };
  const size_t iconNames = l.rootAt + typeTarget(3);
  ASSERT_EQ(Get16(image_, iconNames + 14), 7u);
  const uint32_t groupLang = Get32(image_, l.rootAt + typeTarget(14) + 16 + 4) & 0x7FFFFFFF;
  const uint32_t versionLang = static_cast<uint32_t>(l.langDirAt - l.rootAt);
  auto withNames = [&](uint32_t first, uint32_t firstLang, uint32_t second, uint32_t secondLang) {
    return With([&](Bytes &b) {
      Put16(b, iconNames + 12, 0);
      Put16(b, iconNames + 14, 2);
      Put32(b, iconNames + 16, first);
      Put32(b, iconNames + 20, 0x80000000u | firstLang);
      Put32(b, iconNames + 24, second);
      Put32(b, iconNames + 28, 0x80000000u | secondLang);
      Put32(b, l.typeEntryAt + 4, 0x80000000u | static_cast<uint32_t>(iconNames - l.rootAt));
    });
  };
  EXPECT_EQ(withNames(5, groupLang, 1, versionLang), ERROR_SUCCESS);      // ID 1, second
  EXPECT_EQ(withNames(1, groupLang, 5, versionLang), ERROR_INVALID_DATA); // ID 1, first
  // no ID 1: no version, as Windows sees it, whatever the other names hold
  EXPECT_EQ(withNames(5, versionLang, 6, groupLang), ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_EQ(withNames(5, groupLang, 6, versionLang), ERROR_RESOURCE_DATA_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Pe32AndPe32Plus, DamagedPeTest,
                         ::testing::Values("pe32-distlib-t32-id1.exe", "pe32plus-distlib-w64-id1.exe"),
                         [](const auto &info) {
                           return std::string(info.param).find("plus") != std::string::npos
                                      ? std::string("Pe32Plus")
                                      : std::string("Pe32");
                         });

// ---------------------------------------------------------------- ELF images

struct ElfNote {
  std::string owner; // without its NUL
  uint32_t type;
  std::string desc; // as stored, NUL included when wanted
};

// Describes an ELF image for BuildElf: class, byte order, how the notes are reached, their
// alignment and their content. The defaults give a 64-bit little-endian image with a section
// table.
struct ElfLayout {
  bool is64 = true;
  bool big = false;
  bool sections = true; // SHT_NOTE section; else a PT_NOTE segment only
  // Has to be a power of two, because BuildElf rounds with a bit mask.
  uint64_t align = 4;
  std::vector<ElfNote> notes;
};

struct ElfImage {
  Bytes bytes;
  // Where BuildElf put the parts, so that a test can damage one of them without working out its
  // position again.
  size_t notesAt = 0;
  size_t notesSize = 0;
  size_t tableAt = 0; // section or program headers
};

// Writes fields at fixed offsets in the chosen byte order. The buffer grows with zeros as needed,
// so fields can be written in whatever order and gaps read as 0. The writer refers to the caller's
// vector, which must outlive it.
class ElfWriter {
public:
  ElfWriter(Bytes &b, bool big) : b_(b), big_(big) {}
  void U8(size_t at, uint8_t v) { Grow(at + 1)[at] = v; }
  void U16(size_t at, uint16_t v) { Put(at, v, 2); }
  void U32(size_t at, uint32_t v) { Put(at, v, 4); }
  void U64(size_t at, uint64_t v) { Put(at, v, 8); }
  // Copies the bytes as they are. The byte order applies to the numeric fields and not to text.
  void Raw(size_t at, const std::string &s) {
    Grow(at + s.size());
    memcpy(b_.data() + at, s.data(), s.size());
  }

private:
  Bytes &Grow(size_t n) {
    if (b_.size() < n) {
      b_.resize(n, 0);
    }
    return b_;
  }
  void Put(size_t at, uint64_t v, size_t n) {
    Grow(at + n);
    for (size_t i = 0; i < n; i++) {
      // Picks which byte of the value goes to position i. For the 2-byte value 0x0102, big-endian
      // output starts with shift 8 and stores 01 02, while little-endian output starts with shift
      // 0 and stores 02 01.
      const size_t shift = 8 * (big_ ? n - 1 - i : i);
      b_[at + i] = static_cast<uint8_t>(v >> shift);
    }
  }
  Bytes &b_;
  bool big_;
};

// Lays the image out as header at 0, notes at 0x100 and then one table, either sections or program
// headers. Just the fields a reader of notes needs are written; the others stay 0 from the growth
// of the buffer.
ElfImage BuildElf(const ElfLayout &layout) {
  ElfImage img;
  ElfWriter w(img.bytes, layout.big);
  const bool x = layout.is64;
  // The literal is split because E is a hexadecimal digit: written in one piece, \x7fE would be
  // read as a single escape.
  w.Raw(0, "\x7f"
           "ELF");
  w.U8(4, x ? 2 : 1);
  w.U8(5, layout.big ? 2 : 1);
  w.U8(6, 1);
  w.U16(16, 2);          // ET_EXEC
  w.U16(18, x ? 62 : 3); // EM_X86_64 / EM_386 (not looked at)
  w.U32(20, 1);
  // the notes
  img.notesAt = 0x100;
  size_t pos = img.notesAt;
  // Rounds up to the next multiple of the alignment: with 8, 36 becomes 40 and 40 stays 40.
  auto pad = [&](size_t n) { return (n + layout.align - 1) & ~(layout.align - 1); };
  for (const ElfNote &n : layout.notes) {
    // A note starts with three 4-byte fields: owner length, descriptor length and type. The owner
    // length counts the terminating NUL, so "FDO" is stored as 4.
    w.U32(pos, static_cast<uint32_t>(n.owner.size() + 1));
    w.U32(pos + 4, static_cast<uint32_t>(n.desc.size()));
    w.U32(pos + 8, n.type);
    w.Raw(pos + 12, n.owner + std::string(1, '\0'));
    // offsets from the note's start rounded up to the alignment, as ld writes them
    const size_t descAt = pos + pad(12 + n.owner.size() + 1);
    w.Raw(descAt, n.desc);
    // Moves on to the next note by a rounded distance. For owner "GNU" with 20 descriptor bytes
    // and alignment 8, the descriptor starts at 16 and ends at 36, so the next note begins at 40.
    pos += pad(descAt - pos + n.desc.size());
    w.Raw(descAt + n.desc.size(), std::string(pos - descAt - n.desc.size(), '\0')); // padding
  }
  img.notesSize = pos - img.notesAt;
  // Places the table at the next multiple of 64 behind the notes.
  img.tableAt = (pos + 0x3F) & ~static_cast<size_t>(0x3F);
  const size_t t = img.tableAt;
  if (layout.sections) {
    const size_t shsize = x ? 64 : 40;
    // section 0 is the null section; section 1 the notes
    const size_t s = t + shsize;
    if (x) {
      // The 64-bit header holds the table offset at 40, the entry size at 58 and the entry count
      // at 60. In the 32-bit branch the same fields are at 32, 46 and 48, because addresses and
      // offsets are narrower there.
      w.U64(40, t);
      w.U16(52, 64);
      w.U16(58, static_cast<uint16_t>(shsize));
      w.U16(60, 2);
      w.U32(s + 4, 7); // SHT_NOTE
      w.U64(s + 24, img.notesAt);
      w.U64(s + 32, img.notesSize);
      w.U64(s + 48, layout.align);
    } else {
      w.U32(32, static_cast<uint32_t>(t));
      w.U16(40, 52);
      w.U16(46, static_cast<uint16_t>(shsize));
      w.U16(48, 2);
      w.U32(s + 4, 7);
      w.U32(s + 16, static_cast<uint32_t>(img.notesAt));
      w.U32(s + 20, static_cast<uint32_t>(img.notesSize));
      w.U32(s + 32, static_cast<uint32_t>(layout.align));
    }
    // This write is what brings the file to its full length. Without it a 64-bit image would end
    // after sh_addralign, 8 bytes before the end of the second section header, and the table would
    // run past the end of the file.
    const size_t entsize = x ? 8 : 4; // the table's last field, sh_entsize, is 0
    w.Raw(s + shsize - entsize, std::string(entsize, '\0'));
  } else {
    const size_t phsize = x ? 56 : 32;
    if (x) {
      w.U64(32, t);
      w.U16(52, 64);
      w.U16(54, static_cast<uint16_t>(phsize));
      w.U16(56, 1);
      w.U32(t, 4); // PT_NOTE
      w.U64(t + 8, img.notesAt);
      w.U64(t + 32, img.notesSize);
      // The alignment is the last field of a program header, so writing it gives the table its
      // full size and no extra bytes are needed, unlike in the section case.
      w.U64(t + 48, layout.align);
    } else {
      w.U32(28, static_cast<uint32_t>(t));
      w.U16(40, 52);
      w.U16(42, static_cast<uint16_t>(phsize));
      w.U16(44, 1);
      w.U32(t, 4);
      w.U32(t + 4, static_cast<uint32_t>(img.notesAt));
      w.U32(t + 16, static_cast<uint32_t>(img.notesSize));
      w.U32(t + 28, static_cast<uint32_t>(layout.align));
    }
  }
  return img;
}

ElfNote PackageNote(const std::string &json) {
  // Owner and type together mark this as the package note. The NUL behind the JSON text is counted
  // in the descriptor length.
  return ElfNote{"FDO", 0xcafe1a7eu, json + std::string(1, '\0')};
}

ElfLayout WithVersion(const std::string &version) {
  ElfLayout layout;
  layout.notes = {
      PackageNote("{\"type\":\"deb\",\"name\":\"brentools\",\"version\":\"" + version + "\"}")};
  return layout;
}

class ElfTest : public VersionTest {};

TEST_F(ElfTest, BothClassesByteOrdersAndNotePlaces) {
  for (bool is64 : {false, true}) {
    for (bool big : {false, true}) {
      for (bool sections : {true, false}) {
        for (uint64_t align : {4u, 8u}) {
          SCOPED_TRACE(testing::Message() << "64-bit " << is64 << " big " << big << " sections "
                                          << sections << " align " << align);
          ElfLayout layout = WithVersion("12.4.7");
          layout.is64 = is64;
          layout.big = big;
          layout.sections = sections;
          layout.align = align;
          // another note first, as .note.gnu.build-id precedes .note.package
          layout.notes.insert(layout.notes.begin(), ElfNote{"GNU", 3, std::string(20, '\x5a')});
          const Outcome out = Query(Write("image", BuildElf(layout).bytes));
          ASSERT_EQ(out.error, ERROR_SUCCESS);
          EXPECT_EQ(out.size, 2u * 92u + 4u);
          EXPECT_EQ(out.valueLength, 52u);
          EXPECT_EQ(out.info.dwProductVersionMS, 0x000C0004u);
          EXPECT_EQ(out.info.dwProductVersionLS, 0x00070000u);
          EXPECT_EQ(out.info.dwFileVersionMS, 0x000C0004u);
          EXPECT_EQ(out.info.dwFileVersionLS, 0x00070000u);
        }
      }
    }
  }
}

// A version is accepted as exactly three decimal numbers, each at most 65535 so that it fits its
// 16-bit half. Leading zeros are allowed and do not mean octal: "012.04.7" is 12.4.7. A text of
// another form counts as no version and not as a damaged file.
TEST_F(ElfTest, VersionTexts) {
  const struct {
    const char *version;
    DWORD error;
    DWORD ms, ls;
  } cases[] = {
      {"0.0.0", ERROR_SUCCESS, 0, 0},
      {"65535.65535.65535", ERROR_SUCCESS, 0xFFFFFFFFu, 0xFFFF0000u},
      {"012.04.7", ERROR_SUCCESS, 0x000C0004u, 0x00070000u},
      {"65536.0.0", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"1.2.100000", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"12.4", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"12.4.7.1", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"a.b.c", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"12.4.7-1", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {" 12.4.7", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"12..7", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"+1.2.3", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"1\\u002e2.3", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    const Outcome out = Query(Write("image", BuildElf(WithVersion(c.version)).bytes));
    EXPECT_EQ(out.error, c.error);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(out.info.dwProductVersionMS, c.ms);
      EXPECT_EQ(out.info.dwProductVersionLS, c.ls);
    }
  }
}

TEST_F(ElfTest, JsonThatHoldsNoSingleVersionString) {
  // The last text has an explicit length because it contains a NUL: 20 characters of JSON, the NUL
  // and 8 more characters make 29. Without the length the string would end at the NUL and what
  // follows it would be lost.
  const std::string texts[] = {
      "{\"type\":\"deb\"}",
      "{\"version\":12}",
      "{\"version\":[\"12.4.7\"]}",
      "{\"version\":\"12.4.7\",\"version\":\"12.4.7\"}",
      "{\"inner\":{\"version\":\"12.4.7\"}}",
      "[\"version\",\"12.4.7\"]",
      "\"12.4.7\"",
      "{\"version\":\"12.4.7\"",
      "{\"version\":\"12.4.7\"}{}",
      "{\"version\" \"12.4.7\"}",
      "{version:\"12.4.7\"}",
      "",
      std::string("{\"version\":\"12.4.7\"}\0trailing", 29),
  };
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    ElfLayout layout;
    layout.notes = {PackageNote(text)};
    EXPECT_EQ(ErrorOf("image", BuildElf(layout).bytes), ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
  // nested members and other members around it are fine
  ElfLayout layout;
  layout.notes = {PackageNote("{ \"type\" : \"rpm\", \"deps\": [1, {\"version\": \"9.9.9\"}], "
                            "\"version\" : \"3.2.1\" }\n")};
  const Outcome out = Query(Write("image", BuildElf(layout).bytes));
  ASSERT_EQ(out.error, ERROR_SUCCESS);
  // The result is 3.2.1 and not the 9.9.9 of the nested object, so a reader has to know at which
  // depth it found the name. The spaces and the newline after the closing brace do no harm.
  EXPECT_EQ(out.info.dwProductVersionMS, 0x00030002u);
  EXPECT_EQ(out.info.dwProductVersionLS, 0x00010000u);
}

TEST_F(ElfTest, OtherNotesAreNotThePackageNote) {
  const std::string json = std::string("{\"version\":\"1.2.3\"}") + '\0';
  // Each of these notes carries a valid version text but differs from the package note in owner or
  // type. "FDOX" and "FD" show that the owner must match in full and not just as a prefix in
  // either direction.
  const std::vector<ElfNote> others = {{"GNU", 0xcafe1a7eu, json},
                                       {"FDO", 1, json},
                                       {"FDOX", 0xcafe1a7eu, json},
                                       {"FD", 0xcafe1a7eu, json}};
  for (const ElfNote &note : others) {
    SCOPED_TRACE(note.owner);
    ElfLayout layout;
    layout.notes = {note};
    EXPECT_EQ(ErrorOf("image", BuildElf(layout).bytes), ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
  // Without notes the section is there with size 0, which is a file without a version and not a
  // damaged one.
  ElfLayout none;
  EXPECT_EQ(ErrorOf("image", BuildElf(none).bytes), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

TEST_F(ElfTest, DamagedImagesAreBadFormat) {
  const ElfImage img = BuildElf(WithVersion("1.2.3"));
  // The unchanged image has to work first; otherwise the errors below would not show that the
  // single change caused them.
  ASSERT_EQ(ErrorOf("ok", img.bytes), ERROR_SUCCESS);
  const size_t s = img.tableAt + 64; // the note section's header (ELF64)
  auto with = [&](const std::function<void(Bytes &)> &change) {
    Bytes copy = img.bytes;
    change(copy);
    return ErrorOf("damaged", copy);
  };
  // Writes the low half first, which is right because the image built above is little-endian.
  auto put64 = [](Bytes &b, size_t at, uint64_t v) {
    Put32(b, at, static_cast<uint32_t>(v));
    Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
  };
  EXPECT_EQ(with([](Bytes &b) { b[4] = 3; }), ERROR_BAD_EXE_FORMAT); // class
  EXPECT_EQ(with([](Bytes &b) { b[5] = 0; }), ERROR_BAD_EXE_FORMAT); // byte order
  EXPECT_EQ(with([](Bytes &b) { b[6] = 2; }), ERROR_BAD_EXE_FORMAT); // version
  EXPECT_EQ(with([&](Bytes &b) { put64(b, 40, 0xFFFFFFFFFFFFFFC0ull); }), ERROR_BAD_EXE_FORMAT);
  // Places the section table 10 bytes before the end, so its start lies in the file but its first
  // header does not fit.
  EXPECT_EQ(with([&](Bytes &b) { put64(b, 40, b.size() - 10); }), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(with([](Bytes &b) { Put16(b, 58, 12); }), ERROR_BAD_EXE_FORMAT);   // e_shentsize
  EXPECT_EQ(with([](Bytes &b) { Put16(b, 60, 5000); }), ERROR_BAD_EXE_FORMAT); // e_shnum
  // extended numbering with a count over the cap in section 0
  EXPECT_EQ(with([&](Bytes &b) {
              // With a section count of 0, the count is taken from the size field of section 0, at
              // offset 32 of its header.
              Put16(b, 60, 0);
              put64(b, img.tableAt + 32, 1ull << 40);
            }),
            ERROR_BAD_EXE_FORMAT);
  // the note area out of the file, overflowing, or a note running past it
  EXPECT_EQ(with([&](Bytes &b) { put64(b, s + 24, 0xFFFFFFFFFFFFFF00ull); }), ERROR_BAD_EXE_FORMAT);
  // Offset 24 of the section header is the position of the notes and 32 is their size. With a size
  // this large, adding the position 0x100 wraps to 0, so the end must not be worked out by plain
  // addition.
  EXPECT_EQ(with([&](Bytes &b) { put64(b, s + 32, 0xFFFFFFFFFFFFFF00ull); }), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(with([&](Bytes &b) { put64(b, s + 32, b.size()); }), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(with([&](Bytes &b) { Put32(b, img.notesAt, 0xFFFFFFF0u); }), ERROR_BAD_EXE_FORMAT);
  // Rounding 0xFFFFFFFF up to a multiple of 4 in 32 bits gives 0, and the note would then seem to
  // have no descriptor.
  EXPECT_EQ(with([&](Bytes &b) { Put32(b, img.notesAt + 4, 0xFFFFFFFFu); }), ERROR_BAD_EXE_FORMAT);
  // Here the length is as large as the whole note area, but the descriptor starts 16 bytes into
  // it, so it would end 16 bytes too late.
  EXPECT_EQ(
      with([&](Bytes &b) { Put32(b, img.notesAt + 4, static_cast<uint32_t>(img.notesSize)); }),
      ERROR_BAD_EXE_FORMAT);
  // truncated anywhere before the note's end
  for (size_t cut : {size_t{3}, size_t{20}, size_t{63}, img.notesAt + 30}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ErrorOf("truncated", Bytes(img.bytes.begin(),
                                         img.bytes.begin() + static_cast<std::ptrdiff_t>(cut))),
              ERROR_BAD_EXE_FORMAT);
  }
}

TEST_F(ElfTest, ExtendedSectionNumberingIsRead) {
  const ElfImage img = BuildElf(WithVersion("4.5.6"));
  Bytes copy = img.bytes;
  Put16(copy, 60, 0); // e_shnum 0: the count is section 0's sh_size
  // Writes the lower half of a 64-bit size; the upper half is already 0. The 2 counts the null
  // section and the note section.
  Put32(copy, img.tableAt + 32, 2);
  const Outcome out = Query(Write("extended", copy));
  ASSERT_EQ(out.error, ERROR_SUCCESS);
  EXPECT_EQ(out.info.dwProductVersionMS, 0x00040005u);
}

TEST_F(ElfTest, NoteCountIsCapped) {
  ElfLayout layout;
  // The small notes come first and the package note last, so it is found only if the reader gets
  // through those before it. With 4101 notes the file is refused. After 200 are removed from the
  // front, 3901 remain and the version is read, so the limit lies in between.
  for (int i = 0; i < 4100; i++) {
    layout.notes.push_back(ElfNote{"X", 1, ""});
  }
  layout.notes.push_back(PackageNote("{\"version\":\"1.2.3\"}"));
  EXPECT_EQ(ErrorOf("many", BuildElf(layout).bytes), ERROR_BAD_EXE_FORMAT);
  layout.notes.erase(layout.notes.begin(), layout.notes.begin() + 200);
  EXPECT_EQ(ErrorOf("fewer", BuildElf(layout).bytes), ERROR_SUCCESS);
}

TEST_F(ElfTest, OversizedDescriptorIsNoVersion) {
  ElfLayout layout;
  // Both the JSON and the ELF structure are valid here; just the length of the descriptor, over
  // 70000 bytes, is too much. That is answered as a file without a version, not as a damaged one.
  layout.notes = {PackageNote("{\"version\":\"1.2.3\",\"pad\":\"" + std::string(70000, 'p') + "\"}")};
  EXPECT_EQ(ErrorOf("big", BuildElf(layout).bytes), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// The ELF files of this system: Debian does not write the note, so each
// answers as readelf says (with the note: a version; without: 1813), and
// none is judged damaged.
TEST(VersionSystemFiles, ElfFilesAgreeWithReadelf) {
  const char *candidates[] = {"/bin/sh",          "/bin/ls",
                              "/usr/bin/env",     "/lib/x86_64-linux-gnu/libc.so.6",
                              "/usr/bin/readelf", PT_VERSION_ELF_NOTE};
  gchar *readelf = g_find_program_in_path("readelf");
  int checked = 0;
  for (const char *path : candidates) {
    struct stat st;
    // Files that this system does not have are passed over, and the count at the end makes sure
    // that at least two were looked at.
    if (stat(path, &st) != 0) {
      continue;
    }
    SCOPED_TRACE(path);
    const Outcome out = Query(path);
    EXPECT_TRUE(out.error == ERROR_SUCCESS || out.error == ERROR_RESOURCE_TYPE_NOT_FOUND)
        << out.error;
    // Without readelf the comparison is left out, but the check above still applies: a system file
    // has a version or has none and is not called damaged.
    if (readelf != nullptr) {
      gchar *stdoutText = nullptr;
      gint status = 0;
      // The program is started without a search of PATH, so the first entry must be the full path
      // that g_find_program_in_path returned. The list has to end with a null pointer.
      const gchar *argv[] = {readelf, "-n", "--wide", path, nullptr};
      ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr,
                               G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &stdoutText, nullptr,
                               &status, nullptr));
      const bool hasNote = strstr(stdoutText, "FDO_PACKAGING_METADATA") != nullptr;
      g_free(stdoutText);
      EXPECT_EQ(out.error == ERROR_SUCCESS, hasNote);
    }
    checked++;
  }
  g_free(readelf);
  EXPECT_GT(checked, 1);
}

// ---------------------------------------------------------- not an image

TEST_F(VersionTest, FilesThatAreNoImage) {
  EXPECT_EQ(Query(Write("notes.txt", std::string("version 12.4.7\n"))).error, ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(Query(Write("empty", std::string())).error, ERROR_BAD_EXE_FORMAT);
  // These are right at the start but too short to hold a header. A correct magic alone must not
  // lead the reader to fields behind the end of the file.
  EXPECT_EQ(Query(Write("mz", std::string("MZ"))).error, ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(Query(Write("elf", std::string("\x7f"
                                           "ELF")))
                .error,
            ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(Query(Write("zm", std::string("ZM") + std::string(100, '\0'))).error,
            ERROR_BAD_EXE_FORMAT);
}

TEST_F(VersionTest, MissingFileAndMissingFolder) {
  EXPECT_EQ(Query(Path("missing.exe")).error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query(Path("no-folder/missing.exe")).error, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Query(Path("a/b/c/missing.exe")).error, ERROR_PATH_NOT_FOUND);
  const std::string file = Write("plain", std::string("x"));
  // A plain file stands where a folder is needed. The missing part is the path and not the file,
  // so the error differs from the one for a missing file in an existing folder.
  EXPECT_EQ(Query(file + "/missing.exe").error, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Query("").error, ERROR_PATH_NOT_FOUND);
  // a dangling link is a missing file
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  EXPECT_EQ(Query(Path("dangling")).error, ERROR_FILE_NOT_FOUND);
}

TEST_F(VersionTest, OnlyRegularFilesAreOpenedAndAFifoNeverBlocks) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // a FIFO without a writer would block an open or a read forever: the
  // query runs on a thread of its own and must be back well within seconds
  auto done = std::make_shared<std::promise<DWORD>>();
  std::future<DWORD> result = done->get_future();
  const std::u16string fifo = Wide(Path("fifo"));
  // The thread is detached so that a call that blocks cannot hang the test at a join. It may then
  // outlive the test, so it gets its own copy of the path and a share in the promise.
  std::thread([done, fifo] {
    GetFileVersionInfoSizeW(fifo.c_str(), nullptr);
    // The last error belongs to the thread that made the call, so it has to be read here and
    // handed over through the promise.
    done->set_value(GetLastError());
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Query(Path("dir")).error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(Query("/dev/null").error, ERROR_ACCESS_DENIED);
}

TEST_F(VersionTest, FilesOverTheCapAreTooLarge) {
  // sparse files: the cap is judged from the size, before anything is read
  const Bytes image = ReadBytes(Fixture("pe32-distlib-t32-id1.exe"));
  const std::string atCap = Write("at-cap.exe", image);
  ASSERT_EQ(truncate(atCap.c_str(), 256ll << 20), 0);
  EXPECT_EQ(Query(atCap).error, ERROR_SUCCESS);
  const std::string over = Write("over-cap.exe", image);
  ASSERT_EQ(truncate(over.c_str(), (256ll << 20) + 1), 0);
  EXPECT_EQ(Query(over).error, ERROR_FILE_TOO_LARGE);
}

// ------------------------------------------------------------ the calls

// As Windows does (measured under Wine on its kernel32.dll): the size asked
// for is twice the block and 4; a smaller buffer gets the block's start; a
// buffer with room gets "FE2X" after the block, and nothing past that.
TEST_F(VersionTest, BufferSizesAsWindowsHandsThem) {
  const std::u16string path = Wide(Fixture("pe32-distlib-t32-id1.exe"));
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_EQ(size, 2u * 776u + 4u);
  Bytes whole(776 + 4, 0);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(whole.size()), whole.data()));
  const Bytes block(whole.begin(), whole.begin() + 776);
  EXPECT_EQ(Bytes(whole.begin() + 776, whole.end()), (Bytes{'F', 'E', '2', 'X'}));
  for (DWORD length : {0u, 1u, 100u, 775u, 776u, 779u}) {
    SCOPED_TRACE(length);
    Bytes buffer(size + 16, 0xAA);
    SetLastError(0xFFFF);
    EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, length, buffer.data()));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    const size_t copied = length < 776u ? length : 776u;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + copied),
              Bytes(block.begin(), block.begin() + copied));
    // no mark without room for all four bytes of it
    EXPECT_EQ(Bytes(buffer.begin() + copied, buffer.end()), Bytes(size + 16 - copied, 0xAA));
  }
  Bytes buffer(size + 16, 0xAA);
  EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size + 16, buffer.data()));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 780), whole);
  EXPECT_EQ(Bytes(buffer.begin() + 780, buffer.end()), Bytes(size + 16 - 780, 0xAA));
}

TEST_F(VersionTest, TheBufferIsSelfContained) {
  const std::u16string path = Wide(Fixture("pe32plus-distlib-w64-id1.exe"));
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  Bytes first(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, first.data()));
  // a copy answers alone, with a pointer into the copy
  auto copy = std::make_unique<uint8_t[]>(size);
  memcpy(copy.get(), first.data(), size);
  first.assign(size, 0);
  void *value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(copy.get(), u"\\", &value, &length));
  EXPECT_EQ(static_cast<uint8_t *>(value), copy.get() + 40);
  EXPECT_EQ(length, 52u);
  EXPECT_EQ(static_cast<VS_FIXEDFILEINFO *>(value)->dwProductVersionMS, 0x00010001u);
}

// read calls (pread included) this process has made, as the kernel counts them
long ReadCalls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long value = -1;
  // The file consists of lines with a name and a number. If it cannot be opened or has no such
  // line, the result is -1, which SizeThenBlockReadsTheFileOnce uses to skip itself.
  while (in >> key >> value) {
    if (key == "syscr:") {
      return value;
    }
  }
  return -1;
}

// the read calls that step makes, less those of looking at the count
long ReadCallsOf(const std::function<void()> &step) {
  // Looking at the count makes read calls too, so two looks in a row measure that cost. If the
  // count goes from 100 to 103 and a step makes 2 calls, the third look gives 108, and 108 - 103 -
  // 3 = 2. The count covers the whole process, so another thread that reads during the step would
  // be included.
  const long first = ReadCalls();
  const long second = ReadCalls();
  step();
  const long third = ReadCalls();
  return third - second - (second - first);
}

void CopyInPlace(const std::string &from, const std::string &to) {
  const Bytes bytes = ReadBytes(from);
  // Opening for reading and writing without trunc keeps the same file and its length, and needs
  // the file to exist already. Bytes beyond the end of the source would remain, so a rewrite needs
  // a source at least as long as the file.
  std::ofstream out(to, std::ios::binary | std::ios::in | std::ios::out);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << to;
}

// A caller asks for the size and then for the block, as PTUtil_GetFileVersion
// does: the file is read for the first call only, and the second gives the
// very block the first one read, unless the file changed in between.
TEST_F(VersionTest, SizeThenBlockReadsTheFileOnce) {
  if (ReadCalls() < 0) {
    GTEST_SKIP() << "/proc/self/io does not count read calls here";
  }
  for (const std::string &source : {Fixture("pe32-distlib-t32-id1.exe"), std::string(PT_VERSION_ELF_NOTE)}) {
    SCOPED_TRACE(source);
    const Bytes image = ReadBytes(source);
    size_t needed = 0;
    ASSERT_EQ(WinCompat_ParseVersionResource(image.data(), image.size(), nullptr, 0, &needed),
              ERROR_INSUFFICIENT_BUFFER);
    Bytes expected(needed);
    ASSERT_EQ(WinCompat_ParseVersionResource(image.data(), image.size(), expected.data(),
                                             expected.size(), &needed),
              ERROR_SUCCESS);
    const std::u16string path = Wide(source);
    DWORD size = 0;
    EXPECT_GT(ReadCallsOf([&] { size = GetFileVersionInfoSizeW(path.c_str(), nullptr); }), 0);
    ASSERT_EQ(size, 2 * expected.size() + 4);
    Bytes block(expected.size());
    BOOL ok = FALSE;
    EXPECT_EQ(ReadCallsOf([&] { ok = GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()); }),
              0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(block, expected);
    // the kept block serves that one call: the next one reads the file
    block.assign(expected.size(), 0);
    EXPECT_GT(ReadCallsOf([&] { ok = GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()); }),
              0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(block, expected);
  }
}

TEST_F(VersionTest, FileChangedBetweenSizeAndBlockIsReadAgain) {
  const std::string path = Path("changing.exe");
  CopyInPlace(Fixture("pe32-distlib-t32-id1.exe"), Write("changing.exe", Bytes{}));
  const std::u16string wide = Wide(path);
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), nullptr);
  ASSERT_EQ(size, 2u * 776u + 4u);
  // file times may be as coarse as a clock tick: the rewrite must fall in
  // another one for any reader to see it
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // the same size, in place: only the file version differs (7.8.9.10)
  CopyInPlace(Fixture("pe32-distlib-t32-id1-fileversion-7.8.9.10.exe"), path);
  Bytes block(size);
  ASSERT_TRUE(GetFileVersionInfoW(wide.c_str(), 0, size, block.data()));
  void *value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
  EXPECT_EQ(static_cast<VS_FIXEDFILEINFO *>(value)->dwFileVersionMS, 0x00070008u);
  // and another file is read for its own block, not given the kept one
  ASSERT_EQ(GetFileVersionInfoSizeW(Wide(Fixture("pe32plus-distlib-w64-id1.exe")).c_str(), nullptr),
            2u * 776u + 4u);
  block.assign(size, 0);
  ASSERT_TRUE(GetFileVersionInfoW(wide.c_str(), 0, size, block.data()));
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
  EXPECT_EQ(static_cast<VS_FIXEDFILEINFO *>(value)->dwFileVersionMS, 0x00070008u);
  // a file removed in between is missing, as it would be on a second read
  ASSERT_GT(GetFileVersionInfoSizeW(wide.c_str(), nullptr), 0u);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(GetFileVersionInfoW(wide.c_str(), 0, size, block.data()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(VersionTest, OtherSubBlocksAreNotAnswered) {
  const Outcome out = Query(Fixture("pe32-distlib-t32-id1.exe"));
  ASSERT_EQ(out.error, ERROR_SUCCESS);
  const char16_t *others[] = {u"\\StringFileInfo\\040904b0\\ProductVersion",
                              u"\\VarFileInfo\\Translation",
                              u"",
                              u"\\\\",
                              u"/",
                              u"\\ "};
  for (const char16_t *sub : others) {
    void *value = reinterpret_cast<void *>(1);
    UINT length = 7;
    EXPECT_FALSE(VerQueryValueW(out.block.data(), sub, &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 0u);
  }
}

TEST_F(VersionTest, VerQueryValueRefusesBlocksThatAreNoVersionInfo) {
  Bytes block = Query(Fixture("pe32-distlib-t32-id1.exe")).block;
  ASSERT_EQ(block.size(), 776u);
  void *value = nullptr;
  UINT length = 0;
  Bytes zeros(128, 0);
  EXPECT_FALSE(VerQueryValueW(zeros.data(), u"\\", &value, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  Bytes shortBlock = block;
  Put16(shortBlock, 0, 39);
  EXPECT_FALSE(VerQueryValueW(shortBlock.data(), u"\\", &value, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  Bytes longValue = block;
  Put16(longValue, 2, 776 - 39);
  EXPECT_FALSE(VerQueryValueW(longValue.data(), u"\\", &value, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  Put16(longValue, 2, 776 - 40); // up to the block's end exactly
  EXPECT_TRUE(VerQueryValueW(longValue.data(), u"\\", &value, &length));
  EXPECT_EQ(length, 776u - 40);
}

TEST_F(VersionTest, NullArguments) {
  const std::u16string path = Wide(Fixture("pe32-distlib-t32-id1.exe"));
  EXPECT_EQ(GetFileVersionInfoSizeW(nullptr, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD handle = 5;
  EXPECT_EQ(GetFileVersionInfoSizeW(nullptr, &handle), 0u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 2u * 776u + 4u);
  Bytes buffer(1024);
  EXPECT_FALSE(GetFileVersionInfoW(nullptr, 0, 1024, buffer.data()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, 1024, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, 1024, buffer.data()));
  void *value = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(nullptr, u"\\", &value, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(VerQueryValueW(buffer.data(), nullptr, &value, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(VerQueryValueW(buffer.data(), u"\\", nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // the length is optional
  EXPECT_TRUE(VerQueryValueW(buffer.data(), u"\\", &value, nullptr));
  EXPECT_EQ(value, buffer.data() + 40);
  // and the byte entry refuses what it cannot use
  size_t needed = 9;
  EXPECT_EQ(WinCompat_ParseVersionResource(nullptr, 10, nullptr, 0, &needed),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(WinCompat_ParseVersionResource(nullptr, 0, nullptr, 0, nullptr), ERROR_BAD_EXE_FORMAT);
}

TEST_F(VersionTest, InvalidUtf16PathIsAnInvalidName) {
  // 0xD800 is the first half of a surrogate pair and is followed by an ordinary letter, so the
  // text has no valid UTF-8 form and cannot become a file name. The answer is an invalid name and
  // not a missing file.
  const char16_t lone[] = {u'/', 0xD800, u'x', 0};
  EXPECT_EQ(GetFileVersionInfoSizeW(lone, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// ------------------------------------------- real PE files against pefile

// Known places of real PE files on Debian and in pip/Python installations:
// python3-distlib's launchers, pip's vendored distlib, setuptools' cli/gui
// launchers and CPython's bdist_wininst stubs.
std::vector<std::string> RealPeFiles() {
  std::vector<std::string> patterns = {
      "/usr/lib/python3/dist-packages/distlib/*.exe",
      "/usr/lib/python3/dist-packages/pip/_vendor/distlib/*.exe",
      "/usr/lib/python3/dist-packages/setuptools/*.exe",
      "/usr/local/lib/python3*/dist-packages/pip/_vendor/distlib/*.exe",
      "/usr/local/lib/python3*/site-packages/pip/_vendor/distlib/*.exe",
  };
  // The home folder is known only at run time, so these patterns are put together here and added
  // to the fixed ones.
  const char *home = g_get_home_dir();
  for (const char *tail : {"/.pyenv/versions/*/lib/python*/site-packages/pip/_vendor/distlib/*.exe",
                           "/.pyenv/versions/*/lib/python*/site-packages/setuptools/*.exe",
                           "/.pyenv/versions/*/lib/python*/distutils/command/wininst-*.exe"}) {
    patterns.push_back(std::string(home) + tail);
  }
  std::vector<std::string> files;
  for (const std::string &pattern : patterns) {
    glob_t found = {};
    // glob returns 0 when it found something. A pattern without a match gives another value and is
    // no error here; an empty result in the end makes the caller skip its test.
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; i++) {
        files.emplace_back(found.gl_pathv[i]);
      }
    }
    globfree(&found);
  }
  return files;
}

// a python3 that can import pefile, or ""
std::string PythonWithPefile() {
  for (const char *candidate : {"/usr/bin/python3", "python3"}) {
    gchar *program = g_find_program_in_path(candidate);
    if (program == nullptr) {
      continue;
    }
    // The path is copied into a string before the GLib memory is released, and the argument list
    // below points into that copy.
    const std::string python = program;
    g_free(program);
    const gchar *argv[] = {python.c_str(), "-c", "import pefile", nullptr};
    gint status = 0;
    // Two things must hold: the interpreter could be started, and it ended with status 0. A
    // failing import starts well but ends with another status, and then the next candidate is
    // tried.
    if (g_spawn_sync(
            nullptr, const_cast<gchar **>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
        g_spawn_check_wait_status(status, nullptr)) {
      return python;
    }
  }
  return "";
}

// One line per file, in order: "version FVMS FVLS PVMS PVLS" (hex), "othername"
// (a VS_FIXEDFILEINFO, but not under name 1), "none"
// (a resource directory, no VS_FIXEDFILEINFO), "norsrc" or "error".
constexpr char kPefileScript[] = R"PY(
import sys, pefile
res = pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_RESOURCE']
for path in sys.argv[1:]:
    try:
        pe = pefile.PE(path, fast_load=True)
        pe.parse_data_directories(directories=[res])
    except Exception:
        print('error'); continue
    info = getattr(pe, 'VS_FIXEDFILEINFO', None)
    names = [n.id for t in getattr(pe, 'DIRECTORY_ENTRY_RESOURCE', None).entries if t.id == 16
             for n in t.directory.entries] if info else []
    if info and 1 not in names:
        print('othername')
    elif info:
        f = info[0]
        print('version %x %x %x %x' % (f.FileVersionMS, f.FileVersionLS, f.ProductVersionMS, f.ProductVersionLS))
    elif hasattr(pe, 'DIRECTORY_ENTRY_RESOURCE'):
        print('none')
    else:
        print('norsrc')
)PY";

TEST(VersionAgainstPefile, RealPeFilesAgreeWithPefile) {
  const std::string python = PythonWithPefile();
  if (python.empty()) {
    GTEST_SKIP() << "python3-pefile is not installed (apt-get install python3-pefile)";
  }
  const std::vector<std::string> files = RealPeFiles();
  if (files.empty()) {
    GTEST_SKIP() << "no real PE files at the known Debian/pip locations "
                    "(python3-distlib ships /usr/lib/python3/dist-packages/distlib/*.exe)";
  }
  std::vector<const gchar *> argv = {python.c_str(), "-c", kPefileScript};
  for (const std::string &f : files) {
    argv.push_back(f.c_str());
  }
  argv.push_back(nullptr);
  gchar *stdoutText = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr, G_SPAWN_DEFAULT,
                           nullptr, nullptr, &stdoutText, nullptr, &status, nullptr));
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
  std::istringstream lines(stdoutText);
  g_free(stdoutText);
  int withVersion = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    const Outcome out = Query(path);
    if (kind == "version") {
      DWORD fms = 0, fls = 0, pms = 0, pls = 0;
      fields >> std::hex >> fms >> fls >> pms >> pls;
      ASSERT_EQ(out.error, ERROR_SUCCESS);
      EXPECT_EQ(out.valueLength, 52u);
      EXPECT_EQ(out.info.dwFileVersionMS, fms);
      EXPECT_EQ(out.info.dwFileVersionLS, fls);
      EXPECT_EQ(out.info.dwProductVersionMS, pms);
      EXPECT_EQ(out.info.dwProductVersionLS, pls);
      withVersion++;
    } else if (kind == "othername") {
      // pefile reads a version resource of any name; Windows only name 1
      EXPECT_EQ(out.error, ERROR_RESOURCE_DATA_NOT_FOUND);
    } else if (kind == "none") {
      EXPECT_EQ(out.error, ERROR_RESOURCE_TYPE_NOT_FOUND);
    } else if (kind == "norsrc") {
      EXPECT_EQ(out.error, ERROR_RESOURCE_DATA_NOT_FOUND);
    } else {
      EXPECT_EQ(out.error, ERROR_BAD_EXE_FORMAT) << "pefile: " << line;
    }
  }
  RecordProperty("files", static_cast<int>(files.size()));
  RecordProperty("withVersion", withVersion);
  printf("compared %zu real PE files with pefile, %d with a version resource\n", files.size(),
         withVersion);
}

} // namespace
