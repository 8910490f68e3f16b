/* The check task, run on the service's pool: one version check, and for the
 * runs that may upgrade, the installer's fetch, verification and launch. */
#include "ptUpgradeInt.h"

#include <cstring>
#include <mutex>

#include <brentools/runStatus.h>
#include <brentools/trust.h>

#include "fileUtil.h"
#include "storeClient.h"

#define PT_TASK_NAME "PTUpgradePantrelCheckTask"
#define PT_STORE_DOCUMENT "metadata.json"
#define PT_INSTALLER_OBJECT "installer"

/* the types the two store documents must declare */
static const JsonKeyNode gCollectionType = {"type", const_cast<gchar *>("collection")};
static const JsonKeyNode gLeafType = {"type", const_cast<gchar *>("leaf")};

/* How a run ended, one word each, as the run's summary line and the run
 * history name it. */
#define PT_OUTCOME_NO_TEMP_ROOT "no-temp-root"
#define PT_OUTCOME_STORE_DOCUMENT_FAILED "store-document-failed"
#define PT_OUTCOME_NOT_QUALIFYING "not-qualifying"
#define PT_OUTCOME_QUALIFIED "qualified"
#define PT_OUTCOME_FETCH_FAILED "fetch-failed"
#define PT_OUTCOME_FETCH_CANCELLED "fetch-cancelled"
#define PT_OUTCOME_TRUST_FAILED "trust-failed"
#define PT_OUTCOME_CANCELLED_AFTER_VERIFICATION "cancelled-after-verification"
#define PT_OUTCOME_LAUNCH_FAILED "launch-failed"
#define PT_OUTCOME_LAUNCHED "launched"
#define PT_OUTCOME_STOPPED "stopped"

/* What started a run, as its summary line and the run history name it.  The
 * host's power-on policy starts a run of the host's kind without taking the
 * same version (a host "start" does); it is a power cycle's upgrade. */
static const char *PTUpgradeTriggerName(int32_t trigger, uint32_t entryFlags) {
  switch (trigger) {
  case TRIGGER_HOST:
    return (entryFlags & CHECK_FLAG_ALLOW_SAME) != 0 ? "host" : "power cycle, host policy";
  case TRIGGER_POWERCYCLE:
    return "powercycle";
  case TRIGGER_TIMER:
    return "timer";
  default:
    return "none";
  }
}

/* The outcome of a run that a cancel ended: the service's stop counts as one
 * and names itself. */
static const char *PTUpgradeCancelOutcome(const char *cancelOutcome) {
  return PTClient_IsStopping() ? PT_OUTCOME_STOPPED : cancelOutcome;
}

/* Serialises the end of one run with the start of the next: a run claimed
 * as soon as the state is given back waits for the previous run's report
 * before it reports anything itself, so that the service hears the runs'
 * statuses and records in order.  Only pool threads take it. */
static std::mutex gRunReportMutex;

/* What the run did, to the service for its status and run history, then in
 * one line at the default level: whoever sees the line finds the record. */
static void PTUpgradeReportRun(const char *trigger, const char *offered, const char *outcome,
                               const char *reason, int32_t versionStatus, int64_t bytes,
                               double seconds) {
  gchar *installed = g_strdup_printf("%u.%u.%u", TOOLS_VERSION_INSTALLED / 1024u,
                                     (TOOLS_VERSION_INSTALLED / 32u) % 32u,
                                     TOOLS_VERSION_INSTALLED % 32u);
  BrenToolsRunRecord record = {trigger, offered, installed, outcome, versionStatus, bytes,
                               seconds, reason};
  BrenTools_RecordRun(&record);
  PTMessage("%s: run ended: trigger %s, offered %s, installed %s, outcome %s, %" G_GINT64_FORMAT
            " bytes, %.1f s\n",
            PT_TASK_NAME, trigger, offered != nullptr ? PTLogText(offered).c_str() : "none",
            installed, outcome, bytes, seconds);
  g_free(installed);
}

/* A value from the store names a folder or file beneath the temporary root;
 * one that is absolute, names a drive or stream (":"), or climbs out with
 * ".." would put the download elsewhere. */
static gboolean PTUpgradeStoreValueStaysInside(const char *value) {
  if (value[0] == '/' || value[0] == '\\' || strchr(value, ':') != nullptr) {
    return FALSE;
  }
  const char *component = value;
  while (TRUE) {
    size_t length = strcspn(component, "/\\");
    if (length == 2 && component[0] == '.' && component[1] == '.') {
      return FALSE;
    }
    if (component[length] == '\0') {
      return TRUE;
    }
    component += length + 1;
  }
}

static gboolean PTUpgradeAcceptStoreValue(const char *what, const char *value) {
  if (PTUpgradeStoreValueStaysInside(value)) {
    return TRUE;
  }
  PTClient_NoteRunReason("the store's %s value \"%s\" would leave the temporary folder", what,
                         value);
  PTWarning("%s: Rejected %s value \"%s\": it would leave the temporary folder.\n", PT_TASK_NAME,
            what, PTLogText(value).c_str());
  return FALSE;
}

/* The installer's "version", "file" and "sha-256" from the leaf document;
 * TRUE when all three were found.  Values found stay in the nodes either way. */
static gboolean PTUpgradeGetAppKeyValues(const JsonResource *leaf, const char *objectName,
                                         JsonKeyNode *nodes, size_t count) {
  PTDebug("%s: App: %s.\n", "PTUpgradeGetAppKeyValues", objectName);
  for (size_t i = 0; i < count; i++) {
    if (!PTJson_ResourceGetKeyNode(leaf, objectName, &nodes[i])) {
      return FALSE;
    }
    if (strcmp(nodes[i].key, "file") == 0 && !PTUpgradeAcceptStoreValue("file", nodes[i].value)) {
      g_clear_pointer(&nodes[i].value, g_free);
      return FALSE;
    }
    PTDebug("%s: App %s key %s: value: %s\n", "PTUpgradeGetAppKeyValues", objectName, nodes[i].key,
            PTLogText(nodes[i].value).c_str());
  }
  return TRUE;
}

void PTUpgradePantrelCheckTask(HostAppContext *, gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);
  GKeyFile *config = pd->appCtx->config;

  const uint32_t entryFlags = static_cast<uint32_t>(pd->flags.load());
  const gboolean versionCheckOnly = entryFlags == CHECK_FLAG_VERSION;
  const std::atomic<uint8_t> *cancelRef =
      (entryFlags & CHECK_FLAG_CANCELABLE) != 0 ? &pd->cancelRequested : nullptr;
  auto cancelled = [cancelRef]() { return PTUpgradeRunIsCancelled(cancelRef) != FALSE; };

  int32_t status = VERSION_UNDETERMINED;
  gboolean success = FALSE;

  gchar *tempRoot = nullptr;
  gchar *resource = nullptr;
  JsonResource *collection = nullptr;
  JsonKeyNode versionFolder = {nullptr, nullptr}; /* key: the version key */
  gchar *versionKey = nullptr;
  gchar *versionFolderPath = nullptr;
  gchar *outputFolder = nullptr;
  JsonResource *leaf = nullptr;
  JsonKeyNode app[3] = {{"version", nullptr}, {"file", nullptr}, {"sha-256", nullptr}};
  gchar *installerPath = nullptr;
  uint8_t major = 0, minor = 0, patch = 0;
  uint32_t storeVersion = 0;
  gboolean qualifies = FALSE;
  gboolean found = FALSE;
  LONG trust = 0;
  const char *outcome = PT_OUTCOME_STORE_DOCUMENT_FAILED;
  const gint64 startUs = g_get_monotonic_time();
  const char *triggerName = PTUpgradeTriggerName(pd->trigger.load(), entryFlags);
  gchar *offered = nullptr;
  /* the run's one connection to the store, for both documents and the
   * installer: a check costs the store one connection, not three */
  PantrelSession *storeConnection = PantrelClient_SessionNew();

  PTDebug("Entering %s - (flags 0x%X)\n", PT_TASK_NAME, entryFlags);
  {
    /* the run before may still be reporting its end */
    std::lock_guard<std::mutex> previousRunReported(gRunReportMutex);
  }
  PTClient_ResetRunBytes();
  PTClient_ResetRunReason();
  PTClient_SetRunSession(storeConnection);
  BrenTools_SetStatus("checking the store");
  if (!versionCheckOnly) {
    PTUpgradeSetInstallState(pd, INSTALL_STARTED);
  }

  tempRoot = PTUpgradeCreateTempRoot();
  /* a base that could hold no runnable installer fails only the runs that
   * would launch one, and before anything is fetched; a version check still
   * goes on */
  if (tempRoot != nullptr && (entryFlags & CHECK_FLAG_UPGRADE) != 0 &&
      !File_CanLaunchFrom(tempRoot)) {
    File_DeleteDirectoryTree(tempRoot);
    g_clear_pointer(&tempRoot, g_free);
  }
  if (tempRoot == nullptr) {
    PTClient_NoteRunReason("no temporary folder could be made");
    PTWarning("%s: Failed to create local temp root folder.\n", PT_TASK_NAME);
    outcome = PT_OUTCOME_NO_TEMP_ROOT;
    goto commonEnding;
  }

  resource = PTUpgradeResourceGetConfig(config);

  collection = PTUpgradeCreateJsonResCtx(PT_STORE_DOCUMENT, &gCollectionType, resource, cancelRef,
                                         tempRoot);
  if (collection == nullptr) {
    status = VERSION_UNDETERMINED;
    if (cancelled()) {
      outcome = PTUpgradeCancelOutcome(PT_OUTCOME_FETCH_CANCELLED);
    }
    goto commonEnding;
  }

  versionKey = PTUpgradeToolsVersionGetConfig(config);
  versionFolder.key = versionKey;
  if (!PTJson_ResourceGetKeyNode(collection, nullptr, &versionFolder) ||
      !PTUpgradeAcceptStoreValue(versionKey, versionFolder.value)) {
    PTClient_NoteRunReason("the store's collection document names no \"%s\" folder", versionKey);
    status = VERSION_UNDETERMINED;
    goto commonEnding; /* the collection goes in the final cleanup */
  }

  PTUpgradeDestroyResCtxFromFile(collection);
  collection = nullptr;
  versionFolderPath = g_strdup_printf("%s%s", resource, versionFolder.value);
  /* the store folder's trailing "/" becomes the local separator */
  outputFolder = g_strdup_printf("%s%.*s%s", tempRoot,
                                 static_cast<int>(strlen(versionFolder.value)) - 1,
                                 versionFolder.value, "/");
  if (!File_CreateDirectory(outputFolder)) {
    PTClient_NoteRunReason("the folder %s could not be made", outputFolder);
    PTWarning("%s: Failed to create folder %s.\n", PT_TASK_NAME, PTLogText(outputFolder).c_str());
    goto commonEnding;
  }

  PTDebug("%s: Installer %s: using Content: %s output: %s.\n", PT_TASK_NAME, PT_INSTALLER_OBJECT,
          PTLogText(versionFolderPath).c_str(), PTLogText(outputFolder).c_str());
  leaf = PTUpgradeCreateJsonResCtx(PT_STORE_DOCUMENT, &gLeafType, versionFolderPath, cancelRef,
                                   outputFolder);
  if (leaf == nullptr) {
    status = VERSION_UNDETERMINED;
    if (cancelled()) {
      outcome = PTUpgradeCancelOutcome(PT_OUTCOME_FETCH_CANCELLED);
    }
    goto commonEnding;
  }

  found = PTUpgradeGetAppKeyValues(leaf, PT_INSTALLER_OBJECT, app, G_N_ELEMENTS(app));
  offered = g_strdup(app[0].value); /* what the store offers, even when more is missing */
  PTUpgradeDestroyResCtxFromFile(leaf);
  leaf = nullptr;
  if (!found) {
    PTClient_NoteRunReason("the store's %s document lacks the %s's version, file or sha-256",
                           versionFolderPath, PT_INSTALLER_OBJECT);
    PTWarning("%s: Failed:  %s value: %s.\n", PT_TASK_NAME, PT_INSTALLER_OBJECT, "version");
    status = VERSION_UNDETERMINED;
    goto commonEnding;
  }

  if (!PTToolsVersionStrToComponents(app[0].value, &major, &minor, &patch)) {
    PTClient_NoteRunReason("the store's version \"%s\" is no version", app[0].value);
    PTWarning("%s: Failed:  %s value: %s.\n", PT_TASK_NAME, PT_INSTALLER_OBJECT, "version");
    status = VERSION_UNDETERMINED;
    goto commonEnding;
  }

  storeVersion = PT_TOOLS_VERSION_ENCODE(major, minor, patch);
  PTDebug("%s: Found Group: %s value: %s: %s.\n", PT_TASK_NAME, PT_INSTALLER_OBJECT, "version",
          PTLogText(app[0].value).c_str());
  qualifies = PTToolsVersionCompare(storeVersion, TOOLS_VERSION_INSTALLED,
                                    (pd->flags.load() & CHECK_FLAG_ALLOW_SAME) != 0
                                        ? COMPARE_SAME_OR_NEWER
                                        : COMPARE_NEWER);
  status = storeVersion > TOOLS_VERSION_INSTALLED    ? VERSION_NEWER_AVAILABLE
           : storeVersion == TOOLS_VERSION_INSTALLED ? VERSION_CURRENT
                                                     : VERSION_STORE_OLDER;
  if (!qualifies) {
    PTDebug("%s: Compare %s version Pantrel: %u installed: %u\n", PT_TASK_NAME,
            (pd->flags.load() & CHECK_FLAG_ALLOW_SAME) != 0 ? "same or newer" : "newer",
            storeVersion, TOOLS_VERSION_INSTALLED);
    outcome = PT_OUTCOME_NOT_QUALIFYING;
    goto commonEnding;
  }

  PTNotify_Set(pd->newVersionEvent, status == VERSION_NEWER_AVAILABLE);
  PTUpgradeSetVersionStatus(pd, status);
  if ((pd->flags.load() & CHECK_FLAG_UPGRADE) == 0) {
    PTDebug("Exiting %s\n", PT_TASK_NAME);
    success = TRUE;
    outcome = PT_OUTCOME_QUALIFIED;
    goto finalCleanup;
  }

  PTUpgradeSetInstallState(pd, INSTALL_DOWNLOADING);
  PTDebug("%s: %s Content: %s output: \"%s\"\n", PT_TASK_NAME, PTLogText(app[1].value).c_str(),
          PTLogText(versionFolderPath).c_str(), PTLogText(outputFolder).c_str());
  installerPath = PTUpgradePantrelGetFile(versionFolderPath, outputFolder, app[1].value,
                                          app[2].value, storeVersion, cancelRef);
  if (installerPath == nullptr) {
    if (cancelled()) {
      outcome = PTUpgradeCancelOutcome(PT_OUTCOME_FETCH_CANCELLED);
      PTWarning("%s: Canceled: Fetching: %s.\n", PT_TASK_NAME, PTLogText(app[1].value).c_str());
    } else {
      outcome = PT_OUTCOME_FETCH_FAILED;
      status = VERSION_UNDETERMINED;
      PTWarning("%s: Failed: Fetching: %s\n", PT_TASK_NAME, PTLogText(app[1].value).c_str());
    }
    goto commonEnding;
  }

  trust = System_VerifyTrust(installerPath);
  if (trust != 0) {
    gchar *cause = System_TrustLastCause();
    const char *codeName = System_TrustCodeName(trust);
    PTClient_NoteRunReason("trust 0x%08X %s: %s", static_cast<unsigned>(trust),
                           codeName != nullptr ? codeName : "(unknown code)",
                           cause != nullptr ? cause : "no cause given");
    g_free(cause);
    PTWarning("%s: Trust verification failed for '%s', result: 0x%X, lastError: 0x" PT_DWORD_X "\n",
              PT_TASK_NAME, PTLogText(installerPath).c_str(), static_cast<unsigned>(trust),
              GetLastError());
    status = VERSION_UNDETERMINED;
    outcome = PT_OUTCOME_TRUST_FAILED;
    goto commonEnding;
  }
  PTMessage("%s: Trust verification successful for '%s'\n", PT_TASK_NAME,
            PTLogText(installerPath).c_str());
  PTDebug("%s: Ready to upgrade using: %s { %s : %s }\n", PT_TASK_NAME, PT_INSTALLER_OBJECT, "file",
          PTLogText(app[1].value).c_str());

  if (cancelled()) {
    PTWarning("%s: Canceled: %s\n", PT_TASK_NAME, PTLogText(installerPath).c_str());
    PTDebug("Exiting %s\n", PT_TASK_NAME);
    PTClient_NoteRunReason(PTClient_IsStopping()
                               ? "the service stopped"
                               : "cancelled by the host after the installer was verified");
    outcome = PTUpgradeCancelOutcome(PT_OUTCOME_CANCELLED_AFTER_VERIFICATION);
    goto commonEndingStatus;
  }

  PTUpgradeSetInstallState(pd, INSTALL_LAUNCHING);
  if (const char *why = nullptr; !PTUtil_MakeStartable(installerPath, &why)) {
    PTClient_NoteRunReason("the installer could not be made executable: %s", why);
    PTWarning("%s: Failed to make %s executable: %s\n", PT_TASK_NAME,
              PTLogText(installerPath).c_str(), why);
  } else if (PTUtil_ExecApp(installerPath, pd->commandArgs)) {
    PTDebug("Exiting %s\n", PT_TASK_NAME);
    success = TRUE;
    outcome = PT_OUTCOME_LAUNCHED;
    goto finalCleanup;
  }
  outcome = PT_OUTCOME_LAUNCH_FAILED;
  PTClient_NoteRunReason("the installer could not be started");
  PTWarning("%s: Failed: executing: %s %s\n", PT_TASK_NAME, PTLogText(installerPath).c_str(),
            PTLogText(pd->commandArgs).c_str()); /* "(NULL)" when there are none */
  status = VERSION_UNDETERMINED;

commonEnding:
  PTDebug("Exiting %s\n", PT_TASK_NAME);
commonEndingStatus:
  if (!cancelled()) {
    PTNotify_Set(pd->newVersionEvent, FALSE);
    PTUpgradeSetVersionStatus(pd, status);
  }
  success = FALSE;
  if (!versionCheckOnly) {
    PTUpgradeSetInstallState(pd, INSTALL_NOT_LAUNCHED);
    if (pd->trigger.load() == TRIGGER_HOST) {
      PTUpgradeSendInstallerEnd('0');
    }
  }

finalCleanup:
  if (strcmp(outcome, PT_OUTCOME_STOPPED) == 0) {
    PTClient_NoteRunReason("the service stopped");
  } else if (strcmp(outcome, PT_OUTCOME_FETCH_CANCELLED) == 0) {
    PTClient_NoteRunReason("cancelled by the host");
  }
  pd->trigger = TRIGGER_NONE;
  pd->flags = 0;
  pd->cancelRequested = 0;
  g_clear_pointer(&pd->commandArgs, g_free);

  g_free(versionKey);
  g_free(versionFolder.value);
  for (JsonKeyNode &node : app) {
    g_free(node.value);
  }
  PTJson_ResourceDestroy(collection);
  g_free(resource);
  g_free(versionFolderPath);
  g_free(outputFolder);
  g_free(installerPath);
  PTClient_SetRunSession(nullptr);
  PantrelClient_SessionFree(storeConnection);

  if (tempRoot != nullptr) {
    if (!success || versionCheckOnly) {
      File_DeleteDirectoryTree(tempRoot);
    } else if (File_UnlinkDelayed(tempRoot) != 0) {
      PTWarning("%s: Failed deleting temp files at %s error " PT_DWORD_U ".\n", PT_TASK_NAME,
                tempRoot, GetLastError());
    }
    g_free(tempRoot);
  }

  if (!success && !versionCheckOnly) {
    PTUpgradeSetInstallState(pd, INSTALL_IDLE);
  }

  /* the state is given back before the report, whose history write waits
   * for the disk: a start that comes meanwhile is taken, not skipped; the
   * summary line comes last, once the next run may start */
  const int64_t bytes = PTClient_RunBytes();
  const int32_t versionStatus = pd->versionStatus;
  const double seconds = static_cast<double>(g_get_monotonic_time() - startUs) / G_USEC_PER_SEC;
  /* cleared before the release: once released, the main loop may start a
   * new first-check timer at once, and its flag must not be lost to this run */
  pd->firstCheckPending = 0;
  {
    std::lock_guard<std::mutex> reporting(gRunReportMutex);
    PTUpgradeExitCheckStateInProgress(pd);
    PTUpgradeReportRun(triggerName, offered, outcome, PTClient_RunReason(), versionStatus, bytes,
                       seconds);
  }
  g_free(offered);
}
