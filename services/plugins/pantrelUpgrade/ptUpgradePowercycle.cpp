/* The idle callback that follows a capability request. */
#include "ptUpgradeInt.h"

/* The power-cycle probe, and the upgrade it may start, arrive later; until
 * then every start is an ordinary one and gets the first-check timer. */
gboolean PTUpgradePostCapabilities(gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);
  PTDebug("Entering %s.\n", "PTUpgradePostCapabilities");
  if (pd->featureEnabled.load()) {
    PTUpgradeStartFirstVersionCheckTimer(pd);
  }
  return FALSE;
}
