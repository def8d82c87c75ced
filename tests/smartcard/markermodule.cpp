// Leaves a line in the file $KESTROVA_MODULE_RAN (relative to the working directory) as soon as
// it is mapped, before any of its functions is called: proof that its code ran in the process.
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void markModuleRan()
{
    const char* path = std::getenv("KESTROVA_MODULE_RAN");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, "ran\n", 4);
        close(fd);
    }
}
