// Reading the service's run history: one JSON object a line, each member a
// string, a number, null or an object of such members.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenctl {

// One record of the history: its members as text (strings unescaped, other
// values as written), nested objects flattened as "outer.inner".
struct HistoryRecord {
  std::string line; // as stored
  std::map<std::string, std::string> members;
  std::string Get(const std::string &name, const std::string &absent = "") const {
    auto it = members.find(name);
    return it != members.end() ? it->second : absent;
  }
  bool Has(const std::string &name) const { return members.count(name) != 0; }
};

// the record a line holds, or nothing when it is not one
std::optional<HistoryRecord> ParseHistoryLine(const std::string &line);
// any one-line object of such members (the service's status.json)
std::optional<HistoryRecord> ParseJsonLine(const std::string &line);

// Every record of the file at path, oldest first; a line that is not one is
// skipped with a warning on stderr naming its number.  *missing tells a file
// that is not there (no run recorded yet); false when it cannot be read.
bool ReadHistory(const std::string &path, std::vector<HistoryRecord> *records, bool *missing);

} // namespace brenctl
