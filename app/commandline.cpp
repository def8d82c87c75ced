#include "app/commandline.h"

#include "app/expirycheck.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace {

struct Option {
    const char* name;
    const char* summary; // one line, for a list of the options
    int (*run)();
};

const Option kOptions[] = {
    {"--check-expiry",
     "podsjeća na obnovu kada zapisane digitalne potvrde uskoro ističu "
     "(izlazni kod: 0 ništa, 1 uskoro ističu, 2 istekle, 3 ništa zapisano)",
     runExpiryCheck},
};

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
