// Writes the executable's export lists from the table of exported functions, so that the
// names are kept in one place: a dynamic list (what the executable exports) and a version
// script (everything else stays local).
//   kestrova-exportlists <dynamic list> <version script>
#include "smartcard/pkcs11functions.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> exportedNames()
{
    std::vector<std::string> names;
#define KESTROVA_NAME(name, ...) names.push_back(#name);
    KESTROVA_PKCS11_OWN_EXPORTS(KESTROVA_NAME)
    KESTROVA_PKCS11_PLAIN_FUNCTIONS(KESTROVA_NAME)
    KESTROVA_PKCS11_UNBLOCK_PIN(KESTROVA_NAME)
#undef KESTROVA_NAME
    std::sort(names.begin(), names.end());
    return names;
}

bool write(const std::string& path, const std::vector<std::string>& names, bool versionScript)
{
    std::ofstream out(path, std::ios::trunc);
    out << "{\n";
    if (versionScript)
        out << "  global:\n";
    for (const std::string& name : names)
        out << (versionScript ? "    " : "  ") << name << ";\n";
    if (versionScript)
        out << "  local:\n    *;\n";
    out << "};\n";
    out.close();
    if (!out) {
        std::cerr << "kestrova-exportlists: cannot write " << path << '\n';
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: kestrova-exportlists <dynamic list> <version script>\n";
        return 2;
    }
    const std::vector<std::string> names = exportedNames();
    return write(argv[1], names, false) && write(argv[2], names, true) ? 0 : 1;
}
