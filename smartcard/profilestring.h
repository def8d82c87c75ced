#pragma once

#include <cstddef>
#include <string>

// Stands for GetPrivateProfileStringA: reads `key` of `section` from the INI file at
// `path`. Section and key names are compared without regard to case, the first match
// wins, the value loses surrounding blanks and one pair of enclosing quotes, and at most
// `size - 1` characters are returned. A missing file, section or key gives `fallback`.
std::string getPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& fallback, const std::string& path,
                                    std::size_t size);

// The same, from the INI file's text `text`.
std::string profileStringOf(const std::string& text, const std::string& section, const std::string& key,
                            const std::string& fallback, std::size_t size);
