#pragma once

#include "platform/registry/registry.h"

#include <cstdint>
#include <string>
#include <vector>

// One open registry key, for reading the card middleware's machine-wide keys.
class CRegistry {
public:
    // Opens an existing key of `root`; lastStatus() tells whether it is open (0).
    CRegistry(platform::RegistryRoot root, const std::string& subKey);
    virtual ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // The value's data less its last byte (a text without its terminating zero); empty when
    // the name is null, the value does not exist or the key is not open.
    std::string ReadValue(const char* name);
    // The names of the key's immediate sub keys; empty when the key is not open.
    std::vector<std::string> EnumSubKeys();

    // The result of the most recent registry call; 0 after a successful open or read.
    int32_t lastStatus() const { return lastStatus_; }

private:
    platform::RegistryKey key_;
    int32_t lastStatus_ = 0;
};
