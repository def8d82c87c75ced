#pragma once

#include "app/expiry/expirycheck.h"
#include "app/expiry/expiryrecord.h"

#include <string>
#include <vector>

// What the expiry reminder tells the holder.

// The label of the notification's action that starts Kestrova.
inline constexpr const char* kStartActionText = "Pokreni program Kestrova";

// The days left: `days` calendar days from today to the end of validity, `ended` once it has
// passed: "ističe danas", "ističe sutra", "ističe za N dan"/"ističe za N dana", and once ended
// "istekla je danas", "istekla je jučer", "istekla je prije N dana".
std::string daysLeftText(long long days, bool ended);

// The one line of a check that has nothing to remind of.
std::string quietResultText(ExpiryCheckResult result, std::uint32_t reminderDays);

// The reminder's line for one certificate: its kind, serial number, `daysLeft` (daysLeftText)
// and `validity` (its end of validity as the holder reads it).
std::string reminderCertificateLine(const RecordedCertificate& certificate, const std::string& daysLeft,
                                    const std::string& validity);

// The reminder's summary for `expired` certificates that have ended and `due` that end soon.
std::string reminderSummaryText(int expired, int due);

// The reminder's line naming the holder.
std::string reminderHolderLine(const std::string& holder);

// What the holder can do about `due` certificates that end soon and `expired` that have ended.
std::vector<std::string> reminderAdviceLines(int due, int expired);
