#pragma once

#include "config/configuration.h"
#include "config/secretstore.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Points both registry roots into a fresh temporary directory: the user hive below
// "home", the machine hives below "sys1" and "sys2" (searched in that order).
class HiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (dir.path() / "home").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", ((dir.path() / "sys1").string() + ":" + (dir.path() / "sys2").string()).c_str(), 1);
    }
    std::filesystem::path userFile(const std::string& rel) const { return dir.path() / "home/kestrova/registry" / rel; }
    std::filesystem::path machineFile(int n, const std::string& rel) const
    {
        return dir.path() / ("sys" + std::to_string(n)) / "kestrova/registry" / rel;
    }
    static void writeFile(const std::filesystem::path& path, const std::string& text)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    testutil::TempDir dir;
};

// HiveTest with a Secret Service that answers (scripts/test runs one), skipped without one;
// the proxy password's entry is removed after each test.
class SecretHiveTest : public HiveTest {
protected:
    void SetUp() override
    {
        HiveTest::SetUp();
        if (writeSecret(kProxySecret, "probe") != SecretStatus::Ok || deleteSecret(kProxySecret) != SecretStatus::Ok)
            GTEST_SKIP() << "no Secret Service answers on the session bus; run under dbus-run-session "
                            "with scripts/with-keyring (scripts/test does)";
    }
    void TearDown() override { deleteSecret(kProxySecret); }

    static inline const std::string kProxySecret = std::string(kSettingsKeyPath) + "\\ProxyPassword";
};
