#pragma once

#include <string>

// What the holder is told of the service's address (`shown`: the address as shownAddress gives
// it) when a renewal cannot use it.

// The address does not start with https.
std::string addressNotProtectedText(const std::string& shown);
// The address names no server.
std::string addressWithoutServerNameText(const std::string& shown);
