#include "app/commandline.h"

#include "app/expiry/expirycheck.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace {

struct Option {
    const char* name;
    const char* summary; // one line, for a list of the options
    int (*run)();
};

int printHelp();
int printVersion();

const Option kOptions[] = {
    {"--check-expiry",
     "podsjeća na obnovu kada zapisane digitalne potvrde uskoro ističu "
     "(izlazni kod: 0 ništa, 1 uskoro ističu, 2 istekle, 3 ništa zapisano)",
     runExpiryCheck},
    {"--help", "ispisuje ovaj pregled", printHelp},
    {"--version", "ispisuje verziju programa", printVersion},
};

int printHelp()
{
    std::printf("Upotreba: kestrova [OPCIJA]\n"
                "Obnavlja dvije lične digitalne potvrde na pametnoj kartici ili USB ključu TRAVEN CA.\n"
                "Bez opcije otvara prozor programa.\n\nOpcije:\n");
    for (const Option& option : kOptions)
        std::printf("  %-16s %s\n", option.name, option.summary);
    std::printf("\nViše u priručniku: man kestrova\n");
    return 0;
}

int printVersion()
{
    std::printf("Kestrova %s\n", KESTROVA_VERSION);
    return 0;
}

} // namespace

std::optional<int> runCommandLine(int argc, char** argv)
{
    if (argc < 2)
        return std::nullopt;
    for (const Option& option : kOptions) {
        if (std::strcmp(argv[1], option.name) != 0)
            continue;
        if (argc > 2) {
            std::fprintf(stderr, "kestrova: %s ne prima argumente (višak: %s)\n", option.name, argv[2]);
            return kCommandLineUsageError;
        }
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("kestrova"));
        QCoreApplication::setOrganizationName(QStringLiteral("Traven"));
        return option.run();
    }
    return std::nullopt;
}
