// The application's message boxes for what the layers below report.
#include "diag/report.h"
#include "support/test_util.h"
#include "ui/userreport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>


namespace {

TEST(UserReportBox, AWarningIsABoxOverTheActiveModalWindowAndTheCallGoesOn)
{
    QDialog owner;
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    bool returned = false;
    QTimer::singleShot(0, &owner, [&] {
        testutil::answerNext<QMessageBox>("the warning", [&](QMessageBox* box) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            parent = box->parentWidget();
            box->accept();
        });
        showUserReport(UserReport{UserReport::Warning, "Lozinka nije sačuvana.", "Upozorenje", 0});
        returned = true;
        owner.accept();
    });
    owner.exec();
    EXPECT_TRUE(returned);
    EXPECT_EQ(caption, QStringLiteral("Upozorenje"));
    EXPECT_EQ(text, QStringLiteral("Lozinka nije sačuvana."));
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(parent, &owner);
}

// What a fatal report's box showed; the box is answered at once.
struct FatalBox {
    QString caption, text, detailsButton, details;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
};

FatalBox showFatal(const UserReport& report)
{
    FatalBox seen;
    testutil::answerNext<QMessageBox>("the fatal report", [&](QMessageBox* box) {
        seen.caption = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.parent = box->parentWidget();
        seen.details = box->detailedText();
        for (QAbstractButton* candidate : box->buttons())
            if (box->buttonRole(candidate) == QMessageBox::ActionRole)
                seen.detailsButton = candidate->text();
        box->done(QMessageBox::Ok);
    });
    showUserReport(report);
    return seen;
}

// The box only: ending the program after it is the program's (app/fatal.h), so the call
// comes back. Without a caption the box is captioned with the application's name; what the
// report cannot keep elsewhere (certificates, say) is in its details, behind a Bosnian button.
TEST(UserReportBox, AFatalReportIsAnErrorBoxOwnedByNoWindowAndTheCallComesBack)
{
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrova test"));
    const FatalBox plain = showFatal(UserReport{UserReport::Fatal, "Unexpected system error:\nx", "Error", 1});
    EXPECT_EQ(plain.caption, QStringLiteral("Error"));
    EXPECT_EQ(plain.text, QStringLiteral("Unexpected system error:\nx"));
    EXPECT_EQ(plain.icon, QMessageBox::Critical);
    EXPECT_EQ(plain.parent, nullptr);
    EXPECT_TRUE(plain.details.isEmpty());

    EXPECT_EQ(showFatal(UserReport{UserReport::Fatal, "no module", "", -2}).caption, QStringLiteral("Kestrova test"));

    const FatalBox detailed = showFatal(UserReport{UserReport::Fatal, "writeCertificate: 6", "Error", 1,
                                                   "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"});
    EXPECT_EQ(detailed.detailsButton, QStringLiteral("Prikaži detalje..."));
    EXPECT_EQ(detailed.details, QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"));
}

} // namespace
