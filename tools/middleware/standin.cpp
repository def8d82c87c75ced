// Stand-in for the card middleware's resident process, for tests and the demo. It stays
// until it is ended. With "--with-child" it first starts a child process named
// "personal-child" that stays as well. Once running it prints "<pid> <child pid or 0>".
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    pid_t child = 0;
    if (argc > 1 && std::strcmp(argv[1], "--with-child") == 0) {
        int ready[2];
        if (pipe(ready) != 0)
            return 1;
        child = fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            // A name of its own, so that only ending the parent's tree ends it.
            prctl(PR_SET_NAME, "personal-child");
            close(ready[0]);
            if (write(ready[1], "x", 1) != 1)
                return 1;
            close(ready[1]);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte;
        if (read(ready[0], &byte, 1) != 1)
            return 1;
        close(ready[0]);
    }
    std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(child));
    std::fflush(stdout);
    for (;;)
        pause();
}
