// Checks of the values brenstore writes into a store.
#include "storeNames.h"

#include <glib.h>

#include <cstring>
#include <vector>

namespace brenstore {

namespace {

// the default store folder of the guest, with its one placeholder
constexpr const char *kArchPlaceholder = "${ARCH}";
constexpr const char *kArch = "32";
constexpr const char *kDocumentName = "metadata.json";

// Text that a JSON string holds as it is: valid UTF-8 without a quote, a
// backslash or a control character.
bool IsPlainJsonText(const std::string &text, std::string *why) {
  // The length is passed explicitly, so an embedded NUL is refused here as invalid instead of
  // ending the check early.
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    *why = "is not valid UTF-8";
    return false;
  }
  // The bytes are compared unsigned; as signed char, those of a multi-byte character would be
  // negative and be taken for control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      *why = "holds a quote, a backslash or a control character";
      return false;
    }
  }
  return true;
}

// Empty pieces are kept, so "a//b/" gives "a", "", "b" and "". Even empty text gives one piece, so
// the result is never an empty vector.
std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(separator, pos);
    out.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) {
      return out;
    }
    pos = at + 1;
  }
}

} // namespace

// Written without padding, so ParseToolsVersion reads the text back to an equal value as long as
// each number is below 32.
std::string ToolsVersion::Text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<ToolsVersion> ParseToolsVersion(const std::string &text, std::string *why) {
  std::vector<std::string> numbers = Split(text, '.');
  if (numbers.size() != 3) {
    *why = "wants three numbers separated by dots (A.B.C)";
    return std::nullopt;
  }
  unsigned values[3] = {};
  for (size_t i = 0; i < 3; i++) {
    const std::string &n = numbers[i];
    // At most two digits keeps std::stoul below from throwing or overflowing. It also means "100"
    // gets the format message, while 32 to 99 get the range message.
    bool digits = !n.empty() && n.size() <= 2;
    for (char c : n) {
      digits = digits && c >= '0' && c <= '9';
    }
    // A lone "0" passes but "00" and "07" do not, so each version has a single spelling: "12.4.7"
    // is accepted, "12.04.7" is not.
    if (!digits || (n.size() > 1 && n[0] == '0')) {
      *why = "wants three numbers separated by dots (A.B.C)";
      return std::nullopt;
    }
    values[i] = static_cast<unsigned>(std::stoul(n));
    if (values[i] >= 32) {
      *why = "has a number above 31";
      return std::nullopt;
    }
  }
  return ToolsVersion{values[0], values[1], values[2]};
}

// The checks run on the finished text, after the replacement and the added slash, so what is
// returned is what was checked: "/tools/${ARCH}" becomes "/tools/32/".
std::optional<std::string> NormaliseResource(const std::string &text, std::string *why) {
  std::string out = text;
  size_t at = out.find(kArchPlaceholder);
  while (at != std::string::npos) {
    out.replace(at, strlen(kArchPlaceholder), kArch);
    // The search resumes behind the inserted text, so that text is not scanned again and the loop
    // ends.
    at = out.find(kArchPlaceholder, at + strlen(kArch));
  }
  // The test for empty text must precede out.back(), which is undefined on an empty string.
  if (out.empty() || out[0] != '/') {
    *why = "must begin with \"/\"";
    return std::nullopt;
  }
  if (out.back() != '/') {
    out += '/';
  }
  if (!IsPlainJsonText(out, why)) {
    return std::nullopt;
  }
  // The leading and trailing slashes yield empty segments here, so empty ones are let through,
  // unlike in NormaliseFolder.
  for (const std::string &segment : Split(out, '/')) {
    if (segment == "." || segment == "..") {
      *why = "has a \".\" or \"..\" segment";
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> NormaliseFolder(const std::string &text, std::string *why) {
  std::string out = text;
  // Empty text is left empty, so that the next test refuses it; "12.4.7" becomes "12.4.7/".
  if (!out.empty() && out.back() != '/') {
    out += '/';
  }
  if (out.empty() || out[0] == '/') {
    *why = "must be a relative folder such as 12.4.7/";
    return std::nullopt;
  }
  if (!IsPlainJsonText(out, why)) {
    return std::nullopt;
  }
  // A colon is plain JSON text and passes the check above, so it has to be refused separately.
  if (out.find_first_of("\\:") != std::string::npos) {
    *why = "holds \"\\\" or \":\"";
    return std::nullopt;
  }
  std::vector<std::string> segments = Split(out, '/');
  segments.pop_back(); // the empty one after the trailing "/"
  // Dropping the last piece first matters, since it is empty for every folder and would fail this
  // test. An empty segment found here comes from a doubled slash, as in "a//b/".
  for (const std::string &segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") {
      *why = "has an empty, \".\" or \"..\" segment";
      return std::nullopt;
    }
  }
  return out;
}

// Nothing is normalised here, unlike the resource and the folder: the name is used as given or
// refused.
bool CheckFileName(const std::string &name, std::string *why) {
  if (name.empty()) {
    *why = "is empty";
    return false;
  }
  if (!IsPlainJsonText(name, why)) {
    return false;
  }
  if (name.find_first_of("/\\:") != std::string::npos) {
    *why = "holds \"/\", \"\\\" or \":\"";
    return false;
  }
  if (name == "." || name == "..") {
    *why = "is \".\" or \"..\"";
    return false;
  }
  // The installer and this document lie in the same folder, so with equal names one would replace
  // the other.
  if (name == kDocumentName) {
    *why = "is the name of the folder's own document";
    return false;
  }
  return true;
}

bool CheckVersionKey(const std::string &key, std::string *why) {
  if (key.empty()) {
    *why = "is empty";
    return false;
  }
  if (!IsPlainJsonText(key, why)) {
    return false;
  }
  // The key becomes a member of a document that has its own "type", and two members of one name
  // would be ambiguous to a reader.
  if (key == "type") {
    *why = "is the document's \"type\"";
    return false;
  }
  return true;
}

} // namespace brenstore
