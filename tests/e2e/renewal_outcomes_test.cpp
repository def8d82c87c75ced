// Every way a renewal ends the program: each answer of the test CA and each connection that
// fails after the check before signing passed, checked for what the holder is shown, the exit
// code, the card unchanged, nothing left in TMPDIR and the key password wiped. (A connection
// or a credential that fails the check ends nothing: renewal_check_test.) The workflow says
// how it ended and tells the holder through an interface, so most endings run with scripted
// answers; the fatal report, and one ending of each kind, run through the main dialog's real
// windows to its end with exit code 1. Then what such an ending keeps of the answer
// (certificates, an unreadable answer) and what the next start makes of it.
#include "e2e_fixture.h"

#include "app/renewal/serviceexchange.h"
#include "config/configuration.h"
#include "service/serviceclient.h"
#include "res/strings.h"
#include "support/tracelog.h"


#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;

namespace {

class OutcomeTest;

// One way the run is made to end.
struct Outcome {
    const char* name;
    std::function<void(OutcomeTest&)> arrange;
    const char* dialog;   // "server-error" or "message-box"
    std::string expected; // the box's text or the server error dialog's detail holds this
    bool reachesCa;       // the CA received the request
    std::vector<std::string> traceHas = {};   // patterns of trace messages that must be there
    std::vector<std::string> traceLacks = {}; // and that must not
    int saved = 0;                            // certificates kept in the saved folder
    bool windows = false; // run through the main dialog's real windows to the program's end
    int answers = 0;      // answers kept for support beside the saved certificates
};

void PrintTo(const Outcome& outcome, std::ostream* out)
{
    *out << outcome.name;
}

class OutcomeTest : public RenewalTest, public ::testing::WithParamInterface<Outcome> {
protected:
    // The run with scripted answers: what it told the holder, and what it left.
    Evidence withScriptedAnswers()
    {
        ScriptedRenewalUi ui;
        const RenewalEnd end = runWorkflow(ui);
        EXPECT_EQ(end.kind, RenewalEnd::Failed);
        EXPECT_EQ(end.exitCode, 1);
        EXPECT_EQ(ui.newCertificate, nullptr);
        Evidence told;
        if (!ui.shown.empty()) {
            const ScriptedRenewalUi::Shown& last = ui.shown.back();
            told.dialog = last.kind;
            told.caption = last.caption;
            (last.kind == "server-error" ? told.detail : told.text) = last.text;
            if (last.kind == "message-box")
                told.icon = last.warning ? "warning" : "information";
            EXPECT_EQ(ui.shown.size(), 1u) << "the holder is told once";
        }
        return evidence(told);
    }
};

TEST_P(OutcomeTest, EndsTheProgramWithTheRightMessageAndLeavesTheCardAsItWas)
{
    const Outcome& outcome = GetParam();
    ASSERT_NO_FATAL_FAILURE(outcome.arrange(*this));
    const Evidence e = outcome.windows ? runToTheEnd({}) : withScriptedAnswers();

    EXPECT_EQ(e.dialog, outcome.dialog);
    if (e.dialog == "server-error") {
        if (outcome.windows) {
            EXPECT_EQ(e.caption, "Dialog");
            EXPECT_EQ(e.text, loadString(StringId::ServerError));
        }
        EXPECT_THAT(e.detail, HasSubstr(outcome.expected));
        // The details break lines only at CR LF.
        EXPECT_EQ(std::regex_search(e.detail, std::regex("[^\r]\n")), false);
    } else {
        EXPECT_THAT(e.text, HasSubstr(outcome.expected));
        // The fatal report is an error; a refusal of the CA a warning.
        const bool fatal = e.text.starts_with("Unexpected system error");
        EXPECT_EQ(e.caption, fatal ? "Error" : loadString(StringId::Error));
        EXPECT_EQ(e.icon, fatal ? "error" : "warning");
    }
    EXPECT_EQ(e.certs, 2u) << "the card changed";
    EXPECT_EQ(e.tmp, "") << "left in TMPDIR";
    EXPECT_EQ(e.requests != 0, outcome.reachesCa) << e.trace;
    EXPECT_EQ(e.saved, std::size_t(outcome.saved));
    EXPECT_EQ(e.answers, std::size_t(outcome.answers));
    if (outcome.answers > 0) {
        // The holder learns that and where the answer is kept.
        EXPECT_THAT(e.text, HasSubstr("Odgovor je sačuvan za podršku u datoteci\n"));
        EXPECT_THAT(e.text, HasSubstr("/kestrova/certificates/answer-"));
    }
    const std::vector<std::string> trace = testutil::traceMessages(e.trace);
    for (const std::string& pattern : outcome.traceHas)
        EXPECT_TRUE(testutil::messagesFollow(trace, {pattern})) << pattern;
    for (const std::string& pattern : outcome.traceLacks)
        EXPECT_FALSE(testutil::messagesFollow(trace, {pattern})) << pattern;

    // The request went out and no answer of the CA was taken in, or not all it carried could be
    // kept: the next start is to tell the holder.
    const std::set<std::string> interrupted = {"BadDsig",          "BadNrep",        "UndecodableDsig",
                                               "PeerClosesTheConnection", "SilentPeer", "AnswerWithoutEnd",
                                               "ValueTooLong",     "TooManyProperties"};
    EXPECT_EQ(e.interrupted, interrupted.count(outcome.name));
}

void startCaIn(OutcomeTest& test, const char* mode)
{
    servicetest::TestCa::Settings settings;
    settings.mode = mode;
    test.startCa(settings);
}

std::vector<Outcome> outcomes()
{
    const auto ca = [](const char* mode) { return [mode](OutcomeTest& t) { startCaIn(t, mode); }; };
    const std::string fatal = "Unexpected system error:\nCertCreateCertificateContext(): ";
    const auto hostile = [](const char* mode, long long size) {
        return [mode, size](OutcomeTest& t) {
            servicetest::TestCa::Settings settings;
            settings.mode = mode;
            settings.size = size;
            t.startCa(settings);
        };
    };
    // A refusal with a message far longer than a trace line may be.
    const std::string longMessage(100000, 'm');
    const std::string longMessageAnswer = servicetest::answerEnvelope(servicetest::answerProperty("status", "-3")
                                                                      + servicetest::answerProperty("message", longMessage));
    const std::vector<std::string> noFault = {"Received SOAP fault: [\\s\\S]*"};
    const std::vector<std::string> noStatus = {"Certificate renewal status: .*"};
    std::vector<std::string> neither = noFault;
    neither.insert(neither.end(), noStatus.begin(), noStatus.end());
    return {
        {"StatusMinus3", ca("status-3"), "message-box", loadString(StringId::RequestRefused), true,
         {"Certificate renewal status: -3 \\(The renewal request was refused\\.\\)"}, noFault, 0, true},
        {"StatusMinus5", ca("status-5"), "message-box", loadString(StringId::OrderNotFound), true,
         {"Certificate renewal status: -5 \\(There is no renewal order for this certificate\\.\\)"}, noFault},
        {"OtherStatus", ca("status-other"), "server-error", "Error code: 17\r\nDetails:\r\nInternal error & <retry later>", true,
         {"Certificate renewal status: 17 \\(Internal error & <retry later>\\)"}, noFault, 0, true},
        // Whatever the status, what the answer carries is saved; the dialog is the status's.
        {"NoStatus", ca("no-status"), "server-error", "Error code: -1\r\nDetails:\r\nThe test CA sends no status.", true,
         {"Certificate renewal status: -1 \\(The test CA sends no status\\.\\)", "Renewed certificate saved to .*",
          "Renewed certificate saved to .*"},
         noFault, 2},
        {"OtherStatusWithCertificates", ca("status-other-issued"), "server-error",
         "Error code: 17\r\nDetails:\r\nInternal error & <retry later>", true,
         {"Certificate renewal status: 17 \\(Internal error & <retry later>\\)", "Renewed certificate saved to .*",
          "Renewed certificate saved to .*"},
         noFault, 2},
        // The one good certificate of the answer is kept before the program ends, the answer too.
        {"BadDsig", ca("bad-dsig"), "message-box", fatal, true, {"Renewed certificate saved to .*"}, neither, 1, true, 1},
        {"BadNrep", ca("bad-nrep"), "message-box", fatal, true, {"Renewed certificate saved to .*"}, neither, 1, true, 1},
        {"UndecodableDsig", ca("bad-base64-dsig"), "message-box", fatal + "-2146881278", true,
         {"Decoding digital signature certificate from base64\\.\\.\\.",
          "The digital signature certificate text is not base64", "Renewed certificate saved to .*",
          "Renewal answer with a certificate that could not be read kept at .*/answer-\\d{8}T\\d{6}Z\\.xml",
          "Unexpected system error:\nCertCreateCertificateContext\\(\\): -2146881278[\\s\\S]*"},
         neither, 1, true, 1},
        {"Soap11Fault", ca("fault11"), "server-error",
         "SOAP 1.1 fault: SOAP-ENV:Server [no subcode]\r\n\"The test CA is out of order\"\r\nDetail: <note>maintenance window</note>", true,
         {"Received SOAP fault: SOAP 1\\.1 fault: SOAP-ENV:Server[\\s\\S]*"}, noStatus},
        {"Soap12Fault", ca("fault12"), "server-error", "SOAP 1.2 fault: SOAP-ENV:Receiver [ns1:RenewalSuspended]\r\n\"Renewals are suspended\"", true,
         {"Received SOAP fault: SOAP 1\\.2 fault: SOAP-ENV:Receiver[\\s\\S]*"}, noStatus},
        {"PeerClosesTheConnection", ca("close"), "server-error", "\"End of file or no input", true,
         {"Received SOAP fault: [\\s\\S]*End of file or no input[\\s\\S]*"}, noStatus},
        {"SilentPeer", ca("silent"), "server-error", "timed out (30 sec max recv delay)", true},
        // What the service sends is bounded; each bound ends in the server error dialog.
        {"AnswerWithoutEnd", hostile("endless", 64 << 20), "server-error",
         "The answer is longer than 1048576 bytes (after decompression); reading stopped there.", true},
        {"ValueTooLong", hostile("huge-value", 8 << 20), "server-error", "bytes; reading stopped there.", true},
        {"TooManyProperties", hostile("many-properties", 1000), "server-error",
         "A list in the answer (its properties) holds more than 100 entries; reading stopped there.", true},
        // A long value goes into the trace cut, with its length.
        {"LongValueInTheTrace",
         [longMessageAnswer](OutcomeTest& t) {
             servicetest::TestCa::Settings settings;
             settings.mode = "raw";
             settings.responseBody = longMessageAnswer;
             t.startCa(settings);
         },
         "message-box", loadString(StringId::RequestRefused), true,
         {"Response property: message = m{16384}\\.\\.\\. \\[cut here: 100000 bytes in all\\]"},
         {"Response property: message = m{16385}.*"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Renewal, OutcomeTest, ::testing::ValuesIn(outcomes()),
                         [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

// The exchange itself sends nothing but to an https address, whatever checked the address
// before it.
TEST_F(RenewalTest, TheExchangeSendsNothingOverPlainHttp)
{
    servicetest::TestCa plain;
    servicetest::TestCa::Settings settings;
    settings.plainHttp = true;
    std::string error;
    ASSERT_TRUE(plain.start(*pki, settings, error)) << error;
    setUserValue("HTTPSServer", plain.endpoint());
    const CConfiguration configuration(kSettingsKeyPath);
    ScriptedRenewalUi ui;
    const ExchangeOutcome outcome = exchangeRenewal(configuration, RenewalChoice(), nullptr, "ana@example.org", ui);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.fault, serviceAddressProblem(plain.endpoint()) + "\n");
    EXPECT_TRUE(ui.steps.empty());
    EXPECT_EQ(plain.logged(1, "http"), "");
    const std::vector<std::string> trace = testutil::traceMessages(testutil::readFile(card->work() / "log/trace.log"));
    EXPECT_TRUE(testutil::messagesFollow(trace, {"Using server address: " + testutil::regexLiteral(plain.endpoint()),
                                                 "Service address refused: not an https address; nothing is sent"}));
    EXPECT_FALSE(testutil::messagesFollow(trace, {"Preparing certificate renewal request\\.\\.\\."}));
}

int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class AnswerKeptTest : public RenewalTest {
protected:
    void startCaIn(const char* mode)
    {
        servicetest::TestCa::Settings settings;
        settings.mode = mode;
        ASSERT_NO_FATAL_FAILURE(startCa(settings));
    }
};

// Certificates that came with an answer without a status are offered at the next start and
// written once the holder agrees; nothing else is told there.
TEST_F(AnswerKeptTest, CertificatesOfAnAnswerWithoutStatusAreOfferedAtTheNextStart)
{
    ASSERT_NO_FATAL_FAILURE(startCaIn("no-status"));
    ScriptedRenewalUi ui;
    EXPECT_EQ(runWorkflow(ui).kind, RenewalEnd::Failed);
    EXPECT_EQ(cardObjects().size(), 2u);
    card->finalizeLibrary(); // as a new start does

    ScriptedRenewalUi next;
    EXPECT_EQ(runOffer(next, 2).kind, RenewalEnd::Renewed);
    ASSERT_EQ(next.shown.size(), 2u);
    EXPECT_EQ(next.shown[0].kind, "question");
    EXPECT_EQ(countOf(next.shown[0].text, "\n• "), 2) << next.shown[0].text;
    EXPECT_EQ(next.shown[1].kind, "renewal-end");
    EXPECT_EQ(cardObjects().size(), 4u);
    expectEachCertificateBesideItsKey();
}

// Where the certificates of an answer go when the data folder cannot take them.
struct Blocked {
    const char* name;
    bool runtimeDirectory; // a runtime directory is there to fall back on
};

void PrintTo(const Blocked& b, std::ostream* out)
{
    *out << b.name;
}

class BlockedDataFolderTest : public AnswerKeptTest, public ::testing::WithParamInterface<Blocked> {};

TEST_P(BlockedDataFolderTest, CertificatesGoToTheSecondPlaceOrToTheHolderAndTheTrace)
{
    const bool fallback = GetParam().runtimeDirectory;
    ASSERT_NO_FATAL_FAILURE(startCaIn("status-other-issued"));
    fs::create_directories(data / "kestrova");
    std::ofstream(data / "kestrova/certificates") << "a file where the saved certificates' folder would be";
    if (!fallback)
        card->setEnv("XDG_RUNTIME_DIR", std::nullopt);

    ScriptedRenewalUi ui;
    EXPECT_EQ(runWorkflow(ui).kind, RenewalEnd::Failed);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].kind, "server-error");
    const std::string& detail = ui.shown[0].text;
    // Not kept for good either way: the holder's copy is in the details, the trace has one.
    EXPECT_THAT(detail, HasSubstr("Error code: 17\r\nDetails:\r\nInternal error & <retry later>\r\n\r\n"));
    EXPECT_EQ(countOf(detail, "-----BEGIN CERTIFICATE-----\r\n"), 2) << detail;
    EXPECT_EQ(std::regex_search(detail, std::regex("[^\r]\n")), false);
    const std::vector<std::string> trace = card->traceMessages();
    EXPECT_TRUE(testutil::messagesFollow(
        trace, {"Renewed digital signature certificate [0-9a-f]+ is not saved for good; its PEM text:\n"
                "-----BEGIN CERTIFICATE-----\n[\\s\\S]*-----END CERTIFICATE-----\\s*",
                "Renewed non repudiation certificate [0-9a-f]+ is not saved for good; its PEM text:\n"
                "-----BEGIN CERTIFICATE-----\n[\\s\\S]*-----END CERTIFICATE-----\\s*"}));
    const std::vector<std::string> inFallback = fileNamesIn(runtime / "kestrova/certificates");
    EXPECT_EQ(inFallback.size(), fallback ? 2u : 0u);
    for (const std::string& name : inFallback) {
        struct stat info {};
        ASSERT_EQ(stat((runtime / "kestrova/certificates" / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    // The mark stays while what came is kept nowhere.
    EXPECT_EQ(fileNamesIn(data / "kestrova/interrupted").size(), fallback ? 0u : 1u);
    card->finalizeLibrary(); // as a new start does

    ScriptedRenewalUi next;
    next.acceptOffer = false;
    runOffer(next);
    if (fallback) {
        // Offered from the second place.
        ASSERT_EQ(next.shown.size(), 1u);
        EXPECT_EQ(next.shown[0].kind, "question");
        EXPECT_THAT(next.shown[0].text, HasSubstr("u folderu " + (runtime / "kestrova/certificates").string() + ":\n"));
        EXPECT_EQ(countOf(next.shown[0].text, "\n• "), 2);
    } else {
        // Told once what was lost and where its text is.
        ASSERT_EQ(next.shown.size(), 1u);
        EXPECT_EQ(next.shown[0].kind, "message-box");
        EXPECT_THAT(next.shown[0].text, HasSubstr("Nove digitalne potvrde iz odgovora nije bilo moguće sačuvati na "
                                                  "ovom računaru ni upisati na karticu. Njihov tekst je u dnevniku "
                                                  "rada (log/trace.log)."));
        EXPECT_EQ(fileNamesIn(data / "kestrova/interrupted").size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Renewal, BlockedDataFolderTest,
                         ::testing::Values(Blocked{"RuntimeDirectory", true}, Blocked{"Nowhere", false}),
                         [](const ::testing::TestParamInfo<Blocked>& info) { return std::string(info.param.name); });

// Nothing can be saved and the card write fails: the message carries the certificates as text
// to select and copy, and the trace has them.
TEST_F(AnswerKeptTest, NothingSavedAndAFailingCardWriteLeavesThemInTheMessage)
{
    ASSERT_NO_FATAL_FAILURE(startCaIn("status0"));
    const Evidence e = runToTheEnd([this] {
        fs::create_directories(data / "kestrova");
        std::ofstream(data / "kestrova/certificates") << "a file where the saved certificates' folder would be";
        card->setEnv("XDG_RUNTIME_DIR", std::nullopt);
        card->useInjectingModule("fail=C_CreateObject:0x6"); // CKR_FUNCTION_FAILED
    });
    EXPECT_EQ(e.dialog, "message-box");
    EXPECT_EQ(e.caption, loadString(StringId::Error));
    EXPECT_EQ(e.icon, "warning");
    const std::string& text = e.text;
    EXPECT_THAT(text, testing::StartsWith("Pametna kartica nije prihvatila upis nove digitalne potvrde."));
    EXPECT_THAT(text, HasSubstr("Nove digitalne potvrde koje nisu upisane nije bilo moguće sačuvati na ovom "
                                "računaru. Njihov tekst je u detaljima ove poruke"));
    EXPECT_EQ(text.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(countOf(e.detail, "-----BEGIN CERTIFICATE-----\n"), 2) << e.detail;
    EXPECT_EQ(countOf(e.trace, "is not saved for good; its PEM text:\n-----BEGIN CERTIFICATE-----"), 2);
    EXPECT_EQ(e.certs, 2u);
    EXPECT_EQ(e.saved, 0u);
    EXPECT_EQ(e.interrupted, 1u);
}

// An answer with a certificate that cannot be read is kept whole for support, readable by the
// user only, and the next start tells the holder where it is.
TEST_F(AnswerKeptTest, AnAnswerWithAnUnreadableCertificateIsKeptAndToldAtTheNextStart)
{
    servicetest::TestCa::Settings settings;
    settings.mode = "raw";
    settings.responseBody = servicetest::answerEnvelope(servicetest::answerProperty("dsig", "MIIB*not-base64")
                                                        + servicetest::answerProperty("message", "Internal error")
                                                        + servicetest::answerProperty("status", "17"));
    ASSERT_NO_FATAL_FAILURE(startCa(settings));

    ScriptedRenewalUi ui;
    EXPECT_EQ(runWorkflow(ui).kind, RenewalEnd::Failed);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].text, "Error code: 17\r\nDetails:\r\nInternal error");
    const std::vector<std::string> kept = keptAnswers();
    ASSERT_EQ(kept.size(), 1u);
    const fs::path answer = data / "kestrova/certificates" / kept[0];
    struct stat info {};
    ASSERT_EQ(stat(answer.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string content = testutil::readFile(answer);
    EXPECT_THAT(content, HasSubstr("<property name=\"dsig\">MIIB*not-base64</property>"));
    EXPECT_THAT(content, HasSubstr("<property name=\"status\">17</property>"));
    EXPECT_TRUE(savedFiles().empty());
    card->finalizeLibrary(); // as a new start does

    ScriptedRenewalUi next;
    runOffer(next);
    ASSERT_EQ(next.shown.size(), 1u);
    EXPECT_EQ(next.shown[0].kind, "message-box");
    EXPECT_TRUE(next.shown[0].warning);
    EXPECT_THAT(next.shown[0].text, HasSubstr("Odgovor je sadržavao digitalnu potvrdu koja se nije mogla pročitati. "
                                              "Odgovor je sačuvan za podršku u datoteci\n" + answer.string()));
    EXPECT_THAT(next.shown[0].text, HasSubstr("obratite se podršci TRAVEN CA"));
    EXPECT_TRUE(testutil::messagesFollow(card->traceMessages(), {"Renewal answer of .* found with a certificate that could "
                                                           "not be read, kept at " + testutil::regexLiteral(answer.string())}));
    // Told once.
    card->finalizeLibrary();
    ScriptedRenewalUi third;
    runOffer(third);
    EXPECT_TRUE(third.shown.empty());
}

} // namespace
