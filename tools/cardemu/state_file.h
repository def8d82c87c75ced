#pragma once
// The card's content as a text file: one line per PIN, key and file, values in hex.
// It holds the private keys, so it is written 0600 and replaced atomically.
#include "cardemu/card.h"

#include <optional>
#include <string>

namespace cardemu {

std::string serializeState(const CardState &state);
// Nothing, with a reason in error, when the text is no card state.
std::optional<CardState> parseState(const std::string &text, std::string &error);

// Writes FILE.tmp.<pid> (0600), syncs it and renames it over FILE. False with errno's text.
bool saveStateFile(const std::string &path, const CardState &state, std::string &error);
// A blank card when the file does not exist; nothing when it cannot be read or parsed.
std::optional<CardState> loadStateFile(const std::string &path, std::string &error);

} // namespace cardemu
