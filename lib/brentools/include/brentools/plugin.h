/* The plug-in ABI of the tools service: the records a plug-in receives and
 * the ones the service reads back from it. */
#pragma once

#include <glib-object.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RpcChannel RpcChannel;
typedef struct _HostAppContext HostAppContext;

/* Handed to every plug-in; owned by the service. */
struct _HostAppContext {
  uint32_t version;          /* of this record, BRENTOOLS_APP_CONTEXT_VERSION */
  const char *containerName; /* the service's name, "brensvc" by default */
  gboolean isService;
  gboolean inVirtualMachine; /* a host has answered on the channel */
  GMainLoop *mainLoop;
  RpcChannel *rpcChannel;
  GKeyFile *config;
  const char **envp;
  GObject *serviceObject;    /* carries the signals and "tcs_prop_thread_pool" */
};

#define BRENTOOLS_APP_CONTEXT_VERSION 1u

/* The thread pool behind "tcs_prop_thread_pool".  submit queues task to run
 * on a worker as task(ctx, data); TRUE when queued.  dtor, when given, runs
 * on data after the task. */
typedef void (*ToolsTaskFunc)(HostAppContext *ctx, gpointer data);
typedef struct _ToolsThreadPool {
  gboolean (*submit)(HostAppContext *ctx, ToolsTaskFunc task, gpointer data,
                     GDestroyNotify dtor);
  gpointer poolData; /* the service's own */
} ToolsThreadPool;

/* One inbound command as the service hands it to a handler. */
typedef struct _RpcRequest {
  const char *name;     /* the command name */
  const char *args;     /* text after the first blank, NUL-terminated, or NULL */
  size_t argsSize;      /* length of args in bytes */
  gpointer handlerData; /* RpcHandlerEntry.handlerData */
  /* set by RpcChannel_SetRetVals */
  char *result;         /* owned by the service */
  size_t resultLen;
  gboolean resultOk;
  gboolean replied;
} RpcRequest;

typedef gboolean (*RpcHandlerFunc)(RpcRequest *request);

typedef struct _RpcHandlerEntry {
  const char *command;
  RpcHandlerFunc handler;
  gpointer handlerData;
  gpointer reserved1;
  gpointer reserved2;
  gpointer reserved3;
} RpcHandlerEntry;

typedef struct _SignalHandlerEntry {
  const char *signalName;
  gpointer handler; /* a GCallback with the signal's own argument list */
  gpointer handlerData;
} SignalHandlerEntry;

typedef enum {
  APP_REGISTRATION_RPC = 1,    /* entries hold RpcHandlerEntry */
  APP_REGISTRATION_SIGNAL = 2, /* entries hold SignalHandlerEntry */
} AppRegistrationKind;

typedef struct _AppRegistration {
  int32_t kind;
  GArray *entries;
} AppRegistration;

typedef struct _PluginRegistration {
  const char *name;
  GArray *registrations; /* of AppRegistration */
  gpointer reserved;
  gpointer privateData;
} PluginRegistration;

/* Capability kinds as they travel to the host */
#define CAPABILITY_KIND_OLD 1
#define CAPABILITY_KIND_NEW 2 /* a "tools.capability.features" entry */

typedef struct _Capability {
  int32_t kind;
  const char *name;
  int32_t index;
  uint32_t value;
} Capability;

/* Signals of the service object, with their handler argument lists:
 *   tcs_shutdown       (GObject *src, HostAppContext *ctx, gpointer data)
 *   tcs_capabilities   (GObject *src, HostAppContext *ctx, gboolean set, gpointer data)
 *                      returns a GArray of Capability (or NULL), freed by the service
 *   tcs_conf_reload    (GObject *src, HostAppContext *ctx, gpointer data)
 *   tcs_reset          (GObject *src, HostAppContext *ctx, gpointer data)
 *   tcs_pantrel_state  (GObject *src, gboolean enabled, gpointer data) */
#define TOOLS_CORE_SIG_SHUTDOWN "tcs_shutdown"
#define TOOLS_CORE_SIG_CAPABILITIES "tcs_capabilities"
#define TOOLS_CORE_SIG_CONF_RELOAD "tcs_conf_reload"
#define TOOLS_CORE_SIG_RESET "tcs_reset"
#define TOOLS_CORE_SIG_PANTREL_STATE "tcs_pantrel_state"
#define TOOLS_CORE_PROP_THREAD_POOL "tcs_prop_thread_pool"

typedef PluginRegistration *(*ToolsOnLoadFunc)(HostAppContext *ctx);
#define TOOLS_ON_LOAD_SYMBOL "ToolsOnLoad"

#ifdef __cplusplus
}
#endif
