// The service object: the five signals plug-ins connect to, and the thread
// pool as the pointer property "tcs_prop_thread_pool".
#pragma once

#include <glib-object.h>

#include <brentools/plugin.h>

G_BEGIN_DECLS

#define BRENSVC_TYPE_SERVICE_OBJECT (brensvc_service_object_get_type())
G_DECLARE_FINAL_TYPE(BrensvcServiceObject, brensvc_service_object, BRENSVC, SERVICE_OBJECT,
                     GObject)

/* pool may be NULL (the property then reads NULL); it must outlive the object */
BrensvcServiceObject *brensvc_service_object_new(ToolsThreadPool *pool);

G_END_DECLS

namespace brensvc {

// "tcs_capabilities": every handler's array merged into one GArray of
// Capability (g_array_free by the caller), or NULL when none returned any.
GArray *EmitCapabilities(GObject *service, HostAppContext *ctx, gboolean set);
void EmitShutdown(GObject *service, HostAppContext *ctx);
void EmitConfReload(GObject *service, HostAppContext *ctx);
void EmitReset(GObject *service, HostAppContext *ctx);
void EmitPantrelState(GObject *service, gboolean enabled);

} // namespace brensvc
