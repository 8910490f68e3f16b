// The service's configuration: one GLib key file, read at start and watched.
// The GKeyFile that HostAppContext.config points at stays the same object for
// the whole run; a change is loaded into it and then announced once.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

namespace brensvc {

class ServiceConfig {
public:
  // Hands apply to the main loop once it is safe to change the key file
  // (no plug-in task reads it meanwhile).
  using SafePoint = std::function<void(std::function<void()> apply)>;

  explicit ServiceConfig(std::string path);
  ~ServiceConfig();
  ServiceConfig(const ServiceConfig &) = delete;
  ServiceConfig &operator=(const ServiceConfig &) = delete;

  GKeyFile *KeyFile() const { return keyFile_; }
  const std::string &Path() const { return path_; }

  // The first read: an absent file gives the defaults (an empty key file),
  // an unparsable one too, with the reason logged.
  void Load();
  // Watches the file; after each change that loads, the new configuration is
  // in KeyFile() and then onReloaded runs, once.
  bool Watch(SafePoint safePoint, std::function<void()> onReloaded);
  // No more reloads (the service stops).
  void StopWatching();

  // the quiet time that gathers a burst of file events into one change
  static constexpr guint kSettleMs = 150;

private:
  static void ChangedCb(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event, gpointer self);
  static gboolean SettledCb(gpointer self);
  // the file's bytes, "" when absent; nullopt (logged) when unreadable
  std::optional<std::string> ReadFile() const;
  void Reread();

  std::string path_;
  GKeyFile *keyFile_;
  std::string loaded_; // the bytes now in keyFile_
  std::optional<std::string> pending_; // parsed, waiting for a safe point
  GFileMonitor *monitor_ = nullptr;
  guint settleId_ = 0;
  SafePoint safePoint_;
  std::function<void()> onReloaded_;
};

} // namespace brensvc
