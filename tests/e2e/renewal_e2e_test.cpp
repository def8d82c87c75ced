// Whole renewals that succeed: the main dialog on a private copy of the virtual card, the PIN
// typed into the PIN dialogs, one call over mutual TLS to the test CA service, the new
// certificates on the card as a new process reads them.
#include "e2e_fixture.h"

#include "app/renewal/carddata.h"
#include "service/credentials.h"
#include "app/recovery/savedcertificates.h"
#include "certificates/certificate.h"
#include "ui/certmgrdialog.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "diag/trace.h"
#include "config/secretstore.h"
#include "platform/certificate/certificate.h"
#include "res/strings.h"
#include "support/fakeopener.h"
#include "support/tracelog.h"
#include "ui/renewalenddlg.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace e2e;
using platform::Bytes;
using testing::ElementsAre;
using testing::SizeIs;

namespace {

std::string hex(const Bytes& bytes)
{
    return bytesToHex(bytes.data(), static_cast<unsigned>(bytes.size()));
}

const CardObject* findLabel(const std::vector<CardObject>& objects, const std::string& label)
{
    for (const CardObject& object : objects)
        if (object.label == label)
            return &object;
    return nullptr;
}

// The newest certificate object of a kind, by the program's own rule.
const CardObject* newestOf(const std::vector<CardObject>& objects, unsigned char keyUsage)
{
    const CardObject* found = nullptr;
    for (const CardObject& object : objects) {
        const platform::CertContextPtr certificate = certificateOf(object);
        if (certificate && (certificate->keyUsageByte() & keyUsage)
            && (!found || isNewerCertificate(*certificate, *certificateOf(*found))))
            found = &object;
    }
    return found;
}

std::string serialOf(const CardObject& object)
{
    return CCertificate(certificateOf(object)).serialNumberHex();
}

// The card holds what it held before and two new objects: each on the token of the old
// certificate of its kind, with that certificate's key identifier, subject, issuer and serial
// attributes byte-equal to the certificate's, for the same name and key, from the test CA.
void expectRenewed(const std::vector<CardObject>& before, const std::vector<CardObject>& after)
{
    ASSERT_EQ(after.size(), before.size() + 2);
    const auto isNew = [&](const CardObject& object) {
        return std::none_of(before.begin(), before.end(), [&](const CardObject& old) { return old.value == object.value; });
    };
    const CardObject* oldSignature = newestOf(before, 0x80);
    const CardObject* oldNonRepudiation = newestOf(before, 0x40);
    const CardObject* signature = nullptr;
    const CardObject* nonRepudiation = nullptr;
    for (const CardObject& object : after)
        if (isNew(object))
            (object.label == "Digital Signature - 2" ? signature : nonRepudiation) = &object;
    ASSERT_TRUE(oldSignature && oldNonRepudiation && signature && nonRepudiation);
    EXPECT_EQ(nonRepudiation->label, "Non Repudiation - 2");
    for (const auto& [written, old] : {std::pair{signature, oldSignature}, std::pair{nonRepudiation, oldNonRepudiation}}) {
        SCOPED_TRACE(written->label);
        EXPECT_EQ(written->slot, old->slot);
        EXPECT_EQ(written->id, old->id);
        EXPECT_TRUE(written->token);
        EXPECT_FALSE(written->isPrivate);
        const platform::CertContextPtr certificate = certificateOf(*written);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(written->subject, hex(certificate->subjectBlob()));
        EXPECT_EQ(written->issuer, hex(certificate->issuerBlob()));
        EXPECT_EQ(written->serial, hex(certificate->serialNumber()));
        // The same name and key as the old certificate, from the test CA.
        EXPECT_EQ(written->subject, old->subject);
        EXPECT_EQ(certificate->publicKeyInfoBlob(), certificateOf(*old)->publicKeyInfoBlob());
        EXPECT_EQ(certificate->attributeString("2.5.4.3", true), "Kestrova Test CA");
    }
    // The digital-signature key is on the first token, the non-repudiation key on the second.
    EXPECT_EQ(signature->slot, 0);
    EXPECT_EQ(nonRepudiation->slot, 1);
}

// What "&Arhiva" lists: serial number and note of each row.
std::vector<std::pair<std::string, std::string>> archiveRows(CKestrovaDlg& dlg)
{
    std::vector<std::pair<std::string, std::string>> rows;
    answerNext<CertMgrDialog>("certificate manager", [&](CertMgrDialog* manager) {
        const auto* list = manager->findChild<QTreeWidget*>(QStringLiteral("certificateList"));
        for (int row = 0; list && row < list->topLevelItemCount(); ++row)
            rows.emplace_back(list->topLevelItem(row)->text(2).toStdString(),
                              list->topLevelItem(row)->text(5).toStdString());
        manager->reject();
    });
    qobject_cast<QPushButton*>(dlg.item(1039))->click();
    return rows;
}

class FullRenewalTest : public RenewalTest {};

// A card renewed twice, each renewal followed by a new start: each renewal renews the newest
// certificate of each key, writes the new ones beside their keys, and the next start shows the
// renewed certificate as the holder's.
TEST_F(FullRenewalTest, TwoRenewalsInARowKeepTheCardInOrder)
{
    servicetest::TestCa::Settings settings;
    settings.holderCas.push_back(pki->file("ca.pem")); // the second renewal renews what it issued
    ASSERT_NO_FATAL_FAILURE(startCa(settings));
    ASSERT_THAT(cardObjects(), SizeIs(2));

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("renewal " + std::to_string(round));
        // Certificates count time in seconds: the two renewals' must not start in the same one.
        QTest::qWait(1100);
        const std::vector<CardObject> before = cardObjects();
        const CardObject* currentSignature = newestOf(before, 0x80);
        const CardObject* currentNonRepudiation = newestOf(before, 0x40);
        ASSERT_TRUE(currentSignature && currentNonRepudiation);
        std::vector<std::pair<std::string, std::string>> archive;
        withMainDialog([&](CKestrovaDlg& dlg) {
            // The holder's certificate is the newest digital-signature certificate.
            EXPECT_EQ(dlg.itemText(1004), serialOf(*currentSignature));
            EXPECT_EQ(dlg.itemText(1003), round == 1 ? "Kestrova Old Test CA" : "Kestrova Test CA");
            EXPECT_TRUE(dlg.item(platform::IDOK)->isEnabled());
            renew<CRenewalEndDlg>(dlg, "renewal-finished dialog", [](CRenewalEndDlg* end) {
                QTest::keyClick(end, Qt::Key_Escape);
            });
            archive = archiveRows(dlg);
        });
        card->finalizeLibrary(); // as a new start does

        const std::vector<CardObject> after = cardObjects();
        ASSERT_NO_FATAL_FAILURE(expectRenewed(before, after));
        expectEachCertificateBesideItsKey();
        const CardObject* newSignature = newestOf(after, 0x80);
        const CardObject* newNonRepudiation = newestOf(after, 0x40);
        ASSERT_TRUE(newSignature && newNonRepudiation);

        // Both keys were renewed from their newest certificates.
        const std::string request = ca.logged(round, "txt");
        EXPECT_THAT(request, testing::HasSubstr("renews cert_dsig: serial " + serialOf(*currentSignature)));
        EXPECT_THAT(request, testing::HasSubstr("renews cert_nrep: serial " + serialOf(*currentNonRepudiation)));
        EXPECT_THAT(request, testing::HasSubstr("issued req_dsig"));
        EXPECT_THAT(request, testing::HasSubstr("issued req_nrep"));

        // Right after the renewal "&Arhiva" lists every certificate of the card: the two new ones
        // current, the others older, none only saved.
        ASSERT_EQ(archive.size(), after.size());
        for (const auto& [serial, note] : archive)
            EXPECT_EQ(note, serial == serialOf(*newSignature) || serial == serialOf(*newNonRepudiation)
                                ? "Trenutna, na kartici" : "Starija, na kartici")
                << serial;

        // The next start shows the renewed certificate and says in the trace what is current.
        withMainDialog([&](CKestrovaDlg& dlg) {
            EXPECT_EQ(dlg.itemText(1004), serialOf(*newSignature));
            EXPECT_EQ(dlg.itemText(1003), "Kestrova Test CA");
            EXPECT_TRUE(dlg.item(platform::IDOK)->isEnabled());
        });
        card->finalizeLibrary();
        EXPECT_TRUE(testutil::messagesFollow(
            card->traceMessages(),
            {"Card certificate nr\\. 0: slot 0, key ID " + newSignature->id + ", serial " + serialOf(*newSignature)
                 + ", valid until \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ, current",
             "Card certificate nr\\. 1: slot 1, key ID " + newNonRepudiation->id + ", serial "
                 + serialOf(*newNonRepudiation) + ", .*, current",
             "Card certificate nr\\. 2: slot 0, .*, older", "Serial number: " + serialOf(*newSignature)}));
    }
    ASSERT_THAT(cardObjects(), SizeIs(6));
}

// A CA that issues the digital-signature certificate for another key: that one is never written
// beside the card's key, it stays saved and the holder is told; the other is written.
class RefusedCertificateTest : public FullRenewalTest {
protected:
    // Renews against a CA that issues the digital-signature certificate for a key of its own;
    // returns what the holder was told about it.
    std::string renewWithForeignSignatureCertificate()
    {
        servicetest::TestCa::Settings settings;
        settings.mode = "other-key-dsig";
        startCa(settings);
        std::string told;
        withMainDialog([&](CKestrovaDlg& dlg) {
            renew<QMessageBox>(dlg, "the refused certificate's notice", [&](QMessageBox* box) {
                told = box->text().toStdString();
                EXPECT_EQ(box->windowTitle().toStdString(), loadString(1));
                testutil::savePicture(box, "e2e-refused-certificate");
                answerNext<CRenewalEndDlg>("renewal-finished dialog", [](CRenewalEndDlg* end) {
                    QTest::keyClick(end, Qt::Key_Escape);
                });
                box->accept();
            });
            // The non-repudiation certificate was written and shows as the new one.
            EXPECT_FALSE(dlg.item(platform::IDOK)->isEnabled());
            EXPECT_EQ(dlg.itemText(1011), dlg.m_newSerial);
        });
        card->finalizeLibrary();
        EXPECT_THAT(told, testing::HasSubstr("Nova digitalna potvrda nije upisana na pametnu karticu jer ne pripada "
                                             "nijednom ključu na njoj:\n• digitalni potpis, serijski br. "));
        // Only the non-repudiation certificate was written, beside its key.
        const std::vector<CardObject> after = cardObjects();
        EXPECT_EQ(after.size(), 3u);
        EXPECT_FALSE(findLabel(after, "Digital Signature - 2"));
        EXPECT_TRUE(findLabel(after, "Non Repudiation - 2") && findLabel(after, "Non Repudiation - 2")->slot == 1);
        expectEachCertificateBesideItsKey();
        return told;
    }
};

// A CA that issues the digital-signature certificate for another key: that one is never written
// beside the card's key, it stays saved and the holder is told; the other is written.
TEST_F(RefusedCertificateTest, IsKeptAndNotWritten)
{
    const std::string told = renewWithForeignSignatureCertificate();
    EXPECT_THAT(told, testing::HasSubstr("Sačuvana je na ovom računaru, u folderu\n"
                                         + (data / "kestrova/certificates").string()));
    EXPECT_THAT(savedFiles(), SizeIs(2));
    EXPECT_TRUE(testutil::messagesFollow(
        card->traceMessages(), {"New digital signature certificate [0-9a-f]+ not written: its public key is not the key "
                          "of a certificate on the card",
                          "Writing non repudiation certificate to smart card\\.\\.\\.",
                          "Writing non repudiation certificate to slot 1\\.\\.\\."}));

    // The next start offers nothing: the kept certificate belongs to no key of this card.
    withMainDialog([&](CKestrovaDlg& dlg) { EXPECT_EQ(QApplication::activeModalWidget(), &dlg); });
    EXPECT_THAT(cardObjects(), SizeIs(3));
}

// When nothing can be saved, the holder is not told that it was.
TEST_F(RefusedCertificateTest, NotSavedIsNotToldAsSaved)
{
    fs::create_directories(data);
    std::ofstream(data / "kestrova") << "a file where the program's folder would be";
    const std::string told = renewWithForeignSignatureCertificate();
    EXPECT_THAT(told, testing::HasSubstr("Nije je bilo moguće sačuvati na ovom računaru"));
    EXPECT_THAT(told, testing::Not(testing::HasSubstr("Sačuvana je")));
}

TEST_F(FullRenewalTest, BothCertificatesLandOnTheCardAndTheDialogShowsTheNewOne)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    testutil::FakeOpener opener(card->dir() / "opener");
    const std::vector<CardObject> before = cardObjects();
    ASSERT_THAT(before, SizeIs(2));

    // What TMPDIR holds at any moment of the run.
    std::set<std::string> temporaryDuringRun;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        for (const std::string& name : temporaryFiles())
            temporaryDuringRun.insert(name);
    });
    sampler.start(5);
    withMainDialog([&](CKestrovaDlg& dlg) {
        renew<CRenewalEndDlg>(dlg, "renewal-finished dialog", [&](CRenewalEndDlg* end) {
            testutil::savePicture(end, "e2e-renewal-end");
            qobject_cast<QPushButton*>(end->item(platform::IDOK))->click();
        });
        // The run is over and the dialog is in the Renewed state.
        EXPECT_FALSE(dlg.item(platform::IDOK)->isEnabled());
        EXPECT_TRUE(dlg.itemAs<QLineEdit>(1002)->isReadOnly());
        for (const int id : {1034, 1035, 1036, 1037, 1038, 1023, 1010, 1011, 1012, 1020})
            EXPECT_TRUE(dlg.item(id)->isEnabled()) << id;
        EXPECT_EQ(dlg.itemText(1023), "Amra Begić");
        EXPECT_EQ(dlg.itemText(1010), "Kestrova Test CA");
        EXPECT_EQ(dlg.itemText(1011), dlg.m_newSerial);
        EXPECT_NE(dlg.itemText(1012), "");
        testutil::savePicture(&dlg, "e2e-renewed");
        sampler.stop();
        // The opener numbers its calls as they come: the support page's must be in first.
        EXPECT_EQ(opener.target(1), loadString(30));
        qobject_cast<QPushButton*>(dlg.item(1020))->click(); // "Pregled" of the new certificate
        EXPECT_EQ(opener.target(2).rfind(tmp.string(), 0), 0u) << opener.target(2);
    });

    // "Zatvori" opened the support page once; "Pregled" the certificate written to the card.
    EXPECT_EQ(opener.calls(), 2);
    const std::vector<CardObject> after = cardObjects();
    ASSERT_NO_FATAL_FAILURE(expectRenewed(before, after));
    const CardObject* signature = findLabel(after, "Digital Signature - 2");
    const std::string viewed = opener.seen(2);
    EXPECT_EQ(hex(Bytes(viewed.begin(), viewed.end())), signature->value);

    expectEachCertificateBesideItsKey();
    // pkcs11-tool, in a process of its own, sees each new object on the token of its key.
    for (const auto& [tokenLabel, label] : {std::pair{"KESTROVA CARD DS", "Digital Signature - 2"},
                                            std::pair{"KESTROVA CARD NR", "Non Repudiation - 2"}}) {
        const testutil::ProgramRun tool = testutil::runProgram(
            QStringLiteral("pkcs11-tool"), {QStringLiteral("--module"), QString::fromStdString(card->module()),
                                            QStringLiteral("--token-label"), QString::fromLatin1(tokenLabel),
                                            QStringLiteral("--list-objects"), QStringLiteral("--type"), QStringLiteral("cert")});
        ASSERT_TRUE(tool.problem.empty()) << tool.report();
        const std::string listing = tool.out;
        EXPECT_NE(listing.find(std::string("label:      ") + label), std::string::npos) << listing;
        EXPECT_NE(listing.find("ID:         " + findLabel(after, label)->id), std::string::npos) << listing;
    }

    // Saved before they were written, readable by the user only; nothing left in TMPDIR.
    const std::vector<std::string> saved = savedFiles();
    ASSERT_THAT(saved, SizeIs(2));
    for (const std::string& name : saved) {
        struct stat info {};
        ASSERT_EQ(stat((data / "kestrova/certificates" / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    EXPECT_THAT(temporaryDuringRun, SizeIs(0));
    EXPECT_EQ(keyPasswordBuffer[0], 0);
    EXPECT_EQ(std::string(keyPasswordBuffer + 1, 254), std::string(254, 'X'));

    const std::vector<std::string> run = card->traceMessages();
    EXPECT_TRUE(testutil::messagesFollow(run, {
        "Let's do some renewal business\\.\\.\\.",
        "Digital signature certificate request: [A-Za-z0-9+/=\\n]+",
        "Non repudiation certificate request: [A-Za-z0-9+/=\\n]+",
        "Using server address: https://localhost:\\d+/caBA/CertificateServer/services/cserverSOAP",
        "Preparing certificate renewal request\\.\\.\\.",
        "appending digital signature [A-Za-z0-9+/=\\n]+ from slot 0",
        "appending non repudiation [A-Za-z0-9+/=\\n]+ from slot 1",
        "Calling certificate renewal service at https://localhost:\\d+/caBA/CertificateServer/services/cserverSOAP",
        "Certificate renewal service returned",
        "Response property: dsig = [A-Za-z0-9+/=\\n]+",
        "Response property: nrep = [A-Za-z0-9+/=\\n]+",
        "Response property: status = 0",
        "Decoding digital signature certificate from base64\\.\\.\\.",
        "Decoding non repudiation certificate from base64\\.\\.\\.",
        "Parsing digital signature certificate with CertCreateCertificateContext\\.\\.\\.",
        "Parsing non repudiation certificate with CertCreateCertificateContext\\.\\.\\.",
        "Renewed certificate saved to .*\\.pem",
        "Renewed certificate saved to .*\\.pem",
        "Writing digital signature certificate to smart card\\.\\.\\.",
        "Writing digital signature certificate to slot 0\\.\\.\\.",
        "Creating certificate object with C_CreateObject call\\.\\.\\.",
        "Writing non repudiation certificate to smart card\\.\\.\\.",
        "Writing non repudiation certificate to slot 1\\.\\.\\.",
        "Creating certificate object with C_CreateObject call\\.\\.\\.",
    }));
    for (const char* absent : {"Using proxy server: .*", "Received SOAP fault: .*", "Certificate renewal status: .*"})
        EXPECT_FALSE(testutil::messagesFollow(run, {absent})) << absent;

    // The strict test CA took the request as it came.
    EXPECT_NE(ca.logged(1, "txt").find("issued req_nrep"), std::string::npos) << ca.logged(1, "txt");
}

TEST_F(FullRenewalTest, CertificatesKeptFromAFailedCardWriteAreWrittenAtTheNextStart)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    // The death test's process re-runs this body: it keeps the parent's folder.
    const char* inherited = std::getenv("KESTROVA_E2E_KEPT");
    const fs::path kept = inherited ? fs::path(inherited) : card->dir() / "kept";
    testutil::ScopedEnv keptEnv("KESTROVA_E2E_KEPT", kept.string());
    const std::vector<CardObject> before = cardObjects();

    const std::string report = runToTheEnd([this, kept] {
        card->setEnv("XDG_DATA_HOME", kept.string());
        card->useInjectingModule("fail=C_CreateObject:0x6"); // CKR_FUNCTION_FAILED
    });
    const std::string folder = (kept / "kestrova/certificates").string();
    EXPECT_EQ(between(report, "dialog"), "message-box");
    EXPECT_EQ(between(report, "caption"), "Error");
    EXPECT_THAT(between(report, "text"), testing::StartsWith("Unexpected system error:\nwriteCertificate(Digital "
                                                             "Signature): C_CreateObject() error: 0x0006 (6)"));
    EXPECT_THAT(between(report, "text"), testing::HasSubstr("sačuvane su u folderu\n" + folder + "\n"));
    EXPECT_TRUE(testutil::messagesFollow(testutil::traceMessages(between(report, "trace")),
                                         {"Renewed certificate saved to " + testutil::regexLiteral(folder) + "/.*\\.pem",
                                          "Renewed certificate saved to .*", "Writing digital signature certificate to smart card\\.\\.\\.",
                                          "Unexpected system error:\nwriteCertificate\\(Digital Signature\\)[\\s\\S]*"}));
    EXPECT_EQ(between(report, "certs"), "2");
    ASSERT_EQ(fileNamesIn(folder).size(), 2u);

    // The next start offers them; declined, they stay kept and "&Arhiva" lists them.
    testutil::ScopedEnv data("XDG_DATA_HOME", kept.string());
    // Beside them, a saved certificate for a key this card does not hold.
    std::string error;
    const Bytes foreignDer = signingtest::issueCertificate(card->certificate("old-ca"), 0x80);
    ASSERT_FALSE(saveRenewedCertificate(platform::createCertificateContext(foreignDer.data(), foreignDer.size()),
                                        SavedKind::DigitalSignature, error)
                     .empty())
        << error;
    {
        CKestrovaDlg dlg;
        // Armed once the main dialog runs, before the offer comes.
        QTimer::singleShot(0, &dlg, [&] {
            answerNext<QMessageBox>("offer to write the saved certificates", [&](QMessageBox* box) {
                answerNext<CertMgrDialog>("certificate manager", [&](CertMgrDialog* manager) {
                    const auto* list = manager->findChild<QTreeWidget*>(QStringLiteral("certificateList"));
                    ASSERT_EQ(list->topLevelItemCount(), 4);
                    for (int row = 0; row < 4; ++row)
                        EXPECT_EQ(list->topLevelItem(row)->text(5).toStdString(),
                                  row < 2 ? "Trenutna, na kartici" : "Sačuvana, nije na kartici");
                    testutil::savePicture(manager, "e2e-archive-kept");
                    manager->reject();
                    QTimer::singleShot(0, &dlg, [&] { dlg.EndDialog(platform::IDCANCEL); });
                });
                box->button(QMessageBox::Cancel)->click();
                QTimer::singleShot(0, &dlg, [&] { qobject_cast<QPushButton*>(dlg.item(1039))->click(); });
            });
        });
        dlg.DoModal();
    }
    EXPECT_THAT(cardObjects(), SizeIs(2));
    card->finalizeLibrary(); // as a new start does

    // The start after that offers them again, and writes them once the user agrees.
    std::string offer;
    {
        CKestrovaDlg dlg;
        QTimer::singleShot(0, &dlg, [&] {
            answerNext<QMessageBox>("offer to write the saved certificates", [&](QMessageBox* box) {
                offer = box->text().toStdString();
                testutil::savePicture(box, "e2e-offer-saved");
                answerNext<CRenewalEndDlg>("renewal-finished dialog", [&](CRenewalEndDlg* end) {
                    QTest::keyClick(end, Qt::Key_Escape);
                    QTimer::singleShot(0, &dlg, [&] {
                        EXPECT_FALSE(dlg.item(platform::IDOK)->isEnabled());
                        EXPECT_TRUE(dlg.item(1020)->isEnabled());
                        EXPECT_EQ(dlg.itemText(1023), "Amra Begić");
                        dlg.EndDialog(platform::IDCANCEL);
                    });
                });
                box->button(QMessageBox::Ok)->click();
            });
        });
        dlg.DoModal();
    }
    EXPECT_THAT(offer, testing::HasSubstr("Na kartici nedostaju nove digitalne potvrde"));
    EXPECT_THAT(offer, testing::HasSubstr("digitalni potpis, serijski br. "));
    EXPECT_THAT(offer, testing::HasSubstr("neporecivost, serijski br. "));
    ASSERT_NO_FATAL_FAILURE(expectRenewed(before, cardObjects()));
    expectEachCertificateBesideItsKey();
    // The certificate for another key was neither offered nor written; it stays kept.
    EXPECT_EQ(fileNamesIn(folder).size(), 3u);
    EXPECT_TRUE(testutil::messagesFollow(card->traceMessages(), {"Saved certificates missing from the card: 2",
                                                           "Writing saved digital signature certificate .*",
                                                           "Writing saved non repudiation certificate .*"}));

    // Once on the card, they are not offered again.
    card->finalizeLibrary(); // as a new start does
    {
        CKestrovaDlg dlg;
        QTimer::singleShot(500, &dlg, [&] {
            EXPECT_EQ(QApplication::activeModalWidget(), &dlg);
            dlg.EndDialog(platform::IDCANCEL);
        });
        dlg.DoModal();
    }
}

TEST_F(FullRenewalTest, ThroughAnAuthenticatingProxy)
{
    if (access("/usr/bin/tinyproxy", X_OK) != 0)
        GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
    ASSERT_NO_FATAL_FAILURE(startCa());
    servicetest::TinyProxy proxy;
    std::string error;
    ASSERT_TRUE(proxy.start(card->dir() / "proxy", ca.port(), error)) << error;
    setUserNumber("EnableProxy", 1);
    setUserValue("ProxyName", "127.0.0.1");
    setUserNumber("ProxyPort", static_cast<unsigned>(proxy.port()));
    setUserValue("ProxyUsername", servicetest::TinyProxy::user);
    ASSERT_EQ(writeSecret(std::string(kSettingsKeyPath) + "\\ProxyPassword", servicetest::TinyProxy::password),
              SecretStatus::Ok);
    const std::vector<CardObject> before = cardObjects();

    withMainDialog([&](CKestrovaDlg& dlg) {
        renew<CRenewalEndDlg>(dlg, "renewal-finished dialog", [](CRenewalEndDlg* end) { QTest::keyClick(end, Qt::Key_Escape); });
    });

    ASSERT_NO_FATAL_FAILURE(expectRenewed(before, cardObjects()));
    EXPECT_THAT(proxy.log(), testing::HasSubstr("CONNECT localhost:" + std::to_string(ca.port())));
    EXPECT_TRUE(testutil::messagesFollow(card->traceMessages(), {"Using proxy server: 127\\.0\\.0\\.1:" + std::to_string(proxy.port()),
                                                           "Using proxy username: kestrova",
                                                           "Response property: status = 0"}));
}

// Answers that renew although they are not the plain status 0.
struct Renewing {
    const char* mode;
    const char* status; // as logged
    bool nonRepudiation; // the answer carries a new non-repudiation certificate
};

void PrintTo(const Renewing& r, std::ostream* out)
{
    *out << r.mode;
}

class RenewingAnswerTest : public RenewalTest, public ::testing::WithParamInterface<Renewing> {};

TEST_P(RenewingAnswerTest, WritesWhatCame)
{
    servicetest::TestCa::Settings settings;
    settings.mode = GetParam().mode;
    ASSERT_NO_FATAL_FAILURE(startCa(settings));
    withMainDialog([&](CKestrovaDlg& dlg) {
        renew<CRenewalEndDlg>(dlg, "renewal-finished dialog", [](CRenewalEndDlg* end) { QTest::keyClick(end, Qt::Key_Escape); });
        EXPECT_FALSE(dlg.item(platform::IDOK)->isEnabled());
    });
    const std::vector<CardObject> after = cardObjects();
    EXPECT_TRUE(findLabel(after, "Digital Signature - 2"));
    EXPECT_EQ(findLabel(after, "Non Repudiation - 2") != nullptr, GetParam().nonRepudiation);
    EXPECT_THAT(after, SizeIs(GetParam().nonRepudiation ? 4 : 3));
    EXPECT_THAT(savedFiles(), SizeIs(GetParam().nonRepudiation ? 2 : 1));
    const std::vector<std::string> run = card->traceMessages();
    EXPECT_TRUE(testutil::messagesFollow(run, {std::string("Response property: status = ") + GetParam().status,
                                               "Writing digital signature certificate to smart card\\.\\.\\."}));
    EXPECT_EQ(testutil::messagesFollow(run, {"Decoding non repudiation certificate from base64\\.\\.\\."}),
              GetParam().nonRepudiation);
    EXPECT_EQ(testutil::messagesFollow(run, {"Writing non repudiation certificate to smart card\\.\\.\\."}),
              GetParam().nonRepudiation);
}

INSTANTIATE_TEST_SUITE_P(Renewal, RenewingAnswerTest,
                         ::testing::Values(Renewing{"status-0abc", "0abc", true}, Renewing{"status-abc", "abc", true},
                                           Renewing{"no-nrep", "0", false}),
                         [](const ::testing::TestParamInfo<Renewing>& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
