// Whole renewals that succeed: the main dialog on a private copy of the virtual card, the PIN
// typed into the PIN dialogs, one call over mutual TLS to the test CA service, the new
// certificates on the card as a new process reads them.
#include "e2e_fixture.h"

#include "app/renewal/carddata.h"
#include "app/recovery/interruptedrenewal.h"
#include "app/recovery/renewallock.h"
#include "app/recovery/savedcertificates.h"
#include "app/renewal/certificateinstall.h"
#include "app/renewal/renewaltexts.h"
#include "certificates/certificate.h"
#include "ui/certmgrdialog.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "diag/trace.h"
#include "config/secretstore.h"
#include "platform/certificate/certificate.h"
#include "res/strings.h"
#include "smartcard/middleware.h"
#include "support/fakeopener.h"
#include "support/tracelog.h"
#include "ui/renewalenddlg.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QDateTime>
#include <QTest>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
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
        EXPECT_EQ(written->serial.substr(0, 2), "02") << "CKA_SERIAL_NUMBER is the DER INTEGER";
        EXPECT_EQ(written->serial, hex(certificate->serialNumberDer()));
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

// What `renewals` renewals cost the service: one POST each and no other request, over one
// connection and handshake for the check before the PINs and one for the call.
void expectOnePostPerRenewal(const servicetest::TestCa& ca, int renewals)
{
    const servicetest::TestCa::Counts counts = ca.counts();
    const std::string requests = ca.requestsLog();
    EXPECT_EQ(counts.posts, renewals) << requests;
    EXPECT_EQ(counts.requests, renewals) << requests;
    EXPECT_EQ(counts.handshakes, 2 * renewals);
    EXPECT_EQ(counts.connections, 2 * renewals);
    std::istringstream lines(requests);
    int lineCount = 0;
    for (std::string line; std::getline(lines, line); ++lineCount)
        EXPECT_THAT(line, testing::MatchesRegex("[0-9]+: POST (https://[^/]+)?/caBA/CertificateServer/services/cserverSOAP HTTP/1\\.1"));
    EXPECT_EQ(lineCount, renewals);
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
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(QTest::qWaitFor([second] { return QDateTime::currentSecsSinceEpoch() > second; }, 2000));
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
        expectOnePostPerRenewal(ca, round);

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

// Answers whose certificates do not all answer the requests: from the test CA (one for another
// key, one with the other slot's key usage, the two swapped), or crafted certificate by
// certificate for the card's keys (the test CA's raw mode: another holder, not valid yet, a
// CA's, a new issuer name, a start a little ahead). A misfit is neither written nor
// offered; it is kept apart for support and the holder is told. The others are written; a new
// issuer name is taken and traced. Each check of a single misfit has its case in
// renewalanswer_test; here they go the whole way.
struct Refusal {
    const char* name;
    const char* mode;                          // the test CA's, or null for the crafted answer
    signingtest::Reissue dsig = {}, nrep = {}; // the crafted answer's certificates
    std::vector<std::string> trace = {};       // in order: the refusals, or the issuer's note
    std::size_t refused = 0;
    const char* written = nullptr; // with one refused: the label written beside it
};

void PrintTo(const Refusal& r, std::ostream* out)
{
    *out << r.name;
}

class RefusedCertificateTest : public RenewalTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCertificateTest, OnlyWhatFitsItsSlotIsSavedAndWrittenTheRestKeptApart)
{
    const Refusal& r = GetParam();
    servicetest::TestCa::Settings settings;
    if (r.mode) {
        settings.mode = r.mode;
    } else {
        const Bytes dsig = reissue(card->certificate("dsig"), r.dsig), nrep = reissue(card->certificate("nrep"), r.nrep);
        ASSERT_FALSE(dsig.empty() || nrep.empty());
        settings.mode = "raw";
        settings.responseBody = servicetest::answerEnvelope(servicetest::answerProperty("dsig", dsig)
                                                            + servicetest::answerProperty("nrep", nrep)
                                                            + servicetest::answerProperty("status", "0"));
    }
    ASSERT_NO_FATAL_FAILURE(startCa(settings));

    ScriptedRenewalUi ui;
    const RenewalEnd end = runWorkflow(ui);
    ASSERT_FALSE(ui.shown.empty());
    const ScriptedRenewalUi::Shown& told = ui.shown.front();
    if (r.refused) {
        // Half a renewal is no success: the program ends with 1 once the holder was told.
        EXPECT_EQ(end.kind, RenewalEnd::Failed);
        EXPECT_EQ(end.exitCode, 1);
        EXPECT_EQ(told.kind, "message-box");
        EXPECT_EQ(told.caption, loadString(StringId::Error));
        EXPECT_TRUE(told.warning);
        const bool one = r.refused == 1;
        const std::string refusal = one ? "Nova digitalna potvrda koju je poslao ovjeritelj nije upisana"
                                        : "Nove digitalne potvrde koje je poslao ovjeritelj nisu upisane";
        if (r.written) {
            EXPECT_THAT(told.text,
                        testing::StartsWith("Obnova digitalnih potvrda nije potpuna.\n\nNa karticu je upisano:\n• "));
            EXPECT_THAT(told.text, testing::HasSubstr("\n\n" + refusal));
        } else {
            EXPECT_THAT(told.text, testing::StartsWith(refusal));
        }
        EXPECT_THAT(told.text, testing::HasSubstr(std::string(one ? "Sačuvana je" : "Sačuvane su")
                                                  + " odvojeno, samo za podršku, u folderu\n"
                                                  + (data / "kestrova/refused").string() + "\n"));
        EXPECT_EQ(ui.shown.size(), 1u) << "the renewal-finished dialog came";
    } else {
        EXPECT_EQ(end.kind, RenewalEnd::Renewed);
        EXPECT_EQ(ui.shown.back().kind, "renewal-end");
    }

    std::vector<std::string> trace = r.trace;
    if (r.refused)
        trace.push_back("Refused certificate kept at " + testutil::regexLiteral((data / "kestrova/refused").string())
                        + "/.*\\.pem");
    const std::vector<std::string> messages = card->traceMessages();
    EXPECT_TRUE(testutil::messagesFollow(messages, trace));
    if (r.trace.empty()) {
        EXPECT_FALSE(testutil::messagesFollow(messages, {"New .* is issued by .*"}));
    }

    // Kept apart, for the user only, saying why; only what answers the requests is saved.
    const std::vector<std::string> refused = refusedFiles();
    EXPECT_EQ(refused.size(), r.refused);
    for (const std::string& name : refused) {
        const fs::path file = data / "kestrova/refused" / name;
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        EXPECT_THAT(testutil::readFile(file), testing::StartsWith("Certificate sent by the CA and refused by Kestrova: "));
    }
    EXPECT_EQ(savedFiles().size(), 2 - r.refused);

    const std::vector<CardObject> after = cardObjects();
    EXPECT_EQ(after.size(), 4 - r.refused);
    if (r.written) {
        EXPECT_TRUE(findLabel(after, r.written));
    }
    expectEachCertificateBesideItsKey();

    // The next start offers nothing.
    card->finalizeLibrary();
    ScriptedRenewalUi next;
    runOffer(next);
    EXPECT_TRUE(next.shown.empty());
    EXPECT_EQ(cardObjects().size(), after.size());
}

constexpr long long kYear = 365 * 86400LL;
const std::string kRefusedSignature = "New digital signature certificate [0-9a-f]+ refused: ";
const std::string kRefusedNonRepudiation = "New non repudiation certificate [0-9a-f]+ refused: ";
const std::string kOtherKey = "its public key is not the key of the request it answers";

INSTANTIATE_TEST_SUITE_P(
    Renewal, RefusedCertificateTest,
    ::testing::Values(
        Refusal{.name = "OtherKeyDsig", .mode = "other-key-dsig", .trace = {kRefusedSignature + kOtherKey},
                .refused = 1, .written = "Non Repudiation - 2"},
        Refusal{.name = "WrongUsageNrep", .mode = "wrong-usage-nrep",
                .trace = {kRefusedNonRepudiation + "it lacks the non repudiation key usage of its slot"},
                .refused = 1, .written = "Digital Signature - 2"},
        Refusal{.name = "Swapped", .mode = "swapped",
                .trace = {kRefusedSignature + kOtherKey, kRefusedNonRepudiation + kOtherKey}, .refused = 2},
        // As a security review crafted it.
        Refusal{.name = "ReviewersAnswer", .mode = nullptr,
                .dsig = {.holder = "Mallory Other", .issuer = "Unrelated CA", .notBefore = -7 * kYear,
                         .notAfter = -6 * kYear},
                .nrep = {.notBefore = 8 * kYear, .notAfter = 9 * kYear, .basicConstraints = "critical,CA:TRUE",
                         .keyUsage = "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,"
                                     "keyCertSign,cRLSign"},
                .trace = {kRefusedSignature + "its subject .*", kRefusedNonRepudiation + "it is not valid before .*"},
                .refused = 2},
        // A CA's by its basic constraints, which renewalanswer_test's certificates do not carry.
        Refusal{.name = "CaCertificate", .mode = nullptr, .nrep = {.basicConstraints = "critical,CA:TRUE"},
                .trace = {kRefusedNonRepudiation + "it is a CA certificate"}, .refused = 1,
                .written = "Digital Signature - 2"},
        Refusal{.name = "NewIssuerName", .mode = nullptr, .dsig = {.issuer = "Kestrova Other CA"},
                .nrep = {.issuer = "Kestrova Other CA"},
                .trace = {"New digital signature certificate [0-9a-f]+ is issued by \"CN=Kestrova Other CA\", the "
                          "certificate it renews by \".*Kestrova Old Test CA.*\"",
                          "New non repudiation certificate [0-9a-f]+ is issued by \"CN=Kestrova Other CA\".*"}},
        // Its start a little ahead of this computer's clock, as a CA's clock may be.
        Refusal{.name = "StartingAhead", .mode = nullptr, .dsig = {.notBefore = 120}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A saved certificate that does not fit its slot, planted there or saved by an earlier version,
// is not offered at the next start.
TEST_F(FullRenewalTest, ASavedMisfitIsNotOffered)
{
    const Bytes misfit = reissue(card->certificate("dsig"), {.holder = "Mallory Other"});
    std::string error;
    const std::string path = saveRenewedCertificate(platform::createCertificateContext(misfit.data(), misfit.size()),
                                                    SavedKind::DigitalSignature, error);
    ASSERT_FALSE(path.empty()) << error;
    ScriptedRenewalUi ui;
    EXPECT_EQ(runOffer(ui).kind, RenewalEnd::Cancelled);
    EXPECT_TRUE(ui.shown.empty()) << ui.shown.front().text;
    EXPECT_THAT(cardObjects(), SizeIs(2));
    EXPECT_TRUE(testutil::messagesFollow(card->traceMessages(), {"Saved digital signature certificate "
                                                                     + testutil::regexLiteral(path)
                                                                     + " not offered: its subject .*"}));
}

// When a refused certificate cannot be kept, the holder is not told that it was.
TEST_F(FullRenewalTest, ARefusedCertificateNotKeptIsNotToldAsKept)
{
    servicetest::TestCa::Settings settings;
    settings.mode = "other-key-dsig";
    ASSERT_NO_FATAL_FAILURE(startCa(settings));
    fs::create_directories(data / "kestrova");
    std::ofstream(data / "kestrova/refused") << "a file where the refused certificates' folder would be";
    ScriptedRenewalUi ui;
    EXPECT_EQ(runWorkflow(ui).kind, RenewalEnd::Failed);
    ASSERT_FALSE(ui.shown.empty());
    EXPECT_THAT(ui.shown.front().text, testing::HasSubstr("Nije je bilo moguće sačuvati na ovom računaru"));
    EXPECT_THAT(ui.shown.front().text, testing::Not(testing::HasSubstr("Sačuvana je")));
    EXPECT_TRUE(testutil::messagesFollow(card->traceMessages(), {"Refused certificate could not be kept: .*; its PEM text:\n"
                                                           "-----BEGIN CERTIFICATE-----[\\s\\S]*"}));
}

// A renewal of which only the call's start is known, while certificates of an earlier renewal
// that the holder declined are still offered: both are told, the notice first.
TEST_F(FullRenewalTest, AnInterruptedRenewalIsToldBesideOlderSavedCertificates)
{
    std::string error;
    const Bytes older = signingtest::issueCertificate(card->certificate("dsig"), 0x80, pki->file("ca.pem"), pki->file("ca.key"));
    ASSERT_FALSE(saveRenewedCertificate(platform::createCertificateContext(older.data(), older.size()),
                                        SavedKind::DigitalSignature, error)
                     .empty())
        << error;
    markRenewalCallStarted(card->certificate("dsig"));

    ScriptedRenewalUi ui;
    ui.acceptOffer = false;
    runOffer(ui);
    ASSERT_EQ(ui.shown.size(), 2u);
    EXPECT_EQ(ui.shown[0].kind, "message-box");
    EXPECT_THAT(ui.shown[0].text, testing::HasSubstr("Prethodna obnova digitalnih potvrda ove kartice prekinuta je "));
    EXPECT_EQ(ui.shown[0].caption, loadString(StringId::Notice));
    EXPECT_EQ(ui.shown[1].kind, "question");
    EXPECT_THAT(ui.shown[1].text, testing::HasSubstr("Na kartici nedostaju nove digitalne potvrde"));

    // Told once; the declined certificates are offered again.
    card->finalizeLibrary();
    ScriptedRenewalUi next;
    next.acceptOffer = false;
    runOffer(next);
    ASSERT_EQ(next.shown.size(), 1u);
    EXPECT_EQ(next.shown[0].kind, "question");
}

// The marker is written whole and put in place by rename: a link planted under its name is
// replaced, and what it pointed at stays as it was.
TEST_F(FullRenewalTest, TheInterruptedRenewalMarkerFollowsNoLink)
{
    const platform::CertContextPtr cardCertificate = card->certificate("dsig");
    markRenewalCallStarted(cardCertificate);
    const fs::path folder = data / "kestrova/interrupted";
    ASSERT_EQ(fileNamesIn(folder).size(), 1u);
    const fs::path marker = folder / fileNamesIn(folder).front();
    const fs::path target = card->dir() / "someone-elses-file";
    std::ofstream(target) << "unchanged";
    fs::remove(marker);
    fs::create_symlink(target, marker);

    markRenewalCallStarted(cardCertificate);
    EXPECT_FALSE(fs::is_symlink(marker));
    EXPECT_EQ(testutil::readFile(target), "unchanged");
    EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(renewalCallStartedAt(cardCertificate).has_value());
    clearRenewalCallStarted(cardCertificate);
}

// A renewal of the card that ends between this start's reading of the card and its offer has
// written what it saved: the offer, worked out under the card's lock, does not write it again.
// A card that keeps one certificate per key (the injecting module refuses a second under an
// ID, as OpenSC does): the old certificate is kept on this computer, taken off and the new one
// written in its place; where that write fails, the old one goes back, or, when even that
// fails, the holder is told that the key has none on the card and where both are kept. What is
// not on the card is offered at the next start.
struct OnePerKey {
    const char* name;
    const char* injection;
    RenewalEnd::Kind end;
    std::size_t objectsAfter; // on the card when the run ends
    bool renewedOnCard;       // the new ones are the card's
    const char* told;         // in the message, when one comes
};

class OnePerKeyTest : public RenewalTest, public ::testing::WithParamInterface<OnePerKey> {};

TEST_P(OnePerKeyTest, TheOldCertificateIsKeptAndReplacedOrPutBack)
{
    const OnePerKey& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startCa());
    const std::vector<CardObject> before = cardObjects();
    card->useInjectingModule(c.injection);
    ScriptedRenewalUi ui;
    const RenewalEnd end = runWorkflow(ui);
    EXPECT_EQ(end.kind, c.end);
    card->finalizeLibrary();
    card->useInjectingModule("");
    const std::vector<CardObject> after = cardObjects();
    EXPECT_EQ(after.size(), c.objectsAfter);
    // What the program shows as the card's ("Arhiva", the next run) is what the card holds.
    std::vector<std::string> listed, held;
    for (const TokenCertificate& entry : cardAfterRun.certificates)
        listed.push_back(CCertificate(entry.certificate).serialNumberHex());
    for (const CardObject& object : after)
        held.push_back(serialOf(object));
    EXPECT_THAT(listed, testing::UnorderedElementsAreArray(held));
    // Each old certificate was kept before it could leave the card, and each new one is saved.
    EXPECT_EQ(fileNamesIn(data / "kestrova/replaced").size(), 2u);
    EXPECT_EQ(savedFiles().size(), 2u);
    for (const CardObject& object : after) {
        const bool old = std::any_of(before.begin(), before.end(), [&](const CardObject& o) { return o.value == object.value; });
        EXPECT_EQ(old, !c.renewedOnCard) << object.label;
    }
    if (c.told) {
        ASSERT_FALSE(ui.shown.empty());
        EXPECT_THAT(ui.shown.back().text, testing::HasSubstr(c.told));
    }
    // A card left without certificates is no card this program can read: support puts them
    // back from the files the message names.
    if (c.end == RenewalEnd::Renewed || c.objectsAfter == 0)
        return;
    // The next start writes them (beside the old ones: this card takes a second).
    ScriptedRenewalUi next;
    EXPECT_EQ(runOffer(next, 2).kind, RenewalEnd::Renewed);
    EXPECT_EQ(cardObjects().size(), c.objectsAfter + 2);
    expectEachCertificateBesideItsKey();
}

INSTANTIATE_TEST_SUITE_P(
    Renewal, OnePerKeyTest,
    ::testing::Values(OnePerKey{"Replaced", "uniqueid", RenewalEnd::Renewed, 2, true, nullptr},
                      OnePerKey{"WriteInItsPlaceFailsAndTheOldGoesBack", "uniqueid;failafterdestroy=0x6",
                                RenewalEnd::Failed, 2, false, "Dosadašnje digitalne potvrde ostale su na kartici."},
                      OnePerKey{"NothingCanBeWrittenAndTheKeysHaveNone", "uniqueid;fail=C_CreateObject:0x6",
                                RenewalEnd::Failed, 0, false,
                                "skinuta je s kartice da bi se napravilo mjesto za novu i nije je bilo moguće vratiti"}),
    [](const ::testing::TestParamInfo<OnePerKey>& info) { return std::string(info.param.name); });

TEST_F(FullRenewalTest, CertificatesWrittenSinceTheStartAreNotOfferedAgain)
{
    std::string error;
    const Bytes renewed = signingtest::issueCertificate(card->certificate("dsig"), 0x80, pki->file("ca.pem"), pki->file("ca.key"));
    const platform::CertContextPtr context = platform::createCertificateContext(renewed.data(), renewed.size());
    ASSERT_FALSE(saveRenewedCertificate(context, SavedKind::DigitalSignature, error).empty()) << error;

    ScriptedRenewalUi ui;
    const RenewalEnd end = runOffer(ui, 0, [&](CKestrovaDlg& dlg) {
        // The other renewal, holding the lock, writes the saved certificate and ends.
        const RenewalLock other(dlg.m_card.certificates.front().certificate);
        ASSERT_TRUE(other.acquired());
        testutil::answerPins(1);
        const CardWrites writes = writeSavedCertificates(dlg.m_token, savedCertificates(), dlg.m_card.certificates);
        ASSERT_EQ(writes.written.size(), 1u);
    });
    EXPECT_EQ(end.kind, RenewalEnd::Cancelled);
    EXPECT_TRUE(ui.shown.empty()) << ui.shown.front().text;
    const std::vector<CardObject> after = cardObjects();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const CardObject& o) { return o.value == hex(renewed); }), 1);
}

// The card software is restarted inside the renewal: after the new certificates are on the
// card, before the renewal-finished dialog.
TEST_F(FullRenewalTest, TheCardSoftwareIsRestartedAfterTheWritesAndBeforeTheEndDialog)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    // The card software's program in an install directory of its own: it notes that it started.
    const fs::path installDir = card->dir() / "Nexus Personal";
    fs::create_directories(installDir);
    {
        std::ofstream program(installDir / kPersonalImageName);
        program << "#!/bin/sh\necho started > started\n";
    }
    fs::permissions(installDir / kPersonalImageName, fs::perms::owner_all);
    const testutil::ProgramRun registered = testutil::runProgram(
        QStringLiteral(KESTROVA_REGISTRY_TOOL), {QStringLiteral("middleware"), QString::fromStdString(card->machineHive().string()),
                                                 QString::fromStdString(installDir.string())});
    ASSERT_TRUE(registered.succeeded()) << registered.report();

    class Watching : public ScriptedRenewalUi {
    public:
        std::function<void()> atRestart, atEnd;
        void showStep(const std::string& step) override
        {
            ScriptedRenewalUi::showStep(step);
            if (step == kStepRestartingCardSoftware)
                atRestart();
        }
        void showRenewalEnd() override
        {
            atEnd();
            ScriptedRenewalUi::showRenewalEnd();
        }
    } ui;
    const fs::path started = installDir / "started";
    bool restartSeen = false, endSeen = false;
    ui.atRestart = [&] {
        restartSeen = true;
        EXPECT_EQ(cardObjects().size(), 4u) << "the restart began before the writes were done";
        EXPECT_FALSE(fs::exists(started)) << "the card software started before the restart step";
    };
    ui.atEnd = [&] {
        endSeen = true;
        EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(started); }, 20000))
            << "the card software was not started before the renewal-finished dialog";
    };
    EXPECT_EQ(runWorkflow(ui).kind, RenewalEnd::Renewed);
    EXPECT_TRUE(restartSeen && endSeen);
    EXPECT_TRUE(testutil::messagesFollow(
        card->traceMessages(), {"Writing non repudiation certificate to smart card\\.\\.\\.", "Current Nexus Personal version: .*"}));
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
        EXPECT_EQ(opener.target(1), loadString(StringId::RenewalCheckPage));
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
    const fs::path kept = card->dir() / "kept";
    const std::vector<CardObject> before = cardObjects();

    // A card that takes no certificate and gives up none.
    const Evidence e = runToTheEnd([this, kept] {
        card->setEnv("XDG_DATA_HOME", kept.string());
        card->useInjectingModule("fail=C_CreateObject:0x6;fail=C_DestroyObject:0x6"); // CKR_FUNCTION_FAILED
    });
    const std::string folder = (kept / "kestrova/certificates").string();
    EXPECT_EQ(e.dialog, "message-box");
    EXPECT_EQ(e.caption, loadString(StringId::Error));
    EXPECT_THAT(e.text, testing::StartsWith("Pametna kartica nije prihvatila upis nove digitalne "
                                            "potvrde.\n\nNije upisano:\n• digitalni potpis"));
    EXPECT_THAT(e.text, testing::HasSubstr("(kartica je odgovorila: CKR_FUNCTION_FAILED)"));
    EXPECT_THAT(e.text, testing::HasSubstr("sačuvane su na ovom računaru, u folderu\n" + folder + "\n"));
    EXPECT_THAT(e.text, testing::HasSubstr("Dosadašnje digitalne potvrde ostale su na kartici."));
    EXPECT_TRUE(testutil::messagesFollow(testutil::traceMessages(e.trace),
                                         {"Renewed certificate saved to " + testutil::regexLiteral(folder) + "/.*\\.pem",
                                          "Renewed certificate saved to .*", "Writing digital signature certificate to smart card\\.\\.\\.",
                                          "The card refused a second certificate beside key ID [0-9a-f]+; the old one is replaced",
                                          "Certificate on the card kept at .*/kestrova/replaced/.*\\.pem",
                                          "Replacing failed: destroyCertificate: C_DestroyObject error: 0x0006 \\(6\\)"}));
    EXPECT_EQ(e.certs, 2u);
    ASSERT_EQ(fileNamesIn(folder).size(), 2u);
    card->useCardModule(); // a card that takes them again
    card->finalizeLibrary(); // as a new start does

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
                // Each token it writes to asks for its PIN.
                testutil::answerPins(2, [&] { answerNext<CRenewalEndDlg>("renewal-finished dialog", [&](CRenewalEndDlg* end) {
                    QTest::keyClick(end, Qt::Key_Escape);
                    QTimer::singleShot(0, &dlg, [&] {
                        EXPECT_FALSE(dlg.item(platform::IDOK)->isEnabled());
                        EXPECT_TRUE(dlg.item(1020)->isEnabled());
                        EXPECT_EQ(dlg.itemText(1023), "Amra Begić");
                        dlg.EndDialog(platform::IDCANCEL);
                    });
                }); });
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
        testutil::afterStartUp(dlg, [&dlg] {
            testutil::expectAloneOnTop(dlg);
            dlg.EndDialog(platform::IDCANCEL);
        });
        dlg.DoModal();
    }
    card->finalizeLibrary(); // as the program's end does
}

TEST_F(FullRenewalTest, ThroughAnAuthenticatingProxy)
{
    if (access("/usr/bin/tinyproxy", X_OK) != 0)
        FAIL() << "tinyproxy is not installed (Debian package tinyproxy; scripts/setup installs it)";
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
    // The check through the proxy sends no request either: the proxy opened two tunnels.
    expectOnePostPerRenewal(ca, 1);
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
