#pragma once

#include <string>

// What the holder is told when the desktop did not open the page at `address`.
std::string pageNotOpenedText(const std::string& address);
