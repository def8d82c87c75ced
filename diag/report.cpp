/*
 * Passes each report to one process-wide handler, or to standard error while none is installed.
 * Warnings take the same path through deliverUserReport. Swapping the handler is one atomic
 * exchange, so a caller can keep the old one and restore it.
 */
#include "diag/report.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<UserReportHandler> installedHandler{nullptr};

// Without a handler, e.g. in a tool: the text goes where a console user sees it.
void writeToStandardError(const UserReport& report)
{
    if (report.caption.empty())
        std::fprintf(stderr, "%s\n", report.text.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", report.caption.c_str(), report.text.c_str());
    if (!report.details.empty())
        std::fprintf(stderr, "%s\n", report.details.c_str());
    std::fflush(stderr);
}

} // namespace

void deliverUserReport(const UserReport& report)
{
    // Loaded once, so the pointer tested is the one called.
    if (const UserReportHandler handler = installedHandler.load())
        handler(report);
    else
        writeToStandardError(report);
}

UserReportHandler setUserReportHandler(UserReportHandler handler)
{
    return installedHandler.exchange(handler);
}

void reportWarning(const std::string& text, const std::string& caption)
{
    deliverUserReport(UserReport{UserReport::Warning, text, caption, 0});
}
