// The host's commands to the plug-in: "pantrelUpgrade.start" and
// "pantrelUpgrade.cancel".
#include "ptUpgradeInt.h"

gboolean PTUpgradeStart(RpcRequest *request) {
  PTDebug("Entering %s.\n", __func__);
  // the upgrade command arrives with a later change; until then it refuses
  return RpcChannel_SetRetVals(request, "", FALSE);
}

gboolean PTUpgradeCancel(RpcRequest *request) {
  PTDebug("Entering %s.\n", __func__);
  // the cancel command arrives with a later change; until then it refuses
  return RpcChannel_SetRetVals(request, "", FALSE);
}
