/* The plug-in's side of the Pantrel transfer: the host library's transfer
 * with one of two callbacks, progress lines or the run's cancel flag. */
#pragma once

#include <cstdint>

#include <glib.h>

#include <brentools/pantrelClient.h>

/* the five-percent step of the last progress line, for the whole process;
 * only PTClientProgress moves it (one transfer runs at a time) */
extern int32_t gLastProgressStep;
/* the same for the last "downloading N%" status, which both callbacks give */
extern int32_t gLastStatusStep;

/* TRUE when the host library completed the transfer of storePath to
 * localPath; callback NULL logs progress (PTClientProgress).  While the
 * service stops (PTClient_SetStopping) every transfer ends at its next
 * callback, whichever callback it has. */
gboolean PTClient_GetContent(const char *storePath, const char *localPath,
                             TransferCallback callback, void *data);
/* PTClient_GetContent for a file taken only up to maxBytes (0: the host
 * library's configured cap alone), with the same log lines; the host
 * library's result, PANTREL_OK when complete. */
int PTClient_GetContentCapped(const char *storePath, const char *localPath, uint64_t maxBytes,
                              TransferCallback callback, void *data);
/* The connection of the run on the calling thread: while session is set
 * (by the check task, which owns it), the transfers made on this thread go
 * through it, so that a run's documents and installer share one kept-alive
 * connection; NULL again before the run frees it.  Without one, each
 * transfer has a connection of its own. */
void PTClient_SetRunSession(PantrelSession *session);
/* TRUE from the service's "capabilities off" at its stop: a transfer left
 * running would hold the stop for as long as the store takes and then hand
 * the run an installer to launch; FALSE again when capabilities are set.
 * A run counts as cancelled while it is TRUE (PTUpgradeRunIsCancelled). */
void PTClient_SetStopping(gboolean stopping);
gboolean PTClient_IsStopping(void);
/* The bytes that transfers received since the last reset (a complete file
 * counts as its size, a broken one as far as it came); the check task
 * resets it at the start of each run. */
void PTClient_ResetRunBytes(void);
int64_t PTClient_RunBytes(void);
/* Why the run on the calling thread ended as it did, one line for its
 * record.  The first note since the reset stays: what failed first is the
 * cause, what its callers note after it only repeats it.  The check task
 * resets it at the start of each run and reads it at the end (NULL: none).
 * The text is kept as given (store values in it too): the service escapes
 * it where it shows it. */
void PTClient_ResetRunReason(void);
void PTClient_NoteRunReason(const char *format, ...) G_GNUC_PRINTF(1, 2);
const char *PTClient_RunReason(void);
/* "downloading N%" as the service's status at each new five-percent step
 * (gLastStatusStep) */
void PTClientReportStatus(int64_t total, int64_t received);
/* data points to a byte; while it is 0, the progress line at each new
 * five-percent step (gLastProgressStep) and PTClientReportStatus */
gboolean PTClientProgress(int64_t total, int64_t received, void *data);
/* data is the run's cancel reference (a std::atomic<uint8_t>); FALSE once it
 * is set, else PTClientReportStatus: no progress line */
gboolean PTUpgradeGetFileIsCancelCb(int64_t total, int64_t received, void *data);
