// Store documents: loaded once through the verified open, tokenised with
// jsmn (strict, no parent links) into the record's own token array.
#include <jsmn.h> // first: the tokenizer's definitions live in this unit only

#include "jsonResource.h"

#include <cstring>

#include "fileUtil.h"
#include "ptUpgradeInt.h"

// Loads a small JSON file into memory and answers string lookups over its token array. Creation
// opens and reads the file, checks it as UTF-8, then parses it, and a record reaches the caller
// only when each step succeeded. Tokens hold byte offsets into the contents buffer, so the two
// must live and stay unchanged together. Lookups by root key, by key inside a named object and by
// comparison rest on one walk that returns a token index. Found text is copied out, so it outlives
// the record.
static_assert(JSON_TOKEN_OBJECT == static_cast<int>(JSMN_OBJECT) &&
                  JSON_TOKEN_ARRAY == static_cast<int>(JSMN_ARRAY) &&
                  JSON_TOKEN_STRING == static_cast<int>(JSMN_STRING) &&
                  JSON_TOKEN_PRIMITIVE == static_cast<int>(JSMN_PRIMITIVE),
              "messages print the tokenizer's type numbers");

namespace {

// The end offset is exclusive, and a string token's offsets leave out its quotes.
int TokenLength(const jsmntok_t &token) { return token.end - token.start; }

// The copy is NUL-terminated, unlike the buffer. Escape sequences stay as written, since the
// tokenizer does not decode them.
gchar *TokenText(const char *contents, const jsmntok_t &token) {
  return g_strndup(contents + token.start, static_cast<gsize>(TokenLength(token)));
}

// the position after a token and, for a non-empty container, all that it
// holds: the tokens it contains are the ones that start before it ends
int32_t SkipTokenTree(const jsmntok_t *tokens, int32_t available, int32_t pos) {
  // Tokens are stored in order of their start offset, so a container's contents follow it
  // directly. In {"a":{"b":"c"},"d":"e"} the inner object is token 2; tokens 3 and 4 start before
  // it ends, token 5 does not, so the result is 5.
  const jsmntok_t &token = tokens[pos];
  int32_t next = pos + 1;
  if ((token.type == JSMN_OBJECT || token.type == JSMN_ARRAY) && token.size > 0) {
    while (next < available && tokens[next].start < token.end) {
      next++;
    }
  }
  return next;
}

gboolean ReadWholeFile(const char *path, JsonResource *res) {
  uint32_t done = 0;
  while (done < res->contentsLength) {
    DWORD got = 0;
    BOOL ok = ReadFile(res->fileHandle, res->contents + done, res->contentsLength - done, &got,
                       nullptr);
    if (ok && got == 0) {
      SetLastError(ERROR_HANDLE_EOF); // shorter than verified: cannot happen while exclusive
      ok = FALSE;
    }
    if (!ok) {
      PTWarning("%s: ReadFile(%s) failed, Error " PT_DWORD_U "\n", "PTJson_ResourceCreate", path,
                GetLastError());
      return FALSE;
    }
    done += got;
  }
  return TRUE;
}

gboolean PTJsonResourceIsValid(JsonResource *res) {
  if (!Unicode_IsBufferValid(res->contents, res->contentsLength, STRING_ENCODING_UTF8)) {
    PTWarning("%s: failed: conents are not a valid UTF-8, discarded\n", "PTJsonResourceIsValid");
    return FALSE;
  }
  res->initialised = FALSE;
  // The count stays at -1 unless parsing succeeds, and the lookup walk refuses such a count before
  // it touches a token.
  res->tokenCount = -1;
  res->tokenCapacity = JSON_RESOURCE_MAX_TOKENS;
  jsmn_init(&res->parser);
  // Keys and values take a token each, so {"a":"b"} needs three. A document that needs more than
  // the capacity gives a negative result and is rejected, not cut short.
  int result = jsmn_parse(&res->parser, res->contents, res->contentsLength, res->tokens,
                          res->tokenCapacity);
  if (result < 0) {
    PTWarning("%s: Failed: parse JSON: %d\n", "PTJsonParserInit", result);
  } else if (result == 0 || res->tokens[0].type != JSMN_OBJECT) {
    PTWarning("%s: Failed: No Root or Root is not an object: %d\n", "PTJsonParserInit", result);
  } else {
    res->tokenCount = result;
    return TRUE;
  }
  PTWarning("%s: failed: conents are not valid json format discarded\n", "PTJsonResourceIsValid");
  return FALSE;
}

// Searches twice: the root for the object, then that object for the key. node->value is written
// only on success.
gboolean PTJsonResourceGetObjectKeyValue(const JsonResource *res, const char *objectName,
                                         JsonKeyNode *node) {
  static const char *name = "PTJsonResourceGetObjectKeyValue";
  PTDebug("%s: get object : %s { %s : XXX } \n", name, objectName, node->key);
  int32_t object = PTUtilJsonGetObjectValue(res->contents, res->tokens, res->tokenCount,
                                            objectName, JSON_TOKEN_OBJECT);
  int32_t key = -1;
  if (object < 0) {
    PTWarning("%s: Failed: to find object : %s \n", name, objectName);
  } else {
    PTDebug("%s: find object %s idx %u\n", name, objectName, static_cast<unsigned>(object));
    // The object's token serves as element 0 of the second search, with the available count
    // reduced to match. Token offsets still refer to the whole document, so contents is passed
    // unshifted.
    key = PTUtilJsonGetObjectValue(res->contents, res->tokens + object, res->tokenCount - object,
                                   node->key, JSON_TOKEN_STRING);
    if (key < 0) {
      PTDebug("%s: Failed: to find object key : %s \n", name, node->key);
    }
  }
  if (object < 0 || key < 0) {
    PTWarning("%s: Failed: Get: %s : %s\n", "PTJson_ResourceGetKeyNode", objectName, node->key);
    return FALSE;
  }
  // The second index is relative to the object, hence the sum. For {"o":{"k":"v"}} both searches
  // return 2, and token 4 is "v".
  node->value = TokenText(res->contents, res->tokens[object + key]);
  PTInfo("%s: Found Object- %s { %s: %s }\n", name, objectName, node->key,
         PTLogText(node->value).c_str());
  return TRUE;
}

} // namespace

gboolean PTJson_ResourceCreate(const char *path, JsonResource **resource) {
  static const char *name = "PTJson_ResourceCreate";
  auto *res = g_new0(JsonResource, 1);
  res->tokenCount = -1;
  res->fileHandle = PTUtil_FileVerifyOpen(path, JSON_RESOURCE_MAX_BYTES, &res->fileSize);
  gboolean loaded = FALSE;
  if (res->fileHandle == INVALID_HANDLE_VALUE) {
    PTWarning("%s: failed: open file (%s)\n", name, path);
  } else {
    res->contentsLength = res->fileSize;
    // The buffer has no room for a terminator, so its readers must be given the length.
    res->contents = static_cast<gchar *>(g_malloc0(res->contentsLength));
    // The order matters: validation runs only on a completely filled buffer.
    loaded = ReadWholeFile(path, res) && PTJsonResourceIsValid(res);
  }
  if (!loaded) {
    PTWarning("%s: failed: not valid json: %s.\n", name, path);
    // When the open failed there is no handle to close, and contents is still NULL from the zeroed
    // allocation, which g_free accepts.
    if (res->fileHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(res->fileHandle);
    }
    res->initialised = FALSE;
    g_free(res->contents);
    g_free(res);
    *resource = nullptr;
    return FALSE;
  }
  res->initialised = TRUE;
  *resource = res;
  return TRUE;
}

// The caller's pointer is not cleared and must not be used afterwards. Strings obtained from
// lookups are separate copies and remain valid.
void PTJson_ResourceDestroy(JsonResource *resource) {
  if (resource == nullptr) {
    return;
  }
  if (resource->fileHandle != INVALID_HANDLE_VALUE) {
    CloseHandle(resource->fileHandle);
    resource->fileHandle = INVALID_HANDLE_VALUE;
  }
  resource->initialised = FALSE;
  g_free(resource->contents);
  g_free(resource);
}

// Walks the tokens one level deep, stepping over nested values so that their keys are not taken
// for this object's. It relies on the tokenizer's sizes: a key has size 1 for its value, a plain
// value 0, and an object the number of its keys.
int32_t PTUtilJsonGetObjectValue(const char *contents, const jsmntok_t *tokens, int32_t available,
                                 const char *key, JsonTokenType expected) {
  static const char *name = "PTUtilJsonGetObjectValue";
  // The count is tested first, so tokens[0] is not read when nothing was loaded.
  if (available < 1 || tokens[0].type != JSMN_OBJECT) {
    PTWarning("%s: Failed: node is incorrect type \n", name);
    return -1;
  }
  const unsigned keyCount = static_cast<unsigned>(tokens[0].size);
  PTDebug("%s: Search JSON OBJECT key %s with %u child nodes\n", name, key, keyCount);
  if (keyCount == 0) {
    return -1;
  }
  // Only the tokens before the object's end are its own.  A malformed
  // document that strict jsmn still takes (a member string with no colon,
  // {"o":{"a" "b"},"k":"v"}) puts fewer keys in an object than its size
  // says, and a walk counting keys alone would run on into what follows.
  const int32_t end = SkipTokenTree(tokens, available, 0);
  const size_t keyLength = strlen(key);
  unsigned seen = 0;
  int32_t pos = 1;
  while (pos < end) {
    const jsmntok_t &token = tokens[pos];
    const int length = TokenLength(token);
    const char *text = contents + token.start;
    PTDebug("%s: res idx %u nodes child idx %u Value: %s\n", name, static_cast<unsigned>(pos), seen,
            PTLogText(text, length).c_str());
    // A size of zero means a string or primitive value or an empty container, each a single token.
    // Past this test, a string is a key.
    if (token.size == 0) {
      PTDebug("%s: Skipped child Value: %s\n", name, PTLogText(text, length).c_str());
      pos++;
    } else if (token.type == JSMN_OBJECT) {
      PTDebug("%s: JSON OBJECT: %s\n", name, PTLogText(text, length).c_str());
      // every token up to its last key must be a key or a string value
      int32_t inner = pos + 1;
      int keysPassed = 0;
      bool lastKeyFound = false;
      // bounded by the object's own end, as the walk is by its object's
      for (; inner < end && tokens[inner].start < token.end; inner++) {
        // This ends the whole search, not just the nested object: with
        // {"o":{"a":1,"b":"2"},"k":"v"} a search for k gives -1, while
        // {"o":{"b":"2","a":1},"k":"v"} finds it, because the number follows the last key.
        if (tokens[inner].type != JSMN_STRING) {
          PTWarning("%s: Failed JSON OBJECT:  unsupported type %d\n", name,
                    static_cast<int>(tokens[inner].type));
          return -1;
        }
        // String values have size 0 and are passed without being counted.
        if (tokens[inner].size != 0 && ++keysPassed == token.size) {
          lastKeyFound = true;
          break;
        }
      }
      // the last key's value may be anything, and is skipped whole; an
      // object that ended before its last key leaves the walk just past it
      pos = !lastKeyFound ? inner : inner + 1 < end ? SkipTokenTree(tokens, end, inner + 1) : end;
    } else if (token.type == JSMN_ARRAY) {
      PTDebug("%s: JSON ARRAY: %s\n", name, PTLogText(text, length).c_str());
      pos = SkipTokenTree(tokens, end, pos);
    } else if (token.type == JSMN_STRING) {
      // Lengths are compared first because the text is not terminated, and so that a mere prefix
      // does not match. The comparison is byte for byte on the raw text, so case matters and a key
      // written with escapes matches only that spelling.
      if (static_cast<size_t>(length) == keyLength && memcmp(text, key, keyLength) == 0) {
        PTDebug("%s: Matched name entry : %s\n", name, PTLogText(text, length).c_str());
        // A matching key whose value has another type does not end the search, so a later
        // duplicate of the right type can still be returned.
        if (pos + 1 < end && static_cast<int>(tokens[pos + 1].type) == expected) {
          return pos + 1;
        }
        PTWarning("%s: Failed mismatched key %s: Type not %d\n", name, key,
                  static_cast<int>(expected));
      } else {
        PTDebug("%s: Skipped name entry : %s\n", name, PTLogText(text, length).c_str());
      }
      seen++;
      pos++;
      // After the object's last key only its value remains, so the walk can stop here.
      if (seen == keyCount) {
        return -1;
      }
    } else {
      PTDebug("%s: unsupported type : %s\n", name, PTLogText(text, length).c_str());
      pos++;
    }
  }
  return -1;
}

// Does not test initialised itself; the public callers in this unit do so first. On failure *value
// is left untouched.
gboolean PTJsonResourceGetKeyValue(const JsonResource *resource, const char *key, gchar **value) {
  static const char *name = "PTJsonResourceGetKeyValue";
  int32_t index = PTUtilJsonGetObjectValue(resource->contents, resource->tokens,
                                           resource->tokenCount, key, JSON_TOKEN_STRING);
  if (index < 0) {
    PTDebug("%s: failed: JSON resource not found %s\n", name, key);
    return FALSE;
  }
  *value = TokenText(resource->contents, resource->tokens[index]);
  PTInfo("%s: Found key { %s: %s }\n", name, key, PTLogText(*value).c_str());
  return TRUE;
}

gboolean PTJson_ResourceGetKeyNode(const JsonResource *resource, const char *objectName,
                                   JsonKeyNode *node) {
  static const char *name = "PTJson_ResourceGetKeyNode";
  PTDebug("%s: Object: %s.\n", name, objectName != nullptr ? objectName : "root");
  if (!resource->initialised) {
    PTWarning("%s: Failed JSON not initialized\n", name);
    return FALSE;
  }
  // Both branches leave node->value as it was when the lookup fails.
  if (objectName == nullptr) {
    if (!PTJsonResourceGetKeyValue(resource, node->key, &node->value)) {
      PTWarning("%s: Failed: Get: %s.\n", name, node->key);
      return FALSE;
    }
  } else if (!PTJsonResourceGetObjectKeyValue(resource, objectName, node)) {
    return FALSE;
  }
  PTDebug("%s: key %s : %s.\n", name, node->key, PTLogText(node->value).c_str());
  return TRUE;
}

// A missing key, or one whose value is not a string, gives FALSE just as a different value does.
gboolean PTJson_ResourceNameIsEqual(const JsonResource *resource, const JsonKeyNode *node) {
  if (!resource->initialised) {
    PTWarning("%s: Failed JSON not initialized\n", "PTJson_ResourceNameIsEqual");
    return FALSE;
  }
  // A local receives the copy because node->value is the input to compare with and must not be
  // overwritten.
  gchar *found = nullptr;
  if (!PTJsonResourceGetKeyValue(resource, node->key, &found)) {
    return FALSE;
  }
  // g_strcmp0 accepts NULL, so a NULL node->value compares as unequal to the found string, even an
  // empty one.
  gboolean equal = g_strcmp0(found, node->value) == 0;
  g_free(found);
  return equal;
}
