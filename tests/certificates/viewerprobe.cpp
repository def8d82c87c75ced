// Shows the DER certificate in the file named by its argument with viewCertificate, writes
// "viewCertificate <result>" and ends as a program ends: the temporary copies go only then.
#include "certificates/viewer.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: viewerprobe DER-FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> der{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::printf("viewCertificate %d\n", viewCertificate(der.data(), der.size()));
    return 0;
}
