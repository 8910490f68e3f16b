// What a check run needs before and while it reads the store: its private
// temporary root, the store locations from the configuration, the tools
// version arithmetic, and the fetch and verification of each store file.
#include "ptUpgradeInt.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <glib/gstdio.h>

#include "fileUtil.h"
#include "storeClient.h"

namespace {

constexpr int kTempRootAttempts = 10;
// the Windows build joins local folders with "\\"; here they are joined with "/"
constexpr const char *kLocalSeparator = "/";

constexpr const char *kConfigGroup = "pantrelupgrade";
constexpr const char *kResourceKey = "resource";
constexpr const char *kResourceDefault = "/brennic/apps/brentools/windows${ARCH}/";
constexpr const char *kVersionKeyKey = "brentools-version-key";
constexpr const char *kVersionKeyDefault = "brentools";

struct Placeholder {
  const char *name;
  const char *value;
};
constexpr Placeholder kPlaceholders[] = {{"${ARCH}", "32"}};

constexpr uint32_t kVersionComponentLimit = 32;

// Reads one number as "%hhu" does (white space skipped, an optional sign,
// decimal digits) without its wrap above 255.  FALSE when no number is
// there; *inRange is FALSE for a negative value or one above 255, either of
// which "%hhu" would have folded into a small, valid-looking component.
gboolean ScanComponent(const char **cursor, uint32_t *value, gboolean *inRange) {
  const char *p = *cursor;
  while (*p != '\0' && strchr(" \t\n\v\f\r", *p) != nullptr) {
    p++;
  }
  gboolean negative = FALSE;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
  }
  if (!g_ascii_isdigit(*p)) {
    return FALSE;
  }
  uint32_t n = 0;
  for (; g_ascii_isdigit(*p); p++) {
    n = MIN(n * 10 + static_cast<uint32_t>(*p - '0'), 256u); // saturates: no overflow
  }
  *value = n;
  *inRange = n <= G_MAXUINT8 && !(negative && n != 0);
  *cursor = p;
  return TRUE;
}

} // namespace

gboolean PTUpgradeRunIsCancelled(const std::atomic<uint8_t> *cancelRef) {
  // the service's stop ends every run as a cancel does: with or without a
  // cancel reference, its transfers are abandoned and nothing is retried
  return PTClient_IsStopping() || (cancelRef != nullptr && cancelRef->load() != 0);
}

gchar *PTUpgradeCreateTempRoot(void) {
  char *base = File_GetSafeRandomTmpDir(TRUE);
  if (base == nullptr) {
    PTWarning("%s: Failed: Unable to get system temporary directory.\n", __func__);
    return nullptr;
  }
  // runs within one second draw the same names; a name still taken is skipped
  srand(static_cast<unsigned>(time(nullptr)));

  gchar *name = nullptr;
  for (int attempt = 1; attempt <= kTempRootAttempts; attempt++) {
    g_free(name);
    // base, separator, 8 hex digits, separator, NUL
    size_t size = strlen(base) + 2 * strlen(kLocalSeparator) + 8 + 1;
    name = static_cast<gchar *>(g_try_malloc(size));
    if (name == nullptr) {
      PTWarning("%s: Failed: to allocate string for new directory name.\n", __func__);
      break;
    }
    g_snprintf(name, size, "%s%s%08x%s", base, kLocalSeparator, static_cast<unsigned>(rand()),
               kLocalSeparator);
    if (File_CreateDirectory(name)) {
      PTInfo("%s: Success using temporary directory %s\n", __func__, name);
      free(base);
      return name;
    }
    PTDebug("%s: Failed: create temporary directory %s.\n", __func__, name);
    if (attempt == kTempRootAttempts) {
      PTWarning("%s: Failed: Could not create temporary directory %s.\n", __func__, name);
    }
  }
  g_free(name);
  // nothing is left behind: the host library's folder goes too when empty
  // (it makes a new one when asked again)
  g_rmdir(base);
  free(base);
  return nullptr;
}

gchar *PTUpgradeResourceGetConfig(GKeyFile *config) {
  gchar *resource = BrenTools_ConfigGetString(config, kConfigGroup, kResourceKey,
                                              kResourceDefault);
  if (resource == nullptr || resource[0] == '\0') {
    g_free(resource);
    resource = g_strdup(kResourceDefault);
  }

  for (const Placeholder &placeholder : kPlaceholders) {
    size_t nameLength = strlen(placeholder.name);
    size_t from = 0;
    char *hit;
    while ((hit = strstr(resource + from, placeholder.name)) != nullptr) {
      size_t at = static_cast<size_t>(hit - resource);
      *hit = '\0';
      gchar *replaced = g_strdup_printf("%s%s%s", resource, placeholder.value, hit + nameLength);
      g_free(resource);
      resource = replaced;
      // what was put in is not searched again
      from = at + strlen(placeholder.value);
    }
  }

  size_t length = strlen(resource);
  if (length > 0 && resource[length - 1] != '/') {
    gchar *withSlash = g_strdup_printf("%s/", resource);
    g_free(resource);
    resource = withSlash;
  }
  PTDebug("%s: Using BrenTools resource %s\n", __func__, resource);
  return resource;
}

gchar *PTUpgradeToolsVersionGetConfig(GKeyFile *config) {
  gchar *key = BrenTools_ConfigGetString(config, kConfigGroup, kVersionKeyKey,
                                         kVersionKeyDefault);
  if (key == nullptr || key[0] == '\0') {
    g_free(key);
    key = g_strdup(kVersionKeyDefault);
  }
  PTDebug("%s: Using BrenTools version key %s\n", __func__, key);
  return key;
}

// The rules of sscanf with "%hhu.%hhu.%hhu": white space before each
// number skipped, each dot matched, whatever follows the third number
// ignored.
gboolean PTToolsVersionStrToComponents(const char *text, uint8_t *major, uint8_t *minor,
                                       uint8_t *patch) {
  uint32_t values[3] = {0, 0, 0};
  gboolean inRange[3] = {FALSE, FALSE, FALSE};
  int converted = 0;
  const char *cursor = text;
  while (cursor != nullptr && converted < 3) {
    if (converted > 0) {
      if (*cursor != '.') {
        break;
      }
      cursor++;
    }
    if (!ScanComponent(&cursor, &values[converted], &inRange[converted])) {
      break;
    }
    converted++;
  }
  if (converted < 3) {
    PTWarning("%s: Failed: invalid version %s\n", __func__, text != nullptr ? text : "(NULL)");
    return FALSE;
  }
  for (int i = 0; i < 3; i++) {
    if (!inRange[i] || values[i] >= kVersionComponentLimit) {
      return FALSE;
    }
  }
  *major = static_cast<uint8_t>(values[0]);
  *minor = static_cast<uint8_t>(values[1]);
  *patch = static_cast<uint8_t>(values[2]);
  return TRUE;
}

gboolean PTToolsVersionCompare(uint32_t first, uint32_t second, int32_t mode) {
  switch (mode) {
  case COMPARE_EQUAL:
    return first == second;
  case COMPARE_NEWER:
    return first > second;
  case COMPARE_SAME_OR_NEWER:
    return first >= second;
  default:
    return FALSE;
  }
}

namespace {

// PTUpgradePantrelGetFile with a cap of its own on the file's size (0: the
// host library's configured cap alone)
gchar *FetchStoreFile(const char *storeFolder, const char *localFolder, const char *fileName,
                      const char *expectedSha256, uint32_t expectedVersion,
                      const std::atomic<uint8_t> *cancelRef, uint64_t maxBytes) {
  static const char kName[] = "PTUpgradePantrelGetFile";
  PTDebug("%s: File: %s\n", kName, PTLogText(fileName).c_str());
  gchar *storePath = g_strdup_printf("%s%s", storeFolder, fileName);
  gchar *localPath = nullptr;
  TransferCallback callback = nullptr;
  void *callbackData = nullptr;
  int result = PANTREL_OK;
  gboolean refusedForSize = FALSE;
  uint32_t version = 0;
  uint32_t components[3] = {0, 0, 0};

  if (PTUpgradeRunIsCancelled(cancelRef)) {
    PTWarning("%s: Canceled: Fetching: %s.\n", kName, PTLogText(storePath).c_str());
    goto failed;
  }
  if (cancelRef != nullptr) {
    callback = PTUpgradeGetFileIsCancelCb;
    // the callback only reads through it
    callbackData = const_cast<std::atomic<uint8_t> *>(cancelRef);
  }

  localPath = g_strdup_printf("%s%s", localFolder, fileName);
  PTDebug("%s: Fetching: %s->%s\n", kName, PTLogText(storePath).c_str(),
          PTLogText(localPath).c_str());
  result = PTClient_GetContentCapped(storePath, localPath, maxBytes, callback, callbackData);
  // a document over its cap is no smaller a moment later: refused once, with
  // one warning (the installer keeps its two attempts whatever failed)
  refusedForSize = maxBytes != 0 && result == PANTREL_E_TOO_LARGE;
  if (result != PANTREL_OK && !refusedForSize && !PTUpgradeRunIsCancelled(cancelRef)) {
    result = PTClient_GetContentCapped(storePath, localPath, maxBytes, callback, callbackData);
  }
  if (result != PANTREL_OK) {
    if (!PTUpgradeRunIsCancelled(cancelRef)) {
      gchar *said = PantrelClient_LastFailure();
      PTClient_NoteRunReason("store: %s", said != nullptr ? said : storePath);
      g_free(said);
    }
    PTWarning("%s: %s: Fetching: %s.\n", kName,
              PTUpgradeRunIsCancelled(cancelRef) ? "Canceled" : "Failed",
              PTLogText(storePath).c_str());
    goto failed;
  }

  // the version first: a file of the wrong version is never hashed
  if (expectedVersion != PT_VERSION_ANY) {
    if (!PTUtilGetFileVersionComponents(localPath, &version, components)) {
      PTClient_NoteRunReason("%s carries no version", fileName);
      PTWarning("%s: Failed: %s missing file version.\n", kName, PTLogText(fileName).c_str());
      goto failed;
    }
    // Equal numbers are equal versions only while every component of the
    // file's is below 32, as the store's are: 12.3.39 encodes as 12.4.7.
    if (version != expectedVersion || components[0] >= kVersionComponentLimit ||
        components[1] >= kVersionComponentLimit || components[2] >= kVersionComponentLimit) {
      PTClient_NoteRunReason("%s is version %u.%u.%u, the store's document says %u.%u.%u",
                             fileName, components[0], components[1], components[2],
                             expectedVersion / 1024u, (expectedVersion / 32u) % 32u,
                             expectedVersion % 32u);
      PTWarning("%s: Failed: file version check: expect %u has %u.\n", kName, expectedVersion,
                version);
      goto failed;
    }
  }
  if (expectedSha256 != nullptr && !PTUtil_FileComputeSha256(localPath, expectedSha256)) {
    if (PTUtil_FileLastSha256()[0] != '\0') {
      PTClient_NoteRunReason("SHA-256 of %s is %s, the store's document says %s", fileName,
                             PTUtil_FileLastSha256(), expectedSha256);
    } else {
      PTClient_NoteRunReason("the SHA-256 check of %s against the store's \"%s\" failed",
                             fileName, expectedSha256);
    }
    PTWarning("%s: Failed: Compute SHA-256: %s value: %s.\n", kName, PTLogText(fileName).c_str(),
              PTLogText(expectedSha256).c_str());
    goto failed;
  }

  g_free(storePath);
  PTDebug("%s: Exit Pantrel file: %s\n", kName, PTLogText(localPath).c_str());
  return localPath;

failed:
  // a rejected file stays where it was written; the run removes its root
  g_free(storePath);
  g_free(localPath);
  PTDebug("%s: Exit Pantrel file: %s\n", kName, "(NULL)");
  return nullptr;
}

} // namespace

gchar *PTUpgradePantrelGetFile(const char *storeFolder, const char *localFolder,
                               const char *fileName, const char *expectedSha256,
                               uint32_t expectedVersion, const std::atomic<uint8_t> *cancelRef) {
  return FetchStoreFile(storeFolder, localFolder, fileName, expectedSha256, expectedVersion,
                        cancelRef, 0);
}

JsonResource *PTUpgradeCreateJsonResCtx(const char *fileName, const JsonKeyNode *typeRecord,
                                        const char *storeFolder,
                                        const std::atomic<uint8_t> *cancelRef,
                                        const char *localFolder) {
  PTDebug("%s: File: %s\n", __func__, PTLogText(fileName).c_str());
  JsonResource *resource = nullptr;
  // store documents are judged by their content alone: no version, no
  // digest; and none larger than the open takes is written to disk at all
  gchar *localPath = FetchStoreFile(storeFolder, localFolder, fileName, nullptr, PT_VERSION_ANY,
                                    cancelRef, JSON_RESOURCE_MAX_BYTES);
  if (localPath == nullptr) {
    goto failed;
  }
  PTDebug("%s: Creating resource: output: %s.\n", __func__, PTLogText(localPath).c_str());
  if (!PTJson_ResourceCreate(localPath, &resource)) {
    PTClient_NoteRunReason("the store's %s%s is no JSON document that can be read", storeFolder,
                           fileName);
    PTWarning("%s: Failed: create resource: %s.\n", __func__, PTLogText(localPath).c_str());
    goto failed;
  }
  if (!PTJson_ResourceNameIsEqual(resource, typeRecord)) {
    PTClient_NoteRunReason("the store's %s%s is not of type \"%s\"", storeFolder, fileName,
                           typeRecord->value);
    PTWarning("%s: Failed: resource type : { %s : %s }.\n", __func__, typeRecord->key,
              typeRecord->value);
    goto failed;
  }
  if (PTUpgradeRunIsCancelled(cancelRef)) {
    PTWarning("%s: Canceled: parsing: { %s : %s }\n", __func__, typeRecord->key,
              typeRecord->value);
    goto failed;
  }
  g_free(localPath);
  return resource;

failed:
  PTUpgradeDestroyResCtxFromFile(resource); // logs its entry line with none as well
  g_free(localPath);
  return nullptr;
}

void PTUpgradeDestroyResCtxFromFile(JsonResource *resource) {
  PTDebug("%s: Entering\n", __func__);
  PTJson_ResourceDestroy(resource);
}
