#pragma once

#include <ctime>
#include <string>

// An end of validity as the user reads dates: local time by the zone's rules for that
// date, the user's long date, a blank, the user's time.
std::string formatValidity(std::time_t notAfter);
