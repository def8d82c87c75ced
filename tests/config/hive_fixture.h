#pragma once

#include "config/configuration.h"
#include "config/secretstore.h"
#include "support/privatebus.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

// Points both registry roots into a fresh temporary directory: the user hive below
// "home", the machine hives below "sys1" and "sys2" (searched in that order).
class HiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = std::make_unique<testutil::ScopedEnv>("XDG_CONFIG_HOME", (dir.path() / "home").string());
        machine_ = std::make_unique<testutil::ScopedEnv>(
            "XDG_CONFIG_DIRS", (dir.path() / "sys1").string() + ":" + (dir.path() / "sys2").string());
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

private:
    std::unique_ptr<testutil::ScopedEnv> home_;
    std::unique_ptr<testutil::ScopedEnv> machine_;
};

// HiveTest with the test program's private secret store (emptied after each test by the
// test main).
class SecretHiveTest : public HiveTest {
protected:
    void SetUp() override
    {
        HiveTest::SetUp();
        USE_PRIVATE_SECRET_STORE();
        ASSERT_EQ(writeSecret(kProxySecret, "probe"), SecretStatus::Ok) << "the private secret store does not answer";
        ASSERT_EQ(deleteSecret(kProxySecret), SecretStatus::Ok) << "the private secret store does not answer";
    }

    static inline const std::string kProxySecret = std::string(kSettingsKeyPath) + "\\ProxyPassword";
};
