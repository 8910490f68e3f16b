// The service object and its signals.
#include "serviceObject.h"

#include "logging.h"

// Defines the GObject that plug-ins see as the service: it carries the thread pool record as a
// construct-time pointer property and registers the signals the service emits. The Emit functions
// log and then emit synchronously, so connected handlers have run on the calling thread by the
// time they return. The capabilities signal alone yields a result, built up by CollectCapabilities
// from one handler to the next. The pool path runs the other way: SubmitCb in threadPool.cpp reads
// the property to get from a context back to its ThreadPool.
struct _BrensvcServiceObject {
  GObject parent;
  // Borrowed: nothing here frees it, and the property is construct-only, so it keeps one value for
  // the object's life.
  ToolsThreadPool *pool;
};

G_DEFINE_TYPE(BrensvcServiceObject, brensvc_service_object, G_TYPE_OBJECT)

namespace {

enum { PROP_0, PROP_THREAD_POOL, N_PROPS };

enum { SIG_SHUTDOWN, SIG_CAPABILITIES, SIG_CONF_RELOAD, SIG_RESET, SIG_PANTREL_STATE, N_SIGNALS };

// Filled by class_init, which GObject runs before the first instance exists; the Emit functions
// take an instance, so the ids are set by then.
guint gSignals[N_SIGNALS];

// Each handler returns an array of its own, which the service owns: it is
// appended to the one array the emission yields and freed at once.
gboolean CollectCapabilities(GSignalInvocationHint *, GValue *accu, const GValue *handlerReturn,
                             gpointer) {
  auto *got = static_cast<GArray *>(g_value_get_pointer(handlerReturn));
  // A handler with nothing to report may return NULL. TRUE lets the emission go on to the next
  // handler; FALSE would end it and lose the later arrays.
  if (got == nullptr) {
    return TRUE;
  }
  // g_array_append_vals counts in elements of the target array, so another element size would make
  // it read the wrong number of bytes.
  if (g_array_get_element_size(got) != sizeof(Capability)) {
    g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "tcs_capabilities: a handler returned an array of %u-byte elements, not of "
          "Capability; ignored\n",
          g_array_get_element_size(got));
    g_array_free(got, TRUE);
    return TRUE;
  }
  // The accumulator starts as NULL and gets its array at the first usable return. An empty but
  // non-NULL array counts too, so the result can be an array of length 0.
  auto *all = static_cast<GArray *>(g_value_get_pointer(accu));
  if (all == nullptr) {
    all = g_array_new(FALSE, FALSE, sizeof(Capability));
    g_value_set_pointer(accu, all);
  }
  // Entries are copied bitwise, so pointers inside a Capability carry over unchanged. Handlers
  // returning 2 and 3 entries give one array of 5, in the order the handlers ran.
  g_array_append_vals(all, got->data, got->len);
  g_array_free(got, TRUE);
  return TRUE;
}

void GetProperty(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = BRENSVC_SERVICE_OBJECT(object);
  if (id == PROP_THREAD_POOL) {
    g_value_set_pointer(value, self->pool);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void SetProperty(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = BRENSVC_SERVICE_OBJECT(object);
  if (id == PROP_THREAD_POOL) {
    self->pool = static_cast<ToolsThreadPool *>(g_value_get_pointer(value));
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

} // namespace

static void brensvc_service_object_class_init(BrensvcServiceObjectClass *klass) {
  GObjectClass *objectClass = G_OBJECT_CLASS(klass);
  objectClass->get_property = GetProperty;
  objectClass->set_property = SetProperty;
  g_object_class_install_property(
      objectClass, PROP_THREAD_POOL,
      g_param_spec_pointer(TOOLS_CORE_PROP_THREAD_POOL, "thread pool",
                           "the ToolsThreadPool that runs plug-in tasks",
                           // the name has underscores, so it is not static (GLib canonicalises it)
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                                    G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB)));

  GType type = G_TYPE_FROM_CLASS(klass);
  gSignals[SIG_SHUTDOWN] =
      g_signal_new(TOOLS_CORE_SIG_SHUTDOWN, type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 1, G_TYPE_POINTER);
  // The accumulator is what merges the returns; without one, the last handler's pointer would
  // replace the earlier ones and those arrays would leak.
  gSignals[SIG_CAPABILITIES] =
      g_signal_new(TOOLS_CORE_SIG_CAPABILITIES, type, G_SIGNAL_RUN_LAST, 0, CollectCapabilities,
                   nullptr, nullptr, G_TYPE_POINTER, 2, G_TYPE_POINTER, G_TYPE_BOOLEAN);
  gSignals[SIG_CONF_RELOAD] =
      g_signal_new(TOOLS_CORE_SIG_CONF_RELOAD, type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 1, G_TYPE_POINTER);
  gSignals[SIG_RESET] = g_signal_new(TOOLS_CORE_SIG_RESET, type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                     nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_POINTER);
  gSignals[SIG_PANTREL_STATE] =
      g_signal_new(TOOLS_CORE_SIG_PANTREL_STATE, type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
}

static void brensvc_service_object_init(BrensvcServiceObject *) {}

BrensvcServiceObject *brensvc_service_object_new(ToolsThreadPool *pool) {
  return BRENSVC_SERVICE_OBJECT(
      g_object_new(BRENSVC_TYPE_SERVICE_OBJECT, TOOLS_CORE_PROP_THREAD_POOL, pool, nullptr));
}

namespace brensvc {

// The caller owns the returned array and must accept both NULL and an empty one.
GArray *EmitCapabilities(GObject *service, HostAppContext *ctx, gboolean set) {
  GArray *caps = nullptr;
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "emitting %s (set = %d)\n",
        TOOLS_CORE_SIG_CAPABILITIES, set ? 1 : 0);
  g_signal_emit(service, gSignals[SIG_CAPABILITIES], 0, ctx, set, &caps);
  return caps;
}

void EmitShutdown(GObject *service, HostAppContext *ctx) {
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "emitting %s\n", TOOLS_CORE_SIG_SHUTDOWN);
  g_signal_emit(service, gSignals[SIG_SHUTDOWN], 0, ctx);
}

void EmitConfReload(GObject *service, HostAppContext *ctx) {
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "emitting %s\n", TOOLS_CORE_SIG_CONF_RELOAD);
  g_signal_emit(service, gSignals[SIG_CONF_RELOAD], 0, ctx);
}

void EmitReset(GObject *service, HostAppContext *ctx) {
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "emitting %s\n", TOOLS_CORE_SIG_RESET);
  g_signal_emit(service, gSignals[SIG_RESET], 0, ctx);
}

void EmitPantrelState(GObject *service, gboolean enabled) {
  g_log(BRENSVC_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "emitting %s (%d)\n", TOOLS_CORE_SIG_PANTREL_STATE,
        enabled ? 1 : 0);
  g_signal_emit(service, gSignals[SIG_PANTREL_STATE], 0, enabled);
}

} // namespace brensvc
