// The application's message boxes for what the layers below report.
#include "diag/report.h"
#include "diag/trace.h"
#include "support/messageboxecho.h"
#include "support/test_util.h"
#include "ui/userreport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(UserReportBox, AWarningIsABoxOverTheActiveModalWindowAndTheCallGoesOn)
{
    QDialog owner;
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    bool returned = false;
    // The zero timer fires only once owner.exec() below runs its event loop, so the report is made
    // while owner is the active modal window.
    QTimer::singleShot(0, &owner, [&] {
        // The answer is armed before the report, because the box holds up showUserReport until
        // something closes it. The box's properties are copied while it is open, since the
        // expectations run later.
        testutil::answerNext<QMessageBox>("the warning", [&](QMessageBox* box) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            parent = box->parentWidget();
            box->accept();
        });
        showUserReport(UserReport{UserReport::Warning, "Lozinka nije sačuvana.", "Upozorenje", 0});
        // Set only when showUserReport comes back; accepting owner then ends the exec() below.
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

TEST(UserReportBox, AFatalReportIsAnErrorBoxThenTheEndWithItsCode)
{
    // EXPECT_EXIT runs this in a child process. Should showUserReport return, exit(0) gives a
    // status other than the expected 1 and the test fails.
    const auto run = [] {
        echoAndAnswerNextMessageBox();
        showUserReport(UserReport{UserReport::Fatal, "Unexpected system error:\nx", "Error", 1});
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "box \\[Error\\] Unexpected system error:\nx\nbox critical=1 owned=0 expected \\[[^]]*\\]\n");
}

TEST(UserReportBox, AFatalReportWithoutCaptionIsCaptionedWithTheApplicationsName)
{
    const auto run = [] {
        QApplication::setApplicationDisplayName(QStringLiteral("Kestrova test"));
        echoAndAnswerNextMessageBox();
        showUserReport(UserReport{UserReport::Fatal, "no module", "", -2});
        std::exit(0);
    };
    // A process's exit status keeps only the low eight bits, so the report's code -2 arrives as
    // 254.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(254),
                "box \\[Kestrova test\\] no module\nbox critical=1 owned=0 expected \\[Kestrova test\\]\n");
}

// What the program's fatal report cannot keep elsewhere (certificates, say) is in the box's
// details, to select and copy, behind a Bosnian button.
TEST(UserReportBox, AFatalReportCarriesItsDetailsForCopying)
{
    const auto run = [] {
        testutil::answerNext<QMessageBox>("the fatal report", [](QMessageBox* box) {
            QString button;
            // The button is found by its role, not by its text, so that the text itself can be
            // printed and checked.
            for (QAbstractButton* candidate : box->buttons())
                if (box->buttonRole(candidate) == QMessageBox::ActionRole)
                    button = candidate->text();
            // Only standard error and the exit status reach the parent process, so what the box
            // holds is printed for the pattern below.
            std::fprintf(stderr, "box [%s] button [%s] details [%s]\n", qPrintable(box->windowTitle()),
                         qPrintable(button), qPrintable(box->detailedText()));
            std::fflush(stderr);
            box->done(QMessageBox::Ok);
        });
        // The note and the details are set first, because fatalError ends the process.
        setFatalReportNote("Potvrde nisu sačuvane.");
        setFatalReportDetails("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
        fatalError("writeCertificate: %d", 6);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "box \\[Error\\] button \\[Prikaži detalje\\.\\.\\.\\] details \\[-----BEGIN CERTIFICATE-----\n"
                "MIIB\n-----END CERTIFICATE-----\n\\]");
}

} // namespace
