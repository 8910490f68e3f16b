// The service's configuration file and its watch.
#include "config.h"

#include <cerrno>

#include "logging.h"

namespace brensvc {

ServiceConfig::ServiceConfig(std::string path) : path_(std::move(path)), keyFile_(g_key_file_new()) {}

ServiceConfig::~ServiceConfig() {
  StopWatching();
  g_key_file_free(keyFile_);
}

std::optional<std::string> ServiceConfig::ReadFile() const {
  g_autofree char *data = nullptr;
  gsize len = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path_.c_str(), &data, &len, &error)) {
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      return std::string();
    }
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "config: cannot read %s: %s\n", path_.c_str(),
          error->message);
    return std::nullopt;
  }
  return std::string(data, len);
}

// Parsing into a scratch key file first means a bad file never reaches the
// one the plug-ins read; the same bytes then load there without fail.
static bool Parses(const std::string &path, const std::string &bytes) {
  g_autoptr(GKeyFile) scratch = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_data(scratch, bytes.data(), bytes.size(), G_KEY_FILE_NONE, &error)) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "config: cannot parse %s, keeping the previous configuration: %s\n", path.c_str(),
          error->message);
    return false;
  }
  return true;
}

static void LoadInto(GKeyFile *keyFile, const std::string &bytes) {
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_data(keyFile, bytes.data(), bytes.size(), G_KEY_FILE_NONE, &error)) {
    // cannot happen for bytes that parsed; the key file is then empty
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "config: load failed: %s\n", error->message);
  }
}

void ServiceConfig::Load() {
  std::optional<std::string> bytes = ReadFile();
  if (!bytes) {
    return;
  }
  if (bytes->empty()) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_INFO, "config: %s is absent or empty; using the defaults\n",
          path_.c_str());
    return;
  }
  if (!Parses(path_, *bytes)) {
    return;
  }
  LoadInto(keyFile_, *bytes);
  loaded_ = std::move(*bytes);
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "config: loaded %s\n", path_.c_str());
}

bool ServiceConfig::Watch(SafePoint safePoint, std::function<void()> onReloaded) {
  safePoint_ = std::move(safePoint);
  onReloaded_ = std::move(onReloaded);
  g_autoptr(GFile) file = g_file_new_for_path(path_.c_str());
  g_autoptr(GError) error = nullptr;
  monitor_ = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, &error);
  if (monitor_ == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "config: cannot watch %s: %s\n", path_.c_str(),
          error->message);
    return false;
  }
  g_signal_connect(monitor_, "changed", G_CALLBACK(ChangedCb), this);
  return true;
}

void ServiceConfig::StopWatching() {
  g_clear_handle_id(&settleId_, g_source_remove);
  if (monitor_ != nullptr) {
    g_signal_handlers_disconnect_by_data(monitor_, this);
    g_file_monitor_cancel(monitor_);
    g_clear_object(&monitor_);
  }
  pending_.reset();
}

// An edit shows as a burst (CHANGED, CHANGES_DONE_HINT; a rename into place
// as DELETED and CREATED): each event restarts the settle timer, so the burst
// becomes one reread.
void ServiceConfig::ChangedCb(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event,
                              gpointer data) {
  auto *self = static_cast<ServiceConfig *>(data);
  if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED || event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT ||
      event == G_FILE_MONITOR_EVENT_UNMOUNTED) {
    return;
  }
  g_clear_handle_id(&self->settleId_, g_source_remove);
  self->settleId_ = g_timeout_add(kSettleMs, SettledCb, self);
}

gboolean ServiceConfig::SettledCb(gpointer data) {
  auto *self = static_cast<ServiceConfig *>(data);
  self->settleId_ = 0;
  self->Reread();
  return G_SOURCE_REMOVE;
}

void ServiceConfig::Reread() {
  std::optional<std::string> bytes = ReadFile();
  if (!bytes) {
    return;
  }
  const std::string &current = pending_ ? *pending_ : loaded_;
  if (*bytes == current) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "config: %s unchanged\n", path_.c_str());
    return;
  }
  if (!bytes->empty() && !Parses(path_, *bytes)) {
    return;
  }
  if (bytes->empty()) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE,
          "config: %s is gone or empty; using the defaults\n", path_.c_str());
  }
  bool queued = pending_.has_value();
  pending_ = std::move(*bytes);
  if (queued) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
          "config: %s changed again; the waiting reload takes the new file\n", path_.c_str());
    return;
  }
  safePoint_([this] {
    if (!pending_) {
      return; // watching stopped meanwhile
    }
    LoadInto(keyFile_, *pending_);
    loaded_ = std::move(*pending_);
    pending_.reset();
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "config: reloaded %s\n", path_.c_str());
    onReloaded_();
  });
}

} // namespace brensvc
