// UTF-8 paths of this library's interface as the wide paths of Windows' own
// calls, and Windows error codes as text.
#pragma once

#include <string>

#include <glib.h>

#include <wincompat/wintypes.h>

namespace brentools {

// the path in UTF-16 with '\' separators; empty when it is not UTF-8
std::wstring WidePath(const std::string &utf8);
// the path back in UTF-8
std::string Utf8Path(const wchar_t *wide);
// "the system's message (code N)"
std::string WinErrorText(DWORD code);

} // namespace brentools
