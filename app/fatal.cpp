/*
 * Formats a printf-style message into the unexpected-error report, then either returns it to the
 * caller or delivers it and exits the process. The variadic functions share one path, which traces
 * the message before the report is built. The note and details added to a report come from two
 * file-wide strings that FatalReportNote sets and puts back by scope.
 */
#include "app/fatal.h"

#include "diag/report.h"
#include "diag/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

std::string fatalNote;
std::string fatalDetails;

std::string formatted(const char* format, va_list args)
{
    // Measuring uses up a va_list, so it works on a copy and leaves `args` fresh for the second
    // pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error gives a negative length and so an empty message.
    std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The extra byte is for the terminator: "abc" has length 3 and needs a size of 4.
    if (length > 0)
        std::vsnprintf(message.data(), message.size() + 1, format, args);
    return message;
}

UserReport tracedUnexpectedError(const std::string& message)
{
    traceLog("Unexpected system error:\n%s\n\nPlease contact your software manufacturer", message.c_str());
    return unexpectedErrorReport(message);
}

[[noreturn]] void endWithUnexpectedError(const std::string& message)
{
    endWithReport(tracedUnexpectedError(message));
}

} // namespace

void endWithReport(const UserReport& report)
{
    deliverUserReport(report);
    // std::exit does not unwind the stack, so destructors of the callers' local objects do not
    // run.
    std::exit(report.exitCode);
}

UserReport unexpectedErrorReport(const std::string& message)
{
    std::string text = "Unexpected system error:\n" + message + "\n\nPlease contact your software manufacturer";
    if (!fatalNote.empty())
        text += "\n\n" + fatalNote;
    return UserReport{UserReport::Fatal, text, "Error", 1, fatalDetails};
}

UserReport unexpectedError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string message = formatted(format, args);
    va_end(args);
    return tracedUnexpectedError(message);
}

void fatalCheck(int condition, const char* format, ...)
{
    if (condition)
        return;
    va_list args;
    va_start(args, format);
    const std::string message = formatted(format, args);
    va_end(args);
    endWithUnexpectedError(message);
}

void fatalError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string message = formatted(format, args);
    va_end(args);
    endWithUnexpectedError(message);
}

// The old values are saved before the body overwrites them, so an inner note replaces an outer one
// instead of adding to it.
FatalReportNote::FatalReportNote(const std::string& note, const std::string& details)
    : previousNote_(fatalNote), previousDetails_(fatalDetails)
{
    fatalNote = note;
    fatalDetails = details;
}

FatalReportNote::~FatalReportNote()
{
    // Restoring is right only when notes end in reverse order of creation, as nested scopes do.
    fatalNote = previousNote_;
    fatalDetails = previousDetails_;
}
