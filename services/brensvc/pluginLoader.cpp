// The plug-in loader.
#include "pluginLoader.h"

#include <algorithm>
#include <cstring>

#include <glib.h>

#include <brentools/brentools.h>

#include "logging.h"
#include "pluginModule.h"

namespace brensvc {

// ctx_ and commands_ are borrowed and must outlive the loader: Unload clears the command table
// even when no plug-in is loaded.
PluginLoader::~PluginLoader() {
  Unload();
}

size_t PluginLoader::LoadFolder(const std::string &dir) {
  // Set before the folder is opened, so Loaded() says that a load was tried, not that it found or
  // kept a plug-in.
  loadedOnce_ = true;
  // Only the outcomes start afresh here; plugins_ keeps what an earlier call loaded until Unload.
  outcomes_.clear();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDir) folder = g_dir_open(dir.c_str(), 0, &error);
  if (folder == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "plugins: cannot open folder %s: %s\n",
          dir.c_str(), error->message);
    return 0;
  }
  std::vector<std::string> names;
  while (const char *name = g_dir_read_name(folder)) {
    if (g_str_has_suffix(name, kPluginSuffix)) {
      names.emplace_back(name);
    }
  }
  // a fixed order, so that signal handlers run in the same order every time
  std::sort(names.begin(), names.end());
  size_t loaded = 0;
  for (const auto &name : names) {
    g_autofree char *path = g_build_filename(dir.c_str(), name.c_str(), nullptr);
    std::string whyNot = LoadOne(path);
    loaded += whyNot.empty() ? 1 : 0;
    // A refusal is kept as well as a success (the empty string), so WhyNotLoaded can tell a
    // library that failed from one that was not in the folder.
    outcomes_[name] = whyNot;
  }
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "plugins: %zu of %zu loaded from %s\n", loaded,
        names.size(), dir.c_str());
  return loaded;
}

std::optional<std::string> PluginLoader::WhyNotLoaded(const std::string &file) const {
  auto it = outcomes_.find(file);
  if (it == outcomes_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Why a plug-in declined, from the last line it logged while it did (at
// the info level, which the log shows only with --debug), in words that
// say what the administrator can do.
static std::string DeclineReason(const std::vector<LoggedLine> &lines,
                                 const HostAppContext *ctx) {
  const LoggedLine *last = nullptr;
  // Lines of the service's and the tools library's own domains do not count, nor do debug lines,
  // so one of those logged after the refusal does not hide it.
  for (const LoggedLine &line : lines) {
    if (line.domain != BRENSVC_LOG_DOMAIN && line.domain != BRENTOOLS_LOG_DOMAIN &&
        (line.level & G_LOG_LEVEL_DEBUG) == 0) {
      last = &line;
    }
  }
  if (last == nullptr) {
    return "it logged no reason";
  }
  // The first refusal is matched by its beginning, since the container's name follows it; the
  // other two must match whole. A plug-in that words its refusal differently is not lost: its line
  // is quoted as it stands at the end.
  const std::string &said = last->text;
  // the upgrade plug-in's three refusals
  if (said.rfind("Not running in brensvc daemon: container name=", 0) == 0) {
    return "the service runs as \"" +
           EscapeForLog(ctx->containerName != nullptr ? ctx->containerName : "") +
           "\" (--name), the plug-in only as \"brensvc\"";
  }
  if (said == "Not running in a Brennic VM.") {
    return "not in a virtual machine: no host had answered when the plug-ins loaded (it loads "
           "at the next start of the service once a host answers)";
  }
  if (said == "VM is not running on Tarsk host.") {
    return "the host did not say it is a Tarsk host";
  }
  return "it said \"" + EscapeForLog(said) + "\"";
}

std::string PluginLoader::LoadOne(const std::string &path) {
  std::string why;
  // Each way out from here either closes the handle or hands it to plugins_, where Unload closes
  // it.
  void *handle = OpenPluginModule(path, &why);
  if (handle == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "plugins: cannot load %s: %s; skipped\n",
          path.c_str(), why.c_str());
    return "cannot be opened: " + why;
  }
  auto onLoad = reinterpret_cast<ToolsOnLoadFunc>(PluginModuleSymbol(handle, TOOLS_ON_LOAD_SYMBOL));
  if (onLoad == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "plugins: %s has no %s; skipped\n",
          path.c_str(), TOOLS_ON_LOAD_SYMBOL);
    ClosePluginModule(handle);
    return std::string("it has no ") + TOOLS_ON_LOAD_SYMBOL;
  }
  PluginRegistration *registration = nullptr;
  std::string declined;
  {
    // The capture must end with this block: it holds every line this thread logs, and the loader's
    // own warning below is not the plug-in's. The reason is therefore worked out inside, while the
    // lines still exist, and leaves as a string of its own.
    ThreadLogCapture said; // what it logs while it decides, even below the threshold
    registration = onLoad(ctx_);
    if (registration == nullptr) {
      declined = DeclineReason(said.Lines(), ctx_);
    }
  }
  if (registration == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "plugins: %s declined to load: %s; unloaded\n",
          path.c_str(), declined.c_str());
    ClosePluginModule(handle);
    return declined;
  }
  // A plug-in that stays may keep state for the life of the process (its
  // crypto providers, say), so its code and data stay mapped until the
  // process ends, whatever Unload does with the handle.
  PinPluginModule(path);
  // Stored before Register runs, because Register adds the handler ids to the record it is given:
  // those in a copy would be lost to Unload, which could then not disconnect them.
  plugins_.push_back(Plugin{path, handle, registration, {}});
  Register(plugins_.back());
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "plugins: loaded %s (%s)\n", path.c_str(),
        registration->name != nullptr ? registration->name : "unnamed");
  return "";
}

// g_array_index only casts, so an array of another element size would be read as records at wrong
// offsets. The size is the one thing a GArray can tell about its contents, hence this check before
// each typed read. A missing array is not worth a warning and simply counts as holding nothing.
static bool HoldsElementsOf(GArray *array, guint size, const char *what, const std::string &path) {
  if (array == nullptr) {
    return false;
  }
  if (g_array_get_element_size(array) != size) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "plugins: %s: an array of %u-byte elements where %s records (%u bytes) belong; "
          "skipped\n",
          path.c_str(), g_array_get_element_size(array), what, size);
    return false;
  }
  return true;
}

// Takes in what it can use and skips the rest piece by piece: a bad array, entry or kind costs
// only itself. A plug-in from which nothing was usable still stays loaded and counts as loaded.
void PluginLoader::Register(Plugin &plugin) {
  GArray *regs = plugin.registration->registrations;
  if (!HoldsElementsOf(regs, sizeof(AppRegistration), "AppRegistration", plugin.path)) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_INFO, "plugins: %s registered nothing\n",
          plugin.path.c_str());
    return;
  }
  for (guint i = 0; i < regs->len; i++) {
    const AppRegistration &reg = g_array_index(regs, AppRegistration, i);
    if (reg.kind == APP_REGISTRATION_RPC) {
      if (!HoldsElementsOf(reg.entries, sizeof(RpcHandlerEntry), "RpcHandlerEntry", plugin.path)) {
        continue;
      }
      for (guint j = 0; j < reg.entries->len; j++) {
        commands_->Add(plugin.path, g_array_index(reg.entries, RpcHandlerEntry, j));
      }
    } else if (reg.kind == APP_REGISTRATION_SIGNAL) {
      if (!HoldsElementsOf(reg.entries, sizeof(SignalHandlerEntry), "SignalHandlerEntry",
                           plugin.path)) {
        continue;
      }
      for (guint j = 0; j < reg.entries->len; j++) {
        const SignalHandlerEntry &sig = g_array_index(reg.entries, SignalHandlerEntry, j);
        // Looked up first because g_signal_connect with a name the type lacks returns 0 and
        // connects nothing; that 0 would be kept as a handler id and given to the disconnect in
        // Unload.
        if (sig.signalName == nullptr || sig.handler == nullptr ||
            g_signal_lookup(sig.signalName, G_OBJECT_TYPE(ctx_->serviceObject)) == 0) {
          g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                "plugins: %s: no such signal '%s' or no handler; skipped\n", plugin.path.c_str(),
                sig.signalName != nullptr ? sig.signalName : "(null)");
          continue;
        }
        // The handler points into the plug-in's library, and so may its data; the id is the only
        // way to take the connection back before the library is closed. Handlers of one signal run
        // in the order they are connected here: by plug-in name, then by place in its arrays.
        plugin.handlerIds.push_back(g_signal_connect(ctx_->serviceObject, sig.signalName,
                                                     G_CALLBACK(sig.handler), sig.handlerData));
        g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "plugins: %s: connected %s\n",
              plugin.path.c_str(), sig.signalName);
      }
    } else {
      g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
            "plugins: %s: registration of unknown kind %d; skipped\n", plugin.path.c_str(),
            reg.kind);
    }
  }
}

// Everything that can call into a plug-in goes first (commands, then signal handlers), then the
// arrays, which are reached through the plug-in's registration, and the library last. A second
// call finds plugins_ empty and only clears the table again, so the destructor may follow an
// explicit Unload.
void PluginLoader::Unload() {
  commands_->Clear();
  for (auto &plugin : plugins_) {
    for (gulong id : plugin.handlerIds) {
      g_signal_handler_disconnect(ctx_->serviceObject, id);
    }
    GArray *regs = plugin.registration->registrations;
    if (regs != nullptr) {
      // Register skips an array of the wrong element size but keeps the plug-in, so such an array
      // can turn up here. Its elements cannot be read as AppRegistration; only the outer array is
      // freed then.
      if (g_array_get_element_size(regs) == sizeof(AppRegistration)) {
        for (guint i = 0; i < regs->len; i++) {
          GArray *entries = g_array_index(regs, AppRegistration, i).entries;
          if (entries != nullptr) {
            g_array_free(entries, TRUE);
          }
        }
      }
      g_array_free(regs, TRUE);
      // The registration can outlive this call, since the pinned library's data stays mapped; it
      // must not keep a pointer to a freed array.
      plugin.registration->registrations = nullptr;
    }
    ClosePluginModule(plugin.handle);
  }
  plugins_.clear();
}

} // namespace brensvc
