// Everything the plug-in tells the host on its own initiative: install
// states, version statuses, the capability update and the installer-end notice.
#include "ptUpgradeInt.h"

#include <cstring>

namespace {

// Gives NULL while there is no record or no service context yet, so that neither pointer is
// followed before it is set.
RpcChannel *PTUpgradeChannel(PluginData *pd) {
  return pd != nullptr && pd->appCtx != nullptr ? pd->appCtx->rpcChannel : nullptr;
}

} // namespace

// Sends "command value", for example "hyx.tools.set_install_state 2", and waits for the reply.
// TRUE needs both a delivered message and an accepting reply; a refusal is logged here only at
// debug level, so the callers log the FALSE themselves.
gboolean PTUpgradeSendRpcMessage(PluginData *pd, const char *command, int32_t value) {
  gchar *message = g_strdup_printf("%s %d", command, value);
  PTDebug("%s: Sending %s\n", __func__, message);
  char *reply = nullptr;
  size_t replyLen = 0;
  // The length leaves out the terminating NUL, unlike the capability message below.
  gboolean sent = RpcChannel_Send(PTUpgradeChannel(pd), message, strlen(message), &reply,
                                  &replyLen);
  g_free(message);
  if (!sent) {
    PTInfo("%s: Failed: sending RPC cmd: %s: reply: %s\n", __func__, command,
           PTLogText(reply).c_str());
    bren_free(reply);
    return FALSE;
  }
  PTDebug("%s: Success: RPC cmd: %s: reply %s\n", __func__, command, PTLogText(reply).c_str());
  // the host accepts with an empty reply; any text, or none, is a refusal
  gboolean accepted = reply != nullptr && reply[0] == '\0';
  bren_free(reply);
  return accepted;
}

// A failed report is only logged: the caller gets no result and carries on.
void PTUpgradeSetInstallState(PluginData *pd, int32_t state) {
  PTDebug("%s: Entering (%d)\n", __func__, state);
  if (!PTUpgradeSendRpcMessage(pd, "hyx.tools.set_install_state", state)) {
    PTWarning("%s: Failed: sending the install state %d\n", __func__, state);
  }
}

void PTUpgradeSetVersionStatus(PluginData *pd, int32_t status) {
  PTDebug("%s: Entering (%d)\n", __func__, status);
  // read anew each time, so a reload takes effect at the next report
  gboolean hide = BrenTools_ConfigGetBoolean(pd->appCtx != nullptr ? pd->appCtx->config : nullptr,
                                             "brentools", "hide-tools-version", FALSE);
  int32_t effective = hide ? VERSION_HIDDEN : status;
  // The comparison uses the value as sent, after hiding. With hiding on, 3 and then 2 both become
  // 8, so the second is not sent once the first check is over; with hiding off again, 3 differs
  // from 8 and goes out. While firstCheckPending is set even an equal status is sent, as
  // InitPluginData stores VERSION_UNDETERMINED without telling the host.
  if (effective != pd->versionStatus) {
    pd->versionStatus = effective;
  } else if (!pd->firstCheckPending.load()) {
    return; // the host has it already
  }
  if (!PTUpgradeSendRpcMessage(pd, "hyx.tools.set_version_status", pd->versionStatus)) {
    PTInfo("%s: Failed: sending the version status %d\n", __func__, pd->versionStatus);
  }
}

void PTUpgradeSetCapabilities(PluginData *pd, gboolean enabled) {
  PTDebug("Entering %s.\n", __func__);
  Capability capability = {CAPABILITY_KIND_NEW, nullptr, PT_CAPABILITY_INDEX, enabled ? 1u : 0u};
  GArray *capabilities = BrenTools_WrapArray(&capability, sizeof capability, 1);
  gchar *text = nullptr;
  for (guint i = 0; capabilities != nullptr && i < capabilities->len; i++) {
    const Capability &c = g_array_index(capabilities, Capability, i);
    // The first pass starts from the command name, later ones append to the text so far; enabling
    // gives "tools.capability.features 34=1". The old text is an input here, so it can be freed
    // only afterwards.
    gchar *next = g_strdup_printf("%s %d=%u", text != nullptr ? text : "tools.capability.features",
                                  c.index, c.value);
    g_free(text);
    text = next;
    PTDebug("%s: TOOLS_CAP_NEW: %s\n", __func__, text);
  }
  if (capabilities != nullptr) {
    g_array_free(capabilities, TRUE);
  }
  // Without an entry there is no command to send.
  if (text == nullptr) {
    return;
  }
  char *reply = nullptr;
  size_t replyLen = 0;
  // the host expects this message with its terminating NUL
  if (RpcChannel_Send(PTUpgradeChannel(pd), text, strlen(text) + 1, &reply, &replyLen)) {
    PTDebug("%s: Success: sending %s: reply: %s\n", __func__, text, PTLogText(reply).c_str());
  } else {
    PTWarning("%s: Failed: sending %s: reply: %s\n", __func__, text, PTLogText(reply).c_str());
  }
  bren_free(reply);
  g_free(text);
}

// Needs no PluginData, as it does not use the service's channel. No reply is asked for, so only
// the success of the call is known.
void PTUpgradeSendInstallerEnd(char outcome) {
  PTInfo("%s: Sending: 'toolinstall.end %c' command\n", __func__, outcome);
  if (!RpcOut_sendOne(nullptr, nullptr, "toolinstall.end %c", outcome)) {
    PTWarning("%s: Error: 'toolinstall.end %c' command failed\n", __func__, outcome);
  }
}
