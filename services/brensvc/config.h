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

  // named: the path was asked for (--config), so its absence is worth a
  // warning; the default path may well be absent
  explicit ServiceConfig(std::string path, bool named = false);
  ~ServiceConfig();
  ServiceConfig(const ServiceConfig &) = delete;
  ServiceConfig &operator=(const ServiceConfig &) = delete;

  GKeyFile *KeyFile() const { return keyFile_; }
  const std::string &Path() const { return path_; }

  // The first read: an absent file gives the defaults (an empty key file),
  // an unparsable one too, with the reason logged.  What is loaded is
  // checked (configCheck.h), as at each reload.
  void Load();
  // Watches the file; after each change that loads, the new configuration is
  // in KeyFile() and then onReloaded runs, once.  A change with mistakes
  // (configCheck.h) is not loaded: each is logged and the previous stays.
  bool Watch(SafePoint safePoint, std::function<void()> onReloaded);
  // No more reloads (the service stops).
  void StopWatching();
  // Rereads the file now, as a settled file change does (SIGHUP): a change
  // is announced once, the same bytes are no change.
  void Reload();

  // the quiet time that gathers a burst of file events into one change
  static constexpr guint kSettleMs = 150;
  // larger files are refused: a configuration is a few kilobytes
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;

private:
  static void ChangedCb(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event, gpointer self);
  static gboolean SettledCb(gpointer self);
  // the file's bytes, "" when absent (*absent set); nullopt (logged, saying
  // what is used instead) when unreadable, not a regular file or larger than
  // kMaxBytes.  Never blocks.
  std::optional<std::string> ReadFile(const char *instead, bool *absent) const;
  void Reread();
  // TRUE when a changed file may replace the one in use (logs why not)
  bool UsableAsWritten(const std::string &bytes) const;
  // Follows a link's target: a second monitor on the file the path resolves
  // to, made anew when the link points elsewhere.
  void WatchTarget();

  std::string path_;
  bool named_;
  GKeyFile *keyFile_;
  std::string loaded_; // the bytes now in keyFile_
  std::optional<std::string> pending_; // parsed, waiting for a safe point
  GFileMonitor *monitor_ = nullptr;
  GFileMonitor *targetMonitor_ = nullptr;
  std::string target_; // what targetMonitor_ watches, "" when none
  bool watching_ = false;
  guint settleId_ = 0;
  SafePoint safePoint_;
  std::function<void()> onReloaded_;
};

} // namespace brensvc
