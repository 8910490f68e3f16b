// Plug-in libraries through dlopen.
#include "pluginModule.h"

#include <dlfcn.h>

namespace brensvc {

const char kPluginSuffix[] = ".so";

void *OpenPluginModule(const std::string &path, std::string *why) {
  // RTLD_NOW resolves every function at once, so a missing one fails here with a reason, not at
  // its first call. RTLD_LOCAL keeps one plug-in's symbols from answering another's lookups.
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char *error = dlerror();
    *why = error != nullptr ? error : "unknown error";
  }
  return module;
}

void *PluginModuleSymbol(void *module, const char *name) {
  return dlsym(module, name);
}

void PinPluginModule(const std::string &path) {
  // RTLD_NOLOAD finds only a library already loaded; RTLD_NODELETE outlasts the dlclose, which
  // just returns the extra reference.
  if (void *pinned = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
    dlclose(pinned);
  }
}

void ClosePluginModule(void *module) {
  dlclose(module);
}

} // namespace brensvc
