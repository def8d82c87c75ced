#pragma once
// Byte strings and their hex form (the state file and the tests use hex).
#include <cstdint>
#include <string>
#include <vector>

namespace cardemu {

using Bytes = std::vector<std::uint8_t>;

std::string toHex(const Bytes &bytes);
// False on odd length or a non-hex character.
bool fromHex(const std::string &hex, Bytes &out);

} // namespace cardemu
