/* A small JSON document from the store, loaded through the verified open,
 * tokenised once and then only queried. */
#pragma once

#include <cstdint>

#include <glib.h>

#include <wincompat/wintypes.h>

/* types and declarations only: the tokenizer itself is compiled into
 * jsonResource.cpp alone */
#ifndef JSMN_H
#define JSMN_HEADER
#include <jsmn.h>
#undef JSMN_HEADER
#endif

#define JSON_RESOURCE_MAX_TOKENS 128
#define JSON_RESOURCE_MAX_BYTES 1048576u /* bytes */

/* token types as log lines print them */
typedef enum {
  JSON_TOKEN_UNDEFINED = 0,
  JSON_TOKEN_OBJECT = 1,
  JSON_TOKEN_ARRAY = 2,
  JSON_TOKEN_STRING = 3,
  JSON_TOKEN_PRIMITIVE = 4,
} JsonTokenType;

typedef struct _JsonResource {
  HANDLE fileHandle;         /* open, sharing nothing, until destroy */
  uint32_t fileSize;         /* bytes */
  gchar *contents;           /* fileSize bytes, not NUL-terminated */
  uint32_t contentsLength;
  jsmntok_t tokens[JSON_RESOURCE_MAX_TOKENS];
  uint32_t tokenCapacity;
  int32_t tokenCount;        /* -1 until loaded */
  jsmn_parser parser;
  uint8_t initialised;
} JsonResource;

/* key: input.  value: output of PTJson_ResourceGetKeyNode (a new string the
 * caller g_frees; the old pointer is overwritten, not freed), input of
 * PTJson_ResourceNameIsEqual. */
typedef struct _JsonKeyNode {
  const char *key;
  gchar *value;
} JsonKeyNode;

/* TRUE with *resource set to the loaded document (a root object of at most
 * 128 tokens in a valid UTF-8 file of at most 1 MiB that passes the verified
 * open); FALSE with *resource NULL and nothing left open. */
gboolean PTJson_ResourceCreate(const char *path, JsonResource **resource);
/* Closes the file and frees everything; NULL is ignored. */
void PTJson_ResourceDestroy(JsonResource *resource);
/* The raw text of the STRING value of a root key, as a new string. */
gboolean PTJsonResourceGetKeyValue(const JsonResource *resource, const char *key, gchar **value);
/* node->key at the root (objectName NULL) or inside the object that the root
 * key objectName holds; the STRING value goes to node->value. */
gboolean PTJson_ResourceGetKeyNode(const JsonResource *resource, const char *objectName,
                                   JsonKeyNode *node);
/* TRUE when the root key node->key holds a STRING equal to node->value. */
gboolean PTJson_ResourceNameIsEqual(const JsonResource *resource, const JsonKeyNode *node);
/* The index, counted from tokens[0] (an OBJECT), of the value token of the
 * first key that matches and has the expected type, or -1. */
int32_t PTUtilJsonGetObjectValue(const char *contents, const jsmntok_t *tokens, int32_t available,
                                 const char *key, JsonTokenType expected);
