// The settings dialog by keyboard alone: Space turns the proxy on, Tab walks its fields, the
// values typed, Return saves them all (the password into the secret store); Escape saves
// nothing.
#include "ui/configurationdlg.h"

#include "service/credentials.h"
#include "config/secretstore.h"
#include "hive_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using testutil::press;
using testutil::type;

class SettingsKeyboardTest : public SecretHiveTest {
protected:
    QJsonObject stored() const
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(testutil::readFile(userFile("Software/Traven.json"))))
            .object()
            .value("Vovire")
            .toObject();
    }

    // Runs the dialog with `keys` pressed in it once it is the active window.
    static int run(const std::function<void(CConfigurationDlg&)>& keys)
    {
        CConfigurationDlg dialog;
        testutil::answerNextModal([&](QWidget*) {
            dialog.activateWindow();
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &dialog; }));
            keys(dialog);
        });
        return dialog.DoModal();
    }
};

TEST_F(SettingsKeyboardTest, SpaceTabTypingAndReturnSaveTheProxy)
{
    const int result = run([](CConfigurationDlg& dialog) {
        auto useProxy = dialog.itemAs<QCheckBox>(1043);
        EXPECT_EQ(QApplication::focusWidget(), useProxy);
        press(Qt::Key_Space);
        EXPECT_TRUE(useProxy->isChecked());
        const struct {
            int id;
            const char* text;
        } fields[] = {{1046, "proxy.example"}, {1047, "3128"}, {1051, "korisnik"}, {1052, "tajna"}};
        for (const auto& field : fields) {
            press(Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), dialog.item(field.id)) << field.id;
            press(Qt::Key_A, Qt::ControlModifier); // over what is there (the port's 8080)
            type(QString::fromLatin1(field.text));
        }
        testutil::savePicture(&dialog, "settings-keyboard");
        press(Qt::Key_Return);
    });
    EXPECT_EQ(result, platform::IDOK);
    EXPECT_EQ(stored(), (QJsonObject{{"EnableProxy", 1}, {"ProxyName", "proxy.example"}, {"ProxyPort", 3128},
                                     {"ProxyUsername", "korisnik"}}));
    std::string password;
    EXPECT_EQ(readSecret(kProxySecret, password), SecretStatus::Ok);
    EXPECT_EQ(password, "tajna");
}

TEST_F(SettingsKeyboardTest, EscapeSavesNothing)
{
    const int result = run([](CConfigurationDlg&) {
        press(Qt::Key_Space);
        press(Qt::Key_Tab);
        type(QStringLiteral("proxy.example"));
        press(Qt::Key_Escape);
    });
    EXPECT_EQ(result, platform::IDCANCEL);
    EXPECT_TRUE(stored().isEmpty());
}

} // namespace
