#pragma once

#include <cstddef>
#include <string>

// RFC 4648 base64 with a line feed after every 76 output characters (every 57 input bytes,
// also after the last group). Returns 0 when all input was encoded, 1 when `capacity` ran
// out first, -1 when a pointer is missing. `written` gets the characters written; no
// terminator is added.
int base64Encode(const unsigned char* data, std::size_t length, char* out, std::size_t capacity,
                 std::size_t* written);

// The base64 text of `length` bytes at `data`, as base64Encode writes it.
std::string base64Text(const unsigned char* data, std::size_t length);

// Reads base64, skipping white space and every "=". Returns 0 when all input was read,
// 1 when `capacity` ran out, 2 at a character outside the alphabet (then `written` is left
// as it was), -1 when a pointer is missing. A trailing incomplete group gives only its
// complete bytes.
int base64Decode(const char* text, std::size_t length, unsigned char* out, std::size_t capacity,
                 std::size_t* written);
