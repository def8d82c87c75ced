// The application's message boxes for what the layers below report.
#include "diag/report.h"
#include "support/maindialog.h"
#include "support/test_util.h"
#include "ui/userreport.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>


namespace {

TEST(UserReportBox, AWarningIsABoxOverTheActiveModalWindowAndTheCallGoesOn)
{
    QDialog owner;
    testutil::SeenBox seen;
    bool returned = false;
    QTimer::singleShot(0, &owner, [&] {
        testutil::recordNextBox(seen, "the warning");
        showUserReport(UserReport{UserReport::Warning, "Lozinka nije sačuvana.", "Upozorenje", 0});
        returned = true;
        owner.accept();
    });
    owner.exec();
    EXPECT_TRUE(returned);
    EXPECT_EQ(seen.caption, "Upozorenje");
    EXPECT_EQ(seen.text, "Lozinka nije sačuvana.");
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.parent, &owner);
}

// What a fatal report's box showed; the box is answered at once.
testutil::SeenBox showFatal(const UserReport& report)
{
    testutil::SeenBox seen;
    testutil::recordNextBox(seen, "the fatal report");
    showUserReport(report);
    return seen;
}

// The box only: ending the program after it is the program's (app/fatal.h), so the call
// comes back. Without a caption the box is captioned with the application's name; what the
// report cannot keep elsewhere (certificates, say) is in its details, behind a Bosnian button.
TEST(UserReportBox, AFatalReportIsAnErrorBoxOwnedByNoWindowAndTheCallComesBack)
{
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrova test"));
    const testutil::SeenBox plain = showFatal(UserReport{UserReport::Fatal, "Unexpected system error:\nx", "Error", 1});
    EXPECT_TRUE(plain.seen);
    EXPECT_EQ(plain.caption, "Error");
    EXPECT_EQ(plain.text, "Unexpected system error:\nx");
    EXPECT_EQ(plain.icon, QMessageBox::Critical);
    EXPECT_EQ(plain.parent, nullptr);
    EXPECT_EQ(plain.details, "");

    EXPECT_EQ(showFatal(UserReport{UserReport::Fatal, "no module", "", -2}).caption, "Kestrova test");

    const testutil::SeenBox detailed = showFatal(UserReport{UserReport::Fatal, "writeCertificate: 6", "Error", 1,
                                                            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"});
    EXPECT_EQ(detailed.detailsButton, "Prikaži detalje...");
    EXPECT_EQ(detailed.details, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
}

} // namespace
