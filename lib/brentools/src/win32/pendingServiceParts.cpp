// STAND-IN, to be replaced by the service's own Windows files (the installer
// launch with CreateProcessAsUserW, the run status and history, the host
// channel over a device handle): until they land, the plug-in links against
// these, which start nothing and report nothing.
#include <brentools/brentools.h>
#include <brentools/runStatus.h>

extern "C" ProcMgr_AsyncProc *ProcMgr_ExecAsync(const char *cmd, const ProcMgr_ProcArgs * /*args*/) {
  g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
        "ProcMgr_ExecAsync: this build cannot start programs yet, not starting %s\n",
        cmd != nullptr ? cmd : "(NULL)");
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

extern "C" void ProcMgr_Free(ProcMgr_AsyncProc * /*proc*/) {}

extern "C" void BrenTools_SetStatus(const char * /*text*/) {}

extern "C" void BrenTools_RecordRun(const BrenToolsRunRecord * /*record*/) {}
