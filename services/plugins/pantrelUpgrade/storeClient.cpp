// The plug-in's side of the Pantrel transfer: the host library's transfer
// with either progress lines or a watch on the run's cancel flag, and in
// front of both a watch on the service's stop.
#include "storeClient.h"

#include <glib/gstdio.h>

#include <atomic>

#include <brentools/runStatus.h>

#include "ptUpgradeInt.h"

// the "%I64d" of the Windows build
#define PT_I64D "%" G_GINT64_FORMAT

int32_t gLastProgressStep = 0;

namespace {

std::atomic<bool> gStopping{false};
// a run lives on one pool thread; a transfer made elsewhere meanwhile (none
// is, but nothing forbids it) must not share the run's handle
thread_local PantrelSession *tRunSession = nullptr;
// what the transfers since the last reset received, for the run's summary
std::atomic<int64_t> gRunBytes{0};

struct ChosenCallback {
  TransferCallback callback;
  void *data;
  int64_t received; // as last told
};

// in front of the chosen callback, so that a stop ends runs with and
// without a cancel reference alike
gboolean StopOrCall(int64_t total, int64_t received, void *data) {
  auto *chosen = static_cast<ChosenCallback *>(data);
  chosen->received = received;
  if (gStopping.load()) {
    PTWarning("%s: Service stopping: abandoned with bytes: " PT_I64D " of " PT_I64D "\n",
              "PTClient_GetContent", received, total);
    return FALSE;
  }
  return chosen->callback(total, received, chosen->data);
}

} // namespace

void PTClient_SetRunSession(PantrelSession *session) { tRunSession = session; }

void PTClient_SetStopping(gboolean stopping) { gStopping = stopping != FALSE; }

gboolean PTClient_IsStopping(void) { return gStopping.load() ? TRUE : FALSE; }

gboolean PTClient_GetContent(const char *storePath, const char *localPath,
                             TransferCallback callback, void *data) {
  return PTClient_GetContentCapped(storePath, localPath, 0, callback, data) == PANTREL_OK;
}

int PTClient_GetContentCapped(const char *storePath, const char *localPath, uint64_t maxBytes,
                              TransferCallback callback, void *data) {
  // both entries log as the one transfer wrapper they are
  static const char kName[] = "PTClient_GetContent";
  PTDebug("Entering %s.\n", kName);
  uint8_t quiet = 0; // PTClientProgress logs while this byte is 0
  if (callback == nullptr) {
    callback = PTClientProgress;
    data = &quiet;
  }
  ChosenCallback chosen = {callback, data, 0};
  int result = PantrelClient_SessionGetContent(tRunSession, storePath, localPath, maxBytes,
                                               StopOrCall, &chosen);
  // a complete file counts as what is on disk, a broken one as far as it came
  GStatBuf st;
  int64_t received = result == PANTREL_OK && g_stat(localPath, &st) == 0
                         ? static_cast<int64_t>(st.st_size)
                         : chosen.received;
  gRunBytes += MAX(received, 0);
  if (result != PANTREL_OK) {
    PTWarning("%s: Failed: get content of %s, Error: %d\n", kName, PTLogText(storePath).c_str(),
              result);
    return result;
  }
  PTInfo("%s: Success: get content of %s\n", kName, PTLogText(storePath).c_str());
  return PANTREL_OK;
}

void PTClient_ResetRunBytes(void) { gRunBytes = 0; }

int64_t PTClient_RunBytes(void) { return gRunBytes.load(); }

void PTClientLogProgress(int64_t total, int64_t received) {
  // a total not known yet (0) gives no percentage; counts that would
  // overflow the arithmetic below give none either
  if (total <= 0 || received < 0 || received > G_MAXINT64 / 100) {
    return;
  }
  int32_t percent = static_cast<int32_t>((received * 100) / total);
  int32_t step = percent / 5;
  // never reset: the first line of a transfer compares with the last step
  // of the one before
  if (step != gLastProgressStep) {
    gLastProgressStep = step;
    /* the same line whichever callback watches the transfer */
    PTDebug("%s: Received bytes: " PT_I64D " of " PT_I64D " (%d%%)\n", "PTClientProgress",
            received, total, percent);
    gchar *status = g_strdup_printf("downloading %d%%", percent);
    BrenTools_SetStatus(status);
    g_free(status);
  }
}

gboolean PTClientProgress(int64_t total, int64_t received, void *data) {
  if (*static_cast<const uint8_t *>(data) != 0) {
    return TRUE;
  }
  PTClientLogProgress(total, received);
  return TRUE;
}

gboolean PTUpgradeGetFileIsCancelCb(int64_t total, int64_t received, void *data) {
  const auto *cancel = static_cast<const std::atomic<uint8_t> *>(data);
  if (cancel != nullptr && cancel->load() != 0) {
    PTWarning("%s: Canceled with bytes: " PT_I64D " of " PT_I64D "\n", __func__, received, total);
    return FALSE;
  }
  // a host-started download shows its progress as a timer run's does
  PTClientLogProgress(total, received);
  return TRUE;
}
