/*
 * Runs the main dialog's start-up against private test cards and checks the fields, the kept card
 * data, the windows that come and the trace. Tests with the dialog in this process queue a handler
 * for the next modal window and then call DoModal, so the handler's checks run while that window
 * is open. A handler that leads to a further window queues that window's handler first. The trace
 * and the dialog's members are compared once DoModal has returned. One test starts the executable
 * itself and follows it through the trace alone.
 */
#include "app/renewal/carddata.h"
#include "app/kestrovadlg.h"
#include "app/renewal/validity.h"
#include "certificates/certificate.h"
#include "ui/cardwaitdlg.h"
#include "ui/certmgrdialog.h"
#include "res/strings.h"
#include "support/fakeopener.h"
#include "support/maindialog.h"
#include "support/test_util.h"
#include "support/tracelog.h"
#include "support/virtualcard.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTest>
#include <QTreeWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdio.h>
#include <cstdlib>
#include <fstream>

namespace {

// Messages that must appear in the trace in this order, each whole and as it stands.
void expectTraceInOrder(const std::string& trace, const std::vector<std::string>& messages)
{
    std::vector<std::string> patterns;
    // messagesFollow takes patterns, so each message is escaped first; otherwise the dots in
    // "Loading PKCS#11 library..." would match any character.
    for (const auto& message : messages)
        patterns.push_back(testutil::regexLiteral(message));
    EXPECT_TRUE(testutil::messagesFollow(testutil::traceMessages(trace), patterns)) << trace;
}

// Gives what follows `prefix` on the first trace line that has it right after a blank, without the
// line end; empty when there is none. With "Card id: " and a line ending in " Card id: 123" it
// gives "123".
std::string lineAfter(const std::string& trace, const std::string& prefix)
{
    const auto at = trace.find(" " + prefix);
    if (at == std::string::npos)
        return {};
    // `at` is the position of the blank, so one more character is stepped over before the prefix.
    const auto start = at + 1 + prefix.size();
    // On a last line without a line end, find gives npos; the count then reaches past the text,
    // and substr stops at its end.
    return trace.substr(start, trace.find('\n', start) - start);
}

using CardStart = ::testing::Test;

TEST_F(CardStart, FillsHolderAndOldCertificateFromCertificateZero)
{
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    CKestrovaDlg dlg;
    // The handler has to be queued before DoModal, which returns only after the handler has closed
    // the dialog.
    testutil::answerNextModal([&](QWidget*) {
        const struct {
            int id;
            const char* text;
        } shown[] = {
            {1000, "Amra"}, {1017, "Begić"}, {1001, "Kestrova Test d.o.o."}, {1002, "amra.begic@example.ba"},
            {1003, "Kestrova Old Test CA"}, {1023, ""}, {1010, ""}, {1011, ""}, {1012, ""},
        };
        for (const auto& c : shown)
            EXPECT_EQ(dlg.itemText(c.id), c.text) << c.id;
        // Serial and validity are compared with the dialog's own members here; further down those
        // members are checked against certificate zero itself, which closes the chain from card to
        // field.
        EXPECT_EQ(dlg.itemText(1004), dlg.m_oldSerial);
        EXPECT_EQ(dlg.itemText(1005), dlg.m_oldValidity);
        EXPECT_FALSE(dlg.itemAs<QLineEdit>(1002)->isReadOnly());
        EXPECT_TRUE(dlg.item(1)->isEnabled());
        // At start-up the dialog leaves these controls disabled, among them 1023 and 1010 to 1012,
        // the fields found empty above.
        for (int id : {1034, 1035, 1036, 1037, 1038, 1023, 1010, 1011, 1012, 1020})
            EXPECT_FALSE(dlg.item(id)->isEnabled()) << id;
        testutil::savePicture(&dlg, "main-dialog-card");
        dlg.close();
    });
    dlg.DoModal();

    const CardData& data = dlg.m_card;
    // An ASSERT, because the lines below index the first certificate and would read outside an
    // empty list.
    ASSERT_EQ(data.certificates.size(), 2u);
    const CCertificate holder(data.certificates[0].certificate);
    EXPECT_TRUE(hasCertificateKeyUsage(data.certificates[0].certificate, CERT_DIGITAL_SIGNATURE_KEY_USAGE));
    EXPECT_FALSE(dlg.m_oldSerial.empty());
    EXPECT_EQ(dlg.m_oldSerial, holder.serialNumberHex());
    EXPECT_EQ(dlg.m_oldValidity, formatValidity(holder.notAfter()));
    ASSERT_EQ(data.slotDescriptions.size(), 3u); // two tokens and SoftHSM2's free slot
    // PKCS#11 fills a slot description with blanks to 64 characters. Cut to 63, a shorter text
    // still ends in a blank, so a trimmed description fails here.
    for (const auto& description : data.slotDescriptions) {
        EXPECT_LE(description.size(), 63u);
        EXPECT_EQ(description.back(), ' ') << "trailing blanks are kept: [" << description << "]";
    }

    const std::string trace = card.trace();
    // The id is taken from the trace instead of being written down here, then has to agree with
    // the number the dialog kept.
    const std::string cardId = lineAfter(trace, "Card id: ");
    EXPECT_EQ(data.startupCardId, std::atoll(cardId.c_str())) << cardId;
    expectTraceInOrder(trace, {
        "Loading PKCS#11 library...",
        "Initializing PKCS#11 library with C_Initialize...",
        "3 slot(s) available",
        "2 certificate(s) found",
        "Token name: KESTROVA CARD NR",
        "Card id: " + cardId,
        "Getting Personal version from registry...",
        "Using Personal version ",
        "Retrieving certificate owner data...",
        "First name: Amra",
        "Last name: Begić",
        "Company: Kestrova Test d.o.o.",
        "E-mail: amra.begic@example.ba",
        "Serial number: " + dlg.m_oldSerial,
        "Issuer: Kestrova Old Test CA",
        "Expiry date: " + dlg.m_oldValidity,
    });
}

// Button 1019 must hand certificate zero to the desktop's opener, and button 1039 must open the
// manager with one row for each of the card's two certificates.
TEST_F(CardStart, ViewAndArchiveButtonsShowTheCardsCertificates)
{
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    testutil::FakeOpener opener;

    CKestrovaDlg dlg;
    // Stays -1 when the window that comes is not the manager, so the comparison with 2 at the end
    // fails.
    int managerRows = -1;
    testutil::answerNextModal([&](QWidget*) {
        dlg.itemAs<QPushButton>(1019)->click();
        // Waits for the opener's first call before going on, since calls() and seen(1) are
        // examined after the dialog has closed.
        opener.waitForCall(1);
        // Queued inside the first handler and before the click on 1039, because it has to answer
        // the window which that click opens.
        testutil::answerNextModal([&](QWidget* manager) {
            if (qobject_cast<CertMgrDialog*>(manager))
                managerRows = manager->findChild<QTreeWidget*>()->topLevelItemCount();
            manager->close();
        });
        dlg.itemAs<QPushButton>(1039)->click();
        dlg.close();
    });
    dlg.DoModal();

    ASSERT_EQ(opener.calls(), 1);
    const auto& encoded = dlg.m_card.certificates.at(0).certificate->encoded();
    // The opener must have received the encoded certificate byte for byte, not a converted form.
    EXPECT_EQ(opener.seen(1), std::string(encoded.begin(), encoded.end()));
    EXPECT_EQ(managerRows, 2);
}

// No viewer for certificates on this desktop (the opener ends with 3): "Pregled" shows the
// holder's certificate in the program's own view.
TEST_F(CardStart, ViewShowsTheDetailsWhenTheDesktopCannot)
{
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    testutil::FakeOpener opener;
    opener.exitWith(3);

    CKestrovaDlg dlg;
    bool detailsShown = false;
    bool serialShown = false;
    testutil::answerNextModal([&](QWidget*) {
        // Queued before the click, so that it meets the window that replaces the desktop's viewer.
        testutil::answerNextModal([&](QWidget* details) {
            detailsShown = qobject_cast<CertificateDetailsDialog*>(details) != nullptr;
            // One label with exactly the old serial is enough; the result is kept across the
            // labels that show other things.
            for (const QLabel* label : details->findChildren<QLabel*>())
                serialShown = serialShown || label->text().toStdString() == dlg.m_oldSerial;
            details->close();
        });
        dlg.itemAs<QPushButton>(1019)->click();
        dlg.close();
    });
    dlg.DoModal();
    EXPECT_TRUE(detailsShown);
    EXPECT_TRUE(serialShown) << dlg.m_oldSerial;
}

// The waiting window that came, checked as the holder meets it; null (and a failure) for
// another window.
CardWaitDialog* waitingWindow(QWidget* modal, const QString& saying = QString::fromUtf8("Umetnite pametnu karticu u čitač…"))
{
    auto wait = qobject_cast<CardWaitDialog*>(modal);
    // EXPECT_TRUE notes the failure but does not leave the function, so the null return follows on
    // its own. Callers have to test for it.
    EXPECT_TRUE(wait) << "not the waiting window: " << modal->windowTitle().toStdString();
    if (!wait)
        return nullptr;
    EXPECT_EQ(wait->windowTitle().toStdString(), loadString(StringId::CardNotInReader));
    const auto message = wait->findChild<QLabel*>(QStringLiteral("message"));
    // The pointer is tested again in each condition, so a window without this label gives a
    // failure instead of a crash.
    EXPECT_TRUE(message && message->text() == saying) << (message ? message->text().toStdString() : "");
    EXPECT_TRUE(message && message->accessibleName() == message->text());
    const auto buttons = wait->findChildren<QPushButton*>();
    EXPECT_EQ(buttons.size(), 1);
    EXPECT_TRUE(buttons.size() == 1 && buttons.front()->text() == QStringLiteral("&Odustani"));
    // QApplication::focusWidget is null while no window of the program has the focus, so the
    // window is made active, and that is waited for, before the focus is checked.
    wait->activateWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == wait; }));
    // value(0) gives null for an empty list, where an index would be out of range.
    EXPECT_EQ(QApplication::focusWidget(), buttons.value(0));
    // Centred on the screen: the main window does not show yet.
    const QRect screen = wait->screen()->availableGeometry();
    // The horizontal and vertical distances are added: centres 1 and 1 pixel apart give 2 and
    // pass, 2 and 1 give 3 and fail.
    EXPECT_LE((wait->frameGeometry().center() - screen.center()).manhattanLength(), 2);
    return wait;
}

// A card without certificates in the reader: the program says so and waits for another. The
// holder who gives up gets the message of old, with its caption and icon, and the dialog ends
// with 3.
TEST_F(CardStart, WithoutCertificatesItWaitsAndGivingUpEndsAsBefore)
{
    testutil::PrivateCard card({"--no-certificates"});
    ASSERT_TRUE(card.ready()) << card.error();
    const struct {
        const char* how;
        std::function<void(CardWaitDialog*)> giveUp;
    } cases[] = {
        {"Odustani", [](CardWaitDialog* w) { w->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click(); }},
        {"Enter on Odustani", [](CardWaitDialog*) { testutil::press(Qt::Key_Return); }},
        {"Escape", [](CardWaitDialog*) { testutil::press(Qt::Key_Escape); }},
        {"close box", [](CardWaitDialog* w) { w->close(); }},
    };
    // Kept outside the loop, so the four cases save one picture between them.
    bool pictured = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        CKestrovaDlg dlg;
        std::vector<std::string> windows;
        QString caption, text;
        QMessageBox::Icon icon{};
        // A named std::function, because the handler queues itself again for the message box. It
        // and the variables it captures by reference are declared before DoModal and outlive it.
        std::function<void(QWidget*)> answer = [&](QWidget* modal) {
            // Noted before the window is examined, so a size of 1 below means the first window. A
            // waiting window that came second would fall through to the last branch.
            windows.push_back(modal->metaObject()->className());
            if (auto box = qobject_cast<QMessageBox*>(modal)) {
                caption = box->windowTitle();
                text = box->text();
                icon = box->icon();
                EXPECT_EQ(box->buttons().size(), 1);
                modal->close();
            } else if (CardWaitDialog* wait = windows.size() == 1
                                                  ? waitingWindow(modal, QString::fromUtf8("Kartica u čitaču nema "
                                                                                           "digitalnu potvrdu za obnovu."))
                                                  : nullptr) {
                // exchange returns the old value: false in the first case, which takes the
                // picture, and true from then on.
                if (!std::exchange(pictured, true)) {
                    const std::string picture = testutil::savePicture(wait, "card-wait");
                    EXPECT_FALSE(picture.empty());
                }
                // Giving up brings the message box, so its handler has to be in place first.
                testutil::answerNextModal(answer);
                c.giveUp(wait);
                return;
            } else {
                // An unexpected window is closed so that DoModal can end; its class name in
                // `windows` then fails the comparison below.
                modal->close();
            }
            // Nothing is armed for a further window: the test main fails one nobody answers.
        };
        testutil::answerNextModal(answer);
        EXPECT_EQ(dlg.DoModal(), 3);
        // A window the start queued behind its end has come once the posted events are through.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(windows, (std::vector<std::string>{"CardWaitDialog", "QMessageBox"}));
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(caption.toStdString(), loadString(StringId::CardNotInReader));
        EXPECT_EQ(text.toStdString(), loadString(StringId::NoCertificateOnCard));
        EXPECT_EQ(icon, QMessageBox::Critical);
        EXPECT_TRUE(dlg.m_card.certificates.empty());
        card.finalizeLibrary();
    }

    const std::string trace = card.trace();
    // The leading blank matters: without it "10 certificate(s) found" would match too.
    EXPECT_NE(trace.find(" 0 certificate(s) found\n"), std::string::npos) << trace;
    expectTraceInOrder(trace, {"0 certificate(s) found", "No certificate on the card; waiting for a card...",
                               "The card in the reader holds no certificate", "Waiting for a card cancelled"});
    // The trace is read after all four cases, so none of them may have gone on to the token, the
    // registry or the holder's data.
    for (const char* after : {"Token name", "Card id", "Getting Personal version", "First name", "was put in"})
        EXPECT_EQ(trace.find(after), std::string::npos) << after;
}

// The program started before the card was put in: once it is in, start-up goes on as if it had
// been there all along, whether the module reports slot events or not, and also where it only
// knows the tokens present at C_Initialize (SoftHSM2 itself, which answers CKR_NO_EVENT).
TEST_F(CardStart, ACardPutInWhileTheProgramWaitsIsRead)
{
    enum Module { Events, NoEvents, SoftHsm };
    const struct {
        const char* name;
        Module module;
    } cases[] = {
        {"module with slot events", Events},
        {"module without slot events", NoEvents},
        {"SoftHSM2 itself", SoftHsm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::PrivateCard card;
        ASSERT_TRUE(card.ready()) << card.error();
        const std::filesystem::path cardIn = card.dir() / "card-in";
        const std::filesystem::path tokens = card.dir() / "card/tokens", later = card.dir() / "card/tokens-later";
        std::function<void()> putIn;
        if (c.module == SoftHsm) {
            // The tokens go aside; the card comes in all at once, as the folders swap.
            std::filesystem::rename(tokens, later);
            // An empty folder takes the place of the tokens, so SoftHSM2 starts with none and the
            // program has to wait.
            std::filesystem::create_directory(tokens);
            // RENAME_EXCHANGE swaps both folders in one step. Two plain renames would leave a
            // moment without a tokens folder, which a check of the card could meet.
            putIn = [&] { ASSERT_EQ(renameat2(AT_FDCWD, tokens.c_str(), AT_FDCWD, later.c_str(), RENAME_EXCHANGE), 0); };
        } else {
            // For both injecting cases the file `cardIn` decides whether the card is in. The
            // second also makes C_WaitForSlotEvent fail, which forces the check every second.
            card.useInjectingModule("card=" + cardIn.string() +
                                    (c.module == NoEvents ? ";fail=C_WaitForSlotEvent:0x54" : ""));
            putIn = [&] { std::ofstream(cardIn) << "in"; };
        }

        CKestrovaDlg dlg;
        std::string holder;
        testutil::answerNextModal([&](QWidget* modal) {
            CardWaitDialog* wait = waitingWindow(modal);
            if (!wait) {
                modal->close();
                return;
            }
            // Not forever: a card never noticed ends the wait, and the message that comes fails the test.
            QTimer::singleShot(20000, wait, [wait] { wait->reject(); });
            // Queued before the card goes in, because the next window should then be the main
            // dialog itself.
            testutil::answerNextModal([&](QWidget* main) {
                EXPECT_EQ(main, &dlg);
                holder = dlg.itemText(1000) + " " + dlg.itemText(1017);
                main->close();
            });
            putIn();
        });
        dlg.DoModal();
        EXPECT_EQ(holder, "Amra Begić");
        EXPECT_EQ(dlg.m_card.certificates.size(), 2u);

        const std::string trace = card.trace();
        // C_Finalize and a second loading must stand between the two certificate counts: the
        // library is started afresh before the new card is read.
        expectTraceInOrder(trace, {"0 certificate(s) found", "No certificate on the card; waiting for a card...",
                                   "Finalizing PKCS#11 library with C_Finalize...", "Loading PKCS#11 library...",
                                   "2 certificate(s) found", "A card with certificates was put in",
                                   "Token name: KESTROVA CARD NR", "First name: Amra"});
        // SoftHSM2 answers a blocking wait with CKR_FUNCTION_NOT_SUPPORTED as well.
        const bool noEvents = trace.find("reports no slot events (0x0054); checking for a card every second") !=
                              std::string::npos;
        // The two messages exclude each other: only the module with slot events may report one,
        // and the other two cases must name the fallback.
        EXPECT_EQ(noEvents, c.module != Events) << trace;
        EXPECT_EQ(trace.find("reports a slot event") != std::string::npos, c.module == Events) << trace;
    }
}

TEST_F(CardStart, MissingNamesGiveEmptyFieldsAndALeadingZeroSerialKeepsItsDigits)
{
    testutil::PrivateCard card({"--given", "", "--surname", "", "--org", "", "--serial", "a1b2c3"});
    ASSERT_TRUE(card.ready()) << card.error();
    CKestrovaDlg dlg;
    testutil::answerNextModal([&](QWidget*) {
        for (int id : {1000, 1017, 1001})
            EXPECT_EQ(dlg.itemText(id), "") << id;
        // The byte a1 has its top bit set, so a positive DER INTEGER needs 00 before it. The field
        // shows that byte as well: a1b2c3 becomes 00a1b2c3.
        EXPECT_EQ(dlg.itemText(1004), "00a1b2c3");
        dlg.close();
    });
    dlg.DoModal();
    const std::string trace = card.trace();
    // Empty values are still traced, each message ending right after its colon and blank.
    expectTraceInOrder(trace, {"First name: ", "Last name: ", "Company: ", "E-mail: amra.begic@example.ba",
                               "Serial number: 00a1b2c3"});
}

// Started where there is no libp11.ini and no built-in module loads (a desktop menu starts
// it in the home folder), the program takes the card's module from p11-kit's registry, passing
// by p11-kit's trust module, whose CA certificates are not the holder's.
TEST_F(CardStart, ExecutableFindsTheCardThroughTheP11KitRegistry)
{
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    std::filesystem::remove(card.work() / "libp11.ini");
    testutil::writeP11KitRegistry(card.userHive(), {{"card.module", "module: " + card.module() + "\n"}});
    // Done after the registry file is written and before the start, since the program runs as that
    // user and needs the card's files.
    testutil::giveToRegistryUser(card.dir());
    testutil::ProgramOptions options;
    options.workingDirectory = card.work();
    options.inChild = testutil::becomeRegistryUser;
    testutil::Program program;
    ASSERT_TRUE(program.start(QStringLiteral(KESTROVA_EXECUTABLE), {}, options)) << program.end().problem;
    // The expiry date is the last of the holder's data to be traced, so its arrival shows that the
    // card has been read.
    EXPECT_TRUE(QTest::qWaitFor([&] { return card.trace().find("Expiry date:") != std::string::npos; }, 60000))
        << "the card was not read within 60 s: " << program.errorOutput() << card.trace();
    // The dialog runs in another process, where no handler can close it, so the program is ended
    // from here.
    program.kill();

    const std::string trace = card.trace();
    expectTraceInOrder(trace, {
        "Loading PKCS#11 library...",
        "Initializing PKCS#11 library with C_Initialize...",
        "Trying PKCS#11 modules registered with p11-kit...",
        "p11-kit module p11-kit-trust (" KESTROVA_P11_MODULE_PATH "/p11-kit-trust.so) skipped: it is a trust-anchor module",
        "p11-kit module card (" + card.module() + ") tried",
        "2 certificate(s) found",
        "Token name: KESTROVA CARD NR",
        "First name: Amra",
        "Last name: Begić",
        "E-mail: amra.begic@example.ba",
        "Issuer: Kestrova Old Test CA",
    });
}

// An error of the card the program cannot go on from: the report shows and the main dialog
// closes with exit code 1 before it is ever shown, the card read no further.
TEST_F(CardStart, FailingModuleCallEndsThroughTheTokenLayersReport)
{
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    card.useInjectingModule("fail=C_GetSlotInfo:0x6"); // CKR_FUNCTION_FAILED: not a card taken out
    testutil::SeenBox box;
    testutil::recordNextBox(box, "the fatal report");
    CKestrovaDlg dlg;
    dlg.DoModal();
    EXPECT_EQ(dlg.exitCode(), 1);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(box.caption, "Error");
    // The text between the heading and the code may vary, but the injected 0x6 has to appear both
    // as four hex digits and as a decimal, "0x0006 (6)".
    EXPECT_THAT(box.text, ::testing::ContainsRegex("^Unexpected system error:\n.*: 0x0006 \\(6\\)\n\nPlease contact"));
    const std::string trace = card.trace();
    EXPECT_NE(trace.find("Unexpected system error:"), std::string::npos);
    EXPECT_EQ(trace.find("First name"), std::string::npos);
    card.finalizeLibrary();
}

} // namespace
