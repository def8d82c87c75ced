/*
 * Looks up one value in INI text, line by line, up to the first match. Both public functions only
 * choose the stream, a file or a string, and hand it to readProfileString, which does the parsing.
 * The result, be it a found value or the fallback, passes through the same length limit. Nothing
 * is kept between calls, so a changed file is seen by the next call.
 */
#include "smartcard/profilestring.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <istream>
#include <sstream>

namespace {

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string readProfileString(std::istream& in, bool opened, const std::string& section, const std::string& key,
                              const std::string& fallback, std::size_t size)
{
    const auto limited = [size](std::string value) {
        if (size == 0)
            return std::string();
        // Room for a terminating zero is counted in `size`, so 5 lets 4 characters through. Zero
        // is handled first because `size - 1` would wrap round to a huge number.
        if (value.size() > size - 1)
            value.resize(size - 1);
        return value;
    };

    if (!opened)
        return limited(fallback);

    bool inSection = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == ';')
            continue;
        if (text[0] == '[') {
            const auto close = text.find(']');
            // A header without `]` ends the current section, and a section that appears again
            // further down is searched too.
            inSection = close != std::string::npos && sameName(trimmed(text.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection)
            continue;
        const auto equals = text.find('=');
        if (equals == std::string::npos || !sameName(trimmed(text.substr(0, equals)), key))
            continue;
        std::string value = trimmed(text.substr(equals + 1));
        // Blanks inside the quotes survive since trimming came first; a lone quote character is
        // too short to be a pair and stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return limited(value);
    }
    return limited(fallback);
}

} // namespace

std::string getPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& fallback, const std::string& path,
                                    std::size_t size)
{
    std::ifstream in(path);
    return readProfileString(in, bool(in), section, key, fallback, size);
}

std::string profileStringOf(const std::string& text, const std::string& section, const std::string& key,
                            const std::string& fallback, std::size_t size)
{
    std::istringstream in(text);
    return readProfileString(in, true, section, key, fallback, size);
}
