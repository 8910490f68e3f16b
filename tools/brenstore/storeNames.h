// The values brenstore writes into a store, checked before anything is
// written.  The guest reads each store value as the raw text between its
// quotes, so a value that JSON would have to escape is refused rather than
// escaped; and a folder or file value must stay beneath the guest's download
// folder, as the plug-in insists.
#pragma once

#include <optional>
#include <string>

namespace brenstore {

struct ToolsVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string Text() const;
  bool operator==(const ToolsVersion &) const = default;
};

// "A.B.C": three decimal numbers, each below 32, without signs, blanks or
// leading zeros.  nullopt with *why set otherwise.
std::optional<ToolsVersion> ParseToolsVersion(const std::string &text, std::string *why);

// The store folder of the tools: "${ARCH}" becomes "32" and a missing
// trailing "/" is added, as the guest does with its configuration; it must
// then begin with "/" and hold no "." or ".." segment.
std::optional<std::string> NormaliseResource(const std::string &text, std::string *why);

// A version folder relative to the resource ("12.4.7/"); a missing trailing
// "/" is added.  No empty, "." or ".." segment, no "\\" or ":".
std::optional<std::string> NormaliseFolder(const std::string &text, std::string *why);

// The installer's file name inside its version folder: one segment, not
// "metadata.json" (the folder's own document).
bool CheckFileName(const std::string &name, std::string *why);

// The member of the collection document that names the version folder; not
// "type".
bool CheckVersionKey(const std::string &key, std::string *why);

} // namespace brenstore
