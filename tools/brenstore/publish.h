// Publishing one signed installer into a store folder.
#pragma once

#include <cstdint>
#include <string>

#include "storeNames.h"

namespace brenstore {

struct PublishRequest {
  std::string storeDir;      // the folder the host serves as the store
  std::string installerPath; // the unsigned installer
  ToolsVersion version;
  std::string keyPath, certPath; // PEM
  std::string resource;          // NormaliseResource()d
  std::string folder;            // NormaliseFolder()ed
  std::string fileName;          // CheckFileName()d
  std::string versionKey;        // CheckVersionKey()ed
  bool includeCert = false;
};

struct PublishResult {
  std::string installerStorePath; // below the store, as the guest asks for it
  uint64_t installerBytes = 0;    // signed
  std::string sha256;             // of the signed installer, lower-case hex
};

// Checks everything first (key and certificate, the installer's own version,
// the store as it is), signs, writes each file beside its place and fsyncs
// it, then renames them into place: the installer, its folder's leaf
// document, and last the collection document that points the guest at them.
// Until that last rename the store offers what it offered before.  false with
// *why set on failure; a failure before the renames (a refusal, an unwritable
// or full disk) leaves the store exactly as it was, without temporary files
// or new folders.
bool Publish(const PublishRequest &request, PublishResult *result, std::string *why);

} // namespace brenstore
