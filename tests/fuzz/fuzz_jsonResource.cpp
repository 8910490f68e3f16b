// Loads arbitrary bytes as a store document and asks it what the check task
// asks, plus every key the document itself holds, at the root and as an
// object name.
#include <string>

#include <glib.h>

#include <jsonResource.h>

#include "fuzzSupport.h"

namespace {

void Query(const JsonResource *res, const char *object, const char *key) {
  JsonKeyNode node = {key, nullptr};
  if (PTJson_ResourceGetKeyNode(res, object, &node)) {
    g_free(node.value);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzsupport::QuietLogs();
  const std::string path = fuzzsupport::WriteInputFile("metadata.json", data, size);
  JsonResource *res = nullptr;
  if (!PTJson_ResourceCreate(path.c_str(), &res)) {
    return 0;
  }
  static const char *const kKeys[] = {"type", "brentools", "version", "file", "sha-256", ""};
  for (const char *key : kKeys) {
    Query(res, nullptr, key);
    Query(res, "installer", key);
  }
  for (const char *type : {"leaf", "collection"}) {
    const JsonKeyNode node = {"type", const_cast<gchar *>(type)};
    PTJson_ResourceNameIsEqual(res, &node);
  }
  for (int32_t i = 1; i < res->tokenCount; i++) {
    const jsmntok_t &token = res->tokens[i];
    if (token.type == JSMN_STRING && token.size > 0) {
      gchar *key = g_strndup(res->contents + token.start, static_cast<gsize>(token.end - token.start));
      Query(res, nullptr, key);
      Query(res, key, "file");
      Query(res, key, key);
      g_free(key);
    }
  }
  PTJson_ResourceDestroy(res);
  return 0;
}
