// The host's commands to the plug-in: "pantrelUpgrade.start" upgrades the
// tools now, with optional installer properties, and "pantrelUpgrade.cancel"
// cancels a run that the host started.  Both run on the main loop and answer
// once: an empty text on success, a fixed refusal text otherwise.
#include "ptUpgradeInt.h"

#define PT_AUTOUPGRADE_GROUP "autoupgrade"

#define PT_REPLY_DEACTIVATED "pantrelupgrade manual upgrade is deactivated"
#define PT_REPLY_TRANSFORMS "pantrelupgrade manual upgrade with TRANSFORMS disallowed"
#define PT_REPLY_FEATURES "pantrelupgrade manual upgrade modify features disallowed"
#define PT_REPLY_FAILED "pantrelupgrade manual upgrade attempt failed"
#define PT_REPLY_SKIPPED "pantrelupgrade manual upgrade attempt skipped"
#define PT_REPLY_NO_RUN "pantrelupgrade no manual upgrade in progress"

/* every host-started upgrade: version, upgrade, cancelable, same version qualifies */
#define PT_MANUAL_UPGRADE_FLAGS                                                              \
  (CHECK_FLAG_VERSION | CHECK_FLAG_UPGRADE | CHECK_FLAG_CANCELABLE | CHECK_FLAG_ALLOW_SAME)

static gboolean PTUpgradeCommandRefuse(RpcRequest *request, const char *command,
                                       const char *reply) {
  PTWarning("%s: Exit: Error %s\n", command, reply);
  return RpcChannel_SetRetVals(request, reply, FALSE);
}

/* The installer receives the arguments split into words by shell rules, so
 * quotes and backslashes can hide a property from a search of the raw text:
 * TRANS"FORMS"=x or ADDLOCAL\=ALL reach the installer as TRANSFORMS=x and
 * ADDLOCAL=ALL.  A property is named when the raw text or one of the words
 * as the installer gets them holds it.  Text that does not split is refused
 * after these searches; its raw text is all there is to search. */
static gboolean PTUpgradeArgsName(const char *args, char *const *words, const char *property) {
  if (StrUtil_CaselessStrstr(args, property) != nullptr) {
    return TRUE;
  }
  for (char *const *word = words; word != nullptr && *word != nullptr; word++) {
    if (StrUtil_CaselessStrstr(*word, property) != nullptr) {
      return TRUE;
    }
  }
  return FALSE;
}

gboolean PTUpgradeStart(RpcRequest *request) {
  PluginData *pd = static_cast<PluginData *>(request->handlerData);
  PTDebug("Entering %s.\n", "PTUpgradeStart");
  GKeyFile *config = pd->appCtx->config;

  if (!pd->featureEnabled.load() ||
      !BrenTools_ConfigGetBoolean(config, PT_AUTOUPGRADE_GROUP, "allow-upgrade", TRUE)) {
    return PTUpgradeCommandRefuse(request, "PTUpgradeStart", PT_REPLY_DEACTIVATED);
  }

  const char *args = nullptr;
  if (request->args != nullptr && request->argsSize > 0 && request->args[0] != '\0') {
    args = request->args;
    gboolean allowAdd =
        BrenTools_ConfigGetBoolean(config, PT_AUTOUPGRADE_GROUP, "allow-add-feature", TRUE);
    gboolean allowRemove =
        BrenTools_ConfigGetBoolean(config, PT_AUTOUPGRADE_GROUP, "allow-remove-feature", TRUE);
    gboolean allowTransforms =
        BrenTools_ConfigGetBoolean(config, PT_AUTOUPGRADE_GROUP, "allow-msi-transforms", FALSE);
    PTDebug("%s: command args \"%s\"\n", "PTUpgradeStart", PTLogText(args).c_str());

    /* the launch splits the command line by the same rules */
    g_auto(GStrv) words = nullptr; /* stays NULL when the text does not split */
    g_autoptr(GError) splitError = nullptr;
    if (!g_shell_parse_argv(args, nullptr, &words, &splitError) &&
        g_error_matches(splitError, G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING)) {
      /* only blanks or a comment: after the installer's path that is no
       * argument at all, which launches */
      g_clear_error(&splitError);
    }
    if (!allowTransforms && PTUpgradeArgsName(args, words, "TRANSFORMS=")) {
      PTWarning("%s: command args with TRANSFORMS property disallowed\n", "PTUpgradeStart");
      return PTUpgradeCommandRefuse(request, "PTUpgradeStart", PT_REPLY_TRANSFORMS);
    }
    if ((!allowAdd && PTUpgradeArgsName(args, words, "ADDLOCAL=")) ||
        (!allowRemove && PTUpgradeArgsName(args, words, "REMOVE="))) {
      PTWarning("%s: command args to modify features disallowed\n", "PTUpgradeStart");
      return PTUpgradeCommandRefuse(request, "PTUpgradeStart", PT_REPLY_FEATURES);
    }
    /* refused now, not after the installer has been fetched for nothing */
    if (splitError != nullptr) {
      PTWarning("%s: command args cannot be split into words: %s\n", "PTUpgradeStart",
                PTLogText(splitError->message).c_str());
      return PTUpgradeCommandRefuse(request, "PTUpgradeStart", PT_REPLY_FAILED);
    }
  }

  switch (PTUpgradeCheckPantrel(pd, args, TRIGGER_HOST, PT_MANUAL_UPGRADE_FLAGS)) {
  case START_OK:
    /* only claimed and queued: the run reports its own progress */
    return RpcChannel_SetRetVals(request, "", TRUE);
  case START_BUSY:
    return PTUpgradeCommandRefuse(request, "PTUpgradeStart", PT_REPLY_SKIPPED);
  case START_REFUSED:
  case START_FAILED:
  default:
    return PTUpgradeCommandRefuse(request, "PTUpgradeStart", PT_REPLY_FAILED);
  }
}

gboolean PTUpgradeCancel(RpcRequest *request) {
  PluginData *pd = static_cast<PluginData *>(request->handlerData);
  PTDebug("Entering %s.\n", "PTUpgradeCancel");

  if (!pd->featureEnabled.load()) {
    return PTUpgradeCommandRefuse(request, "PTUpgradeCancel", PT_REPLY_DEACTIVATED);
  }
  if (pd->trigger.load() != TRIGGER_HOST) {
    return PTUpgradeCommandRefuse(request, "PTUpgradeCancel", PT_REPLY_NO_RUN);
  }
  pd->cancelRequested = 1;
  /* The run clears trigger and then cancelRequested as it ends, on the pool
   * thread.  Had it done both between the test above and the store, the
   * flag would outlive the run and cancel the next host-started one; the
   * trigger, read again, tells.  No run can be claimed meanwhile: claims
   * happen on this thread. */
  if (pd->trigger.load() != TRIGGER_HOST) {
    pd->cancelRequested = 0;
    return PTUpgradeCommandRefuse(request, "PTUpgradeCancel", PT_REPLY_NO_RUN);
  }
  return RpcChannel_SetRetVals(request, "", TRUE);
}
