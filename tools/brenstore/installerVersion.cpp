// Reading an installer's version resource through lib/wincompat, the calls
// the guest makes on the downloaded copy.
#include "installerVersion.h"

#include <glib.h>

#include <cstring>
#include <memory>
#include <vector>

#include <wincompat/version.h>

namespace brenstore {

namespace {

// Looks up an installer's product version in three dependent steps: ask for the size of the
// version block, load the block, then find the fixed record inside it. Each of these calls that
// fails ends the read with nullopt and a sentence in *why carrying the Windows error. That error
// text starts with the number, so a code without a name in the switch is still reported.
std::string WindowsError(DWORD code) {
  const char *name = nullptr;
  switch (code) {
  case ERROR_FILE_NOT_FOUND:
    name = "ERROR_FILE_NOT_FOUND";
    break;
  case ERROR_PATH_NOT_FOUND:
    name = "ERROR_PATH_NOT_FOUND";
    break;
  case ERROR_ACCESS_DENIED:
    name = "ERROR_ACCESS_DENIED";
    break;
  case ERROR_INVALID_DATA:
    name = "ERROR_INVALID_DATA";
    break;
  case ERROR_INSUFFICIENT_BUFFER:
    name = "ERROR_INSUFFICIENT_BUFFER";
    break;
  case ERROR_FILE_TOO_LARGE:
    name = "ERROR_FILE_TOO_LARGE";
    break;
  case ERROR_BAD_EXE_FORMAT:
    name = "ERROR_BAD_EXE_FORMAT";
    break;
  case ERROR_RESOURCE_DATA_NOT_FOUND:
    name = "ERROR_RESOURCE_DATA_NOT_FOUND";
    break;
  case ERROR_RESOURCE_TYPE_NOT_FOUND:
    name = "ERROR_RESOURCE_TYPE_NOT_FOUND";
    break;
  default:
    break;
  }
  std::string out = "Windows error " + std::to_string(code);
  if (name != nullptr) {
    out += std::string(" (") + name + ")";
  }
  return out;
}

struct Utf16Free {
  void operator()(gunichar2 *p) const { g_free(p); }
};

} // namespace

std::optional<ToolsVersion> ReadInstallerVersion(const std::string &path, std::string *why) {
  std::unique_ptr<gunichar2, Utf16Free> wide(
      g_utf8_to_utf16(path.c_str(), static_cast<glong>(path.size()), nullptr, nullptr, nullptr));
  // The conversion stops at a NUL even when given a length, so a path with one inside would come
  // out shortened and name a different file.
  if (!wide || path.find('\0') != std::string::npos) {
    *why = "its path is not valid UTF-8, so its version resource cannot be read";
    return std::nullopt;
  }
  LPCWSTR widePath = reinterpret_cast<LPCWSTR>(wide.get());
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(widePath, &handle);
  if (size == 0) {
    *why = "it has no readable version resource: " + WindowsError(GetLastError());
    return std::nullopt;
  }
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(widePath, handle, size, block.data())) {
    *why = "its version resource cannot be read: " + WindowsError(GetLastError());
    return std::nullopt;
  }
  // Will point into block rather than at a copy, so block must stay alive and unresized until the
  // record is copied out.
  LPVOID fixed = nullptr;
  UINT fixedBytes = 0;
  if (!VerQueryValueW(block.data(), u"\\", &fixed, &fixedBytes)) {
    *why = "its version resource has no fixed version record: " + WindowsError(GetLastError());
    return std::nullopt;
  }
  VS_FIXEDFILEINFO info;
  if (fixed == nullptr || fixedBytes < sizeof info) {
    *why = "its fixed version record is too short (" + std::to_string(fixedBytes) + " bytes)";
    return std::nullopt;
  }
  // The length check above keeps this copy within the record.
  memcpy(&info, fixed, sizeof info);
  // Each 32-bit half packs two 16-bit numbers, the senior one on top: MS 0x0002000A with LS
  // 0x00030007 gives 2.10.3, and the 7 is dropped.
  return ToolsVersion{info.dwProductVersionMS >> 16, info.dwProductVersionMS & 0xFFFFu,
                      info.dwProductVersionLS >> 16};
}

} // namespace brenstore
