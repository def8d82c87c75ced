// An LD_AUDIT library that turns the symbolic link $KESTROVA_FLIP_LINK (relative to the working
// directory) to $KESTROVA_FLIP_TO at the moment the dynamic loader is about to open a library
// named by that link or by a descriptor (/proc/self/fd/N): the attacker's flip between a
// program's check and its load, made to come at the worst time every time. Once.
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" unsigned la_version(unsigned)
{
    return LAV_CURRENT;
}

extern "C" char* la_objsearch(const char* name, uintptr_t*, unsigned flag)
{
    static bool flipped = false;
    const char* link = std::getenv("KESTROVA_FLIP_LINK");
    const char* target = std::getenv("KESTROVA_FLIP_TO");
    const std::string named = name;
    const std::string suffix = link ? std::string("/") + link : std::string();
    const bool byLink = link && named.size() > suffix.size() && named.compare(named.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!flipped && target && flag == LA_SER_ORIG && (byLink || named.starts_with("/proc/self/fd/"))) {
        flipped = true;
        const std::string temporary = std::string(link) + ".flip";
        if (symlink(target, temporary.c_str()) != 0 || rename(temporary.c_str(), link) != 0)
            std::perror("flip");
    }
    return const_cast<char*>(name);
}
