/*
 * Drives the manual dialog through its real modal loop and checks what a user meets there: text,
 * colours, read-only controls, scrolling and the ways to close it. A test hands its checks as a
 * lambda to withOpenManual, which runs them while DoModal is blocking and then makes sure the
 * dialog ends. The later part compares the manual with the program itself: programWindows collects
 * texts and buttons as ShownWindow values, quotedByParagraph extracts what the manual quotes, and
 * one test matches the two. A renamed button or reworded message therefore fails here until the
 * manual follows.
 */
#include "ui/manualdlg.h"

#include "app/fatal.h"
#include "app/dialogrenewalui.h"
#include "app/kestrovadlg.h"
#include "app/renewal/renewal.h"
#include "app/renewal/renewaltexts.h"
#include "app/renewal/renewalui.h"
#include "app/renewalprogress.h"
#include "diag/report.h"
#include "diag/trace.h"
#include "platform/dialogs/dialogtemplate.h"
#include "platform/signing/pindialog.h"
#include "res/strings.h"
#include "smartcard/pkcs11loader.h"
#include "support/test_util.h"
#include "ui/cardwaitdlg.h"
#include "ui/certmgrdialog.h"
#include "ui/connectiontexts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace {

// Compared both with the body's palette and with a grabbed pixel, so a palette that is set but not
// painted is noticed too.
const QColor kLightBlue(193, 216, 237);

// Runs a manual dialog modally and hands it to `check` once it shows; closes it afterwards
// if `check` did not.
void withOpenManual(const std::function<void(CManualDlg&)>& check)
{
    // Lives only for this call, so `check` must not keep a pointer to the dialog or its controls
    // for later.
    CManualDlg dlg(nullptr);
    bool shown = false;
    // Armed before DoModal, because that call does not return until the dialog has ended. An
    // ASSERT that fails inside `check` leaves only `check`, so the closing step below still runs.
    testutil::answerNextModal([&](QWidget* modal) {
        shown = true;
        EXPECT_EQ(modal, &dlg);
        check(dlg);
        if (dlg.isVisible())
            dlg.EndDialog(platform::IDCANCEL);
    });
    dlg.DoModal();
    // Without this, a dialog that never came up would skip `check` and the test would pass having
    // verified nothing.
    EXPECT_TRUE(shown);
}

// Qt lays out a long document in steps and sets the scroll range from the size seen so
// far; finishing the layout and delivering its size-changed notice makes the range final.
void finishLayout(QTextEdit* edit)
{
    edit->document()->size();
    QApplication::processEvents();
}

// Walks backwards past blank paragraphs, so empty lines at the end of the document do not count.
// Returns an empty string if no paragraph has text.
QString lastParagraph(const QTextEdit* edit)
{
    for (QTextBlock block = edit->document()->lastBlock(); block.isValid(); block = block.previous())
        if (!block.text().trimmed().isEmpty())
            return block.text();
    return {};
}

// The number of the first paragraph that shows at the top of the control.
int firstVisibleParagraph(const QTextEdit* edit)
{
    // Probes a point halfway across and 8 pixels below the top edge, which cursorForPosition maps
    // to the nearest text. Block numbers start at 0, so 0 means the view is at the start of the
    // document.
    return edit->cursorForPosition(QPoint(edit->viewport()->width() / 2, 8)).block().blockNumber();
}

QColor backgroundOf(QTextEdit* edit)
{
    // The top left corner: text starts further in, at the paragraphs' indent.
    return edit->grab().toImage().pixelColor(1, 1);
}

TEST(ManualDialog, LoadsTheDocumentsByteForByte)
{
    // The number is both the argument of loadDocument and the file name on disk: 141 is compared
    // with res/documents/141.rtf.
    for (int id : {141, 142}) {
        const std::string onDisk =
            testutil::readFile(std::string(KESTROVA_SOURCE_DIR "/res/documents/") + std::to_string(id) + ".rtf");
        // Guards the comparison below: if the file could not be read and loadDocument also gave
        // nothing, two empty strings would count as equal.
        ASSERT_FALSE(onDisk.empty()) << id;
        EXPECT_EQ(loadDocument(id), onDisk) << id;
    }
    // A number without a document gives an empty string.
    EXPECT_EQ(loadDocument(4242), "");
}

TEST(ManualDialog, ShowsTheTitleAndTheWholeManual)
{
    withOpenManual([](CManualDlg& dlg) {
        // The pointers are asserted rather than expected, since the checks below dereference them.
        ASSERT_NE(dlg.m_title, nullptr);
        ASSERT_NE(dlg.m_body, nullptr);
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Uputstvo za korištenje"));
        EXPECT_EQ(dlg.m_title->toPlainText(), QStringLiteral("Uputstvo za korištenje"));
        // The title band shows its one line whole: nothing to scroll, nothing cut off.
        finishLayout(dlg.m_title);
        // A scroll bar's maximum of 0 means the content is no larger than the viewport in that
        // direction.
        EXPECT_EQ(dlg.m_title->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(dlg.m_title->horizontalScrollBar()->maximum(), 0);

        const QString body = dlg.m_body->toPlainText();
        // The first and last paragraphs are pinned exactly, so a document cut short at either end
        // fails even if the samples in between are found.
        EXPECT_EQ(dlg.m_body->document()->firstBlock().text(), QStringLiteral("Čemu služi program"));
        EXPECT_EQ(lastParagraph(dlg.m_body), QStringLiteral("Travenova podrška korisnicima: telefon 012/345 678"));
        for (const char* part : {"„Obnovi“", "„Završena obnova“", "„Na kartici nedostaju ...“",
                                 "~/.local/share/kestrova/certificates/", "log/trace.log", "„Provjeri vezu“",
                                 "„PIN je zaključan“", "ClientKeyFile", "012/345 678",
                                 "„Umetnite pametnu karticu u čitač…“"})
            EXPECT_TRUE(body.contains(QString::fromUtf8(part))) << part;
        // Nothing of the RTF syntax, the style sheet or the document information shows.
        for (const char* leak : {"\\", "{", "}", "Normal;", "Default Paragraph Font", "020b0604"})
            EXPECT_FALSE(body.contains(QString::fromUtf8(leak))) << leak;

        testutil::savePicture(&dlg, "manual-top");
    });
}

TEST(ManualDialog, BodyIsLightBlueAndTheTitleKeepsTheDefaultBackground)
{
    withOpenManual([](CManualDlg& dlg) {
        EXPECT_EQ(dlg.m_body->palette().color(QPalette::Base), kLightBlue);
        EXPECT_EQ(backgroundOf(dlg.m_body), kLightBlue);
        // The title is compared with the application's own palette rather than a fixed colour,
        // because the default depends on the style in use.
        const QColor standard = QApplication::palette().color(QPalette::Base);
        EXPECT_EQ(dlg.m_title->palette().color(QPalette::Base), standard);
        EXPECT_EQ(backgroundOf(dlg.m_title), standard);
        // If the default were the same light blue, the title checks above could not tell a
        // coloured title from an untouched one.
        EXPECT_NE(standard, kLightBlue);
    });
}

TEST(ManualDialog, NothingCanBeTypedIntoEitherControl)
{
    withOpenManual([](CManualDlg& dlg) {
        // Gives Ctrl+V something to insert; with an empty clipboard an unchanged text would prove
        // nothing about pasting.
        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        for (QTextEdit* edit : {dlg.m_title, dlg.m_body}) {
            // Each control is compared with its own earlier text, so this test does not depend on
            // the manual's wording.
            const QString before = edit->toPlainText();
            edit->setFocus();
            QTest::keyClicks(edit, QStringLiteral("typed"));
            for (int key : {Qt::Key_Return, Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_Tab})
                QTest::keyClick(edit, Qt::Key(key));
            edit->setFocus();
            // With everything selected, a paste that got through would replace the whole text and
            // a cut would empty it, so either would show in the comparison.
            QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
            QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
            EXPECT_EQ(edit->toPlainText(), before) << edit->objectName().toStdString();
        }
    });
}

TEST(ManualDialog, BodyScrollsWithTheKeyboardAndTheWheelWithoutScrollBars)
{
    withOpenManual([](CManualDlg& dlg) {
        // The range must be final first: the checks below compare positions with the maximum,
        // which would otherwise still grow.
        finishLayout(dlg.m_body);
        // The bar is hidden but still holds the range and position, so all scrolling below is read
        // from it.
        QScrollBar* bar = dlg.m_body->verticalScrollBar();
        EXPECT_FALSE(bar->isVisible());
        EXPECT_FALSE(dlg.m_body->horizontalScrollBar()->isVisible());
        // Stops here if there is no range, since every movement check below needs room to scroll.
        ASSERT_GT(bar->maximum(), 0) << "the manual fits without scrolling?";
        EXPECT_EQ(bar->value(), 0);

        // The body has the keyboard as the manual opens, no Tab first: Page Down, the arrows
        // and Ctrl+Home/End scroll it.
        ASSERT_EQ(QApplication::focusWidget(), dlg.m_body);
        // These presses name no target widget, unlike QTest::keyClick, which is why the focus is
        // asserted first.
        testutil::press(Qt::Key_PageDown);
        const int afterPageDown = bar->value();
        // Asks for more than half a viewport instead of an exact step, leaving the size of a page
        // to Qt.
        EXPECT_GT(afterPageDown, dlg.m_body->viewport()->height() / 2);
        testutil::press(Qt::Key_Down);
        EXPECT_GT(bar->value(), afterPageDown);
        testutil::press(Qt::Key_Up);
        EXPECT_EQ(bar->value(), afterPageDown);
        testutil::press(Qt::Key_PageUp);
        EXPECT_EQ(bar->value(), 0);
        testutil::press(Qt::Key_End, Qt::ControlModifier);
        EXPECT_EQ(bar->value(), bar->maximum());
        testutil::press(Qt::Key_Home, Qt::ControlModifier);
        EXPECT_EQ(bar->value(), 0);
        // Tab leads on to the close button.
        testutil::press(Qt::Key_Tab);
        // Item 1 is the button labelled "&Zatvori", which the closing test also uses.
        EXPECT_EQ(QApplication::focusWidget(), dlg.item(1));
        dlg.m_body->setFocus();

        const QPoint inside = dlg.m_body->viewport()->rect().center();
        // An angle delta of 120 is one notch of an ordinary wheel, and the minus sign turns it
        // towards the user, that is, down. The position is 0 after Ctrl+Home, so any value above 0
        // afterwards comes from this event.
        QWheelEvent down(inside, dlg.m_body->viewport()->mapToGlobal(inside), QPoint(), QPoint(0, -120),
                         Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(dlg.m_body->viewport(), &down);
        EXPECT_GT(bar->value(), 0);

        // End without Ctrl is expected to reach the bottom as well.
        QTest::keyClick(dlg.m_body, Qt::Key_End);
        EXPECT_EQ(bar->value(), bar->maximum());
        // At the end the last line shows whole above the bottom band.
        const QTextBlock last = dlg.m_body->document()->lastBlock();
        // cursorRect answers in viewport coordinates, so its bottom can be compared directly with
        // the viewport's height.
        const QRect lastLine = dlg.m_body->cursorRect(QTextCursor(last));
        EXPECT_LE(lastLine.bottom(), dlg.m_body->viewport()->height());
        // The last block must be the last one with text; otherwise the rectangle measured above
        // would be that of a blank line.
        EXPECT_EQ(lastParagraph(dlg.m_body), last.text());
        testutil::savePicture(&dlg, "manual-end");
    });
}

TEST(ManualDialog, SecondOpeningStartsFromTheTop)
{
    withOpenManual([](CManualDlg& dlg) {
        finishLayout(dlg.m_body);
        dlg.m_body->verticalScrollBar()->setValue(dlg.m_body->verticalScrollBar()->maximum());
        // Proves that the first opening really left the top, so the second has a position it could
        // wrongly inherit.
        EXPECT_GT(firstVisibleParagraph(dlg.m_body), 0);
    });
    withOpenManual([](CManualDlg& dlg) {
        EXPECT_EQ(dlg.m_body->verticalScrollBar()->value(), 0);
        EXPECT_EQ(firstVisibleParagraph(dlg.m_body), 0);
    });
}

TEST(ManualDialog, CloseButtonEscapeAndCloseBoxCloseIt)
{
    // Each way of closing gets a fresh dialog; `how` only labels the failure message.
    const struct {
        const char* how;
        std::function<void(CManualDlg&)> act;
    } cases[] = {
        {"Zatvori", [](CManualDlg& d) { d.itemAs<QPushButton>(1)->click(); }},
        {"Enter on Zatvori", [](CManualDlg& d) { QTest::keyClick(d.item(1), Qt::Key_Return); }},
        {"Escape in the body", [](CManualDlg& d) { QTest::keyClick(d.m_body, Qt::Key_Escape); }},
        {"Enter in the body", [](CManualDlg& d) { QTest::keyClick(d.m_body, Qt::Key_Return); }},
        {"close box", [](CManualDlg& d) { d.close(); }},
    };
    for (const auto& c : cases) {
        withOpenManual([&](CManualDlg& dlg) {
            EXPECT_EQ(dlg.itemText(1), "&Zatvori");
            c.act(dlg);
            // Checked inside the callback, before withOpenManual's own fallback could close the
            // dialog and hide an action that did nothing.
            EXPECT_FALSE(dlg.isVisible()) << c.how;
        });
    }
}

TEST(ManualDialog, TheMainDialogsManualButtonOpensIt)
{
    CKestrovaDlg main;
    main.show();
    QString opened;
    // `opened` stays empty if no modal window appears or if it is not a CManualDlg, and the
    // comparison after the click then fails. Whatever did appear is closed, so that the click can
    // return.
    testutil::answerNextModal([&](QWidget* modal) {
        if (auto manual = qobject_cast<CManualDlg*>(modal)) {
            opened = manual->windowTitle();
            EXPECT_FALSE(manual->m_body->toPlainText().isEmpty());
        }
        modal->close();
    });
    main.itemAs<QPushButton>(1016)->click();
    EXPECT_EQ(opened, QStringLiteral("Uputstvo za korištenje"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// ---------------------------------------------------------------------------------------
// What the manual quotes against what the program shows

// A window as the holder reads it: its title, its buttons and its other texts, "&" taken out.
struct ShownWindow {
    QString title;
    // Sets, because only membership matters: a label repeated within a window collapses into one
    // entry.
    std::set<QString> buttons;
    std::set<QString> texts;
    // Set only for a QMessageBox. The manual test takes its list of possible answers from windows
    // with this flag.
    bool messageBox = false;
};

// Works on its own copy and removes every ampersand, so "&Zatvori" becomes "Zatvori", the form the
// manual quotes.
QString withoutMnemonic(QString text)
{
    return text.remove(QLatin1Char('&'));
}

// Reads the widget tree, nested children included, and does not need the window to be visible.
// Buttons and labels without text are skipped.
ShownWindow shownWindow(QWidget* window)
{
    ShownWindow shown;
    shown.title = window->windowTitle();
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (!button->text().isEmpty())
            shown.buttons.insert(withoutMnemonic(button->text()));
    for (QLabel* label : window->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            shown.texts.insert(withoutMnemonic(label->text()));
    for (QGroupBox* box : window->findChildren<QGroupBox*>())
        shown.texts.insert(withoutMnemonic(box->title()));
    if (auto box = qobject_cast<QMessageBox*>(window)) {
        shown.messageBox = true;
        // The message goes in as the box holds it, ampersands included, in addition to what its
        // labels gave.
        shown.texts.insert(box->text());
    }
    return shown;
}

// The window that `show` brings up modally, as it shows; it is then closed.
ShownWindow shownModal(const std::function<void()>& show)
{
    ShownWindow shown;
    // The snapshot is taken before closing, while the window still exists. If `show` brings up no
    // modal window, the result is an empty ShownWindow.
    testutil::answerNextModal([&](QWidget* modal) {
        shown = shownWindow(modal);
        if (auto box = qobject_cast<QMessageBox*>(modal); box && box->escapeButton())
            box->escapeButton()->click();
        else
            modal->close();
    });
    show();
    return shown;
}

// Every window whose names the manual may quote, opened the way the program opens it.
std::vector<ShownWindow> programWindows()
{
    std::vector<ShownWindow> windows;
    platform::dialogTemplate(102); // loads the resources
    // The part of the file name before the first dot is the template number, so 102.dlg opens
    // dialog 102. A new template is picked up without a change here.
    for (const QString& name : QDir(QStringLiteral(":/dialogs")).entryList({QStringLiteral("*.dlg")})) {
        platform::Dialog dialog(name.section(QLatin1Char('.'), 0, 0).toInt());
        windows.push_back(shownWindow(&dialog));
    }

    CKestrovaDlg main;
    main.show();
    DialogRenewalUi ui(main);
    windows.push_back(shownModal([&] { ui.confirmRenewal(); }));
    windows.push_back(shownModal([&] {
        ui.ask(savedCertificatesQuestion("/home/ana/.local/share/kestrova/certificates", "- potvrda\n"),
               loadString(StringId::Notice));
    }));
    windows.push_back(
        shownModal([&] { ui.showMessage(loadString(StringId::OrderNotFound), loadString(StringId::Error), true); }));
    {
        // The result is filled in by hand, so the message can be built without trying a
        // connection.
        ConnectionTestResult refused;
        refused.stage = ConnectionStage::Connect;
        refused.host = "ca.traven.example";
        refused.port = 443;
        windows.push_back(
            shownModal([&] { ui.showMessage(serviceUnreachableText(refused), loadString(StringId::Error), true); }));
    }
    {
        RenewalProgress progress(&main);
        for (const char* step : {kStepSigning, kStepContactingCa, kStepWritingCard, kStepRestartingCardSoftware}) {
            progress.setStep(step);
            // One snapshot per step, because a single one would hold only the text showing at that
            // moment.
            ShownWindow shown = shownWindow(&progress);
            windows.push_back(shown);
        }
        progress.hide();
    }

    using platform::PinDialog;
    // Covers the request both without and with protectedPath, so the texts of either form are
    // available to the manual.
    for (const bool keypad : {false, true}) {
        platform::PinRequest request;
        request.protectedPath = keypad;
        PinDialog dialog(request);
        windows.push_back(shownWindow(&dialog));
    }
    {
        PinDialog locked(platform::PinRequest{}, PinDialog::Mode::Locked);
        windows.push_back(shownWindow(&locked));
        platform::PinRequest lastTry;
        lastTry.tries = platform::PinTries::FinalTry;
        PinDialog dialog(lastTry);
        // The object names "pin" and "ok" must match those PinDialog gives its children. Clicking
        // with a PIN entered on the final try is expected to raise a further modal window, which
        // shownModal records and closes.
        dialog.findChild<QLineEdit*>(QStringLiteral("pin"))->setText(QStringLiteral("1234"));
        windows.push_back(shownModal([&] { dialog.findChild<QPushButton*>(QStringLiteral("ok"))->click(); }));
        dialog.reject();
    }
    {
        CertMgrDialog archive({});
        windows.push_back(shownWindow(&archive));
    }
    {
        CardWaitDialog waiting([] { return false; }, [] { return 1000; });
        windows.push_back(shownWindow(&waiting));
    }

    // A stand-alone entry without title or buttons that holds the string table, so the manual may
    // also quote messages not raised above. Numbers 1 to 99 are tried and empty results skipped; a
    // string numbered 100 or more would need a higher bound.
    ShownWindow strings;
    for (unsigned id = 1; id < 100; ++id)
        if (const std::string text = loadString(StringId(id)); !text.empty())
            strings.texts.insert(QString::fromStdString(text));
    windows.push_back(strings);
    // The program's fatal ends: an unexpected error, and no module to load (without what the
    // machine registers with p11-kit, so that nothing loads).
    const auto reportWindow = [](const std::string& caption, const std::string& text) {
        ShownWindow box;
        box.title = QString::fromStdString(caption);
        box.texts.insert(QString::fromStdString(text));
        return box;
    };
    // Reports are wrapped as plain ShownWindow values with `messageBox` left false, so they can
    // match quotes but add no answers.
    const UserReport fatal = unexpectedErrorReport("test");
    windows.push_back(reportWindow(fatal.caption, fatal.text));
    testutil::TempDir noModuleList;
    // Declared after the temporary directory and therefore destroyed before it, as locals go in
    // reverse order.
    const testutil::ScopedCwd cwd(noModuleList.path());
    // The load has to fail before the report is requested, since the report function takes no
    // argument describing the attempt.
    EXPECT_FALSE(loadPkcs11Module({"/nonexistent", "/nonexistent", {"/nonexistent/libnone.so"}, "", false}));
    windows.push_back(reportWindow("", pkcs11ModuleMissingReport()));
    return windows;
}

// The manual's paragraphs, each with what it quotes between „ and “.
std::vector<std::pair<QString, QStringList>> quotedByParagraph()
{
    std::vector<std::pair<QString, QStringList>> paragraphs;
    withOpenManual([&](CManualDlg& dlg) {
        // The captured part cannot contain a closing mark, so two quotes in one paragraph stay
        // separate: "„Obnovi“ ... „Provjeri vezu“" yields Obnovi and Provjeri vezu. Matching runs
        // block by block, so a quote cannot span paragraphs.
        static const QRegularExpression quote(QStringLiteral("„([^“]+)“"));
        for (QTextBlock block = dlg.m_body->document()->firstBlock(); block.isValid(); block = block.next()) {
            QStringList quoted;
            for (auto match = quote.globalMatch(block.text()); match.hasNext();)
                quoted << match.next().captured(1);
            paragraphs.emplace_back(block.text().trimmed(), quoted);
        }
    });
    return paragraphs;
}

// Every name the manual quotes is a button, window or text the program shows (a quote ending
// in " ..." or a message's first words: the start of one), or one of the manual's own
// headings. Where it quotes a message box's text, the answers it names are that box's buttons.
TEST(ManualDialog, NamesOnlyButtonsAndWindowsTheProgramShows)
{
    // Quoted, but no window's: folders and settings the manual names.
    const std::set<QString> notShown = {"log", ".local/share/kestrova/certificates", "ClientKeyFile", "CaCertificateFile"};
    const std::vector<ShownWindow> windows = programWindows();
    const auto paragraphs = quotedByParagraph();
    // Holds the full text of every paragraph, not just headings. A quote is found here only if it
    // equals a whole paragraph, as with "Čemu služi program".
    std::set<QString> headings;
    for (const auto& [text, quoted] : paragraphs)
        headings.insert(text);

    // Exact match against title, buttons or texts, whereas `starts` below looks at texts alone: a
    // button or title must be quoted in full.
    const auto names = [](const ShownWindow& window, const QString& quote) {
        return window.title == quote || window.buttons.count(quote) || window.texts.count(quote);
    };
    const auto starts = [](const ShownWindow& window, const QString& quote) {
        return std::any_of(window.texts.begin(), window.texts.end(), [&](const QString& text) { return text.startsWith(quote); });
    };
    std::set<QString> answers; // the buttons of every message box
    for (const ShownWindow& window : windows)
        if (window.messageBox)
            answers.insert(window.buttons.begin(), window.buttons.end());

    std::size_t checked = 0;
    for (const auto& [text, quoted] : paragraphs) {
        // Taken by value because the ellipsis is cut off below; the list itself must stay intact
        // for the message box check that follows.
        for (QString quote : quoted) {
            SCOPED_TRACE(quote.toStdString());
            ++checked;
            if (notShown.count(quote) || headings.count(quote))
                continue;
            // "Na kartici nedostaju ..." loses its last 4 characters, the space and three dots,
            // and "Na kartici nedostaju" must then begin some text. A quote without the dots may
            // match exactly or as a beginning.
            const bool start = quote.endsWith(QStringLiteral(" ..."));
            if (start)
                quote.chop(4);
            EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [&](const ShownWindow& window) {
                return (!start && names(window, quote)) || starts(window, quote);
            })) << "the program shows no \"" << quote.toStdString() << "\"; in: " << text.toStdString();
        }
        // The message boxes whose text the paragraph quotes: the answers it names are theirs.
        for (const ShownWindow& window : windows) {
            if (!window.messageBox)
                continue;
            const bool quotesIt = std::any_of(quoted.begin(), quoted.end(), [&](QString quote) {
                quote.remove(QRegularExpression(QStringLiteral(" \\.\\.\\.$")));
                // Two spaces mean at least three words. Shorter quotes such as "Obnovi" are often
                // button names and could begin a message by chance, which would tie the paragraph
                // to the wrong box.
                return quote.count(QLatin1Char(' ')) >= 2 && starts(window, quote);
            });
            if (!quotesIt)
                continue;
            // Quotes that are no message box's button are passed over, such as the message itself.
            // If a paragraph quotes the messages of two boxes, each answer it names must exist in
            // both, so such answers belong in separate paragraphs.
            for (const QString& quote : quoted) {
                if (answers.count(quote)) {
                    EXPECT_TRUE(window.buttons.count(quote))
                        << "the manual answers \"" << window.texts.begin()->left(40).toStdString() << "...\" with \""
                        << quote.toStdString() << "\", a button that box does not have; in: " << text.toStdString();
                }
            }
        }
    }
    // Guards against an empty run: if the quotation marks changed or the body came up blank, the
    // loops would find nothing to object to.
    EXPECT_GT(checked, 30u);
}

// The banner is a picture, not a control: nothing in it looks like a button, such as the
// white disc of a help button.
TEST(ManualDialog, BannerHoldsNothingThatLooksLikeAButton)
{
    // Converted so that pixels are read as plain RGB whatever format the picture is stored in. The
    // null check matters because an image that failed to load has no pixels and would pass the
    // count.
    const QImage banner = QImage(QStringLiteral(":/images/139.png")).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(banner.isNull());
    int light = 0;
    // Scans only the right quarter: in a banner 400 pixels wide, columns 300 to 399. Each pixel
    // with a lightness above 220 out of 255 adds 1, and a single one fails the test.
    for (int y = 0; y < banner.height(); ++y)
        for (int x = banner.width() * 3 / 4; x < banner.width(); ++x)
            light += QColor(banner.pixel(x, y)).lightness() > 220;
    EXPECT_EQ(light, 0);
}

} // namespace
