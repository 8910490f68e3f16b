// The history's reader, over jsmn in strict mode.
#include <jsmn.h> // first: the tokenizer's definitions live in this unit only

#include "runHistory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <glib.h>

namespace brenctl {

namespace {

// a record is small; more tokens than this is no record of ours
constexpr unsigned kMaxTokens = 64;

// A string token spans the text between its quotes, with end one past the last byte: in {"a":1}
// the key has start 2 and end 3, which gives a.
std::string Text(const std::string &line, const jsmntok_t &t) {
  return line.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
}

// a JSON string's content unescaped; nothing when it holds a bad escape or
// is not UTF-8
std::optional<std::string> Unescape(const std::string &raw) {
  // The token left the quotes out, and the GVariant parser needs them to read the text as a string
  // literal.
  std::string quoted = "\"" + raw + "\"";
  g_autoptr(GVariant) v = g_variant_parse(G_VARIANT_TYPE_STRING, quoted.c_str(), nullptr,
                                          nullptr, nullptr);
  if (v != nullptr) {
    // The text belongs to v, which is released on return, so it is copied out first.
    return std::string(g_variant_get_string(v, nullptr));
  }
  return std::nullopt;
}

// the value at tokens[pos] into members under name; the next position, or -1
int Value(const std::string &line, const std::vector<jsmntok_t> &tokens, int pos,
          const std::string &name, int depth, std::map<std::string, std::string> *members) {
  const jsmntok_t &t = tokens[static_cast<size_t>(pos)];
  if (t.type == JSMN_STRING) {
    std::optional<std::string> text = Unescape(Text(line, t));
    if (!text) {
      return -1;
    }
    (*members)[name] = *text;
    return pos + 1;
  }
  // Numbers, true, false and null are kept as written, so a null member is stored as the text null
  // and Has() is true for it.
  if (t.type == JSMN_PRIMITIVE) {
    (*members)[name] = Text(line, t);
    return pos + 1;
  }
  // Only a top-level member's value comes in at depth 0. {"a":{"b":1}} stores a.b as 1, while an
  // object inside b arrives at depth 1 and is refused. An empty object stores nothing.
  if (t.type == JSMN_OBJECT && depth == 0) {
    int next = pos + 1;
    for (int i = 0; i < t.size; i++) {
      const jsmntok_t &key = tokens[static_cast<size_t>(next)];
      if (key.type != JSMN_STRING) {
        return -1;
      }
      std::optional<std::string> keyText = Unescape(Text(line, key));
      if (!keyText) {
        return -1;
      }
      next = Value(line, tokens, next + 1, name + "." + *keyText, depth + 1, members);
      if (next < 0) {
        return -1;
      }
    }
    return next;
  }
  return -1; // arrays and deeper objects are no part of a record
}

} // namespace

// Only the presence of time is checked here, not its value.
std::optional<HistoryRecord> ParseHistoryLine(const std::string &line) {
  std::optional<HistoryRecord> record = ParseJsonLine(line);
  if (!record || !record->Has("time")) {
    return std::nullopt;
  }
  return record;
}

std::optional<HistoryRecord> ParseJsonLine(const std::string &line) {
  jsmn_parser parser;
  jsmn_init(&parser);
  std::vector<jsmntok_t> tokens(kMaxTokens);
  // Each key and each value takes a token and so does the object itself, so a flat record can have
  // 31 members (63 tokens). One more needs 65, and jsmn then returns a negative error.
  int n = jsmn_parse(&parser, line.c_str(), line.size(), tokens.data(), kMaxTokens);
  // The object must end where the line does: a trailing space or carriage return makes the line no
  // record. An empty line gives n = 0.
  if (n < 1 || tokens[0].type != JSMN_OBJECT || tokens[0].end != static_cast<int>(line.size())) {
    return std::nullopt;
  }
  tokens.resize(static_cast<size_t>(n));
  HistoryRecord record;
  record.line = line;
  int next = 1;
  for (int i = 0; i < tokens[0].size; i++) {
    // Both the key and its value must be within the parsed tokens, as Value() reads its first
    // token without a check.
    if (next >= n || tokens[static_cast<size_t>(next)].type != JSMN_STRING ||
        next + 1 >= n) {
      return std::nullopt;
    }
    std::optional<std::string> key = Unescape(Text(line, tokens[static_cast<size_t>(next)]));
    if (!key) {
      return std::nullopt;
    }
    next = Value(line, tokens, next + 1, *key, 0, &record.members);
    if (next < 0) {
      return std::nullopt;
    }
  }
  if (next != n) {
    return std::nullopt;
  }
  return record;
}

// Records are appended, so what the caller already has in the vector stays.
bool ReadHistory(const std::string &path, std::vector<HistoryRecord> *records, bool *missing) {
  *missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      *missing = true;
      return true;
    }
    fprintf(stderr, "brenctl: cannot read %s: %s\n", path.c_str(), g_strerror(errno));
    return false;
  }
  std::string line;
  unsigned number = 0;
  while (std::getline(in, line)) {
    // Skipped lines count too, so the number in a warning is the line's place in the file.
    number++;
    std::optional<HistoryRecord> record = ParseHistoryLine(line);
    if (!record) {
      fprintf(stderr, "brenctl: %s:%u: not a run record; skipped\n", path.c_str(), number);
      continue;
    }
    records->push_back(std::move(*record));
  }
  return true;
}

} // namespace brenctl
