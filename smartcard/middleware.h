#pragma once

#include <string>
#include <vector>

// Image name of the card middleware's resident process on this platform.
inline constexpr const char* kPersonalImageName = "personal";

// The installed middleware versions: the sub key names of
// HKEY_LOCAL_MACHINE "SOFTWARE\SmartTrust\SmartTrust Personal", in registry order.
std::vector<std::string> listPersonalVersions();

// The highest of the versions as "%d.%d.%d"; names that are not three dot-separated numbers
// from 0 to 999 are skipped. Empty when none is left.
std::string pickHighestVersion(const std::vector<std::string>& versions);

// The install directory of Nexus Personal from the registry; empty when not installed.
std::string getPersonalInstallDir();

// Ends the resident process with its children, waits until they are gone, and starts it
// again from the install directory. No failure is reported.
void restartPersonal();
