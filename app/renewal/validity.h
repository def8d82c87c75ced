#pragma once

#include <ctime>
#include <string>

class QLocale;

// An end of validity as the user reads dates: local time by the zone's rules for that
// date, the user's long date, a blank, the user's time.
std::string formatValidity(std::time_t notAfter);
// The same in the long formats of `locale` instead of the user's.
std::string formatValidity(std::time_t notAfter, const QLocale& locale);

// A moment as ISO 8601 in UTC, e.g. "2026-03-01T09:30:00Z": for records and the trace.
std::string isoUtc(std::time_t time);
