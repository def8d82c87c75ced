#pragma once

#include <cstddef>
#include <cstdint>

// The fuzzer's PKCS#11 module (fuzz_token_module): every answer it gives (result codes, slot
// lists, slot and token information, objects found, attribute lengths and values) is read
// from the bytes last fed to it; once they run out it answers CKR_OK with zeros. The token
// tests use it as well, to give the token layer answers no real module gives.
extern "C" {
using FuzzModuleFeed = void (*)(const std::uint8_t* data, std::size_t size);
// The room the caller last gave for an attribute of that type (its ulValueLen with a buffer).
using FuzzModuleRoom = unsigned long (*)(unsigned long attributeType);
}
inline constexpr const char* kFuzzModuleFeed = "fuzzModuleFeed";
inline constexpr const char* kFuzzModuleRoom = "fuzzModuleRoom";
