/* The idle callback that follows a capability request: at the first start
 * after the guest system started it may upgrade the tools at once, when the
 * guest's "powercycle" policy or the host's power-on policy asks for it;
 * otherwise it starts the ordinary first-check timer.
 *
 * A first start after a system start is told by two registry keys: the
 * persistent key, which exists once the plug-in has run on this machine, and
 * its volatile subkey, which the system discards when it restarts. */
#include "ptUpgradeInt.h"

#include <cstring>

#include <wincompat/registry.h>

/* one text for the key: UTF-16 for the registry, as it is for the log */
#define PT_UPGRADE_KEY_PATH "Software\\Brennic, Inc.\\Brennic Tools\\PantrelUpgrade"
#define PT_POWERCYCLE_SUBKEY "Powercycle"
#define PT_POWERON_POLICY_COMMAND "hyx.autoupgrade.poweron_policy"

uint8_t powercycleChecked = 0;

gboolean PTUpgradeCheckPowercycle(void) {
  HKEY key = nullptr;
  DWORD keyDisposition = 0;
  LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, WSTR(PT_UPGRADE_KEY_PATH), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY, nullptr, &key,
                               &keyDisposition);
  if (error != static_cast<LONG>(ERROR_SUCCESS)) {
    PTWarning("%s: Cannot create registry key %s, Error: %d\n", "PTUpgradeCheckPowercycle",
              PT_UPGRADE_KEY_PATH, static_cast<int>(error));
    return FALSE;
  }

  HKEY subKey = nullptr;
  DWORD subKeyDisposition = 0;
  error = RegCreateKeyExW(key, WSTR(PT_POWERCYCLE_SUBKEY), 0, nullptr, REG_OPTION_VOLATILE,
                          KEY_SET_VALUE, nullptr, &subKey, &subKeyDisposition);
  if (error != static_cast<LONG>(ERROR_SUCCESS)) {
    PTWarning("%s: Cannot create volatile subkey %s, Error: %d\n", "PTUpgradeCheckPowercycle",
              PT_POWERCYCLE_SUBKEY, static_cast<int>(error));
    RegCloseKey(key);
    return FALSE;
  }

  /* ran here before, but not since the system started */
  gboolean powercycle =
      keyDisposition == REG_OPENED_EXISTING_KEY && subKeyDisposition == REG_CREATED_NEW_KEY;
  RegCloseKey(subKey);
  RegCloseKey(key);
  PTDebug("%s: Power cycle: %s.\n", "PTUpgradeCheckPowercycle", powercycle ? "yes" : "no");
  return powercycle;
}

gboolean PTHostUpgradePolicyIsPowercycle(PluginData *pd) {
  PTDebug("%s: Entering\n", "PTHostUpgradePolicyIsPowercycle");
  char *reply = nullptr;
  size_t replyLen = 0;
  /* the command alone, without its NUL */
  if (!RpcChannel_Send(pd->appCtx->rpcChannel, PT_POWERON_POLICY_COMMAND,
                       sizeof PT_POWERON_POLICY_COMMAND - 1, &reply, &replyLen)) {
    PTWarning("%s: Error sending %s reply: %s\n", "PTHostUpgradePolicyIsPowercycle",
              PT_POWERON_POLICY_COMMAND, PTLogText(reply).c_str());
    bren_free(reply);
    return FALSE;
  }
  PTInfo("%s: Success query the host policy for powercycle %s\n", "PTHostUpgradePolicyIsPowercycle",
         PTLogText(reply).c_str());
  gboolean enabled = reply != nullptr && strcmp(reply, "enabled") == 0;
  bren_free(reply);
  return enabled;
}

void PTUpgradeDoPowercycleUpgradeCheck(PluginData *pd) {
  PTDebug("Entering %s.\n", "PTUpgradeDoPowercycleUpgradeCheck");

  TriggerKind trigger = TRIGGER_POWERCYCLE;
  uint32_t flags = CHECK_FLAG_VERSION | CHECK_FLAG_UPGRADE;
  /* the guest's own policy decides alone; the host's is asked otherwise, and
   * its run is the host's, so it can be cancelled */
  if (pd->policy != POLICY_POWERCYCLE) {
    if (!PTHostUpgradePolicyIsPowercycle(pd) ||
        !BrenTools_ConfigGetBoolean(pd->appCtx->config, "autoupgrade", "allow-upgrade", TRUE)) {
      PTDebug("%s: No upgrade at powercycle.\n", "PTUpgradeDoPowercycleUpgradeCheck");
      PTUpgradeStartFirstVersionCheckTimer(pd);
      return;
    }
    trigger = TRIGGER_HOST;
    flags = CHECK_FLAG_VERSION | CHECK_FLAG_UPGRADE | CHECK_FLAG_CANCELABLE;
  }

  PTDebug("%s: Running upgrade at powercycle.\n", "PTUpgradeDoPowercycleUpgradeCheck");
  StartResult result = PTUpgradeCheckPantrel(pd, nullptr, trigger, flags);
  if (result == START_OK) {
    /* the run is this start's first check: straight on to the periodic timer */
    PTUpgradeSetVersionCheckTimer(pd, TIMER_CONFIGURED);
    return;
  }
  PTWarning("%s: Failed to start powercycle upgrade check (%d)\n",
            "PTUpgradeDoPowercycleUpgradeCheck", static_cast<int>(result));
  PTUpgradeStartFirstVersionCheckTimer(pd);
}

gboolean PTUpgradePostCapabilities(gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);
  PTDebug("Entering %s.\n", "PTUpgradePostCapabilities");

  /* probed once per process, errors included: later capability requests
   * are never a first start */
  gboolean powercycle = FALSE;
  if (!powercycleChecked) {
    powercycle = PTUpgradeCheckPowercycle();
    powercycleChecked = 1;
  }
  if (!pd->featureEnabled.load()) {
    return FALSE;
  }
  if (!powercycle) {
    PTUpgradeStartFirstVersionCheckTimer(pd);
    return FALSE;
  }
  PTUpgradeDoPowercycleUpgradeCheck(pd);
  return FALSE;
}
