// Whole renewals that succeed: the main dialog on a private copy of the virtual card, the PIN
// typed into the PIN dialogs, one call over mutual TLS to the test CA service, the new
// certificates on the card as a new process reads them.
#include "e2e_fixture.h"

#include "config/credentials.h"
#include "app/savedcertificates.h"
#include "certificates/certmgrdialog.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "diag/trace.h"
#include "config/secretstore.h"
#include "platform/certificate/certificate.h"
#include "res/strings.h"
#include "support/tracelog.h"
#include "ui/renewalenddlg.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QProcess>
#include <QPushButton>
#include <QThread>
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

Bytes unhex(const std::string& text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A recording "xdg-open" first on PATH: each call leaves its argument and a copy of the file
// it names, numbered from 1.
class RecordingOpener {
public:
    explicit RecordingOpener(const fs::path& dir) : dir_(dir)
    {
        fs::create_directories(dir_ / "bin");
        std::ofstream script(dir_ / "bin/xdg-open");
        script << "#!/bin/sh\nout='" << dir_.string() << "'\n"
               << "n=$(ls \"$out\" | grep -c '^call-')\nn=$((n + 1))\n"
               << "cat \"$1\" > \"$out/seen-$n\" 2>/dev/null\n"
               << "printf '%s' \"$1\" > \"$out/call-$n.tmp\" && mv \"$out/call-$n.tmp\" \"$out/call-$n\"\n";
        script.close();
        fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
    }
    // The argument of call `n`, waiting for it; empty when it does not come.
    std::string argument(int n) const
    {
        const fs::path call = dir_ / ("call-" + std::to_string(n));
        for (int waited = 0; !fs::exists(call) && waited < 20000; waited += 20)
            QThread::msleep(20);
        return testutil::readFile(call);
    }
    std::string seen(int n) const { return testutil::readFile(dir_ / ("seen-" + std::to_string(n))); }
    int calls() const
    {
        int n = 0;
        while (fs::exists(dir_ / ("call-" + std::to_string(n + 1))))
            ++n;
        return n;
    }

private:
    fs::path dir_;
    testutil::ScopedEnv path_{"PATH", (dir_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

const CardObject* findLabel(const std::vector<CardObject>& objects, const std::string& label)
{
    for (const CardObject& object : objects)
        if (object.label == label)
            return &object;
    return nullptr;
}

platform::CertContextPtr certificateOf(const CardObject& object)
{
    const Bytes der = unhex(object.value);
    return platform::createCertificateContext(der.data(), der.size());
}

// The card holds its two old certificates and the two new ones: on slot index 1, with the
// labels and the key identifiers of the old ones, and subject, issuer and serial attributes
// byte-equal to the certificate's.
void expectRenewed(const std::vector<CardObject>& before, const std::vector<CardObject>& after)
{
    ASSERT_THAT(after, SizeIs(4));
    const CardObject* oldSignature = findLabel(before, "Digital Signature - 1");
    const CardObject* oldNonRepudiation = findLabel(before, "Non Repudiation - 1");
    const CardObject* signature = findLabel(after, "Digital Signature - 2");
    const CardObject* nonRepudiation = findLabel(after, "Non Repudiation - 2");
    ASSERT_TRUE(oldSignature && oldNonRepudiation && signature && nonRepudiation);
    for (const auto& [written, old] : {std::pair{signature, oldSignature}, std::pair{nonRepudiation, oldNonRepudiation}}) {
        SCOPED_TRACE(written->label);
        EXPECT_EQ(written->slot, 1);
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
}

class FullRenewalTest : public RenewalTest {};

TEST_F(FullRenewalTest, BothCertificatesLandOnTheCardAndTheDialogShowsTheNewOne)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    RecordingOpener opener(dir.path() / "opener");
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
    withDialog([&](CKestrovaDlg& dlg) {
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
        EXPECT_EQ(opener.argument(1), loadString(30));
        qobject_cast<QPushButton*>(dlg.item(1020))->click(); // "Pregled" of the new certificate
        EXPECT_EQ(opener.argument(2).rfind(tmp.string(), 0), 0u) << opener.argument(2);
    });

    // "Zatvori" opened the support page once; "Pregled" the certificate written to the card.
    EXPECT_EQ(opener.calls(), 2);
    const std::vector<CardObject> after = cardObjects();
    ASSERT_NO_FATAL_FAILURE(expectRenewed(before, after));
    const CardObject* signature = findLabel(after, "Digital Signature - 2");
    const std::string viewed = opener.seen(2);
    EXPECT_EQ(hex(Bytes(viewed.begin(), viewed.end())), signature->value);

    // pkcs11-tool, in a process of its own, sees the two new objects with their labels and IDs.
    QProcess tool;
    tool.start(QStringLiteral("pkcs11-tool"), {QStringLiteral("--module"), QString::fromStdString(module),
                                               QStringLiteral("--token-label"), QStringLiteral("KESTROVA CARD NR"),
                                               QStringLiteral("--list-objects"), QStringLiteral("--type"), QStringLiteral("cert")});
    ASSERT_TRUE(tool.waitForFinished(-1));
    const std::string listing = tool.readAllStandardOutput().toStdString();
    EXPECT_NE(listing.find("label:      Digital Signature - 2"), std::string::npos) << listing;
    EXPECT_NE(listing.find("label:      Non Repudiation - 2"), std::string::npos) << listing;
    for (const char* label : {"Digital Signature - 2", "Non Repudiation - 2"})
        EXPECT_NE(listing.find("ID:         " + findLabel(after, label)->id), std::string::npos) << listing;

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

    const std::vector<std::string> run = traceMessages();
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
        "Writing digital signature certificate to slot 1\\.\\.\\.",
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
    const fs::path kept = inherited ? fs::path(inherited) : dir.path() / "kept";
    testutil::ScopedEnv keptEnv("KESTROVA_E2E_KEPT", kept.string());
    const std::vector<CardObject> before = cardObjects();

    const std::string report = runToTheEnd([this, kept] {
        setenv("XDG_DATA_HOME", kept.c_str(), 1);
        if (!useInjectingModule("fail=C_CreateObject:0x6")) // CKR_FUNCTION_FAILED
            std::exit(3);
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
    {
        CKestrovaDlg dlg;
        // Armed once the main dialog runs, before the offer comes.
        QTimer::singleShot(0, &dlg, [&] {
            answerNext<QMessageBox>("offer to write the saved certificates", [&](QMessageBox* box) {
                answerNext<CertMgrDialog>("certificate manager", [&](CertMgrDialog* manager) {
                    const auto* list = manager->findChild<QTreeWidget*>(QStringLiteral("certificateList"));
                    ASSERT_EQ(list->topLevelItemCount(), 4);
                    for (int row = 2; row < 4; ++row)
                        EXPECT_EQ(list->topLevelItem(row)->text(5).toStdString(), "Sačuvana, nije na kartici");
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
    finalizeLibrary(); // as a new start does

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
    EXPECT_TRUE(testutil::messagesFollow(traceMessages(), {"Saved certificates missing from the card: 2",
                                                           "Writing saved digital signature certificate .*",
                                                           "Writing saved non repudiation certificate .*"}));

    // Once on the card, they are not offered again.
    finalizeLibrary(); // as a new start does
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
    ASSERT_TRUE(proxy.start(dir.path() / "proxy", ca.port(), error)) << error;
    setUserNumber("EnableProxy", 1);
    setUserValue("ProxyName", "127.0.0.1");
    setUserNumber("ProxyPort", static_cast<unsigned>(proxy.port()));
    setUserValue("ProxyUsername", servicetest::TinyProxy::user);
    ASSERT_EQ(writeSecret(std::string(kSettingsKeyPath) + "\\ProxyPassword", servicetest::TinyProxy::password),
              SecretStatus::Ok);
    const std::vector<CardObject> before = cardObjects();

    withDialog([&](CKestrovaDlg& dlg) {
        renew<CRenewalEndDlg>(dlg, "renewal-finished dialog", [](CRenewalEndDlg* end) { QTest::keyClick(end, Qt::Key_Escape); });
    });

    ASSERT_NO_FATAL_FAILURE(expectRenewed(before, cardObjects()));
    EXPECT_THAT(proxy.log(), testing::HasSubstr("CONNECT localhost:" + std::to_string(ca.port())));
    EXPECT_TRUE(testutil::messagesFollow(traceMessages(), {"Using proxy server: 127\\.0\\.0\\.1:" + std::to_string(proxy.port()),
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
    withDialog([&](CKestrovaDlg& dlg) {
        renew<CRenewalEndDlg>(dlg, "renewal-finished dialog", [](CRenewalEndDlg* end) { QTest::keyClick(end, Qt::Key_Escape); });
        EXPECT_FALSE(dlg.item(platform::IDOK)->isEnabled());
    });
    const std::vector<CardObject> after = cardObjects();
    EXPECT_TRUE(findLabel(after, "Digital Signature - 2"));
    EXPECT_EQ(findLabel(after, "Non Repudiation - 2") != nullptr, GetParam().nonRepudiation);
    EXPECT_THAT(after, SizeIs(GetParam().nonRepudiation ? 4 : 3));
    EXPECT_THAT(savedFiles(), SizeIs(GetParam().nonRepudiation ? 2 : 1));
    const std::vector<std::string> run = traceMessages();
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
