/*
 * Reads text values and sub key names through a single key that the constructor opens and the
 * destructor closes; the status of the open stays in lastStatus_ until ReadValue replaces it with
 * that of its query.
 */
#include "smartcard/registry.h"

CRegistry::CRegistry(platform::RegistryRoot root, const std::string& subKey)
{
    lastStatus_ = key_.open(root, subKey);
}

CRegistry::~CRegistry()
{
    key_.close();
}

std::string CRegistry::ReadValue(const char* name)
{
    if (!name)
        return {};
    platform::RegistryValue value;
    lastStatus_ = key_.queryValue(name, value);
    if (lastStatus_ != platform::RegistrySuccess)
        return {};
    std::string data = value.data();
    // Five bytes holding `card` and a zero become the four of `card`; pop_back on an empty string
    // would be undefined.
    if (!data.empty())
        data.pop_back();
    return data;
}

std::vector<std::string> CRegistry::EnumSubKeys()
{
    std::vector<std::string> names;
    if (!key_.isOpen())
        return names;
    // Longer names do not fit the enumeration buffer of 260 bytes; they are skipped.
    constexpr size_t maxName = 259;
    std::vector<std::string> all;
    if (key_.subKeyNames(all) != platform::RegistrySuccess)
        return names;
    for (std::string& name : all)
        if (name.size() <= maxName)
            names.push_back(std::move(name));
    return names;
}
