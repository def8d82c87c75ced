#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// A secret the program was given, and what to call it in a failure.
struct Secret {
    std::string name;
    std::string value;
};

// Every file below `roots` (followed recursively; missing roots are skipped) that holds one of
// `secrets`, as its text or as the lower-case hexadecimal of its bytes (as the trace writes
// byte strings): one "<path>: <name>" each. Secrets shorter than 8 characters are not looked
// for: a PIN like 1234 turns up in any hexadecimal dump.
std::vector<std::string> secretsFoundIn(const std::vector<std::filesystem::path>& roots,
                                        const std::vector<Secret>& secrets);

} // namespace e2e
