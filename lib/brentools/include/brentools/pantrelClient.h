/* The Pantrel transfer: one store file copied into one local file over
 * libcurl.  The store's address is [brentools] pantrel-url of the
 * configuration given to BrenTools_SetConfig (http://, https:// or file://);
 * the store path is joined to it. */
#pragma once

#include <stdint.h>

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called during a transfer with the total size (0 while unknown) and the
 * bytes received so far; FALSE aborts the transfer. */
typedef gboolean (*TransferCallback)(int64_t total, int64_t received, void *data);

/* Result codes of PantrelClient_GetContent: 0 means the whole file is on
 * disk at localPath.  (The list of nonzero codes is documented here by the
 * transfer's implementation.) */
#define PANTREL_OK 0

/* Copies storePath of the configured store to localPath; 0 when complete,
 * a PANTREL_E_* code otherwise (logged). */
int PantrelClient_GetContent(const char *storePath, const char *localPath,
                             TransferCallback callback, void *data);

#ifdef __cplusplus
}
#endif
