// What a screen reader and a keyboard user get from the dialogs: an accessible name for every
// control, mnemonics that work and are unique in their dialog, Enter and Tab as in a dialog
// of the system's. Through Qt's accessibility interfaces and key events, offscreen.
#include "platform/dialogs/dialog.h"
#include "platform/signing/pindialog.h"
#include "support/test_util.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

using platform::ControlTemplate;
using Kind = ControlTemplate::Kind;

namespace {

// Asks Qt's accessibility layer for the name, the same source a screen reader reads, instead of
// looking at the widget's text. No interface gives an empty string, so the caller's check fails
// and the test goes on.
QString accessibleName(QWidget* widget)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// The application's templates, as the resources hold them.
std::vector<int> applicationTemplates()
{
    std::vector<int> ids;
    // This call has to come before the listing below: until the resources are loaded there are no
    // entries under ":/dialogs" to find.
    platform::dialogTemplate(102); // loads the resources
    // The part of the file name before the first dot is the id, so "102.dlg" gives 102.
    for (const QString& name : QDir(QStringLiteral(":/dialogs")).entryList({QStringLiteral("*.dlg")}))
        ids.push_back(name.section(QLatin1Char('.'), 0, 0).toInt());
    return ids;
}

// The letter after a single "&" ("&&" is a literal ampersand), lower case; none: 0.
QChar mnemonicOf(const QString& text)
{
    // The loop stops one short of the end, so text[i + 1] always exists and a lone "&" at the end
    // counts as no mnemonic.
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            continue;
        if (text[i + 1] == QLatin1Char('&')) {
            // Steps over both ampersands, so the second is not taken for a marker. In "A&&B&c" the
            // pair at 1 and 2 is skipped, and the "&" at 4 gives 'c'.
            ++i;
            continue;
        }
        // Lower case, because Alt with a letter does not tell "&O" from "&o"; the two must collide
        // in the maps below.
        return text[i + 1].toLower();
    }
    return {};
}

// Shown and active, so that its shortcuts answer.
void showActive(QWidget& dialog)
{
    dialog.show();
    dialog.activateWindow();
    // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to end the test as well.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
}

// Relies on Qt's key codes for A to Z being consecutive: 'c' gives Key_A + 2, which is Key_C. The
// letter must be a lower-case a to z, as mnemonicOf returns for a plain Latin letter; one outside
// that range gives no usable key.
Qt::Key letterKey(QChar letter)
{
    return Qt::Key(Qt::Key_A + (letter.toLatin1() - 'a'));
}

// Builds every template as a real dialog and asks the finished widgets for their names, so names
// that come from a neighbouring label or are set in code count as well as a control's own text.
TEST(Accessibility, EveryControlOfEveryTemplateHasAName)
{
    // The names that matter most, spelled out; every other control is checked for a name.
    const std::map<std::pair<int, int>, QString> expected{
        {{102, 1000}, "Ime"},           {{102, 1017}, "Prezime"},      {{102, 1001}, "Preduzeće"},
        {{102, 1002}, "E-mail"},        {{102, 1003}, "Izdavatelj"},   {{102, 1004}, "Serijski br."},
        {{102, 1005}, "Validnost"},     {{102, 1023}, "Imaoc"},        {{102, 1012}, "Validnost"},
        {{102, 1016}, "Uputstvo"},      {{102, 1}, "Obnovi"},          {{102, 1006}, "Postavke"},
        {{102, 1019}, "Pregled"},       {{137, 1031}, "Detalji o greški"},
        {{140, 1017}, "Uputstvo za korištenje"},                       {{143, 1041}, "Postupak je uspješno završen."},
        {{145, 1043}, "Koristi HTTP proxy server"},                    {{145, 1046}, "Ime servera"},
        {{145, 1047}, "Ulaz"},          {{145, 1051}, "Korisn. ime"},  {{145, 1052}, "Lozinka"},
        {{145, 1060}, "Provjeri vezu"},
    };
    // Counts the entries of the map that were really compared.
    std::size_t checked = 0;
    const std::vector<int> ids = applicationTemplates();
    // Without a lower bound an empty listing would let the loop run zero times and the test pass.
    ASSERT_GE(ids.size(), 5u);
    for (const int id : ids) {
        platform::Dialog dialog(id);
        for (const ControlTemplate& c : dialog.dialogTemplate().controls) {
            if (c.id == -1 || c.kind == Kind::Picture || c.kind == Kind::Icon || c.kind == Kind::GroupBox)
                continue; // decoration and frames; a group box's title is its name
            SCOPED_TRACE("template " + std::to_string(id) + ", control " + std::to_string(c.id));
            const QString name = accessibleName(dialog.item(c.id));
            EXPECT_FALSE(name.trimmed().isEmpty());
            // The marker belongs to the drawing of the text: "&Obnovi" has to be read out as
            // "Obnovi".
            EXPECT_FALSE(name.contains(QLatin1Char('&'))) << name.toStdString();
            if (auto it = expected.find({id, c.id}); it != expected.end()) {
                EXPECT_EQ(name, it->second);
                ++checked;
            }
        }
    }
    // A pair whose template or control no longer exists is never looked up in the loop; the count
    // then falls short and shows it.
    EXPECT_EQ(checked, expected.size());
}

// The controls a screen reader meets in a window, each with its role and name; their own
// parts (a text control's viewport and scroll bars) are theirs to name.
std::vector<std::pair<QAccessible::Role, QString>> accessibleControls(QWidget* window)
{
    std::vector<std::pair<QAccessible::Role, QString>> found;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(window);
    // Goes one level deep only, over the window's direct children, and passes over an index for
    // which Qt returns no object.
    for (int i = 0; i < iface->childCount(); ++i)
        if (QAccessibleInterface* child = iface->child(i))
            found.emplace_back(child->role(), child->text(QAccessible::Name));
    return found;
}

// The main window and the manual as a screen reader walks them: every object it meets has
// a role and a name; the banners are decoration and not among them.
TEST(Accessibility, EveryObjectInTheTreeOfTheMainWindowAndTheManualHasARoleAndAName)
{
    for (const int id : {102, 140}) {
        SCOPED_TRACE("template " + std::to_string(id));
        platform::Dialog dialog(id);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        const auto found = accessibleControls(&dialog);
        // Keeps the loop below from passing on an empty tree.
        ASSERT_GE(found.size(), 3u);
        for (const auto& [role, name] : found) {
            EXPECT_NE(role, QAccessible::NoRole) << name.toStdString();
            // A Graphic role here would mean that a banner has found its way into the tree.
            EXPECT_NE(role, QAccessible::Graphic) << name.toStdString();
            EXPECT_FALSE(name.trimmed().isEmpty()) << "an object of role 0x" << std::hex << role << " has no name";
        }
        // The banner is still drawn: its own colours at its place, not the window's background.
        const auto& controls = dialog.dialogTemplate().controls;
        const auto banner = std::find_if(controls.begin(), controls.end(),
                                         [](const ControlTemplate& c) { return c.kind == Kind::Picture; });
        ASSERT_NE(banner, controls.end());
        // Template coordinates are dialog units, so they are mapped to pixels first. Ten units in
        // from the corner keeps the sample off the banner's edge.
        const QPoint inside = dialog.mapDialogRect(banner->x + 10, banner->y + 10, 1, 1).topLeft();
        // Hiding the banner from the screen reader must not hide it from the eye, so the rendered
        // window is sampled as well as the tree.
        EXPECT_NE(dialog.grab().toImage().pixelColor(inside), dialog.palette().color(QPalette::Window));
        dialog.close();
    }
}

// A label's buddy is the widget its mnemonic focuses, and Qt takes an edit's accessible name from
// the label. The map is keyed by the label's text, so each expected pair can be looked up
// directly.
TEST(Accessibility, EachLabelIsTheBuddyOfTheEditAfterIt)
{
    platform::Dialog dialog(145);
    std::map<QString, QWidget*> buddies;
    for (QLabel* label : dialog.findChildren<QLabel*>())
        if (label->buddy())
            buddies[label->text()] = label->buddy();
    EXPECT_EQ(buddies["Ime servera"], dialog.item(1046));
    EXPECT_EQ(buddies["Ulaz"], dialog.item(1047));
    EXPECT_EQ(buddies["Korisn. ime"], dialog.item(1051));
    EXPECT_EQ(buddies["Lozinka"], dialog.item(1052));
    // Looking up a missing label adds a null entry, so the comparisons above are what catch a lost
    // buddy; this count catches a fifth label with one.
    EXPECT_EQ(buddies.size(), 4u);
}

// A fresh QLineEdit has no accessible name of its own, so the name found after subclassItem can
// only have been carried over from the template's control. Two templates are tried.
TEST(Accessibility, AControlPutInPlaceOfATemplatesOneKeepsItsName)
{
    platform::Dialog dialog(143);
    auto replacement = new QLineEdit;
    dialog.subclassItem(1041, replacement);
    EXPECT_EQ(accessibleName(replacement), QStringLiteral("Postupak je uspješno završen."));

    platform::Dialog error(137);
    auto detail = new QLineEdit;
    error.subclassItem(1031, detail);
    EXPECT_EQ(accessibleName(detail), QStringLiteral("Detalji o greški"));
}

// Reads the raw template text, where the "&" is still present, so no dialog has to be built.
TEST(Accessibility, NoTwoControlsOfATemplateShareAMnemonic)
{
    for (const int id : applicationTemplates()) {
        std::map<QChar, std::string> seen;
        for (const ControlTemplate& c : platform::dialogTemplate(id).controls) {
            const QChar letter = mnemonicOf(QString::fromStdString(c.text));
            if (letter.isNull())
                continue;
            // emplace leaves an existing entry alone, so on a clash the iterator points at the
            // first control with that letter and the message can quote both texts.
            const auto [it, added] = seen.emplace(letter, c.text);
            EXPECT_TRUE(added) << "template " << id << ": \"" << c.text << "\" and \"" << it->second << "\"";
        }
    }
}

// Sends the real key to an active window for each enabled button with a mnemonic, which proves
// that the shortcut is wired up and not merely written in the text.
TEST(Accessibility, AltAndTheMnemonicPressesTheButton)
{
    std::size_t pressed = 0;
    for (const int id : applicationTemplates()) {
        platform::Dialog dialog(id);
        ASSERT_NO_FATAL_FAILURE(showActive(dialog));
        for (const ControlTemplate& c : dialog.dialogTemplate().controls) {
            const QChar letter = mnemonicOf(QString::fromStdString(c.text));
            auto button = dialog.itemAs<QAbstractButton>(c.id);
            // itemAs gives null for a control that is no button, such as a label with a mnemonic,
            // and a disabled button does not answer its shortcut; neither is counted.
            if (letter.isNull() || !button || !button->isEnabled())
                continue;
            SCOPED_TRACE("template " + std::to_string(id) + ": " + c.text);
            QSignalSpy clicks(button, &QAbstractButton::clicked);
            QTest::keyClick(&dialog, letterKey(letter), Qt::AltModifier);
            // The button shows itself pressed for a moment before it clicks.
            EXPECT_TRUE(button->isDown());
            // The count is looked at first because wait() sees only signals that arrive after it
            // starts; a click that had already come would otherwise cost the whole timeout and
            // fail.
            EXPECT_TRUE(clicks.count() == 1 || clicks.wait(10000));
            ++pressed;
        }
    }
    // "&Uputstvo", "&Obnovi", "&Zatvori", "Pos&tavke", "&Arhiva", the manual's "&Zatvori" and
    // "Provjeri &vezu".
    EXPECT_EQ(pressed, 7u);
}

// The spies count from here to the end of the test, so every later expectation is a running total.
TEST(Accessibility, EnterPressesTheButtonWithTheFocusElseTheDefaultOne)
{
    platform::Dialog dialog(102);
    ASSERT_NO_FATAL_FAILURE(showActive(dialog));
    QSignalSpy renew(dialog.itemAs<QPushButton>(platform::IDOK), &QAbstractButton::clicked);
    QSignalSpy close(dialog.itemAs<QPushButton>(platform::IDCANCEL), &QAbstractButton::clicked);
    QSignalSpy manual(dialog.itemAs<QPushButton>(1016), &QAbstractButton::clicked);

    // The Cancel button has the focus, so Enter must press it and leave the default button alone.
    dialog.item(platform::IDCANCEL)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(close.count(), 1);
    dialog.item(1016)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(manual.count(), 1);
    EXPECT_EQ(renew.count(), 0);

    // An edit has no press of its own, so Enter goes to the default button, IDOK.
    dialog.item(1002)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(renew.count(), 1);
    // Still 1 from the first step: Enter in the edit pressed nothing but the default button.
    EXPECT_EQ(close.count(), 1);
}

TEST(Accessibility, TabVisitsTheEnabledControlsInTemplateOrder)
{
    platform::Dialog dialog(102);
    ASSERT_NO_FATAL_FAILURE(showActive(dialog));
    // Starts on the last control of the list, so the first Tab also proves that the chain wraps
    // round to control 1.
    dialog.item(1016)->setFocus();
    // The new certificate's group is disabled until a renewal.
    const std::vector<int> order{1, 2, 1000, 1017, 1001, 1002, 1003, 1004, 1005, 1019, 1006, 1039, 1016};
    for (const int id : order) {
        // The key goes to whichever widget has the focus at that moment, so one wrong stop shows
        // up in the steps after it too.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), dialog.item(id)) << "expected " << id << ", got "
                                                                << QApplication::focusWidget()->objectName().toStdString();
    }
    // The loop ended on 1016, so one step back must land on 1039, its predecessor in the list.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), dialog.item(1039));
}

// The keypad flag selects the dialog's other form, which is confirmed with a button and no typed
// PIN.
platform::PinRequest pinRequest(bool keypad = false)
{
    platform::PinRequest request;
    request.tokenLabel = "KESTROVA CARD";
    request.protectedPath = keypad;
    return request;
}

TEST(Accessibility, ThePinDialogNamesItsFieldAndAnswersItsMnemonics)
{
    platform::PinDialog dialog(pinRequest());
    ASSERT_NO_FATAL_FAILURE(showActive(dialog));
    auto pin = dialog.findChild<QLineEdit*>(QStringLiteral("pin"));
    auto ok = dialog.findChild<QPushButton*>(QStringLiteral("ok"));
    auto cancel = dialog.findChild<QPushButton*>(QStringLiteral("cancel"));
    ASSERT_TRUE(pin && ok && cancel);
    EXPECT_EQ(accessibleName(pin), QStringLiteral("PIN:"));
    EXPECT_EQ(accessibleName(ok), QStringLiteral("U redu"));
    EXPECT_EQ(accessibleName(cancel), QStringLiteral("Odustani"));
    // The field has the focus as soon as the dialog opens, so a PIN can be typed at once.
    EXPECT_EQ(QApplication::focusWidget(), pin);

    // Every mnemonic of the dialog is its own.
    std::map<QChar, QString> seen;
    // Labels and buttons go into the same map because they compete for the same Alt keys.
    for (QLabel* label : dialog.findChildren<QLabel*>())
        if (const QChar letter = mnemonicOf(label->text()); !letter.isNull()) {
            EXPECT_TRUE(seen.emplace(letter, label->text()).second) << label->text().toStdString();
        }
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (const QChar letter = mnemonicOf(button->text()); !letter.isNull()) {
            EXPECT_TRUE(seen.emplace(letter, button->text()).second) << button->text().toStdString();
        }
    EXPECT_EQ(seen.size(), 3u);

    // Alt+P comes back to the PIN from the buttons; Alt+O cancels.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Makes sure the focus has really left the field; otherwise the Alt+P check would pass without
    // the shortcut doing anything.
    EXPECT_NE(QApplication::focusWidget(), pin);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_P, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), pin);
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::AltModifier);
    // The button clicks a moment after the key, so the result is read only once finished has
    // arrived.
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
}

// Each block uses a dialog of its own, since the first confirmation or cancellation settles a
// dialog's result.
TEST(Accessibility, ThePinTypedAndEnterConfirmAndEscapeCancels)
{
    {
        platform::PinDialog dialog(pinRequest());
        ASSERT_NO_FATAL_FAILURE(showActive(dialog));
        ASSERT_EQ(QApplication::focusWidget(), dialog.findChild<QLineEdit*>(QStringLiteral("pin")));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1234"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // Enter confirms within the key event itself, so there is nothing to wait for, unlike the
        // mnemonic in the next block.
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        platform::SecretBuffer pin;
        dialog.takePin(pin);
        // Built from pointer and length, so a missing or an additional byte fails the comparison.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin.data()), pin.size()), "1234");
    }
    {
        platform::PinDialog dialog(pinRequest(true));
        ASSERT_NO_FATAL_FAILURE(showActive(dialog));
        QSignalSpy finished(&dialog, &QDialog::finished);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::AltModifier); // "&Nastavi"
        ASSERT_TRUE(finished.wait(10000));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    {
        platform::PinDialog dialog(pinRequest());
        ASSERT_NO_FATAL_FAILURE(showActive(dialog));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("12"));
        // Escape has to cancel even with part of a PIN already typed.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(dialog.isVisible());
    }
}

} // namespace
