// Preloaded into a program under test: records, at its start and at its end, whether the
// process may dump core (prctl PR_GET_DUMPABLE), as "start=N end=M" in the file named by
// $KESTROVA_DUMPABLE_PROBE.
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

namespace {

int atStart = -1;

__attribute__((constructor)) void probeStart()
{
    atStart = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
}

__attribute__((destructor)) void probeEnd()
{
    const char* path = std::getenv("KESTROVA_DUMPABLE_PROBE");
    if (std::FILE* file = path ? std::fopen(path, "w") : nullptr) {
        std::fprintf(file, "start=%d end=%d", atStart, prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
        std::fclose(file);
    }
}

} // namespace
