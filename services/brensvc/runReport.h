// What plug-ins report of their state and runs: the service's STATUS= for
// systemd (and the same text in the runtime root, for brenctl), and the run
// history in the state root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <brentools/runStatus.h>

namespace brensvc {

// What explains a service that does nothing: added to each idle status.
struct ServiceFacts {
  bool known = false;          // set once the plug-ins have loaded
  bool pluginLoaded = false;   // the upgrade plug-in
  std::string pluginWhyNot;    // why not, in the service's words
  std::string policy;          // as configured; "" when absent
  std::optional<bool> storeOn; // the host's store; nothing: not said
  int64_t nextCheckUs = 0;     // g_get_real_time()'s clock; 0: none due
};

class RunReport {
public:
  // notify gets each "STATUS=..." assignment for systemd
  explicit RunReport(std::function<void(const std::string &)> notify);
  ~RunReport(); // clears the sink
  RunReport(const RunReport &) = delete;
  RunReport &operator=(const RunReport &) = delete;

  // takes the library's reports from now on
  void Attach();
  // a status of the service's own ("idle")
  void SetStatus(const std::string &text);
  // the facts that explain an idle service; each change shows at once
  void SetUpgradePlugin(bool loaded, const std::string &whyNot);
  // after each load of the configuration (also when the policy is the same)
  void SetPolicy(const std::string &configured);
  void SetStoreState(std::optional<bool> on);

  // the policy in force and what it means ("manual: waits for a host
  // start"), a value that is none with the default named
  static std::string PolicyText(const std::string &configured);
  static bool FeatureOn(const ServiceFacts &facts);
  // "policy manual: waits for a host start; feature on; host's store on;
  // next check 13:00:31" (with why the upgrade plug-in is not loaded first)
  static std::string FactsText(const ServiceFacts &facts, int64_t nowUs);
  // the same as members of one JSON object, after the status; UTC times
  static std::string FactsJson(const ServiceFacts &facts);

  // the status texts, public for the tests
  static std::string IdleText(const BrenToolsRunRecord &record, const std::string &clock);
  static std::string VersionStatusName(int32_t status);
  // the history's line for one run; installer holds the JSON object of the
  // installer launched, or is empty
  static std::string RunLine(const BrenToolsRunRecord &record, const std::string &time,
                             const std::string &installer);

private:
  static void SetStatusCb(const char *text, void *self);
  static void RecordRunCb(const BrenToolsRunRecord *record, void *self);
  static void ProcessStartedCb(pid_t pid, const char *program, const char *unit, void *self);
  static void ProcessEndedCb(pid_t pid, const char *program, int waitStatus, void *self);
  static void NextCheckCb(int64_t realTimeUs, void *self);
  void Publish(const std::string &text); // with mutex_ held
  void Republish();                      // the last status again, with mutex_ held
  void Append(const std::string &line);  // with mutex_ held

  std::function<void(const std::string &)> notify_;
  std::mutex mutex_;
  bool attached_ = false;
  std::string idle_;          // the idle text of the last run
  std::string startedObject_; // the last process started, as JSON, until a run takes it
  std::set<pid_t> installers_; // launched installers, until they end
  std::string endedEarly_;     // how an installer ended before its run did
  std::string current_;        // the last status published, without the facts
  std::string published_;      // and with them
  ServiceFacts facts_;
};

} // namespace brensvc
