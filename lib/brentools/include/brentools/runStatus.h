/* How a plug-in tells the service where it stands (a one-line status, which
 * the service hands to systemd) and what each finished run did (which the
 * service keeps in its run history); and the history file itself, which the
 * service writes and brenctl reads. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One finished run, as the plug-in saw it.  Texts may be NULL (not known);
 * they are only borrowed for the call. */
typedef struct BrenToolsRunRecord {
  const char *trigger;   /* "host", "timer", "powercycle", "power cycle, host policy" */
  const char *offered;   /* the store's version text, as the store gave it */
  const char *installed; /* the version the plug-in itself is */
  const char *outcome;   /* one word naming how the run ended, e.g. "launched" */
  int32_t versionStatus; /* the version status the host holds now; 0: none sent */
  int64_t bytes;         /* received from the store during the run */
  double seconds;        /* how long the run took */
  const char *reason;    /* why it ended so, one line (the trust code and cause, what
                          * differed, what the transfer said); NULL: nothing to add */
} BrenToolsRunRecord;

/* What the service implements.  Any member may be NULL.  Calls come from any
 * thread (the pool's, the reaper's), one at a time and in order. */
typedef struct BrenToolsStatusSink {
  void (*setStatus)(const char *text, void *data);
  void (*recordRun)(const BrenToolsRunRecord *record, void *data);
  /* a process of ProcMgr_ExecAsync started: unit is its transient unit, or
   * NULL when it was started directly (pid is then its own) */
  void (*processStarted)(pid_t pid, const char *program, const char *unit, void *data);
  /* a directly started process ended; waitStatus as waitpid gives it */
  void (*processEnded)(pid_t pid, const char *program, int waitStatus, void *data);
  void *data;
  /* when the caller's next check is due (g_get_real_time's clock); 0: none */
  void (*nextCheck)(int64_t realTimeUs, void *data);
} BrenToolsStatusSink;

/* The service sets its sink (copied) once it can take reports; NULL clears
 * it, and returns only when no call into the old sink is under way. */
void BrenTools_SetStatusSink(const BrenToolsStatusSink *sink);
/* Where the caller stands now, in a few words ("downloading 45%"); nothing
 * happens without a sink. */
void BrenTools_SetStatus(const char *text);
/* One finished run; nothing happens without a sink. */
void BrenTools_RecordRun(const BrenToolsRunRecord *record);
/* When the caller's next check is due, in g_get_real_time()'s microseconds;
 * 0 when none is due (its timer stopped).  Nothing happens without a sink. */
void BrenTools_SetNextCheck(int64_t realTimeUs);

/* The run history: JSON objects, one a line, oldest first, under the state
 * root.  Past its bound the oldest lines are dropped. */
#define BRENTOOLS_RUN_HISTORY_NAME "runs.jsonl"
#define BRENTOOLS_RUN_HISTORY_MAX_BYTES (1024 * 1024)
/* the last status the service had, under the runtime root */
#define BRENTOOLS_STATUS_FILE_NAME "status"
/* the same with why nothing may be happening (one JSON object, one line) */
#define BRENTOOLS_STATUS_JSON_NAME "status.json"

/* <state root>/runs.jsonl, g_free */
gchar *BrenTools_RunHistoryPath(void);
/* <runtime root>/status, g_free */
gchar *BrenTools_StatusFilePath(void);
/* <runtime root>/status.json, g_free */
gchar *BrenTools_StatusJsonPath(void);
/* Appends line (one JSON object, no newline in it) to the history at path,
 * made 0600 when missing and never opened through a symbolic link, and
 * syncs it.  When the file would pass maxBytes, it is first rewritten (a
 * temporary file in the same folder, synced, renamed over it) with only the
 * newest lines that fit in three quarters of maxBytes, so that the rewrite
 * is rare.  FALSE after a warning naming the cause; the file is then as it
 * was. */
gboolean BrenTools_RunHistoryAppend(const char *path, const char *line, size_t maxBytes);
/* Replaces a file under the runtime root with text (temporary file, then
 * rename; mode 0644): readers see the old text or the new, whole.  Nothing is
 * synced, as the system empties that root at boot.  FALSE after a warning. */
gboolean BrenTools_WriteRuntimeFileAtomic(const char *path, const char *text);
/* text as a JSON string literal, quotes included (g_free); bytes that are
 * not UTF-8 become U+FFFD */
gchar *BrenTools_JsonString(const char *text);

#ifdef __cplusplus
}
#endif
