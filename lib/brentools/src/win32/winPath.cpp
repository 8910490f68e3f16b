// UTF-8 and wide paths, Windows' error texts.
#include "winPath.h"

#include <algorithm>

namespace brentools {

std::wstring WidePath(const std::string &utf8) {
  std::string native(utf8);
  // Working on single bytes before the conversion cannot split a character, because in UTF-8 the
  // byte of '/' never occurs inside a multi-byte sequence.
  std::replace(native.begin(), native.end(), '/', '\\');
  gunichar2 *wide = g_utf8_to_utf16(native.c_str(), -1, nullptr, nullptr, nullptr);
  if (wide == nullptr) {
    return {};
  }
  std::wstring out(reinterpret_cast<const wchar_t *>(wide));
  g_free(wide);
  return out;
}

std::string Utf8Path(const wchar_t *wide) {
  gchar *text =
      g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(wide), -1, nullptr, nullptr, nullptr);
  // Invalid UTF-16 converts to null, which must not reach std::string, so it becomes an empty
  // path; g_free accepts the null.
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::string WinErrorText(DWORD code) {
  gchar *message = g_win32_error_message(static_cast<gint>(code));
  // The number stays even without a message: code 5 then gives " (error 5)".
  gchar *text = g_strdup_printf("%s (error %lu)", message != nullptr ? message : "", code);
  std::string out = text;
  g_free(text);
  g_free(message);
  return out;
}

} // namespace brentools
