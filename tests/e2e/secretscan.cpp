/*
 * Searches directory trees for secrets by reading each regular file whole and looking for the
 * value as text and as hexadecimal.
 */
#include "secretscan.h"

#include "support/test_util.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

std::string lowerHex(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that bytes from 0x80 up give valid indexes: 0xE9 becomes digits[14] and
    // digits[9], "e9".
    for (const unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

} // namespace

std::vector<std::string> secretsFoundIn(const std::vector<fs::path>& roots, const std::vector<Secret>& secrets)
{
    std::vector<std::string> found;
    for (const fs::path& root : roots) {
        std::error_code error;
        // A root that cannot be opened sets `error` instead of throwing, and the loop ends for
        // that root alone.
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_regular_file(error))
                continue;
            const std::string content = testutil::readFile(it->path());
            for (const Secret& secret : secrets) {
                if (secret.value.size() < 8)
                    continue;
                if (content.find(secret.value) != std::string::npos
                    || content.find(lowerHex(secret.value)) != std::string::npos)
                    found.push_back(it->path().string() + ": " + secret.name);
            }
        }
    }
    return found;
}

} // namespace e2e
