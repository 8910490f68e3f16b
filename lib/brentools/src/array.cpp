// GLib arrays handed to the service.
#include <brentools/brentools.h>

// Copies the elements bytewise into a new GArray, so the caller's buffer may be freed afterwards.
extern "C" GArray *BrenTools_WrapArray(gconstpointer data, guint elemSize, guint count) {
  if (elemSize == 0 || (data == nullptr && count > 0)) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "BrenTools_WrapArray: invalid arguments\n");
    return nullptr;
  }
  GArray *array = g_array_sized_new(FALSE, TRUE, elemSize, count);
  // A NULL data gets here only with count 0, which yields an empty array, not NULL.
  if (count > 0) {
    g_array_append_vals(array, data, count);
  }
  return array;
}
