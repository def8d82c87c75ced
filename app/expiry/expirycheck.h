#pragma once

#include "app/expiry/expiryrecord.h"

#include <cstdint>
#include <ctime>
#include <string>

// Exit codes of `kestrova --check-expiry`, for scripts.
enum ExpiryCheckResult {
    kExpiryNothingDue = 0,
    kExpiryDueSoon = 1,
    kExpiryExpired = 2,
    kExpiryNothingRecorded = 3,
};

// The reminder period in days: a number under the settings key, the user's value before the
// machine's.
inline constexpr const char* kReminderDaysValue = "ReminderDays";
inline constexpr std::uint32_t kDefaultReminderDays = 30;
// Local date ("2025-03-10") of the last reminder the desktop took, under the record's key.
inline constexpr const char* kLastReminderValue = "LastReminder";

// What the recorded certificates call for: the result and, when one is due or has ended, the
// Bosnian reminder (summary and body, lines separated by line feeds).
struct ExpiryReminder {
    ExpiryCheckResult result = kExpiryNothingRecorded;
    std::string summary; // empty when there is nothing to remind of
    std::string body;
};

ExpiryReminder assessExpiry(const CertificateRecord& record, std::uint32_t reminderDays, std::time_t now);

// `kestrova --check-expiry` (needs a QCoreApplication, no display): reminds of what the record
// calls for through the desktop's notification service, at most once a day, and starts
// Kestrova when the holder takes the notification's action; without a session bus or a
// notification service it writes the reminder to standard output. Returns the result.
int runExpiryCheck();
