/*
 * Runs the two result dialogs, the web page opening call and the message box that replaces it, on
 * real widgets with simulated clicks and keys. A modal call blocks, so each test first hands
 * answerNextModal a callback, then starts the dialog; the callback checks the open window and has
 * to close it, or the call would not return. What was opened is read afterwards from the opener
 * fake, which records the targets it was given. Values seen only while a window is open are copied
 * out by reference and compared after the blocking call.
 */
#include "ui/renewalenddlg.h"
#include "ui/richeditexctrl.h"
#include "ui/openwithshell.h"
#include "ui/servererrordlg.h"

#include "res/strings.h"
#include "support/fakeopener.h"
#include "support/test_util.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using platform::IDCANCEL;
using platform::IDOK;
using testutil::answerNextModal;
namespace fs = std::filesystem;

namespace {

constexpr int kHeadline = 1055;
constexpr int kInfoIcon = 1042;
constexpr int kText = 1041;
constexpr int kDetail = 1031;
constexpr int kMessage = 1032;
constexpr int kWarningIcon = 1033;

using RenewalEnd = testutil::DesktopTest;

// Sends a mouse press and release to the control, so the dialog's own button handling runs and
// decides the result of DoModal. The id has to name an existing control.
void clickButton(platform::Dialog& dialog, int id)
{
    QTest::mouseClick(dialog.item(id), Qt::LeftButton);
}

// Whether the text fits the label's rectangle on one line.
bool fitsOnOneLine(const QLabel* label)
{
    // Measured with the label's own font, since the headline is larger and bolder than the
    // dialog's text.
    const QFontMetrics fm(label->font());
    return fm.horizontalAdvance(label->text()) <= label->contentsRect().width()
           && fm.height() <= label->contentsRect().height();
}

TEST_F(RenewalEnd, ShowsTheNoticeAndZatvoriOpensTheSupportPageOnce)
{
    // Built without a parent and kept on the stack, so the callback can inspect it by reference
    // while DoModal blocks.
    CRenewalEndDlg dialog(nullptr);
    answerNextModal([&](QWidget* modal) {
        EXPECT_EQ(modal, &dialog);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Završena obnova"));

        auto headline = dialog.itemAs<QLabel>(kHeadline);
        EXPECT_EQ(headline->text(), QStringLiteral("Postupak je uspješno završen."));
        EXPECT_EQ(headline->palette().color(QPalette::WindowText), QColor(65, 169, 76));
        EXPECT_TRUE(headline->font().bold());
        // Compares heights with the dialog's own font instead of a fixed size, so the check holds
        // whatever font the desktop supplies.
        EXPECT_GT(QFontMetrics(headline->font()).height(), QFontMetrics(dialog.font()).height());
        EXPECT_TRUE(fitsOnOneLine(headline));
        // The colour is the headline's alone.
        EXPECT_NE(dialog.itemAs<QLabel>(kInfoIcon)->palette().color(QPalette::WindowText), QColor(65, 169, 76));

        EXPECT_FALSE(dialog.itemAs<QLabel>(kInfoIcon)->pixmap().isNull());
        EXPECT_EQ(dialog.itemAs<QLabel>(kInfoIcon)->accessibleName(), QStringLiteral("Obavještenje"));

        auto text = dialog.itemAs<CRichEditExCtrl>(kText);
        // EXPECT and a plain if are used here rather than ASSERT: a failed ASSERT would leave the
        // callback before the click on IDOK, and the dialog would stay open.
        EXPECT_NE(text, nullptr);
        if (text) {
            EXPECT_TRUE(text->isReadOnly());
            EXPECT_EQ(text->toPlainText().toStdString(), "Uspješno ste obnovili digitalnu potvrdu.\n"
                                                         "Obnovljena digitalna potvrda je zapisana na pametnoj\n"
                                                         "kartici/USB ključu TRIVANA.");
            // All three lines show whole.
            EXPECT_EQ(text->document()->lineCount(), 3);
            // The laid-out document must be no larger than the viewport, so nothing is cut off or
            // has to be scrolled to. Together with the count of three lines for three paragraphs
            // this also shows that no line wraps.
            EXPECT_LE(text->document()->size().width(), text->viewport()->width());
            EXPECT_LE(text->document()->size().height(), text->viewport()->height());
        }
        testutil::savePicture(modal, "renewal-end");
        clickButton(dialog, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // Comparing the whole list checks the number as well as the address: a second opening would
    // make it two entries long.
    EXPECT_EQ(opener.targets(), std::vector<std::string>{loadString(StringId::RenewalCheckPage)});
}

TEST_F(RenewalEnd, AUsedLinkOpensItsPageAndZatvoriThenOpensNoOther)
{
    const std::string page = "https://ca.traven.example/ba/faqs/provjera:obnove/";
    CRenewalEndDlg dialog(nullptr);
    answerNextModal([&](QWidget*) {
        auto text = dialog.itemAs<CRichEditExCtrl>(kText);
        if (text) {
            // The markup is appended to the notice already in the control, so the link has to be
            // searched for in the combined text.
            text->SetMarkupText(" Više: ${link:" + page + "}");
            QTextCursor cursor(text->document());
            // Four characters into the address, well inside the link run. The index in the plain
            // text serves as a cursor position because a paragraph break counts as one character
            // in both.
            cursor.setPosition(text->toPlainText().indexOf(QString::fromStdString(page)) + 4);
            text->setTextCursor(cursor);
            const QRect caret = text->cursorRect(cursor);
            QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, QPoint(caret.left() + 3, caret.center().y()));

            // Tab leaves the text for the dialog's next control, links or not.
            text->setFocus();
            // Keyboard users must not be caught in the text: Tab may neither insert a character
            // nor step through links.
            QTest::keyClick(text, Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), dialog.item(IDOK));
        }
        clickButton(dialog, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // Just the link's page is in the list, so the click on IDOK after it did not open the support
    // page as well.
    EXPECT_EQ(opener.targets(), std::vector<std::string>{page});
}

TEST_F(RenewalEnd, EscapeAndTheCloseBoxOpenNothing)
{
    // Both ways of dismissing the dialog have to end in IDCANCEL. The opener is shared by the two
    // cases, so an opening in either would show.
    const struct {
        const char* name;
        std::function<void(QWidget*)> close;
    } cases[] = {
        {"Escape", [](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); }},
        {"close box", [](QWidget* modal) { modal->close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRenewalEndDlg dialog(nullptr);
        answerNextModal(c.close);
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        EXPECT_TRUE(opener.targets().empty());
    }
}

using Shell = testutil::DesktopTest;

TEST_F(Shell, HandsTheAddressToTheOpenerAsItIs)
{
    // The space, ampersand, quotes and command substitution would be split or run if a shell ever
    // read the address. In that case touch would leave a file named pwned in the current
    // directory, which is looked for below.
    const std::string address = "https://ca.traven.example/a b?x=1&y=$(touch pwned);'z'";
    OpenWithShell(address);
    EXPECT_EQ(opener.targets(), std::vector<std::string>{address});
    // One argument, equal to the address: it was neither split at the space nor joined by further
    // options.
    EXPECT_EQ(opener.arguments(), (std::vector<std::string>{address}));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    // No override cursor may be left on the application once the call has returned.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// Nothing opens web pages here: the holder gets the address to copy, selectable.
TEST_F(Shell, WhenNothingOpensThePageTheAddressIsShownToCopy)
{
    const std::string address = "https://ca.traven.example/ba/faqs/provjera-obnove/";
    // The case expecting 0 calls comes first: both cases share one opener and nothing here clears
    // its record between them, so the counts run 0, then 1.
    const struct {
        const char* name;
        bool opener;       // an opener is on PATH, and it fails
        std::size_t asked; // calls the opener got
    } cases[] = {
        {"no opener", false, 0},
        {"the opener fails", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Optional because just one case changes PATH, while the change has to last until the end
        // of that iteration, past the call under test. PATH then names the test's temporary
        // directory.
        std::optional<testutil::ScopedEnv> noOpener;
        if (c.opener)
            opener.exitWith(3);
        else
            noOpener.emplace("PATH", tmp().string());
        // Never shown; it serves to check that the box takes the window passed in as its parent.
        QWidget owner;
        QString caption, text;
        // Filled in by the callback, because the box is to be examined after OpenWithShell has
        // returned and its window is closed.
        Qt::TextInteractionFlags flags;
        QWidget* parent = nullptr;
        answerNextModal([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                caption = box->windowTitle();
                text = box->text();
                flags = box->textInteractionFlags();
                parent = box->parentWidget();
                testutil::savePicture(box, "open-page-address-to-copy");
            }
            // Closed whatever kind of window it is, so that an unexpected one fails the checks
            // below instead of blocking the test.
            modal->close();
        });
        OpenWithShell(address, &owner);
        EXPECT_EQ(caption.toStdString(), loadString(StringId::Notice));
        // The address has to be the very end of the text, after a blank line, so that it can be
        // selected without picking up other words.
        EXPECT_TRUE(text.endsWith(QStringLiteral(":\n\n") + QString::fromStdString(address))) << text.toStdString();
        EXPECT_TRUE(text.startsWith(QStringLiteral("Stranicu nije moguće otvoriti"))) << text.toStdString();
        EXPECT_TRUE(flags.testFlag(Qt::TextSelectableByMouse));
        EXPECT_TRUE(flags.testFlag(Qt::TextSelectableByKeyboard));
        EXPECT_EQ(parent, &owner);
        EXPECT_EQ(opener.targets().size(), c.asked);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
}

// "Zatvori" of the renewal-finished dialog on such a desktop: the support page's address.
TEST_F(RenewalEnd, ZatvoriShowsTheSupportAddressWhenNothingOpensIt)
{
    // The opener is found and called but reports failure, which must lead to the same box as
    // having no opener.
    opener.exitWith(3);
    CRenewalEndDlg dialog(nullptr);
    std::string told;
    answerNextModal([&](QWidget*) {
        // Registered from within the first callback and before the click, since the click on IDOK
        // is what leads to the second modal window.
        answerNextModal([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                told = box->text().toStdString();
            modal->close();
        });
        clickButton(dialog, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // The blank line before the address is part of the search, so an address buried in a sentence
    // would not pass.
    EXPECT_NE(told.find("\n\n" + loadString(StringId::RenewalCheckPage)), std::string::npos) << told;
}

// The server error dialog with `detail`, as the test saw it before pressing OK.
struct ServerErrorView {
    int result = 0;
    std::string detailAfter;
    // Paragraphs in the detail edit, against the lines on screen below: the two differ as soon as
    // a paragraph wraps.
    int blocks = 0;
    int lines = 0;
    bool scrolls = false;
};

// Sets the detail before DoModal so that the dialog can show it, fills the view while the window
// is open, and reads the result and the detail again after it has closed. Without a picture name
// no picture is saved.
ServerErrorView showServerError(const std::string& detail, const char* picture = nullptr)
{
    ServerErrorView view;
    CServerErrorDlg dialog(nullptr);
    dialog.m_detail = detail;
    answerNextModal([&](QWidget* modal) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Dialog"));
        EXPECT_EQ(dialog.itemText(kMessage), loadString(StringId::ServerError));
        EXPECT_FALSE(dialog.itemAs<QLabel>(kWarningIcon)->pixmap().isNull());
        // A screen reader names the icon by the kind of message.
        EXPECT_EQ(dialog.itemAs<QLabel>(kWarningIcon)->accessibleName(), QStringLiteral("Upozorenje"));
        if (auto edit = dialog.itemAs<QPlainTextEdit>(kDetail)) {
            EXPECT_TRUE(edit->isReadOnly());
            // The bar has to be visible even for a short text; whether there is anything to scroll
            // is recorded separately.
            EXPECT_TRUE(edit->verticalScrollBar()->isVisible());
            view.blocks = edit->document()->blockCount();
            // Blocks out of sight may not be laid out yet: each is at least one line.
            for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next())
                view.lines += std::max(1, b.layout()->lineCount());
            // The range of the bar is 0 to 0 when the whole text fits, so a maximum above 0 means
            // that some of it is out of view.
            view.scrolls = edit->verticalScrollBar()->maximum() > 0;
        } else {
            ADD_FAILURE() << "no multi-line edit 1031";
        }
        if (picture)
            testutil::savePicture(modal, picture);
        clickButton(dialog, IDOK);
    });
    view.result = dialog.DoModal();
    view.detailAfter = dialog.m_detail;
    return view;
}

TEST(ServerError, BreaksTheDetailsOnlyAtCrLf)
{
    // Twelve lines that each end in CR LF give 13 paragraphs, the last one empty, which is the
    // number expected in the table.
    std::string many;
    for (int i = 1; i <= 12; ++i)
        many += "Linija " + std::to_string(i) + " tehničkih detalja\r\n";
    // A bare LF or CR must not start a line, so those cases expect 1. The empty text also expects
    // 1, because an empty document still has one paragraph.
    const struct {
        const char* name;
        std::string detail;
        int lines;
        bool scrolls;
    } cases[] = {
        {"CR LF lines that fit", "Error code: 3\r\nDetails:\r\nSOAP-ENV:Server", 3, false},
        {"more CR LF lines than fit", many, 13, true},
        {"bare line feeds", "Error code: 3\nDetails:\nSOAP-ENV:Server", 1, false},
        {"a bare carriage return", "Error code: 3\rDetails:", 1, false},
        {"empty", "", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerErrorView view = showServerError(c.detail);
        EXPECT_EQ(view.result, IDOK);
        EXPECT_EQ(view.blocks, c.lines);
        EXPECT_EQ(view.lines, c.lines);
        EXPECT_EQ(view.scrolls, c.scrolls);
    }
}

TEST(ServerError, OkLeavesTheDetailAsItWas)
{
    // Text read back from an edit control would no longer tell CR LF from a bare LF. These values
    // would expose a dialog that overwrites the detail with what it shows.
    for (const std::string detail : {"a\r\nb\r\n", "a\nb", "a\r\n\r\nb"}) {
        SCOPED_TRACE(detail);
        EXPECT_EQ(showServerError(detail).detailAfter, detail);
    }
}

TEST(ServerError, Picture)
{
    const std::string detail =
        "Error code: 12\r\nDetails:\r\n"
        "SOAP 1.1 fault SOAP-ENV:Server [no subcode]\r\n"
        "\"Certificate request could not be processed\"\r\n"
        "Detail: org.traven.ca.RenewalException: the database did not answer in time\r\n"
        "\tat org.traven.ca.CertificateServer.renew(CertificateServer.java:214)\r\n"
        "\tat org.traven.ca.CertificateServer.renewCertificate(CertificateServer.java:97)\r\n"
        "\tat sun.reflect.GeneratedMethodAccessor12.invoke(Unknown Source)\r\n";
    const ServerErrorView view = showServerError(detail, "server-error");
    // Eight CR LF pairs make nine paragraphs, more than the edit can show, so the saved picture
    // includes a bar in use.
    EXPECT_TRUE(view.scrolls);
}

// Made without a parent, as the renewal makes them, over a running main dialog.
TEST_F(RenewalEnd, WithoutAParentTheyAreModalToTheMainDialogAndCentredOverIt)
{
    const struct {
        const char* name;
        std::function<std::unique_ptr<platform::Dialog>()> make;
    } cases[] = {
        {"renewal end", [] { return std::make_unique<CRenewalEndDlg>(nullptr); }},
        {"server error", [] { return std::make_unique<CServerErrorDlg>(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Dialog main(102);
        // Moved away from the origin, so that being centred over this window differs from simply
        // opening at the default place.
        main.move(20, 10);
        answerNextModal([&](QWidget*) {
            // Made while the main dialog's own modal loop is running, because that is what the
            // parentless dialog has to find when DoModal starts.
            auto dialog = c.make();
            answerNextModal([&](QWidget* modal) {
                EXPECT_EQ(modal, dialog.get());
                EXPECT_EQ(dialog->parentWidget(), &main);
                EXPECT_TRUE(dialog->isWindow());
                EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
                EXPECT_EQ(dialog->windowHandle()->transientParent(), main.windowHandle());
                const QPoint offset = dialog->geometry().center() - main.geometry().center();
                // Two pixels of tolerance, as each centre is rounded to whole pixels separately.
                EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
                QTest::keyClick(modal, Qt::Key_Escape);
            });
            EXPECT_EQ(dialog->DoModal(), IDCANCEL);
            // The parent was borrowed for the modal run: afterwards the dialog must again belong
            // to no window, as its unique_ptr owns it.
            EXPECT_EQ(dialog->parentWidget(), nullptr);
            // The inner dialog is destroyed while the main one still exists, then the main loop is
            // ended; without EndDialog the outer DoModal would not return.
            dialog.reset();
            main.EndDialog(IDCANCEL);
        });
        main.DoModal();
    }
    EXPECT_TRUE(opener.targets().empty());
}

} // namespace
