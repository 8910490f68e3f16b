// Plug-in libraries through LoadLibraryW; only ToolsOnLoad is looked up.
#include "../pluginModule.h"

#include <windows.h>

#include <glib.h>

namespace brensvc {

const char kPluginSuffix[] = ".dll";

void *OpenPluginModule(const std::string &path, std::string *why) {
  g_autofree gunichar2 *wide = g_utf8_to_utf16(path.c_str(), -1, nullptr, nullptr, nullptr);
  if (wide == nullptr) {
    *why = "the path is not UTF-8";
    return nullptr;
  }
  // its own folder first for what it imports, then the system's; never the
  // current folder
  HMODULE module = LoadLibraryExW(reinterpret_cast<const wchar_t *>(wide), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    DWORD code = GetLastError();
    if (code == ERROR_INVALID_PARAMETER) {
      // a system without the search flags
      module = LoadLibraryW(reinterpret_cast<const wchar_t *>(wide));
      code = GetLastError();
    }
    if (module == nullptr) {
      g_autofree gchar *text = g_win32_error_message(static_cast<gint>(code));
      *why = text != nullptr ? text : "error " + std::to_string(code);
    }
  }
  return module;
}

void *PluginModuleSymbol(void *module, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void PinPluginModule(const std::string &path) {
  g_autofree gunichar2 *wide = g_utf8_to_utf16(path.c_str(), -1, nullptr, nullptr, nullptr);
  HMODULE pinned = nullptr;
  if (wide != nullptr) {
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, reinterpret_cast<const wchar_t *>(wide),
                       &pinned);
  }
}

void ClosePluginModule(void *module) {
  FreeLibrary(static_cast<HMODULE>(module));
}

} // namespace brensvc
