// The reports of plug-ins turned into STATUS= lines and the run history.
#include "runReport.h"

#include <sys/wait.h>

#include <cstring>

#include <glib.h>

#include <brentools/brentools.h>

namespace brensvc {

namespace {

std::string Now(const char *format, bool utc) {
  g_autoptr(GDateTime) now = utc ? g_date_time_new_now_utc() : g_date_time_new_now_local();
  g_autofree gchar *text = g_date_time_format(now, format);
  return text != nullptr ? text : "";
}

// The result brings its own quotation marks, so callers join it to the keys as it is.
std::string Json(const char *text) {
  g_autofree gchar *quoted = BrenTools_JsonString(text);
  return quoted;
}

// store text in a status line: sd_notify takes one line per assignment
std::string Escaped(const char *text) {
  g_autofree gchar *escaped = Str_EscapeForLog(text, -1, FALSE);
  return escaped != nullptr ? escaped : "unknown";
}

// a time of g_get_real_time()'s clock: "13:00:31" today, with the date
// otherwise (local); or ISO 8601 in UTC
std::string TimeText(int64_t us, bool utc, int64_t nowUs = 0) {
  g_autoptr(GDateTime) t = utc ? g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC)
                               : g_date_time_new_from_unix_local(us / G_USEC_PER_SEC);
  if (t == nullptr) {
    return "unknown";
  }
  const char *format = "%Y-%m-%dT%H:%M:%SZ";
  if (!utc) {
    // Today means the same local year and day, not less than 24 hours away: seen at 23:00, a check
    // at 01:00 falls on the next day and is shown with its date.
    g_autoptr(GDateTime) now = g_date_time_new_from_unix_local(nowUs / G_USEC_PER_SEC);
    bool today = now != nullptr && g_date_time_get_year(now) == g_date_time_get_year(t) &&
                 g_date_time_get_day_of_year(now) == g_date_time_get_day_of_year(t);
    format = today ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S";
  }
  g_autofree gchar *text = g_date_time_format(t, format);
  return text != nullptr ? text : "unknown";
}

// the policies the upgrade plug-in knows, and what each means here
struct PolicyMeaning {
  const char *policy;
  const char *meaning;
};
constexpr PolicyMeaning kPolicies[] = {
    {"off", "never checks or upgrades"},
    {"manual", "waits for a host start"},
    {"powercycle", "upgrades at the first start after a power cycle"},
};
// Must name an entry of kPolicies: PolicyText uses what FindPolicy returns for it without a test.
constexpr char kDefaultPolicy[] = "manual";

// The match is exact, case included: "Off" is no policy and falls back to the default, which does
// not switch the feature off.
const PolicyMeaning *FindPolicy(const std::string &name) {
  for (const PolicyMeaning &p : kPolicies) {
    if (name == p.policy) {
      return &p;
    }
  }
  return nullptr;
}

// the status of a service that waits: the facts go with it
bool IsIdle(const std::string &text) { return text.rfind("idle", 0) == 0; }

} // namespace

// notify is called with mutex_ held, so it must not call back into this object: the mutex is not
// recursive and the thread would wait for itself.
RunReport::RunReport(std::function<void(const std::string &)> notify)
    : notify_(std::move(notify)) {}

// The callbacks carry this object as their data, so the sink has to go before it does; an object
// that was never attached leaves the sink of another alone.
RunReport::~RunReport() {
  if (attached_) {
    BrenTools_SetStatusSink(nullptr);
  }
}

void RunReport::Attach() {
  BrenToolsStatusSink sink = {SetStatusCb, RecordRunCb, ProcessStartedCb, ProcessEndedCb, this,
                              NextCheckCb};
  BrenTools_SetStatusSink(&sink);
  attached_ = true;
}

void RunReport::SetStatus(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Publish(text);
}

void RunReport::SetUpgradePlugin(bool loaded, const std::string &whyNot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // From here on an idle status carries the facts; until the plug-ins' fate is known it would have
  // to report one as not loaded without a reason.
  facts_.known = true;
  facts_.pluginLoaded = loaded;
  facts_.pluginWhyNot = loaded ? "" : whyNot;
  Republish();
}

void RunReport::SetPolicy(const std::string &configured) {
  std::lock_guard<std::mutex> lock(mutex_);
  facts_.policy = configured;
  // also unchanged: the reload may have moved or stopped the plug-in's timer
  Republish();
}

void RunReport::SetStoreState(std::optional<bool> on) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unset and off are different values, so the first word that the store is off is published too,
  // turning "unknown" into "off".
  if (facts_.storeOn != on) {
    facts_.storeOn = on;
    Republish();
  }
}

// An empty name gives "manual: waits for a host start (the default)"; "weekly" gives the same with
// "; "weekly" is no policy" before the closing bracket. The text starts with the policy in force,
// a colon and a space, which FactsJson relies on.
std::string RunReport::PolicyText(const std::string &configured) {
  const PolicyMeaning *p = FindPolicy(configured);
  if (p != nullptr) {
    return std::string(p->policy) + ": " + p->meaning;
  }
  const PolicyMeaning *fallback = FindPolicy(kDefaultPolicy);
  std::string text = std::string(fallback->policy) + ": " + fallback->meaning + " (the default";
  if (!configured.empty()) {
    text += "; \"" + Escaped(configured.c_str()) + "\" is no policy";
  }
  return text + ")";
}

// A store whose state is unknown counts as off, while an unknown policy counts as the default and
// so does not turn the feature off.
bool RunReport::FeatureOn(const ServiceFacts &facts) {
  // as the plug-in switches it: the store on and a policy other than off
  const PolicyMeaning *p = FindPolicy(facts.policy);
  bool off = p != nullptr && std::string(p->policy) == "off";
  return facts.pluginLoaded && facts.storeOn.value_or(false) && !off;
}

std::string RunReport::FactsText(const ServiceFacts &facts, int64_t nowUs) {
  std::string text;
  if (!facts.pluginLoaded) {
    text = "upgrade plug-in not loaded: " + facts.pluginWhyNot + "; ";
  }
  // A time still held from before is not shown once the feature is off: the next check then reads
  // "none".
  text += "policy " + PolicyText(facts.policy) + "; feature " +
          (FeatureOn(facts) ? "on" : "off") + "; host's store " +
          (!facts.storeOn ? "unknown" : *facts.storeOn ? "on" : "off") + "; next check " +
          (facts.nextCheckUs != 0 && FeatureOn(facts) ? TimeText(facts.nextCheckUs, false, nowUs)
                                                      : "none");
  return text;
}

std::string RunReport::FactsJson(const ServiceFacts &facts) {
  const PolicyMeaning *p = FindPolicy(facts.policy);
  std::string policy = p != nullptr ? p->policy : kDefaultPolicy;
  // Cuts the name and ": " off PolicyText, so both must settle on the same policy. For "manual"
  // that is 6 + 2 = 8 characters, leaving "waits for a host start"; an unknown name falls back to
  // the default in both places.
  std::string meaning = PolicyText(facts.policy).substr(policy.size() + 2);
  std::string next = facts.nextCheckUs != 0 && FeatureOn(facts)
                         ? Json(TimeText(facts.nextCheckUs, true).c_str())
                         : "null";
  return "\"upgrade-plugin\":{\"loaded\":" + std::string(facts.pluginLoaded ? "true" : "false") +
         ",\"reason\":" + (facts.pluginLoaded ? "null" : Json(facts.pluginWhyNot.c_str())) +
         "},\"policy\":" + Json(policy.c_str()) + ",\"policy-meaning\":" + Json(meaning.c_str()) +
         ",\"feature\":" + (FeatureOn(facts) ? "\"on\"" : "\"off\"") + ",\"store\":" +
         (!facts.storeOn ? "null" : *facts.storeOn ? "\"on\"" : "\"off\"") +
         ",\"next-check\":" + next;
}

std::string RunReport::VersionStatusName(int32_t status) {
  switch (status) {
  case 2:
    return "newer available";
  case 3:
    return "current";
  case 4:
    return "store older";
  case 8:
    return "hidden";
  case 9:
    return "undetermined";
  default:
    return "none";
  }
}

// The text must begin with "idle; ": IsIdle looks for its first word, and RecordRunCb and
// ProcessEndedCb cut exactly that prefix to put the installer's state in front.
std::string RunReport::IdleText(const BrenToolsRunRecord &record, const std::string &clock) {
  std::string text = "idle; last check " + clock + ": store " + Escaped(record.offered) +
                     ", installed " + Escaped(record.installed) + ", version status " +
                     std::to_string(record.versionStatus) + " (" +
                     VersionStatusName(record.versionStatus) + ")";
  std::string outcome = record.outcome != nullptr ? record.outcome : "";
  // a plain check or a launch says all in the status; any other ending names itself
  if (outcome != "qualified" && outcome != "not-qualifying" && outcome != "launched") {
    text += ", outcome " + Escaped(record.outcome);
    if (record.reason != nullptr) {
      text += " (" + Escaped(record.reason) + ")";
    }
  }
  return text;
}

std::string RunReport::RunLine(const BrenToolsRunRecord &record, const std::string &time,
                               const std::string &installer) {
  // A missing text becomes a bare null, not the string "null", so a reader can tell the two apart.
  auto textOrNull = [](const char *text) { return text != nullptr ? Json(text) : "null"; };
  g_autofree gchar *seconds = g_strdup_printf("%.3f", record.seconds);
  std::string line = "{\"time\":" + Json(time.c_str()) + ",\"trigger\":" +
                     textOrNull(record.trigger) + ",\"offered\":" + textOrNull(record.offered) +
                     ",\"installed\":" + textOrNull(record.installed) + ",\"outcome\":" +
                     textOrNull(record.outcome) + ",\"version-status\":" +
                     std::to_string(record.versionStatus) + ",\"bytes\":" +
                     std::to_string(record.bytes) + ",\"seconds\":" + seconds;
  // absent in the records of older services, and when there is nothing to add
  if (record.reason != nullptr) {
    line += ",\"reason\":" + Json(record.reason);
  }
  if (!installer.empty()) {
    // Already a JSON object, built by ProcessStartedCb, so it goes in unquoted; through Json it
    // would become a string.
    line += ",\"installer\":" + installer;
  }
  return line + "}";
}

// The one way out for a status; the caller holds mutex_. current_ keeps the text without the
// facts, so that Republish can add them anew: were the full text kept, each change of a fact would
// append another set.
void RunReport::Publish(const std::string &text) {
  current_ = text;
  bool withFacts = facts_.known && IsIdle(text);
  std::string full = withFacts ? text + "; " + FactsText(facts_, g_get_real_time()) : text;
  if (full == published_) {
    return; // a fact that changed nothing said here
  }
  published_ = full;
  // the files first: whoever heard a status from systemd finds it in them too
  g_autofree gchar *json = BrenTools_StatusJsonPath();
  // The JSON has the facts under every status but "stopping" and "stopped", the text only when
  // idle.
  BrenTools_WriteRuntimeFileAtomic(
      json, ("{\"status\":" + Json(full.c_str()) +
             (facts_.known && text != "stopping" && text != "stopped" ? "," + FactsJson(facts_)
                                                                      : "") +
             "}\n")
                .c_str());
  g_autofree gchar *path = BrenTools_StatusFilePath();
  BrenTools_WriteRuntimeFileAtomic(path, (full + "\n").c_str());
  notify_("STATUS=" + full);
}

void RunReport::Republish() {
  // only an idle status carries the facts
  if (IsIdle(current_)) {
    // The argument is current_ itself, which Publish assigns to current_; for a std::string that
    // changes nothing. A fact that changes while the service is busy is only stored, and appears
    // with the next idle status.
    Publish(current_);
  }
}

void RunReport::NextCheckCb(int64_t realTimeUs, void *data) {
  auto *self = static_cast<RunReport *>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (self->facts_.nextCheckUs != realTimeUs) {
    self->facts_.nextCheckUs = realTimeUs;
    // A timer stopped is followed by the next one armed, or comes with a
    // change that the service republishes anyway (the store off, a reload):
    // one status, not two.
    if (realTimeUs != 0) {
      self->Republish();
    }
  }
}

void RunReport::Append(const std::string &line) {
  g_autofree gchar *path = BrenTools_RunHistoryPath();
  BrenTools_RunHistoryAppend(path, line.c_str(), BRENTOOLS_RUN_HISTORY_MAX_BYTES);
}

void RunReport::SetStatusCb(const char *text, void *data) {
  auto *self = static_cast<RunReport *>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // A plug-in's text is escaped here, as a line break in it would start a new assignment for
  // systemd; SetStatus passes the service's own text as it is.
  self->Publish(Escaped(text));
}

// Ends a run. For a launch, ProcessStartedCb has come before and left the installer in
// startedObject_; ProcessEndedCb may come before this call or after it, and both orders must end
// in an idle status that tells how the installer ended.
void RunReport::RecordRunCb(const BrenToolsRunRecord *record, void *data) {
  auto *self = static_cast<RunReport *>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  bool launched = record->outcome != nullptr && std::string(record->outcome) == "launched";
  std::string installer = launched ? self->startedObject_ : "";
  // Empty means that no launching run is open, which is how ProcessEndedCb decides between holding
  // an end back and publishing it. Left filled, it would hold back the end of this installer for
  // good.
  self->startedObject_.clear();
  if (!launched) {
    self->endedEarly_.clear();
  }
  self->Append(RunLine(*record, Now("%Y-%m-%dT%H:%M:%SZ", true), installer));
  // Kept beyond this call: when the installer ends later, ProcessEndedCb puts the result in front
  // of this last check.
  self->idle_ = IdleText(*record, Now("%H:%M:%S", false));
  if (!launched) {
    self->Publish(self->idle_);
  } else if (!self->endedEarly_.empty()) {
    // it ended before the run did
    self->Publish("idle; " + self->endedEarly_ + "; " + self->idle_.substr(strlen("idle; ")));
  } else if (installer.find("\"unit\"") != std::string::npos) {
    self->Publish("installer started as a unit of its own; " + self->idle_);
  } else {
    // This status does not begin with "idle", so it carries no facts, and changes to them wait
    // until ProcessEndedCb publishes an idle one.
    self->Publish("installer running; " + self->idle_.substr(strlen("idle; ")));
  }
}

void RunReport::ProcessStartedCb(pid_t pid, const char *program, const char *unit, void *data) {
  auto *self = static_cast<RunReport *>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (unit != nullptr) {
    // systemd keeps its end; brenctl asks systemd for it
    self->startedObject_ = "{\"unit\":" + Json(unit) + ",\"program\":" + Json(program) + "}";
  } else {
    self->startedObject_ = "{\"pid\":" + std::to_string(pid) + ",\"program\":" + Json(program) + "}";
    // Only a process started without a unit is remembered by its pid; ProcessEndedCb therefore
    // passes over the end of anything else.
    self->installers_.insert(pid);
  }
  // An end held back for an earlier launch must not be told as this one's.
  self->endedEarly_.clear();
}

void RunReport::ProcessEndedCb(pid_t pid, const char *program, int waitStatus, void *data) {
  auto *self = static_cast<RunReport *>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // Tests and forgets in one step: each installer's end is reported once, and a later process that
  // gets the same pid is not taken for it.
  if (self->installers_.erase(pid) == 0) {
    return; // not one the service launched
  }
  // The exit status has a meaning only after a normal exit, the signal only after a kill: on Linux
  // a wait status of 256 is exit status 1, and one of 9 is signal 9.
  std::string end = WIFEXITED(waitStatus)
                        ? "\"status\":" + std::to_string(WEXITSTATUS(waitStatus))
                        : "\"signal\":" + std::to_string(WTERMSIG(waitStatus));
  // Written at once, also when the launching run is still open; the exit then stands before the
  // launch in the history, and the pid in both lines ties them together.
  self->Append("{\"time\":" + Json(Now("%Y-%m-%dT%H:%M:%SZ", true).c_str()) +
               ",\"installer-exit\":{\"pid\":" + std::to_string(pid) + ",\"program\":" +
               Json(program) + "," + end + "}}");
  std::string how = WIFEXITED(waitStatus)
                        ? "installer exited with status " + std::to_string(WEXITSTATUS(waitStatus))
                        : "installer was killed by signal " + std::to_string(WTERMSIG(waitStatus));
  if (!self->startedObject_.empty()) {
    // Publishing now would show idle in the middle of a run. RecordRunCb finds this text and tells
    // it with the run's result.
    self->endedEarly_ = how; // the run that launched it has not ended yet
    return;
  }
  // With "idle; last check 13:00:31: ..." kept and exit status 0, this gives "idle; installer
  // exited with status 0; last check 13:00:31: ...". The word idle stays in front, so the facts
  // follow again.
  self->Publish(self->idle_.empty() ? "idle; " + how
                                    : "idle; " + how + "; " + self->idle_.substr(strlen("idle; ")));
}

} // namespace brensvc
