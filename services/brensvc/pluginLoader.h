// Loading the plug-ins: every library (*.so; *.dll on Windows) of one
// folder, in name order, through ToolsOnLoad; what each registers goes into the command table (kind 1) or
// onto the service object's signals (kind 2).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <brentools/plugin.h>

#include "commands.h"

namespace brensvc {

class PluginLoader {
public:
  PluginLoader(HostAppContext *ctx, CommandTable *commands) : ctx_(ctx), commands_(commands) {}
  // Unload()
  ~PluginLoader();
  PluginLoader(const PluginLoader &) = delete;
  PluginLoader &operator=(const PluginLoader &) = delete;

  // A library that cannot be opened, has no ToolsOnLoad or declines is
  // logged and left out; the others stay loaded.  Returns how many loaded.
  size_t LoadFolder(const std::string &dir);
  // Disconnects every handler, frees the registration arrays (the service
  // owns them), clears the command table and closes the libraries.
  void Unload();
  bool Loaded() const { return loadedOnce_; }
  // How the library with this file name ("libpantrelUpgrade.so") fared at
  // the last LoadFolder: "" when it loaded, else why not in the service's
  // words (from what the plug-in logged while it declined); nothing when
  // the folder held no such library.
  std::optional<std::string> WhyNotLoaded(const std::string &file) const;

private:
  struct Plugin {
    std::string path;
    void *handle;
    PluginRegistration *registration;
    std::vector<gulong> handlerIds;
  };
  // "" when it loaded, else why not
  std::string LoadOne(const std::string &path);
  void Register(Plugin &plugin);

  HostAppContext *ctx_;
  CommandTable *commands_;
  std::vector<Plugin> plugins_;
  bool loadedOnce_ = false;
  std::map<std::string, std::string> outcomes_; // by file name, as WhyNotLoaded
};

} // namespace brensvc
