/*
 * Handles the options that need no window and explains on stderr why a window cannot be shown.
 * runCommandLine looks up argv[1] in one table, which the usage text also lists, and runs the
 * entry's function; without arguments it leaves the start to its caller. displayNamed looks at the
 * environment alone, while DisplayOpening covers a display that is named but does not open, by
 * swapping Qt's message handler for its lifetime.
 */
#include "app/commandline.h"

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
    // The return value becomes the exit code.
    int (*run)();
};

int printHelp();
int printVersion();
int diagnose();

const Option kOptions[] = {
    {"--check-expiry",
     "podsjeća na obnovu kada zapisane digitalne potvrde uskoro ističu "
     "(izlazni kod: 0 ništa, 1 uskoro ističu, 2 istekle, 3 ništa zapisano)",
     runExpiryCheck},
    {"--diagnose",
     "ispisuje izvještaj za podršku: verzija, PKCS#11 modul, kartica, digitalne potvrde, postavke, "
     "podaci za vezu i veza sa servisom (izlazni kod: 0 sve ispravno, 10 do 15 prva neispravna provjera)",
     diagnose},
    {"--help", "ispisuje ovaj pregled (isto: -h)", printHelp},
    {"--version", "ispisuje verziju programa", printVersion},
};

void printUsage(std::FILE* to)
{
    std::fprintf(to, "Upotreba: kestrova [OPCIJA]\n"
                     "Obnavlja dvije lične digitalne potvrde na pametnoj kartici ili USB ključu TRAVEN CA.\n"
                     "Bez opcije otvara prozor programa.\n\nOpcije:\n");
    // The name column is 16 wide; a longer name would push its summary out of line.
    // "--check-expiry" takes 14.
    for (const Option& option : kOptions)
        std::fprintf(to, "  %-16s %s\n", option.name, option.summary);
    std::fprintf(to, "\nViše u priručniku: man kestrova\n");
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
    // The short form is mapped to the long one, so the table needs a single entry for both, and a
    // complaint about extra arguments after "-h" names "--help".
    const char* given = std::strcmp(argv[1], "-h") == 0 ? "--help" : argv[1];
    for (const Option& option : kOptions) {
        if (std::strcmp(given, option.name) != 0)
            continue;
        // Refused before anything runs: "--version x" prints no version and returns 64.
        if (argc > 2) {
            std::fprintf(stderr, "kestrova: %s ne prima argumente (višak: %s)\n", option.name, argv[2]);
            return kCommandLineUsageError;
        }
        // Qt derives its standard data and settings locations from these two names, so they are
        // set before the option's function runs.
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("kestrova"));
        QCoreApplication::setOrganizationName(QStringLiteral("Traven"));
        return option.run();
    }
    // The leading dash only chooses the wording. An empty argument has no dash and takes the
    // second message.
    if (argv[1][0] == '-')
        std::fprintf(stderr, "kestrova: nepoznata opcija „%s“\n\n", argv[1]);
    else
        std::fprintf(stderr, "kestrova: program ne prima argument „%s“\n\n", argv[1]);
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
    std::fputs("kestrova: nema ekrana na kojem bi se prikazao prozor programa (nije postavljena ni "
               "varijabla DISPLAY ni WAYLAND_DISPLAY). Pokrenite program u grafičkom okruženju.\n",
               stderr);
    return false;
}

namespace {

// Shared by the handler and DisplayOpening, so one DisplayOpening may exist at a time: a nested
// one would store displayOpeningHandler here, which would then call itself on the next message
// that is not fatal.
QtMessageHandler previousHandler = nullptr;

// Qt ends a program whose display it cannot open with a fatal message and an abort.
void displayOpeningHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (previousHandler)
            previousHandler(type, context, message);
        return;
    }
    std::fputs("kestrova: ekran nije moguće otvoriti, pa se prozor programa ne može prikazati. Provjerite "
               "varijable DISPLAY i WAYLAND_DISPLAY.\n",
               stderr);
    // Leaves at once, without static destructors or atexit handlers, and before Qt gets to its
    // abort. stderr is unbuffered, so the text above is already out.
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
