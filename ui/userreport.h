#pragma once

struct UserReport;

// The application's way of showing what the layers below report (diag/report.h): a message
// box captioned as the report says (the application's display name when it names none),
// with the error icon and its details for a fatal report (the program ends after it, app/fatal.h),
// and the warning icon, over the active modal window, for a warning.
void showUserReport(const UserReport& report);
