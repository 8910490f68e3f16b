/* The check task, run on the service's pool. */
#include "ptUpgradeInt.h"

/* The check itself (store documents, version comparison, installer) arrives
 * later; for now a run only gives back what it was handed, so that runs end
 * and the check state moves on. */
void PTUpgradePantrelCheckTask(HostAppContext *, gpointer data) {
  PluginData *pd = static_cast<PluginData *>(data);

  /* cleared before the state is released, so the next run never sees them */
  pd->trigger = 0;
  pd->flags = 0;
  pd->cancelRequested = 0;
  g_clear_pointer(&pd->commandArgs, g_free);

  /* cleared before the release too: once released, the main loop may start a
   * new first-check timer at once, and its flag must not be lost to this run */
  pd->firstCheckPending = 0;
  PTUpgradeExitCheckStateInProgress(pd);
}
