// Configuration getters over the service's GLib key file.
#include <atomic>

#include <brentools/brentools.h>

namespace {

// A value that is there but does not parse falls back to the default, as an
// absent one does; it is logged, as the file needs mending.
void WarnInvalid(const char *group, const char *key, const GError *error) {
  g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
        "Invalid value for key %s in group %s, using the default: %s\n", key, group,
        error->message);
}

bool IsAbsence(const GError *error) {
  return error->domain == G_KEY_FILE_ERROR && (error->code == G_KEY_FILE_ERROR_GROUP_NOT_FOUND ||
                                               error->code == G_KEY_FILE_ERROR_KEY_NOT_FOUND);
}

} // namespace

extern "C" gchar *BrenTools_ConfigGetString(GKeyFile *config, const char *group, const char *key,
                                            const char *defValue) {
  if (config == nullptr || group == nullptr || key == nullptr) {
    return g_strdup(defValue);
  }
  g_autoptr(GError) error = nullptr;
  gchar *value = g_key_file_get_string(config, group, key, &error);
  if (value == nullptr) {
    if (!IsAbsence(error)) {
      WarnInvalid(group, key, error);
    }
    return g_strdup(defValue);
  }
  return value;
}

extern "C" gint BrenTools_ConfigGetInteger(GKeyFile *config, const char *group, const char *key,
                                           gint defValue) {
  if (config == nullptr || group == nullptr || key == nullptr) {
    return defValue;
  }
  g_autoptr(GError) error = nullptr;
  gint value = g_key_file_get_integer(config, group, key, &error);
  if (error != nullptr) {
    if (!IsAbsence(error)) {
      WarnInvalid(group, key, error);
    }
    return defValue;
  }
  return value;
}

extern "C" gboolean BrenTools_ConfigGetBoolean(GKeyFile *config, const char *group,
                                               const char *key, gboolean defValue) {
  if (config == nullptr || group == nullptr || key == nullptr) {
    return defValue;
  }
  g_autoptr(GError) error = nullptr;
  gboolean value = g_key_file_get_boolean(config, group, key, &error);
  if (error != nullptr) {
    if (!IsAbsence(error)) {
      WarnInvalid(group, key, error);
    }
    return defValue;
  }
  return value;
}

namespace {
// the service's GKeyFile; brensvc keeps the one object for its whole run and
// changes it only while no pool task runs
std::atomic<GKeyFile *> gServiceConfig{nullptr};
} // namespace

extern "C" void BrenTools_SetConfig(GKeyFile *config) { gServiceConfig.store(config); }

extern "C" GKeyFile *BrenTools_GetConfig(void) { return gServiceConfig.load(); }
