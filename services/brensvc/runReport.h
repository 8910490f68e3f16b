// What plug-ins report of their state and runs: the service's STATUS= for
// systemd (and the same text in the runtime root, for brenctl), and the run
// history in the state root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <brentools/runStatus.h>

namespace brensvc {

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
  void Publish(const std::string &text); // with mutex_ held
  void Append(const std::string &line);  // with mutex_ held

  std::function<void(const std::string &)> notify_;
  std::mutex mutex_;
  bool attached_ = false;
  std::string idle_;          // the idle text of the last run
  std::string startedObject_; // the last process started, as JSON, until a run takes it
  std::set<pid_t> installers_; // launched installers, until they end
  std::string endedEarly_;     // how an installer ended before its run did
};

} // namespace brensvc
