// The store's collection document as guests read it: tokenised by jsmn in
// strict mode into at most 128 tokens from at most 1 MiB, then walked member
// by member from the root to the version key.  brenstore holds what it is
// about to write to the same rule, so that it never offers a document that
// guests cannot read past.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// types only: the tokenizer itself is compiled into collectionDocument.cpp
#ifndef JSMN_H
#define JSMN_HEADER
#include <jsmn.h>
#undef JSMN_HEADER
#endif

namespace brenstore {

inline constexpr int kGuestMaxTokens = 128;
inline constexpr size_t kGuestMaxDocumentBytes = 1048576;

// Every token of text (any number); empty when text does not tokenise or
// holds no token.
std::vector<jsmntok_t> Tokenise(const std::string &text);

// The position after the value tree that starts at pos, or -1 when the
// tokens end inside it.
int SkipTokenTree(const std::vector<jsmntok_t> &tokens, int pos);

// true when the guest reads document (one JSON object, as brenstore writes
// it) up to its last member; otherwise false with *why naming the member that
// stops the guest, and path as the document's name.
bool GuestReadsCollection(const std::string &document, const std::string &path,
                          std::string *why);

} // namespace brenstore
