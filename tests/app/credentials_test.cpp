// The service credentials: where they are configured, the checks made before a call, and the
// password buffer.
#include "config/configuration.h"
#include "service/credentials.h"
#include "config/secretstore.h"
#include "platform/registry/registry.h"
#include "support/privatebus.h"
#include "support/test_util.h"
#include "support/testpki.h"

#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testutil::ScopedEnv;

namespace {

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string whyNot;
        pki = testutil::testPki(&whyNot);
        ASSERT_TRUE(pki) << whyNot;
    }

    std::string file(const char* name, const std::string& content) const
    {
        const fs::path path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::string pkiText(const char* name) const { return testutil::readFile(pki->file(name)); }

    // Sets values in the machine hive through the administrator's command.
    void setMachineValues(const QStringList& assignments) const
    {
        std::filesystem::create_directories(dir.path() / "machine");
        const testutil::ProgramRun run = testutil::runProgram(
            QStringLiteral(KESTROVA_REGISTRY_TOOL),
            QStringList{QStringLiteral("set"), QString::fromStdString((dir.path() / "machine").string()),
                        QStringLiteral("Software\\Traven\\Vovire")}
                + assignments);
        ASSERT_TRUE(run.succeeded()) << run.report();
    }

    const testutil::TestPki* pki = nullptr;
    testutil::TempDir dir;
    ScopedEnv user_{"XDG_CONFIG_HOME", (dir.path() / "user").string()};
    ScopedEnv machine_{"XDG_CONFIG_DIRS", (dir.path() / "machine").string()};
};

TEST_F(CredentialsTest, MachineSettingsNameTheFilesAndTheUserMayOverrideThem)
{
    EXPECT_EQ(writeClientKeyFile(), "");
    EXPECT_EQ(writeCaCertificateFile(), "");

    setMachineValues({"ClientKeyFile=/etc/kestrova/client.pem", "CaCertificateFile=/etc/kestrova/ca.pem"});
    EXPECT_EQ(writeClientKeyFile(), "/etc/kestrova/client.pem");
    EXPECT_EQ(writeCaCertificateFile(), "/etc/kestrova/ca.pem");

    platform::RegistryKey key;
    ASSERT_EQ(key.create(platform::RegistryRoot::CurrentUser, kSettingsKeyPath), platform::RegistrySuccess);
    key.setValue(kClientKeyFileValue, platform::RegistryValue::fromText("/home/ana/client.pem"));
    key.setValue(kCaCertificateFileValue, platform::RegistryValue::fromText(""));
    EXPECT_EQ(writeClientKeyFile(), "/home/ana/client.pem");
    // Present but empty in the user's settings: deliberately not configured.
    EXPECT_EQ(writeCaCertificateFile(), "");
}

TEST_F(CredentialsTest, GoodCredentialsPass)
{
    EXPECT_EQ(checkServiceCredentials(pki->file("client-bundle.pem"), pki->file("ca.pem"), pki->clientPassword.c_str()), "");
    // An unencrypted key needs no password.
    const std::string plain = file("plain.pem", pkiText("server.key") + pkiText("server.pem"));
    EXPECT_EQ(checkServiceCredentials(plain, pki->file("ca.pem"), ""), "");
}

TEST_F(CredentialsTest, EachUnusableSettingIsNamedWithWhatIsWrong)
{
    const std::string bundle = pki->file("client-bundle.pem");
    const std::string ca = pki->file("ca.pem");
    const std::string password = pki->clientPassword;
    fs::create_directories(dir.path() / "folder");
    ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string keyFile, caFile, password, expected;
    } cases[] = {
        {"key not configured", "", ca, password, "The setting ClientKeyFile is not set"},
        {"key missing", (dir.path() / "none.pem").string(), ca, password, "cannot be found: No such file or directory"},
        {"key is a folder", (dir.path() / "folder").string(), ca, password, "is a directory"},
        {"key unreadable", "/proc/self/mem", ca, password, "cannot be read: Input/output error"},
        // Read without waiting for a writer.
        {"key is a pipe", (dir.path() / "pipe").string(), ca, password, "is not a regular file."},
        {"key far too large", file("large.pem", "-----BEGIN PRIVATE KEY-----\n" + std::string(2 << 20, 'A')), ca,
         password, "is too large for a key or certificate file (2097180 bytes)."},
        {"key not PEM", file("garbage.pem", "\x30\x82\x01\x00 binary"), ca, password, "is not a PEM file"},
        {"key file without key", file("cert-only.pem", pkiText("client.pem")), ca, password, "holds no private key"},
        {"encrypted key, no password", bundle, ca, "", "holds an encrypted private key, and no password for it is stored"},
        {"encrypted key, wrong password", bundle, ca, "wrong", "that the password stored in the secret store"},
        {"key without certificate", file("key-only.pem", pkiText("client.key")), ca, password, "holds no certificate beside"},
        {"key of another certificate", file("mixed.pem", pkiText("client.key") + pkiText("server.pem")), ca, password,
         "holds a private key that does not belong to its certificate"},
        {"CA not configured", bundle, "", password, "The setting CaCertificateFile is not set"},
        {"CA missing", bundle, (dir.path() / "none-ca.pem").string(), password, "CaCertificateFile"},
        {"CA not PEM", bundle, file("ca.der", "\x30\x82"), password, "is not a PEM file"},
        {"CA without certificate", bundle, file("ca-key.pem", pkiText("server.key")), password, "holds no certificate."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = checkServiceCredentials(c.keyFile, c.caFile, c.password.c_str());
        EXPECT_THAT(problem, HasSubstr(c.expected));
        // The detail names the setting it is about.
        const bool aboutCa = std::string(c.name).rfind("CA", 0) == 0;
        EXPECT_THAT(problem, HasSubstr(aboutCa ? "CaCertificateFile" : "ClientKeyFile"));
    }
}

TEST(KeyPasswordText, ComesFromTheSecretStore)
{
    USE_PRIVATE_SECRET_STORE();
    const std::string name = std::string(kSettingsKeyPath) + "\\" + kClientKeyPasswordName;
    ASSERT_EQ(writeSecret(name, "geheim-ä"), SecretStatus::Ok) << "the private secret store does not answer";
    EXPECT_STREQ(readKeyPasswordText().c_str(), "geheim-ä");
    // At most 255 bytes of a longer one.
    ASSERT_EQ(writeSecret(name, std::string(300, 'p')), SecretStatus::Ok);
    EXPECT_EQ(std::string(readKeyPasswordText().c_str()), std::string(255, 'p'));
    ASSERT_EQ(deleteSecret(name), SecretStatus::Ok);
    EXPECT_TRUE(readKeyPasswordText().empty());
}

} // namespace
