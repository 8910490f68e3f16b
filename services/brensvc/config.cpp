// The service's configuration file and its watch.
#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "configCheck.h"
#include "fileOpen.h"
#include "logging.h"

namespace brensvc {

ServiceConfig::ServiceConfig(std::string path, bool named)
    : path_(std::move(path)), named_(named), keyFile_(g_key_file_new()) {}

namespace {
// what stands when a file cannot be taken: at the first read there is no
// previous configuration to keep
constexpr char kKeepPrevious[] = "keeping the previous configuration";
constexpr char kUseDefaults[] = "using the defaults";
} // namespace

ServiceConfig::~ServiceConfig() {
  StopWatching();
  g_key_file_free(keyFile_);
}

std::optional<std::string> ServiceConfig::ReadFile(const char *instead, bool *absent) const {
  const char *path = path_.c_str();
  *absent = false;
  auto refuse = [&](const char *why) -> std::optional<std::string> {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "config: cannot read %s: %s; %s\n", path, why,
          instead);
    return std::nullopt;
  };
  // A FIFO would block open() or read(), a device could be endless: only a
  // regular file (a link to one is fine) is read.  stat() first, so that
  // opening a device never happens; fstat() after, for what was opened.
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno == ENOENT) {
      *absent = true;
      return std::string();
    }
    return refuse(g_strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse("not a regular file");
  }
  int fd = OpenToRead(path);
  if (fd < 0) {
    if (errno == ENOENT) {
      *absent = true;
      return std::string();
    }
    return refuse(g_strerror(errno));
  }
  std::string bytes;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxBytes) {
    why = "larger than 4 MiB";
  } else {
    // one byte more than the cap shows a file that grew meanwhile
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        why = g_strerror(errno);
        break;
      }
      if (n == 0) {
        break;
      }
      bytes.append(buf, static_cast<size_t>(n));
      if (bytes.size() > kMaxBytes) {
        why = "larger than 4 MiB";
        break;
      }
    }
  }
  close(fd);
  if (why != nullptr) {
    return refuse(why);
  }
  return bytes;
}

// Parsing into a scratch key file first means a bad file never reaches the
// one the plug-ins read; the same bytes then load there without fail.
static bool Parses(const std::string &path, const std::string &bytes, const char *instead) {
  g_autoptr(GKeyFile) scratch = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_data(scratch, bytes.data(), bytes.size(), G_KEY_FILE_NONE, &error)) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "config: cannot parse %s, %s: %s\n",
          path.c_str(), instead, error->message);
    return false;
  }
  return true;
}

// A changed file replaces a configuration in use only when every value of
// it would be used as written: a mistake (a misspelt section, a policy the
// plug-in does not know) would otherwise put defaults in place of what the
// administrator had, so the previous configuration stays, as it does when
// "systemctl reload" refuses the file (brensvc --check-config).
bool ServiceConfig::UsableAsWritten(const std::string &bytes) const {
  g_autoptr(GKeyFile) scratch = g_key_file_new();
  if (!g_key_file_load_from_data(scratch, bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr)) {
    return false;
  }
  size_t mistakes = 0;
  for (const ConfigFinding &finding : CheckConfig(scratch, bytes)) {
    mistakes += finding.mistake ? 1 : 0;
  }
  if (mistakes == 0) {
    return true; // its notes are logged once it is loaded
  }
  for (const ConfigFinding &finding : CheckConfig(scratch, bytes)) {
    g_log(BRENSVC_LOG_DOMAIN, finding.mistake ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_MESSAGE,
          "config: %s\n", FormatFinding(path_, finding).c_str());
  }
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
        "config: %s not loaded: %zu mistake%s; keeping the previous configuration\n",
        path_.c_str(), mistakes, mistakes == 1 ? "" : "s");
  return false;
}

static void LoadInto(GKeyFile *keyFile, const std::string &bytes) {
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_data(keyFile, bytes.data(), bytes.size(), G_KEY_FILE_NONE, &error)) {
    // cannot happen for bytes that parsed; the key file is then empty
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "config: load failed: %s\n", error->message);
  }
}

void ServiceConfig::Load() {
  bool absent = false;
  std::optional<std::string> bytes = ReadFile(kUseDefaults, &absent);
  if (!bytes) {
    return;
  }
  if (absent && named_) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "config: %s (named by --config) does not exist; using the defaults\n", path_.c_str());
    return;
  }
  if (bytes->empty()) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_INFO, "config: %s is absent or empty; using the defaults\n",
          path_.c_str());
    return;
  }
  if (!Parses(path_, *bytes, kUseDefaults)) {
    return;
  }
  LoadInto(keyFile_, *bytes);
  loaded_ = std::move(*bytes);
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "config: loaded %s\n", path_.c_str());
  // with no previous configuration to keep, a file with mistakes is used
  // as it is: the code that reads a bad value uses its default
  WarnAboutConfig(keyFile_, path_, loaded_);
}

bool ServiceConfig::Watch(SafePoint safePoint, std::function<void()> onReloaded) {
  safePoint_ = std::move(safePoint);
  onReloaded_ = std::move(onReloaded);
  watching_ = true;
  g_autoptr(GFile) file = g_file_new_for_path(path_.c_str());
  g_autoptr(GError) error = nullptr;
  monitor_ = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, &error);
  if (monitor_ == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "config: cannot watch %s: %s\n", path_.c_str(),
          error->message);
    return false;
  }
  g_signal_connect(monitor_, "changed", G_CALLBACK(ChangedCb), this);
  WatchTarget();
  return true;
}

void ServiceConfig::WatchTarget() {
  // what the path resolves to now; the path itself when it is no link
  std::string target = ResolvedPath(path_.c_str());
  g_autofree char *own = g_canonicalize_filename(path_.c_str(), nullptr);
  if (target == own) {
    target.clear();
  }
  if (target == target_) {
    return;
  }
  if (targetMonitor_ != nullptr) {
    g_signal_handlers_disconnect_by_data(targetMonitor_, this);
    g_file_monitor_cancel(targetMonitor_);
    g_clear_object(&targetMonitor_);
  }
  target_ = target;
  if (target_.empty()) {
    return;
  }
  g_autoptr(GFile) file = g_file_new_for_path(target_.c_str());
  g_autoptr(GError) error = nullptr;
  targetMonitor_ = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, &error);
  if (targetMonitor_ == nullptr) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "config: cannot watch %s (the target of %s): %s\n",
          target_.c_str(), path_.c_str(), error->message);
    target_.clear();
    return;
  }
  g_signal_connect(targetMonitor_, "changed", G_CALLBACK(ChangedCb), this);
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "config: watching %s, the target of %s\n",
        target_.c_str(), path_.c_str());
}

void ServiceConfig::StopWatching() {
  watching_ = false;
  g_clear_handle_id(&settleId_, g_source_remove);
  for (GFileMonitor **m : {&monitor_, &targetMonitor_}) {
    if (*m != nullptr) {
      g_signal_handlers_disconnect_by_data(*m, this);
      g_file_monitor_cancel(*m);
      g_clear_object(m);
    }
  }
  target_.clear();
  pending_.reset();
}

void ServiceConfig::Reload() {
  if (!watching_) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "config: not watching; %s not reread\n",
          path_.c_str());
    return;
  }
  g_clear_handle_id(&settleId_, g_source_remove);
  Reread();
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
  // the link may point elsewhere now
  WatchTarget();
  bool absent = false;
  std::optional<std::string> bytes = ReadFile(kKeepPrevious, &absent);
  if (!bytes) {
    return;
  }
  const std::string &current = pending_ ? *pending_ : loaded_;
  if (*bytes == current) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "config: %s unchanged\n", path_.c_str());
    return;
  }
  if (!bytes->empty() && !Parses(path_, *bytes, kKeepPrevious)) {
    return;
  }
  if (!bytes->empty() && !UsableAsWritten(*bytes)) {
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
    WarnAboutConfig(keyFile_, path_, loaded_); // its notes
    onReloaded_();
  });
}

} // namespace brensvc
