/* Internal declarations of the pantrelUpgrade plug-in: its one state record,
 * its vocabulary and the operations shared between its source files. */
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include <glib.h>

#include <brentools/brentools.h>
#include <brentools/plugin.h>

#include "jsonResource.h"
#include "notifyEvent.h"

#define PT_LOG_DOMAIN "pantrelUpgrade"

/* Every line of the plug-in goes to its own domain. */
#define PTLog(level, ...) g_log(PT_LOG_DOMAIN, (level), __VA_ARGS__)
#define PTWarning(...) PTLog(G_LOG_LEVEL_WARNING, __VA_ARGS__)
#define PTMessage(...) PTLog(G_LOG_LEVEL_MESSAGE, __VA_ARGS__)
#define PTInfo(...) PTLog(G_LOG_LEVEL_INFO, __VA_ARGS__)
#define PTDebug(...) PTLog(G_LOG_LEVEL_DEBUG, __VA_ARGS__)

/* The log copy of a text that came from the host or the store: a newline or
 * an escape sequence in it must not make a line of its own.  Meant as a
 * temporary in the call that logs it: PTWarning("%s", PTLogText(value).c_str()). */
class PTLogText {
public:
  explicit PTLogText(const char *text) : text_(Str_EscapeForLog(text, -1, FALSE)) {}
  /* the length bytes at text, as "%.*s" prints them */
  PTLogText(const char *text, int length)
      : text_(Str_EscapeForLog(text, static_cast<gssize>(strnlen(text, MAX(length, 0))), FALSE)) {}
  ~PTLogText() { g_free(text_); }
  PTLogText(const PTLogText &) = delete;
  PTLogText &operator=(const PTLogText &) = delete;
  const char *c_str() const { return text_ != nullptr ? text_ : "(NULL)"; }

private:
  gchar *text_;
};

typedef enum {
  CHECK_NOT_STARTED = 0,
  CHECK_IN_PROGRESS = 1,
  CHECK_STOPPED = 2,
} CheckState;

typedef enum {
  POLICY_OFF = 0,
  POLICY_MANUAL = 1,
  POLICY_POWERCYCLE = 2,
} UpgradePolicy;

typedef enum {
  TRIGGER_NONE = 0,
  TRIGGER_HOST = 1,
  TRIGGER_POWERCYCLE = 2,
  TRIGGER_TIMER = 3,
} TriggerKind;

typedef enum {
  CHECK_FLAG_VERSION = 0x1,
  CHECK_FLAG_UPGRADE = 0x2,
  CHECK_FLAG_CANCELABLE = 0x4,
  CHECK_FLAG_ALLOW_SAME = 0x8,
} CheckFlags;

typedef enum {
  VERSION_NEWER_AVAILABLE = 2,
  VERSION_CURRENT = 3,
  VERSION_STORE_OLDER = 4,
  VERSION_HIDDEN = 8,
  VERSION_UNDETERMINED = 9,
} VersionStatus;

typedef enum {
  INSTALL_IDLE = 0,
  INSTALL_STARTED = 1,
  INSTALL_DOWNLOADING = 2,
  INSTALL_LAUNCHING = 3,
  INSTALL_NOT_LAUNCHED = 4,
} InstallState;

typedef enum {
  START_OK = 0,
  START_REFUSED = 1,
  START_BUSY = 2,
  START_FAILED = 3,
} StartResult;

typedef enum {
  TIMER_STOP = 0,
  TIMER_CONFIGURED = 1,
  TIMER_RANDOM = 2,
} TimerMode;

typedef struct _TimerSource {
  GSource *source;       /* the running timer, one reference held */
  int32_t intervalMs;    /* the interval it runs at; 0 when there is no source */
  int32_t configuredMs;  /* the interval asked for, before any jitter */
  int32_t jitterPercent; /* the jitter it was armed with (poll-jitter) */
  int32_t mode;          /* the TimerMode it was armed in */
} TimerSource;

#define PT_CAPABILITY_INDEX 34

typedef struct _PluginData {
  HostAppContext *appCtx;
  int32_t policy;                       /* UpgradePolicy */
  int32_t versionStatus;                /* VersionStatus last sent */
  std::atomic<uint8_t> firstCheckPending;
  uint8_t resetPending;
  uint8_t pantrelEnabled;
  std::atomic<uint8_t> featureEnabled;
  gchar *commandArgs;
  const WCHAR *rebootEventName;
  NotifyEvent *rebootEvent;
  const WCHAR *newVersionEventName;
  NotifyEvent *newVersionEvent;
  TimerSource versionTimer;
  std::atomic<int32_t> checkState;      /* CheckState */
  std::atomic<int32_t> trigger;         /* TriggerKind */
  std::atomic<int32_t> flags;           /* CheckFlags */
  std::atomic<uint8_t> cancelRequested;
  PluginRegistration *registration;
} PluginData;

/* The one record of the process, and the registration handed to the service. */
extern PluginData gPluginData;
extern PluginRegistration gPluginRegistration;

/* entry and registration */
extern "C" WINCOMPAT_EXPORT PluginRegistration *ToolsOnLoad(HostAppContext *ctx);
void InitPluginData(HostAppContext *ctx);
void PTUpgradeShutdown(GObject *src, HostAppContext *ctx, gpointer data);

/* check-state control and service signals */
StartResult PTUpgradeCheckPantrel(PluginData *pd, const char *args, TriggerKind trigger,
                                  uint32_t flags);
void PTUpgradeEnable(PluginData *pd);
void PTUpgradeDeactivate(PluginData *pd);
void PTUpgradeDeactivateCommon(PluginData *pd);
void PTUpgradeExitCheckStateInProgress(PluginData *pd);
gboolean PTUpgradePolicyGetConfig(PluginData *pd);
void PTUpgradeConfReload(GObject *src, HostAppContext *ctx, gpointer data);
void PTUpgradePTStateChanged(GObject *src, gboolean enabled, gpointer data);
void PTUpgradeReset(GObject *src, HostAppContext *ctx, gpointer data);
GArray *PTUpgradeCapabilities(GObject *src, HostAppContext *ctx, gboolean set, gpointer data);

/* check scheduling */
void PTTimerSrcUpdate(TimerSource *timer, HostAppContext *ctx, const char *key, int32_t bound1,
                      int32_t bound2, GSourceFunc callback, gpointer data, TimerMode mode);
void PTUpgradeSetVersionCheckTimer(PluginData *pd, TimerMode mode);
void PTUpgradeStartFirstVersionCheckTimer(PluginData *pd);
gboolean PTUpgradeFirstVersionCheckTimerCB(gpointer data);
gboolean PTUpgradeVersionCheckTimerCB(gpointer data);
/* intervalMs moved by a uniform share of up to jitterPercent % of it either
 * way, never past the longest timer; intervalMs itself when either is 0 */
int32_t PTTimerSrcJitterMs(int32_t intervalMs, int32_t jitterPercent, GRand *rand);
/* Frees the generator the jitter is drawn from (made again when next needed). */
void PTTimerSrcReleaseJitter(void);
/* Makes the source of a timer; the plug-in sets its callback and attaches it
 * to the service's main context.  GLib's timeout source unless the fleet
 * simulation in bench/ put one of a virtual clock in its place. */
typedef GSource *(*PTTimerSrcNewFunc)(guint intervalMs);
void PTTimerSrcSetNewFunc(PTTimerSrcNewFunc newFunc); /* NULL: GLib's again */

/* power-cycle trigger */
/* set once the first-start-after-power-cycle probe has run in this process;
 * main loop only */
extern uint8_t powercycleChecked;
gboolean PTUpgradePostCapabilities(gpointer data);
/* TRUE when the plug-in ran on this machine before, but not since it last started */
gboolean PTUpgradeCheckPowercycle(void);
/* TRUE when the host's power-on upgrade policy answers "enabled" */
gboolean PTHostUpgradePolicyIsPowercycle(PluginData *pd);
void PTUpgradeDoPowercycleUpgradeCheck(PluginData *pd);

/* outbound host messages */
gboolean PTUpgradeSendRpcMessage(PluginData *pd, const char *command, int32_t value);
void PTUpgradeSetInstallState(PluginData *pd, int32_t state);
void PTUpgradeSetVersionStatus(PluginData *pd, int32_t status);
void PTUpgradeSetCapabilities(PluginData *pd, gboolean enabled);
void PTUpgradeSendInstallerEnd(char outcome);

/* upgrade commands */
gboolean PTUpgradeStart(RpcRequest *request);
gboolean PTUpgradeCancel(RpcRequest *request);

/* temporary root and store locations */
typedef enum {
  COMPARE_EQUAL = 0,
  COMPARE_NEWER = 1,
  COMPARE_SAME_OR_NEWER = 2,
} VersionCompareMode;

#define PT_TOOLS_VERSION_ENCODE(major, minor, patch)                                     \
  ((((uint32_t)(major) * 32u + (uint32_t)(minor)) * 32u) + (uint32_t)(patch))
/* the plug-in's own version, 12.4.6 */
#define TOOLS_VERSION_INSTALLED PT_TOOLS_VERSION_ENCODE(12, 4, 6)
/* no version test in PTUpgradePantrelGetFile */
#define PT_VERSION_ANY 0xFFFFFFFFu

/* A new folder "base/8 hex digits/" (g_free), or NULL with nothing left on disk. */
gchar *PTUpgradeCreateTempRoot(void);
/* The store folder of the collection document, "${ARCH}" replaced, ending in "/" (g_free). */
gchar *PTUpgradeResourceGetConfig(GKeyFile *config);
/* The collection document's member that names the version folder (g_free). */
gchar *PTUpgradeToolsVersionGetConfig(GKeyFile *config);
/* TRUE with three components below 32 when text reads as "a.b.c"; the
 * outputs are written only then. */
gboolean PTToolsVersionStrToComponents(const char *text, uint8_t *major, uint8_t *minor,
                                       uint8_t *patch);
/* first against second in a VersionCompareMode; FALSE for any other mode */
gboolean PTToolsVersionCompare(uint32_t first, uint32_t second, int32_t mode);

/* content fetch and verification; cancelRef is NULL or the run's cancel byte */

/* TRUE when the run counts as cancelled: its cancel byte is set, or the
 * service is stopping (which ends every run as a cancel does). */
gboolean PTUpgradeRunIsCancelled(const std::atomic<uint8_t> *cancelRef);

/* storeFolder + fileName copied to localFolder + fileName (one retry unless
 * cancelled), then its version (unless PT_VERSION_ANY) and SHA-256 (unless
 * NULL) checked: the local path (g_free), or NULL.  The file stays on disk. */
gchar *PTUpgradePantrelGetFile(const char *storeFolder, const char *localFolder,
                               const char *fileName, const char *expectedSha256,
                               uint32_t expectedVersion, const std::atomic<uint8_t> *cancelRef);
/* The store document fetched (none over JSON_RESOURCE_MAX_BYTES is taken,
 * and one refused for its size is not asked for again) and opened, when its
 * typeRecord key holds the typeRecord value and the run was not cancelled
 * meanwhile; else NULL. */
JsonResource *PTUpgradeCreateJsonResCtx(const char *fileName, const JsonKeyNode *typeRecord,
                                        const char *storeFolder,
                                        const std::atomic<uint8_t> *cancelRef,
                                        const char *localFolder);
/* Releases a document of PTUpgradeCreateJsonResCtx; NULL is accepted. */
void PTUpgradeDestroyResCtxFromFile(JsonResource *resource);

/* the check task, run on the service's pool */
void PTUpgradePantrelCheckTask(HostAppContext *ctx, gpointer data);
