// A plug-in's library as the system loads it: dlopen on Linux, LoadLibraryW
// on Windows.  Only ToolsOnLoad is ever looked up in it.
#pragma once

#include <string>

namespace brensvc {

// the file names a plug-in folder's libraries end with
extern const char kPluginSuffix[];

// nullptr with *why the loader's reason when it cannot be loaded
void *OpenPluginModule(const std::string &path, std::string *why);
void *PluginModuleSymbol(void *module, const char *name);
// keeps a plug-in that stayed mapped until the process ends, whatever
// becomes of its handle
void PinPluginModule(const std::string &path);
void ClosePluginModule(void *module);

} // namespace brensvc
