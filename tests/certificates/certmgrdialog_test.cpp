/*
 * Drives the certificate dialog through its widgets, found by object name, and through its public
 * calls. contextOf() and cardCertificates() build the input, a list with a null entry that gets no
 * row, so rows and vector positions part after it. Modal windows block inside the call that opens
 * them, so each test that expects one first hands answerNextModal() a function that inspects and
 * closes it. The viewer tests run on a fixture whose opener keeps the certificate bytes it was
 * given, which are compared with the DER of the selected row.
 */
#include "ui/certmgrdialog.h"
#include "certificates/certificate.h"
#include "support/fakeopener.h"
#include "support/testcerts.h"

#include "support/test_util.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;

namespace {

using platform::Bytes;

platform::CertContextPtr contextOf(const testcerts::Spec& spec)
{
    const Bytes der = testcerts::der(testcerts::make(spec).get());
    return platform::createCertificateContext(der.data(), der.size());
}

// The card's old digital-signature certificate, its current non-repudiation certificate, the
// renewed digital-signature certificate and, last, a renewed one kept but not on the card.
std::vector<ListedCertificate> cardCertificates()
{
    const std::vector<std::pair<std::string, std::string>> holder{
        {"C", "BA"}, {"O", "Firma d.o.o."}, {"CN", "Ana Anić"}, {"SN", "Anić"}, {"GN", "Ana"}};
    // The null entry at position 2 gets no row, so positions 0, 1, 3 and 4 become rows 0, 1, 2 and
    // 3; row 2 is certificates[3]. The serials that start with 0x80 are shown with a leading 00,
    // because DER puts a zero byte before a positive INTEGER whose top bit is set: 80 11 becomes
    // 008011.
    return {
        {contextOf({.subject = holder, .serial = {0x0a, 0x02, 0x01}, .keyUsage = "critical,digitalSignature",
                    .subjectAltName = "email:ana@example.ba", .notBefore = "20230301090000Z", .notAfter = "20260301090000Z"}),
         ListedCertificate::Older},
        {contextOf({.subject = holder, .serial = {0x0a, 0x02, 0x02}, .keyUsage = "critical,nonRepudiation",
                    .notBefore = "20230301090000Z", .notAfter = "20260301090000Z"}),
         ListedCertificate::Current},
        {nullptr, ListedCertificate::Current}, // not listed
        {contextOf({.subject = holder, .serial = {0x80, 0x11}, .keyUsage = "critical,digitalSignature",
                    .subjectAltName = "email:ana@example.ba", .notBefore = "20250215120000Z", .notAfter = "20280215120000Z"}),
         ListedCertificate::Current},
        {contextOf({.subject = holder, .serial = {0x80, 0x12}, .keyUsage = "critical,nonRepudiation",
                    .notBefore = "20250215120000Z", .notAfter = "20280215120000Z"}),
         ListedCertificate::SavedNotOnCard},
    };
}

QTreeWidget* listOf(QWidget* dialog)
{
    return dialog->findChild<QTreeWidget*>(QStringLiteral("certificateList"));
}

TEST(CertMgrDialog, ListsTheCertificatesAndMarksWhatEachIsToTheCard)
{
    CertMgrDialog dialog(cardCertificates());
    QTreeWidget* list = listOf(&dialog);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->topLevelItemCount(), 4);
    // Row 0 is an older certificate, so the first current one is row 1, and the dialog opens with
    // it selected.
    EXPECT_EQ(dialog.firstCurrentIndex(), 1);
    EXPECT_EQ(dialog.currentIndex(), 1);

    // The date column is blank in this table and skipped by the inner loop. It is checked by year
    // alone, 2026 for rows 0 and 1 and 2028 for rows 2 and 3, so the format of the date is left
    // open. Bold marks the two current rows, not the older or the saved one.
    const QString expected[4][6] = {
        {"Ana Anić", "TRAVEN Test CA", "0a0201", "", "Digitalni potpis", "Starija, na kartici"},
        {"Ana Anić", "TRAVEN Test CA", "0a0202", "", "Neporecivost", "Trenutna, na kartici"},
        {"Ana Anić", "TRAVEN Test CA", "008011", "", "Digitalni potpis", "Trenutna, na kartici"},
        {"Ana Anić", "TRAVEN Test CA", "008012", "", "Neporecivost", "Sačuvana, nije na kartici"},
    };
    for (int row = 0; row < 4; ++row) {
        const QTreeWidgetItem* item = list->topLevelItem(row);
        for (int column : {0, 1, 2, 4, 5})
            EXPECT_EQ(item->text(column), expected[row][column]) << row << "/" << column;
        EXPECT_TRUE(item->text(3).contains(row >= 2 ? QStringLiteral("2028") : QStringLiteral("2026"))) << row;
        EXPECT_EQ(item->font(0).bold(), row == 1 || row == 2) << row;
    }
}

TEST(CertMgrDialog, EmptyListOffersNothingToDo)
{
    CertMgrDialog dialog({});
    EXPECT_EQ(listOf(&dialog)->topLevelItemCount(), 0);
    EXPECT_EQ(dialog.firstCurrentIndex(), -1);
    EXPECT_FALSE(dialog.findChild<QPushButton*>(QStringLiteral("viewButton"))->isEnabled());
    EXPECT_FALSE(dialog.findChild<QPushButton*>(QStringLiteral("exportButton"))->isEnabled());
    EXPECT_FALSE(dialog.exportCertificate(0, QStringLiteral("/nonexistent"), CertFileFormat::der));
}

// The field of a row of the details, by its label.
QLabel* detailField(QWidget* dialog, const QString& label)
{
    // Matches the visible text exactly, so a reworded label makes the lookup return null. The
    // value is reached through the label's buddy, and the cast gives null if the buddy is missing
    // or is not a QLabel.
    for (QLabel* candidate : dialog->findChildren<QLabel*>())
        if (candidate->text() == label)
            return qobject_cast<QLabel*>(candidate->buddy());
    return nullptr;
}

TEST(CertMgrDialog, ShowsHolderAndIssuerAsAPersonReadsThem)
{
    // This name has no CN, so the dialog has to put the person together from GN and SN, Amra
    // Begić, and then add the organisation and the town. It is appended after the four listed rows
    // and gets row 4.
    const std::vector<std::pair<std::string, std::string>> namedByParts{
        {"C", "BA"}, {"L", "Tuzla"}, {"O", "Firma d.o.o."}, {"SN", "Begić"}, {"GN", "Amra"}, {"emailAddress", "amra@example.ba"}};
    std::vector<ListedCertificate> certificates = cardCertificates();
    certificates.push_back({contextOf({.subject = namedByParts, .serial = {0x33}}), ListedCertificate::SavedNotOnCard});
    CertMgrDialog dialog(certificates);
    // The value labels are looked up once and read again after each change of row, so the dialog
    // must refill the same widgets and not replace them.
    QLabel* holder = detailField(&dialog, QStringLiteral("Imaoc:"));
    QLabel* issuer = detailField(&dialog, QStringLiteral("Izdavatelj:"));
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(issuer, nullptr);

    const struct {
        int row;
        const char* holder;
        const char* attributes; // in the tool tip
    } cases[] = {
        {0, "Ana Anić, Firma d.o.o.", "CN=Ana Anić"},
        {4, "Amra Begić, Firma d.o.o., Tuzla", "emailAddress=amra@example.ba"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        dialog.setCurrentIndex(c.row);
        EXPECT_EQ(holder->text(), QString::fromUtf8(c.holder));
        EXPECT_TRUE(holder->toolTip().contains(QString::fromUtf8(c.attributes))) << holder->toolTip().toStdString();
        EXPECT_EQ(issuer->text(), QStringLiteral("TRAVEN Test CA, TRAVEN"));
        EXPECT_TRUE(issuer->toolTip().contains(QStringLiteral("CN=TRAVEN Test CA"))) << issuer->toolTip().toStdString();
    }
}

TEST(CertMgrDialog, ProposesEachCertificateItsOwnFileNameByKindAndSerial)
{
    CertMgrDialog dialog(cardCertificates());
    // Name, kind and serial number together keep the files apart: rows 0 and 2 share holder and
    // kind and differ in the serial alone, so without it both would propose the same file.
    const QString expected[] = {
        QStringLiteral("Ana Anić - digitalni potpis - 0a0201.cer"),
        QStringLiteral("Ana Anić - neporecivost - 0a0202.cer"),
        QStringLiteral("Ana Anić - digitalni potpis - 008011.cer"),
        QStringLiteral("Ana Anić - neporecivost - 008012.cer"),
    };
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(dialog.exportFileName(row), expected[row]) << row;

    // What the file dialog of "Izvezi..." proposes, in the words of Qt's catalogue for a
    // Bosnian reader rather than in English.
    dialog.setCurrentIndex(1);
    QString proposed;
    std::map<QString, QString> labels;
    // Set before the click, because click() returns after the file dialog has closed. Closing it
    // here without accepting means that this first round exports nothing.
    testutil::answerNextModal([&](QWidget* modal) {
        if (auto files = qobject_cast<QFileDialog*>(modal)) {
            proposed = QFileInfo(files->selectedFiles().value(0)).fileName();
            // These are object names inside Qt's own widget-based file dialog; a native one has no
            // such children, so the map would stay empty and the comparison fail. The ampersand
            // that marks a shortcut key is removed.
            for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
                if (auto label = files->findChild<QLabel*>(QString::fromLatin1(name)))
                    labels[QString::fromLatin1(name)] = label->text().remove(QLatin1Char('&'));
            testutil::savePicture(files, "certmgrdialog-export");
        }
        modal->close();
    });
    dialog.findChild<QPushButton*>(QStringLiteral("exportButton"))->click();
    EXPECT_EQ(proposed, expected[1]);
    // Qt's Croatian catalogue (Debian's qt6-translations-l10n), not "Look in:", "File name:" and
    // "Files of type:".
    EXPECT_EQ(labels, (std::map<QString, QString>{{"lookInLabel", "Pogledaj u:"},
                                                  {"fileNameLabel", "Ime datoteke:"},
                                                  {"fileTypeLabel", "Datoteke ove vrste:"}}));

    // A name accepted in it gets the certificate, in the form its filter names.
    testutil::TempDir out;
    testutil::answerNextModal([&](QWidget* modal) {
        if (auto files = qobject_cast<QFileDialog*>(modal)) {
            // Typed as a holder types it: the whole path into the name field.
            if (auto name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(QString::fromStdString((out.path() / "izvoz.pem").string()));
            // accept() is protected in QFileDialog but public in QDialog. As it is virtual, the
            // call through the base pointer still runs the file dialog's own handling of the typed
            // name.
            static_cast<QDialog*>(files)->accept();
        } else {
            modal->close();
        }
    });
    dialog.findChild<QPushButton*>(QStringLiteral("exportButton"))->click();
    EXPECT_EQ(testutil::readFile(out.path() / "izvoz.pem").rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

// The usual rows fit the dialog as it opens: both kinds, current, older and saved, with
// serial numbers of 20 bytes as CAs give them, and more rows than the list shows at once.
TEST(CertMgrDialog, UsualContentsNeedNoHorizontalScrolling)
{
    const std::vector<std::pair<std::string, std::string>> holder{
        {"C", "BA"}, {"O", "Kestrova Test d.o.o."}, {"CN", "Amra Begić"}, {"SN", "Begić"}, {"GN", "Amra"}};
    std::vector<ListedCertificate> certificates;
    // Eight renewals of two kinds give 16 rows: twelve older ones, the pair of renewal 6 current
    // and the pair of renewal 7 saved, so the three status texts all take part in the column
    // widths.
    for (unsigned char renewal = 0; renewal < 8; ++renewal) {
        for (const char* usage : {"critical,digitalSignature", "critical,nonRepudiation"}) {
            // A serial of 20 bytes makes 40 hex digits. The top byte 0x57 has its high bit clear,
            // so DER adds no zero byte. The last byte counts the renewal and the one before it
            // tells the kinds apart, which makes each serial unique.
            std::vector<unsigned char> serial(20, 0x57);
            serial[19] = renewal;
            // The prefix "critical," is nine characters long, so usage[9] is the first letter of
            // the usage itself, d or n.
            serial[18] = usage[9] == 'd' ? 1 : 2;
            certificates.push_back({contextOf({.subject = holder, .serial = serial, .keyUsage = usage,
                                               .subjectAltName = "email:amra.begic@example.ba"}),
                                    renewal == 7 ? ListedCertificate::SavedNotOnCard
                                    : renewal == 6 ? ListedCertificate::Current
                                                   : ListedCertificate::Older});
        }
    }
    CertMgrDialog dialog(certificates);
    dialog.show();
    // The scroll range means something once the window is laid out, so the test waits until it is
    // exposed and lets pending events run. A maximum of 0 means that the columns are no wider than
    // the view.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QApplication::processEvents();
    QTreeWidget* list = listOf(&dialog);
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    testutil::savePicture(&dialog, "certmgrdialog-shown");
}

// What `openssl x509` reads back from an exported file, as DER.
QByteArray readBackWithOpenssl(const fs::path& file, const char* inform)
{
    const testutil::ProgramRun openssl = testutil::runProgram(
        QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"), QString::fromStdString(file.string()),
                                    QStringLiteral("-inform"), QString::fromLatin1(inform), QStringLiteral("-outform"),
                                    QStringLiteral("DER")});
    // A failed run gives an empty array, which cannot equal a real certificate, so callers need no
    // separate check. Output is DER for both input forms, so PEM and DER files compare against the
    // same bytes.
    return openssl.succeeded() ? QByteArray::fromStdString(openssl.out) : QByteArray();
}

TEST(CertMgrDialog, ExportWritesFilesOpensslReads)
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        FAIL() << "the openssl command is not installed (Debian package openssl; scripts/setup installs it)";
    const auto certificates = cardCertificates();
    CertMgrDialog dialog(certificates);
    testutil::TempDir dir;

    for (int index : {0, 2}) {
        const Bytes& der = certificates[index == 2 ? 3 : 0].certificate->encoded();
        const QByteArray expected(reinterpret_cast<const char*>(der.data()), qsizetype(der.size()));
        const fs::path pemFile = dir.path() / ("cert" + std::to_string(index) + ".pem");
        const fs::path derFile = dir.path() / ("cert" + std::to_string(index) + ".cer");
        ASSERT_TRUE(dialog.exportCertificate(index, QString::fromStdString(pemFile.string()), CertFileFormat::pem));
        ASSERT_TRUE(dialog.exportCertificate(index, QString::fromStdString(derFile.string()), CertFileFormat::der));
        EXPECT_TRUE(testutil::readFile(pemFile).starts_with("-----BEGIN CERTIFICATE-----\n"));
        EXPECT_EQ(testutil::readFile(derFile), expected.toStdString());
        EXPECT_EQ(readBackWithOpenssl(pemFile, "PEM"), expected) << index;
        EXPECT_EQ(readBackWithOpenssl(derFile, "DER"), expected) << index;
    }
}

TEST(CertMgrDialog, FailedExportTellsTheUser)
{
    CertMgrDialog dialog(cardCertificates());
    testutil::TempDir dir;
    // The directory "missing" is not created, so the file cannot be opened for writing. The export
    // must report this and not make the directory itself.
    const fs::path target = dir.path() / "missing" / "cert.cer";
    QString shown;
    testutil::answerNextModal([&](QWidget* modal) {
        if (auto box = qobject_cast<QMessageBox*>(modal)) {
            // Title and text are joined so that one comparison covers both. If another window came
            // up, or none, shown stays empty and the comparison fails.
            shown = box->windowTitle() + "|" + box->text();
            box->accept();
        } else {
            modal->close();
        }
    });
    EXPECT_FALSE(dialog.exportCertificate(0, QString::fromStdString(target.string()), CertFileFormat::der));
    EXPECT_EQ(shown, QStringLiteral("Greška|Potvrdu nije moguće sačuvati u datoteku\n") + QString::fromStdString(target.string()));
    EXPECT_FALSE(fs::exists(target));
}

using CertMgrDialogViewer = testutil::DesktopTest;

TEST_F(CertMgrDialogViewer, ViewButtonOpensTheSelectedCertificate)
{
    const auto certificates = cardCertificates();
    CertMgrDialog dialog(certificates);
    dialog.setCurrentIndex(1);
    dialog.findChild<QPushButton*>(QStringLiteral("viewButton"))->click();
    ASSERT_TRUE(opener.waitForCall());
    const Bytes& der = certificates[1].certificate->encoded();
    EXPECT_EQ(opener.seen(), std::string(der.begin(), der.end()));
}

// Enter on the list's selected row opens its view once, not again through the default button.
TEST_F(CertMgrDialogViewer, EnterOnTheListOpensTheSelectedCertificateOnce)
{
    const auto certificates = cardCertificates();
    // Qt has separate keys for the main Return and the keypad's Enter, and real keypad presses
    // carry KeypadModifier. Both must behave alike.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        // The second round starts with the first round's call already counted, so the expected
        // number is before + 1 and not a fixed 1.
        const int before = opener.calls();
        CertMgrDialog dialog(certificates);
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        dialog.setCurrentIndex(1);
        QTreeWidget* list = listOf(&dialog);
        list->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), list);
        QTest::keyClick(list, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        ASSERT_TRUE(opener.waitForCall(before + 1));
        // The view opens while the key is handled; a second opening, direct or posted by the
        // key, has started once the posted events are through.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(opener.calls(), before + 1);
        const Bytes& der = certificates[1].certificate->encoded();
        EXPECT_EQ(opener.seen(before + 1), std::string(der.begin(), der.end()));
    }
}

// The desktop cannot show certificates (its opener ends with 3): the program's own view shows
// the selected one, every value selectable, the whole certificate as PEM.
TEST_F(CertMgrDialogViewer, WhenTheDesktopCannotShowItTheDetailsViewDoes)
{
    opener.exitWith(3);
    const auto certificates = cardCertificates();
    CertMgrDialog dialog(certificates);
    dialog.setCurrentIndex(0);
    std::vector<std::string> values; // of the labels that can be selected
    std::string pem;
    testutil::answerNextModal([&](QWidget* modal) {
        if (qobject_cast<CertificateDetailsDialog*>(modal)) {
            // Labels that can be selected by mouse but not by keyboard, or the other way round,
            // are left out, so a value lacking either way is reported as missing below.
            for (const QLabel* label : modal->findChildren<QLabel*>())
                if (label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse)
                    && label->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard))
                    values.push_back(label->text().toStdString());
            if (auto* text = modal->findChild<QPlainTextEdit*>(QStringLiteral("pem")))
                pem = text->toPlainText().toStdString();
            testutil::savePicture(modal, "certificate-details");
        }
        modal->close();
    });
    // The modal view runs inside viewCurrent(), so values and pem are filled when it returns. One
    // opener target means that the desktop was asked once before the fallback.
    EXPECT_EQ(dialog.viewCurrent(), 1);
    EXPECT_EQ(opener.targets().size(), 1u);

    const platform::CertContextPtr& shown = certificates[0].certificate;
    const std::string serial = CCertificate(shown).serialNumberHex();
    for (const std::string& expected : {std::string("Ana Anić"), std::string("Firma d.o.o."), std::string("ana@example.ba"),
                                        serial, std::string("Digitalni potpis")})
        EXPECT_NE(std::find(values.begin(), values.end(), expected), values.end()) << expected;
    const Bytes& der = shown->encoded();
    // The fingerprint is SHA-256 over the whole DER, shown as upper-case hex pairs with colons:
    // bytes 0a 1b read 0A:1B.
    const QByteArray sha256 = QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(der.data()), qsizetype(der.size())),
                                                       QCryptographicHash::Sha256);
    EXPECT_NE(std::find(values.begin(), values.end(), sha256.toHex(':').toUpper().toStdString()), values.end());
    // The PEM text is the certificate.
    const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
    // Both checks are fatal because the substr() below subtracts the two marker lengths; on a
    // shorter text the unsigned length would wrap around.
    ASSERT_EQ(pem.rfind(begin, 0), 0u) << pem;
    ASSERT_TRUE(pem.ends_with(end)) << pem;
    // fromBase64() skips characters outside the alphabet by default, so the line breaks in the PEM
    // body need no removal.
    const QByteArray decoded =
        QByteArray::fromBase64(QByteArray::fromStdString(pem.substr(begin.size(), pem.size() - begin.size() - end.size())));
    EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), der);
}

TEST(CertMgrDialog, RunsModallyAndReturnsZeroOnClose)
{
    bool answered = false;
    QString picture;
    testutil::answerNextModal([&](QWidget* modal) {
        answered = true;
        if (listOf(modal))
            picture = QString::fromStdString(testutil::savePicture(modal, "certmgrdialog"));
        // Closes through the dialog's own button; the fallback keeps a missing button from leaving
        // showCertMgrDialog() blocked.
        if (auto close = modal->findChild<QPushButton*>(QStringLiteral("closeButton")))
            close->click();
        else
            modal->close();
    });
    // The parent has to be active first, or finding it active at the end would not show that
    // closing the dialog gave the keys back.
    QWidget parent;
    parent.show();
    parent.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&parent));
    EXPECT_EQ(showCertMgrDialog(&parent, cardCertificates()), 0);
    EXPECT_TRUE(answered);
    EXPECT_FALSE(picture.isEmpty());
    // The main window takes the keys again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &parent; }, 5000));
}

} // namespace
