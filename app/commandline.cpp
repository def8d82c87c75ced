/*
 * Answers the program's command line and explains a missing display. runCommandLine looks argv[1]
 * up in the kOptions table and returns the exit code of the function it finds there, or refuses
 * the argument with the usage on stderr. displayNamed and DisplayOpening serve the start with a
 * window: one looks for a display in the environment, the other replaces Qt's abort with a message
 * and an exit code.
 */
#include "app/commandline.h"

#include "app/commandlinetexts.h"
#include "app/diagnosis/diagnosis.h"
#include "app/expiry/expirycheck.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Option {
    const char* name;
    const char* summary; // one line, for a list of the options
    int (*run)();
};

int printHelp();
int printVersion();
int diagnose();

const Option kOptions[] = {
    {"--check-expiry", kCheckExpirySummary, runExpiryCheck},
    {"--diagnose", kDiagnoseSummary, diagnose},
    {"--help", kHelpSummary, printHelp},
    {"--version", kVersionSummary, printVersion},
};

void printUsage(std::FILE* to)
{
    std::fputs(kUsageHeading, to);
    for (const Option& option : kOptions)
        std::fprintf(to, "  %-16s %s\n", option.name, option.summary);
    std::fputs(kUsageEnd, to);
}

int printHelp()
{
    printUsage(stdout);
    return 0;
}

int printVersion()
{
    std::printf("Kestrova %s\n", KESTROVA_VERSION);
    return 0;
}

int diagnose()
{
    return runDiagnosis("Kestrova " KESTROVA_VERSION);
}

} // namespace

std::optional<int> runCommandLine(int argc, char** argv)
{
    if (argc < 2)
        return std::nullopt;
    // Mapped before the lookup, so -h needs no row of its own in the table.
    const char* given = std::strcmp(argv[1], "-h") == 0 ? "--help" : argv[1];
    for (const Option& option : kOptions) {
        if (std::strcmp(given, option.name) != 0)
            continue;
        if (argc > 2) {
            std::fprintf(stderr, kOptionWithArgumentsFormat, option.name, argv[2]);
            return kCommandLineUsageError;
        }
        // Built only once the option is accepted; the names are set before run(), since Qt derives
        // settings and data paths from them.
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("kestrova"));
        QCoreApplication::setOrganizationName(QStringLiteral("Traven"));
        return option.run();
    }
    // Qt's own switches such as -platform end here too; an empty argument counts as an unexpected
    // one.
    if (argv[1][0] == '-')
        std::fprintf(stderr, kUnknownOptionFormat, argv[1]);
    else
        std::fprintf(stderr, kUnexpectedArgumentFormat, argv[1]);
    printUsage(stderr);
    return kCommandLineUsageError;
}

bool displayNamed()
{
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as not set.
        if (value && *value)
            return true;
    }
    std::fputs(kNoDisplayText, stderr);
    return false;
}

namespace {

// One DisplayOpening at a time: a second would store displayOpeningHandler here and make it call
// itself.
QtMessageHandler previousHandler = nullptr;

// Qt ends a program whose display it cannot open with a fatal message and an abort.
void displayOpeningHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (previousHandler)
            previousHandler(type, context, message);
        return;
    }
    std::fputs(kDisplayNotOpenedText, stderr);
    // Leaves without destructors or exit handlers, as the application object is only half built.
    std::_Exit(kNoDisplayExitCode);
}

} // namespace

DisplayOpening::DisplayOpening()
{
    previousHandler = qInstallMessageHandler(displayOpeningHandler);
}

DisplayOpening::~DisplayOpening()
{
    qInstallMessageHandler(previousHandler);
}
