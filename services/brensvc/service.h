// The service as a whole: the application context that plug-ins receive,
// and the order of start-up, host traffic and shutdown.
#pragma once

#include <memory>
#include <string>

#include <brentools/plugin.h>

#include "commands.h"

namespace brentools {
struct HostCommand;
}

namespace brensvc {

struct ServiceOptions {
  std::string name = "brensvc";
  std::string pluginDir;
  std::string configPath;
  // configPath came from --config (not the default)
  bool configNamed = false;
  // the host's socket, or (hostPort set) a virtio-serial port
  std::string hostSocket;
  std::string hostPort;
  // how long plug-ins wait for a host before they load without one
  unsigned hostWaitSeconds = 5;
  bool debug = false;
  // the host's reply timeout; 0 keeps the channel's own (tests shorten it)
  unsigned replyTimeoutMs = 0;
};

// the upgrade plug-in, whose state the status explains, and its policy key
#define BRENSVC_UPGRADE_PLUGIN_FILE "libpantrelUpgrade.so"
#define BRENSVC_UPGRADE_GROUP "pantrelupgrade"
#define BRENSVC_UPGRADE_POLICY_KEY "policy"

// the configuration key that turns on debug lines without --debug
#define BRENSVC_CONFIG_LOG_GROUP "logging"
#define BRENSVC_CONFIG_LOG_DEBUG "debug"

// Where no host can be reached (neither port nor socket there): says so once
// (the log, systemd's status, brenctl's), tells systemd the start is over,
// and gives the exit status.
int EndWithoutHost(const std::string &port, const std::string &socket);

class ThreadPool;
class ServiceConfig;
class PluginLoader;
class HostLink;
class SignalWatch;
class RunReport;

class Service {
public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // Runs until SIGTERM or SIGINT; the process's exit status.
  int Run();

private:
  static gboolean SignalCb(gpointer self);
  static gboolean HangUpCb(gpointer self);
  static gboolean WatchdogCb(gpointer self);
  static gboolean HostWaitCb(gpointer self);
  void LoadPlugins();
  void OnHostUp(bool first, bool answered);
  void OnHostCommand(brentools::HostCommand command);
  CommandReply Dispatch(const std::string &text);
  void SendCapabilities(gboolean set);
  // asks the host whether it offers its store, and tells the plug-ins
  void QueryPantrelState();
  void ApplyLogSetting();
  // the configured policy, for the status
  void ReportPolicy();
  void BeginShutdown();

  ServiceOptions options_;
  HostAppContext ctx_ = {};
  GMainLoop *loop_ = nullptr;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<ServiceConfig> config_;
  CommandTable commands_;
  std::unique_ptr<PluginLoader> plugins_;
  std::unique_ptr<HostLink> host_;
  std::unique_ptr<SignalWatch> signalWatch_;
  std::unique_ptr<RunReport> runReport_;
  guint sigtermId_ = 0;
  guint sigintId_ = 0;
  guint sighupId_ = 0;
  guint watchdogId_ = 0;
  guint hostWaitId_ = 0;
  bool stopping_ = false;
};

} // namespace brensvc
