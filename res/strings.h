#pragma once

#include <string>

// The application's string table: the UTF-8 text of entry `id`, or "" for an id that does
// not exist.
std::string loadString(unsigned id);
