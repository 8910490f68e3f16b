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

std::string Json(const char *text) {
  g_autofree gchar *quoted = BrenTools_JsonString(text);
  return quoted;
}

// store text in a status line: sd_notify takes one line per assignment
std::string Escaped(const char *text) {
  g_autofree gchar *escaped = Str_EscapeForLog(text, -1, FALSE);
  return escaped != nullptr ? escaped : "unknown";
}

} // namespace

RunReport::RunReport(std::function<void(const std::string &)> notify)
    : notify_(std::move(notify)) {}

RunReport::~RunReport() {
  if (attached_) {
    BrenTools_SetStatusSink(nullptr);
  }
}

void RunReport::Attach() {
  BrenToolsStatusSink sink = {SetStatusCb, RecordRunCb, ProcessStartedCb, ProcessEndedCb, this};
  BrenTools_SetStatusSink(&sink);
  attached_ = true;
}

void RunReport::SetStatus(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Publish(text);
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
    line += ",\"installer\":" + installer;
  }
  return line + "}";
}

void RunReport::Publish(const std::string &text) {
  // the file first: whoever heard a status from systemd finds it in the file too
  g_autofree gchar *path = BrenTools_StatusFilePath();
  BrenTools_WriteRuntimeFileAtomic(path, (text + "\n").c_str());
  notify_("STATUS=" + text);
}

void RunReport::Append(const std::string &line) {
  g_autofree gchar *path = BrenTools_RunHistoryPath();
  BrenTools_RunHistoryAppend(path, line.c_str(), BRENTOOLS_RUN_HISTORY_MAX_BYTES);
}

void RunReport::SetStatusCb(const char *text, void *data) {
  auto *self = static_cast<RunReport *>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->Publish(Escaped(text));
}

void RunReport::RecordRunCb(const BrenToolsRunRecord *record, void *data) {
  auto *self = static_cast<RunReport *>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  bool launched = record->outcome != nullptr && std::string(record->outcome) == "launched";
  std::string installer = launched ? self->startedObject_ : "";
  self->startedObject_.clear();
  if (!launched) {
    self->endedEarly_.clear();
  }
  self->Append(RunLine(*record, Now("%Y-%m-%dT%H:%M:%SZ", true), installer));
  self->idle_ = IdleText(*record, Now("%H:%M:%S", false));
  if (!launched) {
    self->Publish(self->idle_);
  } else if (!self->endedEarly_.empty()) {
    // it ended before the run did
    self->Publish("idle; " + self->endedEarly_ + "; " + self->idle_.substr(strlen("idle; ")));
  } else if (installer.find("\"unit\"") != std::string::npos) {
    self->Publish("installer started as a unit of its own; " + self->idle_);
  } else {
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
    self->installers_.insert(pid);
  }
  self->endedEarly_.clear();
}

void RunReport::ProcessEndedCb(pid_t pid, const char *program, int waitStatus, void *data) {
  auto *self = static_cast<RunReport *>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (self->installers_.erase(pid) == 0) {
    return; // not one the service launched
  }
  std::string end = WIFEXITED(waitStatus)
                        ? "\"status\":" + std::to_string(WEXITSTATUS(waitStatus))
                        : "\"signal\":" + std::to_string(WTERMSIG(waitStatus));
  self->Append("{\"time\":" + Json(Now("%Y-%m-%dT%H:%M:%SZ", true).c_str()) +
               ",\"installer-exit\":{\"pid\":" + std::to_string(pid) + ",\"program\":" +
               Json(program) + "," + end + "}}");
  std::string how = WIFEXITED(waitStatus)
                        ? "installer exited with status " + std::to_string(WEXITSTATUS(waitStatus))
                        : "installer was killed by signal " + std::to_string(WTERMSIG(waitStatus));
  if (!self->startedObject_.empty()) {
    self->endedEarly_ = how; // the run that launched it has not ended yet
    return;
  }
  self->Publish(self->idle_.empty() ? "idle; " + how
                                    : "idle; " + how + "; " + self->idle_.substr(strlen("idle; ")));
}

} // namespace brensvc
