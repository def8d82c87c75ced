#include "ui/manualdlg.h"

#include "app/kestrovadlg.h"
#include "support/test_util.h"

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <functional>

namespace {

const QColor kLightBlue(193, 216, 237);

// Runs a manual dialog modally and hands it to `check` once it shows; closes it afterwards
// if `check` did not.
void withOpenManual(const std::function<void(CManualDlg&)>& check)
{
    CManualDlg dlg(nullptr);
    bool shown = false;
    testutil::answerNextModal([&](QWidget* modal) {
        shown = true;
        EXPECT_EQ(modal, &dlg);
        check(dlg);
        if (dlg.isVisible())
            dlg.EndDialog(platform::IDCANCEL);
    });
    dlg.DoModal();
    EXPECT_TRUE(shown);
}

// Qt lays out a long document in steps and sets the scroll range from the size seen so
// far; finishing the layout and delivering its size-changed notice makes the range final.
void finishLayout(QTextEdit* edit)
{
    edit->document()->size();
    QApplication::processEvents();
}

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
    return edit->cursorForPosition(QPoint(edit->viewport()->width() / 2, 8)).block().blockNumber();
}

QColor backgroundOf(QTextEdit* edit)
{
    // The top left corner: text starts further in, at the paragraphs' indent.
    return edit->grab().toImage().pixelColor(1, 1);
}

TEST(ManualDialog, LoadsTheDocumentsByteForByte)
{
    for (int id : {141, 142}) {
        const std::string onDisk =
            testutil::readFile(std::string(KESTROVA_SOURCE_DIR "/res/documents/") + std::to_string(id) + ".rtf");
        ASSERT_FALSE(onDisk.empty()) << id;
        EXPECT_EQ(loadDocument(id), onDisk) << id;
    }
    EXPECT_EQ(loadDocument(4242), "");
}

TEST(ManualDialog, ShowsTheTitleAndTheWholeManual)
{
    withOpenManual([](CManualDlg& dlg) {
        ASSERT_NE(dlg.m_title, nullptr);
        ASSERT_NE(dlg.m_body, nullptr);
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Uputstvo za korištenje"));
        EXPECT_EQ(dlg.m_title->toPlainText(), QStringLiteral("Uputstvo za korištenje"));
        // The title band shows its one line whole: nothing to scroll, nothing cut off.
        finishLayout(dlg.m_title);
        EXPECT_EQ(dlg.m_title->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(dlg.m_title->horizontalScrollBar()->maximum(), 0);

        const QString body = dlg.m_body->toPlainText();
        EXPECT_EQ(dlg.m_body->document()->firstBlock().text(), QStringLiteral("Čemu služi program"));
        EXPECT_EQ(lastParagraph(dlg.m_body), QStringLiteral("Travenova podrška korisnicima: telefon 012/345 678"));
        for (const char* part : {"„Obnovi“", "„Završena obnova“", "„Na kartici nedostaju ...“",
                                 "~/.local/share/kestrova/certificates/", "log/trace.log", "„Provjeri vezu“",
                                 "„PIN je zaključan“", "ClientKeyFile", "012/345 678"})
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
        const QColor standard = QApplication::palette().color(QPalette::Base);
        EXPECT_EQ(dlg.m_title->palette().color(QPalette::Base), standard);
        EXPECT_EQ(backgroundOf(dlg.m_title), standard);
        EXPECT_NE(standard, kLightBlue);
    });
}

TEST(ManualDialog, NothingCanBeTypedIntoEitherControl)
{
    withOpenManual([](CManualDlg& dlg) {
        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        for (QTextEdit* edit : {dlg.m_title, dlg.m_body}) {
            const QString before = edit->toPlainText();
            edit->setFocus();
            QTest::keyClicks(edit, QStringLiteral("typed"));
            for (int key : {Qt::Key_Return, Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_Tab})
                QTest::keyClick(edit, Qt::Key(key));
            edit->setFocus();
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
        finishLayout(dlg.m_body);
        QScrollBar* bar = dlg.m_body->verticalScrollBar();
        EXPECT_FALSE(bar->isVisible());
        EXPECT_FALSE(dlg.m_body->horizontalScrollBar()->isVisible());
        ASSERT_GT(bar->maximum(), 0) << "the manual fits without scrolling?";
        EXPECT_EQ(bar->value(), 0);

        // The close button has the focus; Tab reaches the body, Page Down scrolls it.
        EXPECT_EQ(QApplication::focusWidget(), dlg.item(1));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), dlg.m_body);
        QTest::keyClick(dlg.m_body, Qt::Key_PageDown);
        const int afterPageDown = bar->value();
        EXPECT_GT(afterPageDown, dlg.m_body->viewport()->height() / 2);
        QTest::keyClick(dlg.m_body, Qt::Key_PageUp);
        EXPECT_EQ(bar->value(), 0);

        const QPoint inside = dlg.m_body->viewport()->rect().center();
        QWheelEvent down(inside, dlg.m_body->viewport()->mapToGlobal(inside), QPoint(), QPoint(0, -120),
                         Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(dlg.m_body->viewport(), &down);
        EXPECT_GT(bar->value(), 0);

        QTest::keyClick(dlg.m_body, Qt::Key_End);
        EXPECT_EQ(bar->value(), bar->maximum());
        // At the end the last line shows whole above the bottom band.
        const QTextBlock last = dlg.m_body->document()->lastBlock();
        const QRect lastLine = dlg.m_body->cursorRect(QTextCursor(last));
        EXPECT_LE(lastLine.bottom(), dlg.m_body->viewport()->height());
        EXPECT_EQ(lastParagraph(dlg.m_body), last.text());
        testutil::savePicture(&dlg, "manual-end");
    });
}

TEST(ManualDialog, SecondOpeningStartsFromTheTop)
{
    withOpenManual([](CManualDlg& dlg) {
        finishLayout(dlg.m_body);
        dlg.m_body->verticalScrollBar()->setValue(dlg.m_body->verticalScrollBar()->maximum());
        EXPECT_GT(firstVisibleParagraph(dlg.m_body), 0);
    });
    withOpenManual([](CManualDlg& dlg) {
        EXPECT_EQ(dlg.m_body->verticalScrollBar()->value(), 0);
        EXPECT_EQ(firstVisibleParagraph(dlg.m_body), 0);
    });
}

TEST(ManualDialog, CloseButtonEscapeAndCloseBoxCloseIt)
{
    const struct {
        const char* how;
        std::function<void(CManualDlg&)> act;
    } cases[] = {
        {"Zatvori", [](CManualDlg& d) { d.itemAs<QPushButton>(1)->click(); }},
        {"Enter on Zatvori", [](CManualDlg& d) { QTest::keyClick(d.item(1), Qt::Key_Return); }},
        {"Escape in the body", [](CManualDlg& d) { QTest::keyClick(d.m_body, Qt::Key_Escape); }},
        {"close box", [](CManualDlg& d) { d.close(); }},
    };
    for (const auto& c : cases) {
        withOpenManual([&](CManualDlg& dlg) {
            EXPECT_EQ(dlg.itemText(1), "&Zatvori");
            c.act(dlg);
            EXPECT_FALSE(dlg.isVisible()) << c.how;
        });
    }
}

TEST(ManualDialog, TheMainDialogsManualButtonOpensIt)
{
    CKestrovaDlg main;
    main.show();
    QString opened;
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

} // namespace
