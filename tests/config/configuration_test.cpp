#include "config/configuration.h"
#include "config/secretstore.h"
#include "config/settingstexts.h"
#include "hive_fixture.h"
#include "platform/registry/registry.h"
#include "res/strings.h"
#include "support/privatebus.h"
#include "support/program.h"
#include "support/tracelog.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

// The settings of one test process live under their own key (and secret name). A child run of this program (runChild) is given
// its parent's key and settings folder, and goes on where the parent stands.
std::string keyName()
{
    const char* given = std::getenv("KESTROVA_TEST_KEY_NAME");
    return given ? given : "Vovire-" + std::to_string(getpid());
}
const std::string kKeyName = keyName();
const std::string kKeyPath = "Software\\Traven\\" + kKeyName;
const std::string kSecretName = kKeyPath + "\\ProxyPassword";

class ConfigurationTest : public HiveTest {
protected:
    void SetUp() override
    {
        HiveTest::SetUp();
        if (const char* given = std::getenv("KESTROVA_TEST_HIVE"))
            home = given;
        home_ = std::make_unique<testutil::ScopedEnv>("XDG_CONFIG_HOME", home.string());
        // A child run is given no store, or a locked one, by its parent.
        if (!std::getenv("KESTROVA_TEST_KEY_NAME"))
            USE_PRIVATE_SECRET_STORE();
    }

    std::filesystem::path settingsFile() const { return home / "kestrova/registry/Software/Traven.json"; }
    void writeSettings(const QJsonObject& values) const
    {
        writeFile(settingsFile(), QJsonDocument(QJsonObject{{QString::fromStdString(kKeyName), values}}).toJson().toStdString());
    }
    // The values of the settings key as stored; an absent key is a failure.
    QJsonObject storedSettings() const
    {
        const QJsonObject keys = QJsonDocument::fromJson(QByteArray::fromStdString(testutil::readFile(settingsFile()))).object();
        EXPECT_TRUE(keys.contains(QString::fromStdString(kKeyName)));
        return keys.value(QString::fromStdString(kKeyName)).toObject();
    }
    static bool storeAnswers()
    {
        if (writeSecret(kSecretName, "probe") != SecretStatus::Ok)
            return false;
        return deleteSecret(kSecretName) == SecretStatus::Ok;
    }

    std::filesystem::path home = dir.path() / "home";

private:
    std::unique_ptr<testutil::ScopedEnv> home_;
};

#define REQUIRE_SECRET_STORE() ASSERT_TRUE(storeAnswers()) << "the private secret store does not answer"

// What the test main does at the end of every test: the private store gives up every secret of
// the program's service, so that no test meets what another left.
TEST(PrivateSecretStore, ClearingTakesEverySecretOfTheProgramAway)
{
    USE_PRIVATE_SECRET_STORE();
    ASSERT_EQ(writeSecret("Software\\Probe\\One", "1"), SecretStatus::Ok);
    ASSERT_EQ(writeSecret("Software\\Probe\\Two", "2"), SecretStatus::Ok);
    std::string error;
    ASSERT_TRUE(testutil::clearPrivateSecretStore(error)) << error;
    std::string value;
    EXPECT_EQ(readSecret("Software\\Probe\\One", value), SecretStatus::NotFound);
    EXPECT_EQ(readSecret("Software\\Probe\\Two", value), SecretStatus::NotFound);
}

TEST_F(ConfigurationTest, NewKeyHoldsTheDefaultsAndIsLeftEmpty)
{
    CConfiguration config(kKeyPath);
    EXPECT_EQ(config.enableProxy, 0u);
    EXPECT_EQ(config.proxyName, "");
    EXPECT_EQ(config.proxyPort, 8080u);
    EXPECT_EQ(config.proxyUsername, "");
    EXPECT_EQ(config.proxyPassword, "");
    EXPECT_EQ(config.httpsServer, loadString(StringId::HttpsServiceAddress));
    EXPECT_FALSE(config.httpsServer.empty());
    EXPECT_EQ(config.keyPath, kKeyPath);
    EXPECT_TRUE(storedSettings().isEmpty());
}

// A look at the settings in force (a diagnosis') makes no key, moves no password, saves nothing.
TEST_F(ConfigurationTest, AReadOnlyLoadChangesNothing)
{
    REQUIRE_SECRET_STORE();
    EXPECT_EQ(CConfiguration(kKeyPath, CConfiguration::Access::ReadOnly).proxyPort, 8080u);
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    writeSettings({{"ProxyPassword", "stara"}, {"ProxyName", "p"}});
    const std::string text = testutil::readFile(settingsFile());
    CConfiguration config(kKeyPath, CConfiguration::Access::ReadOnly);
    EXPECT_EQ(config.proxyPassword, "stara");
    config.proxyName = "changed";
    config.Save();
    EXPECT_EQ(testutil::readFile(settingsFile()), text);
    std::string secret;
    EXPECT_EQ(readSecret(kSecretName, secret), SecretStatus::NotFound);
}

TEST_F(ConfigurationTest, SaveWritesFourValuesAndPutsThePasswordIntoTheSecretStore)
{
    REQUIRE_SECRET_STORE();
    {
        CConfiguration config(kKeyPath);
        config.enableProxy = 1;
        config.proxyName = "proxy.example";
        config.proxyPort = 3128;
        config.proxyUsername = "korisnik";
        config.proxyPassword = "tajna šifra";
        config.Save();
    }
    EXPECT_EQ(storedSettings(), (QJsonObject{{"ProxyName", "proxy.example"}, {"ProxyUsername", "korisnik"},
                                             {"ProxyPort", 3128}, {"EnableProxy", 1}}));
    std::string secret;
    ASSERT_EQ(readSecret(kSecretName, secret), SecretStatus::Ok);
    EXPECT_EQ(secret, "tajna šifra");

    CConfiguration loaded(kKeyPath);
    EXPECT_EQ(loaded.enableProxy, 1u);
    EXPECT_EQ(loaded.proxyName, "proxy.example");
    EXPECT_EQ(loaded.proxyPort, 3128u);
    EXPECT_EQ(loaded.proxyUsername, "korisnik");
    EXPECT_EQ(loaded.proxyPassword, "tajna šifra");

    loaded.proxyPassword.clear();
    loaded.Save();
    EXPECT_EQ(readSecret(kSecretName, secret), SecretStatus::NotFound);
    EXPECT_EQ(CConfiguration(kKeyPath).proxyPassword, "");
}

// A plain-text password an earlier version left in the settings goes into the secret store, and
// out of the settings file, as the program starts or at the first load that reaches a store;
// the trace says so, never what the password is.
TEST_F(ConfigurationTest, PasswordLeftInTheRegistryIsMovedToTheSecretStoreOnceOneAnswers)
{
    REQUIRE_SECRET_STORE();
    testutil::ScopedCwd cwd(dir.path());
    std::filesystem::create_directory("log");
    const struct {
        const char* name;
        const char* plain;
        const char* stored; // in the store before; null: none
        const char* used;   // the password that counts, in the store after
        const char* traced;
    } cases[] = {
        {"store holds none", "stara lozinka", nullptr, "stara lozinka",
         "Proxy password moved from the settings file into the secret store"},
        {"store holds one", "stara lozinka", "iz spremišta", "iz spremišta",
         "Plain-text proxy password removed from the settings file: the secret store holds the password"},
        {"empty", "", nullptr, "", "Empty plain-text proxy password removed from the settings file"},
    };
    const struct {
        const char* name;
        std::function<void()> move;
    } moments[] = {
        {"at start", [] { movePlainProxyPassword(kKeyPath); }},
        {"at load", [] { CConfiguration config(kKeyPath); }},
    };
    for (const auto& moment : moments) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(moment.name) + ": " + c.name);
            deleteSecret(kSecretName);
            if (c.stored) {
                ASSERT_EQ(writeSecret(kSecretName, c.stored), SecretStatus::Ok);
            }
            writeSettings({{"ProxyPassword", c.plain}, {"ProxyName", "p"}});
            std::filesystem::remove("log/trace.log");

            moment.move();
            EXPECT_EQ(storedSettings(), (QJsonObject{{"ProxyName", "p"}}));
            std::string secret;
            EXPECT_EQ(readSecret(kSecretName, secret), *c.used ? SecretStatus::Ok : SecretStatus::NotFound);
            EXPECT_EQ(secret, c.used);
            const std::vector<std::string> trace = testutil::traceMessages(testutil::readFile("log/trace.log"));
            EXPECT_EQ(trace, std::vector<std::string>{c.traced});
            EXPECT_EQ(CConfiguration(kKeyPath).proxyPassword, c.used);
        }
    }
}

// HTTPSServer is read but never written: absent stays absent, empty stays empty. The service
// address is the https default for both.
TEST_F(ConfigurationTest, HttpsServerIsReadButNeverWritten)
{
    struct Case {
        const char* name;
        QJsonObject stored;
        std::string loaded;
        std::string address;
    } cases[] = {
        {"absent", {}, loadString(StringId::HttpsServiceAddress), loadString(StringId::HttpsServiceAddress)},
        {"empty", {{"HTTPSServer", ""}}, "", loadString(StringId::HttpsServiceAddress)},
        {"set", {{"HTTPSServer", "https://elsewhere.example/ws"}}, "https://elsewhere.example/ws",
         "https://elsewhere.example/ws"},
    };
    ASSERT_EQ(loadString(StringId::HttpsServiceAddress).rfind("https://", 0), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(c.stored);
        for (int save = 0; save < 2; ++save) {
            CConfiguration config(kKeyPath);
            EXPECT_EQ(config.httpsServer, c.loaded);
            EXPECT_EQ(serviceAddress(config), c.address);
            config.httpsServer = "https://changed.example/";
            config.Save();
        }
        EXPECT_EQ(storedSettings().value("HTTPSServer"), c.stored.value("HTTPSServer"));
        EXPECT_EQ(storedSettings().contains("HTTPSServer"), c.stored.contains("HTTPSServer"));
    }
}

TEST_F(ConfigurationTest, ValuesAreLoadedUncheckedWithinTheTextBuffer)
{
    const std::string text999(999, 'a');
    struct Case {
        const char* name;
        QJsonObject stored;
        std::function<void(const CConfiguration&)> check;
    } cases[] = {
        {"port 0", {{"ProxyPort", 0}}, [](auto& c) { EXPECT_EQ(c.proxyPort, 0u); }},
        {"port 70000", {{"ProxyPort", 70000}}, [](auto& c) { EXPECT_EQ(c.proxyPort, 70000u); }},
        {"enable 2", {{"EnableProxy", 2}}, [](auto& c) { EXPECT_EQ(c.enableProxy, 2u); }},
        {"999 characters", {{"ProxyName", QString::fromStdString(text999)}},
         [&](auto& c) { EXPECT_EQ(c.proxyName, text999); }},
        {"1000 characters", {{"ProxyName", QString(1000, 'b')}, {"HTTPSServer", QString(1000, 'c')}},
         [](auto& c) {
             EXPECT_EQ(c.proxyName, "");
             EXPECT_EQ(c.httpsServer, loadString(StringId::HttpsServiceAddress));
         }},
        {"zero byte", {{"ProxyUsername", QString::fromUtf8("ime\0rest", 8)}},
         [](auto& c) { EXPECT_EQ(c.proxyUsername, "ime"); }},
        {"number as text", {{"ProxyName", 5}}, [](auto& c) { EXPECT_EQ(c.proxyName, ""); }},
        {"text as number", {{"ProxyPort", "3128"}}, [](auto& c) { EXPECT_EQ(c.proxyPort, 8080u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(c.stored);
        c.check(CConfiguration(kKeyPath));
    }
}

// The 999-character limit counts characters of the ANSI code page, one each, not the two
// bytes UTF-8 takes for each of "čćđšž".
TEST_F(ConfigurationTest, BosnianTextsUpToTheLimitSurviveSaveAndLoad)
{
    const auto bosnian = [](std::size_t characters) {
        static const char* const letters[] = {"č", "ć", "đ", "š", "ž", "Č", "Ć", "Đ", "Š", "Ž"};
        std::string text;
        for (std::size_t i = 0; i < characters; ++i)
            text += letters[i % std::size(letters)];
        return text;
    };
    for (std::size_t length : {500u, 999u}) {
        SCOPED_TRACE(length);
        const std::string text = bosnian(length);
        {
            CConfiguration config(kKeyPath);
            config.proxyName = text;
            config.proxyUsername = text;
            config.Save();
        }
        // The service address is never saved; put there by other means, it loads the same.
        QJsonObject values = storedSettings();
        values.insert("HTTPSServer", QString::fromStdString(text));
        writeSettings(values);
        const CConfiguration loaded(kKeyPath);
        EXPECT_EQ(loaded.proxyName, text);
        EXPECT_EQ(loaded.proxyUsername, text);
        EXPECT_EQ(loaded.httpsServer, text);
    }
    writeSettings({{"ProxyName", QString::fromStdString(bosnian(1000))}});
    EXPECT_EQ(CConfiguration(kKeyPath).proxyName, "");
}

TEST_F(ConfigurationTest, CorruptSettingsFileGivesTheDefaultsAndIsNotOverwritten)
{
    const std::string text = "{\"" + kKeyName + "\": {\"ProxyName\": \"kept\", ";
    writeFile(settingsFile(), text);
    CConfiguration config(kKeyPath);
    EXPECT_EQ(config.proxyName, "");
    EXPECT_EQ(config.proxyPort, 8080u);
    EXPECT_EQ(config.httpsServer, loadString(StringId::HttpsServiceAddress));
    config.proxyName = "new";
    config.Save();
    EXPECT_EQ(testutil::readFile(settingsFile()), text);
}

// Runs this test program again, for the one child test named, in an environment without a
// usable secret store (or on the bus `lockedStore`, whose store is locked), on this test's
// settings key and folder; the child's result is the test's.
void runChild(const char* test, const std::filesystem::path& home, const QString& lockedStore = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY"); // no keyring unlock prompt may wait for a user
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KESTROVA_TEST_KEY_NAME", QString::fromStdString(kKeyName));
    env.insert("KESTROVA_TEST_HIVE", QString::fromStdString(home.string()));
    env.insert("DBUS_SESSION_BUS_ADDRESS", lockedStore.isEmpty() ? "unix:path=/nonexistent/kestrova-test-bus" : lockedStore);
    const testutil::ProgramRun child = testutil::runOwnTest(QStringLiteral("SecretStoreChild.%1").arg(test), env, 120000);
    EXPECT_TRUE(testutil::passedOneTest(child));
}

TEST_F(ConfigurationTest, WithoutASecretStoreTheLatestPasswordServesThisRunOnly)
{
    runChild("DISABLED_ChangeWithoutStore", home);
    runChild("DISABLED_NextRunWithoutStore", home);
}

TEST_F(ConfigurationTest, WithALockedSecretStoreTheLatestPasswordServesThisRunOnly)
{
    // A second private bus and keyring whose login collection is locked before the child runs.
    testutil::PrivateSecretStore locked;
    ASSERT_TRUE(locked.ready()) << locked.error();
    std::string error;
    ASSERT_TRUE(locked.lock(error)) << error;
    runChild("DISABLED_ChangeWithoutStore", home, locked.address());
}

// A password the store still holds from before is outdated once the user changed it while
// the store did not answer; the next save with a store clears it there too.
TEST_F(ConfigurationTest, AStoredPasswordOutdatedWhileTheStoreWasAwayIsNotUsed)
{
    REQUIRE_SECRET_STORE();
    ASSERT_EQ(writeSecret(kSecretName, "prije"), SecretStatus::Ok);
    runChild("DISABLED_ChangeWithoutStore", home);

    CConfiguration config(kKeyPath);
    EXPECT_EQ(config.proxyPassword, "");
    config.Save();
    std::string secret;
    EXPECT_EQ(readSecret(kSecretName, secret), SecretStatus::NotFound);
    EXPECT_EQ(storedSettings(), (QJsonObject{{"ProxyName", "proxy.example"}, {"ProxyUsername", ""},
                                             {"ProxyPort", 8080}, {"EnableProxy", 0}}));

    config.proxyPassword = "nova";
    config.Save();
    EXPECT_EQ(CConfiguration(kKeyPath).proxyPassword, "nova");
}

TEST_F(ConfigurationTest, ChangingOrClearingThePasswordLeavesNoOlderOneAnywhere)
{
    REQUIRE_SECRET_STORE();
    struct Case {
        const char* name;
        std::string entered;
    } cases[] = {{"changed", "nova"}, {"cleared", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings({{"ProxyPassword", "stara"}});
        ASSERT_EQ(writeSecret(kSecretName, "iz spremišta"), SecretStatus::Ok);
        CConfiguration config(kKeyPath);
        EXPECT_EQ(config.proxyPassword, "iz spremišta");
        config.proxyPassword = c.entered;
        config.Save();
        EXPECT_FALSE(storedSettings().contains("ProxyPassword"));
        std::string secret;
        EXPECT_EQ(readSecret(kSecretName, secret), c.entered.empty() ? SecretStatus::NotFound : SecretStatus::Ok);
        EXPECT_EQ(secret, c.entered);
        EXPECT_EQ(CConfiguration(kKeyPath).proxyPassword, c.entered);
    }
}

// Run only by runChild, where no secret store will take the password.
class SecretStoreChild : public ConfigurationTest {};

TEST_F(SecretStoreChild, DISABLED_ChangeWithoutStore)
{
    ASSERT_EQ(writeSecret(kSecretName, "x"), SecretStatus::Unavailable);
    // Nowhere to move it: it stays, and serves, in a file that is the user's alone.
    for (const auto& move : {std::function<void()>([] { movePlainProxyPassword(kKeyPath); }),
                             std::function<void()>([] { CConfiguration config(kKeyPath); })}) {
        writeSettings({{"ProxyPassword", "stara"}});
        std::filesystem::permissions(settingsFile(), std::filesystem::perms(0644));
        move();
        EXPECT_EQ(storedSettings().value("ProxyPassword"), "stara");
        EXPECT_EQ(std::filesystem::status(settingsFile()).permissions(), std::filesystem::perms(0600));
    }
    QStringList notices;
    auto answer = [&notices](QWidget* modal) {
        if (auto box = qobject_cast<QMessageBox*>(modal)) {
            notices << box->windowTitle() + "|" + box->text();
            box->accept();
        }
    };
    struct Step {
        const char* name;
        std::string loaded;
        std::optional<std::string> entered; // none: left as loaded
        bool notice;
    } steps[] = {
        // An old plain-text password serves as long as the user leaves it as it is.
        {"unchanged", "stara", std::nullopt, false},
        {"changed", "stara", "nova", true},
        {"kept for the run", "nova", std::nullopt, false},
        {"cleared", "nova", "", false},
        {"cleared for the run", "", std::nullopt, false},
        {"changed again", "", "treća", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        CConfiguration config(kKeyPath);
        EXPECT_EQ(config.proxyPassword, step.loaded);
        config.proxyName = "proxy.example";
        if (step.entered)
            config.proxyPassword = *step.entered;
        const qsizetype before = notices.size();
        if (step.notice)
            testutil::answerNextModal(answer);
        config.Save();
        EXPECT_EQ(notices.size() - before, step.notice ? 1 : 0);
    }
    for (const QString& notice : notices)
        EXPECT_EQ(notice.toStdString(), loadString(StringId::Notice) + "|" + kPasswordNotStoredText);
    // Everything else is saved; neither the new password nor the old one is in the file.
    EXPECT_EQ(storedSettings(), (QJsonObject{{"ProxyName", "proxy.example"}, {"ProxyUsername", ""},
                                             {"ProxyPasswordOutdated", 1}, {"ProxyPort", 8080}, {"EnableProxy", 0}}));
}

TEST_F(SecretStoreChild, DISABLED_NextRunWithoutStore)
{
    ASSERT_EQ(writeSecret(kSecretName, "x"), SecretStatus::Unavailable);
    EXPECT_EQ(CConfiguration(kKeyPath).proxyPassword, "");
}

} // namespace
