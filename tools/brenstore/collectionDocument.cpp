// The guest's reading of a collection document, as the plug-in's JSON
// resource does it, applied to what brenstore is about to write.  The walk
// is held to its plainest form: an array's elements and an object's last
// value count as one token each, without looking into them.  The plug-in
// here skips such values whole; guests that do not are read past too.
#include <jsmn.h> // first: the tokenizer's definitions live in this unit only

#include "collectionDocument.h"

#include <optional>

namespace brenstore {

namespace {

std::string MemberName(const std::string &text, const jsmntok_t &key) {
  return text.substr(static_cast<size_t>(key.start), static_cast<size_t>(key.end - key.start));
}

// where each token stands among the root's members
struct MemberMap {
  std::vector<int> member; // index of the root member the token belongs to (-1: the root)
  std::vector<bool> atRoot; // a member's key or its value itself
  std::vector<int> keyPos;  // per member, the position of its key
  std::vector<int> endPos;  // per member, the position after its value
};

std::optional<MemberMap> MapMembers(const std::vector<jsmntok_t> &tokens) {
  const int count = static_cast<int>(tokens.size());
  MemberMap map;
  map.member.assign(tokens.size(), -1);
  map.atRoot.assign(tokens.size(), false);
  int pos = 1;
  for (int m = 0; m < tokens[0].size; m++) {
    int end = pos + 1 < count ? SkipTokenTree(tokens, pos + 1) : -1;
    if (end < 0) {
      return std::nullopt;
    }
    map.keyPos.push_back(pos);
    map.endPos.push_back(end);
    for (int i = pos; i < end; i++) {
      map.member[static_cast<size_t>(i)] = m;
    }
    map.atRoot[static_cast<size_t>(pos)] = map.atRoot[static_cast<size_t>(pos) + 1] = true;
    pos = end;
  }
  return map;
}

// The guest's walk over the root, as when it looks for the last member: a
// scalar or an empty container is passed by one token, an array by one token
// per element, an object by its keys and its string values up to its last
// key, whose value counts as one token.  Whatever that puts the walk on
// inside a value must be a scalar too, or the walk is out of step with the
// document.  -1 when the walk passes every member, else the member that
// stops it, with *why.
int MemberThatStopsTheWalk(const std::vector<jsmntok_t> &tokens, const MemberMap &map,
                           std::string *why) {
  const int count = static_cast<int>(tokens.size());
  int pos = 1;
  while (pos < count) {
    const jsmntok_t &token = tokens[static_cast<size_t>(pos)];
    const int member = map.member[static_cast<size_t>(pos)];
    if (token.size == 0) {
      pos++;
      continue;
    }
    if (!map.atRoot[static_cast<size_t>(pos)]) {
      *why = "a value nested deeper than guests walk";
      return member;
    }
    if (token.type == JSMN_OBJECT) {
      int inner = pos + 1;
      int keys = 0;
      for (; inner < count; inner++) {
        if (tokens[static_cast<size_t>(inner)].type != JSMN_STRING) {
          *why = "an object with a value that is not a string";
          return member;
        }
        if (tokens[static_cast<size_t>(inner)].size != 0 && ++keys == token.size) {
          break;
        }
      }
      pos = inner + 2;
    } else if (token.type == JSMN_ARRAY) {
      pos += token.size + 1;
    } else {
      pos++; // a member's key
    }
  }
  return -1;
}

// the first member that does not end within limit, by tokens or by bytes
int FirstMemberPast(const std::vector<jsmntok_t> &tokens, const MemberMap &map, bool byBytes,
                    size_t limit) {
  for (size_t m = 0; m < map.endPos.size(); m++) {
    const jsmntok_t &last = tokens[static_cast<size_t>(map.endPos[m]) - 1];
    size_t end = byBytes ? static_cast<size_t>(last.end) + (last.type == JSMN_STRING ? 1 : 0)
                         : static_cast<size_t>(map.endPos[m]);
    if (end > limit) {
      return static_cast<int>(m);
    }
  }
  return static_cast<int>(map.endPos.size()) - 1;
}

} // namespace

std::vector<jsmntok_t> Tokenise(const std::string &text) {
  jsmn_parser parser;
  jsmn_init(&parser);
  int count = jsmn_parse(&parser, text.data(), text.size(), nullptr, 0);
  if (count <= 0) {
    return {};
  }
  std::vector<jsmntok_t> tokens(static_cast<size_t>(count));
  jsmn_init(&parser);
  if (jsmn_parse(&parser, text.data(), text.size(), tokens.data(),
                 static_cast<unsigned>(tokens.size())) != count) {
    return {};
  }
  return tokens;
}

int SkipTokenTree(const std::vector<jsmntok_t> &tokens, int pos) {
  int pending = 1;
  while (pending > 0 && pos < static_cast<int>(tokens.size())) {
    pending += tokens[static_cast<size_t>(pos)].size - 1;
    pos++;
  }
  return pending == 0 ? pos : -1;
}

bool GuestReadsCollection(const std::string &document, const std::string &path,
                          std::string *why) {
  std::vector<jsmntok_t> tokens = Tokenise(document);
  std::optional<MemberMap> map;
  if (!tokens.empty() && tokens[0].type == JSMN_OBJECT &&
      SkipTokenTree(tokens, 0) == static_cast<int>(tokens.size())) {
    map = MapMembers(tokens);
  }
  if (!map || map->keyPos.empty()) {
    *why = "the collection document for " + path + " would not be one JSON object";
    return false;
  }
  auto nameOf = [&](int member) {
    const int key = map->keyPos[static_cast<size_t>(member)];
    return "\"" + MemberName(document, tokens[static_cast<size_t>(key)]) + "\"";
  };
  if (tokens.size() > static_cast<size_t>(kGuestMaxTokens)) {
    *why = "the collection document " + path + " would hold " + std::to_string(tokens.size()) +
           " JSON tokens, more than the " + std::to_string(kGuestMaxTokens) +
           " guests read, from the member " +
           nameOf(FirstMemberPast(tokens, *map, false, kGuestMaxTokens)) +
           " on; remove members from it";
    return false;
  }
  if (document.size() > kGuestMaxDocumentBytes) {
    *why = "the collection document " + path + " would be " + std::to_string(document.size()) +
           " bytes, more than the " + std::to_string(kGuestMaxDocumentBytes) +
           " guests read, from the member " +
           nameOf(FirstMemberPast(tokens, *map, true, kGuestMaxDocumentBytes)) +
           " on; shorten or remove it";
    return false;
  }
  std::string cause;
  int stop = MemberThatStopsTheWalk(tokens, *map, &cause);
  if (stop >= 0) {
    *why = "the store's collection document " + path +
           " has a member guests cannot read past: " + nameOf(stop) + ", " + cause +
           "; repair or remove it";
    return false;
  }
  return true;
}

} // namespace brenstore
