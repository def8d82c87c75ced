// Every way a renewal ends the program: each answer of the test CA and each connection that
// fails after the check before signing passed, checked for what the holder is shown, the exit
// code, the card unchanged, nothing left in TMPDIR and the key password wiped. (A connection
// or a credential that fails the check ends nothing: renewal_check_test.) The workflow says
// how it ended and tells the holder through an interface, so most endings run in this process
// with scripted answers; the fatal report, and one ending of each kind through the main
// dialog's real windows and exit(), run as death tests in a process of their own.
#include "e2e_fixture.h"

#include "service/credentials.h"
#include "res/strings.h"
#include "support/tracelog.h"


#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <set>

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
    bool process = false; // run through the real windows in a process that ends (a death test)
};

void PrintTo(const Outcome& outcome, std::ostream* out)
{
    *out << outcome.name;
}

// What an ended run leaves, however it was run.
struct Evidence {
    std::string dialog, caption, text, detail, buffer, tmp, certs, requests, saved, interrupted, trace;
};

class OutcomeTest : public RenewalTest, public ::testing::WithParamInterface<Outcome> {
protected:
    Evidence inProcess()
    {
        ScriptedRenewalUi ui;
        const RenewalEnd end = runWorkflow(ui);
        EXPECT_EQ(end.kind, RenewalEnd::Failed);
        EXPECT_EQ(end.exitCode, 1);
        EXPECT_EQ(ui.newCertificate, nullptr);
        Evidence e;
        if (!ui.shown.empty()) {
            const ScriptedRenewalUi::Shown& last = ui.shown.back();
            e.dialog = last.kind;
            e.caption = last.caption;
            (last.kind == "server-error" ? e.detail : e.text) = last.text;
            EXPECT_EQ(ui.shown.size(), 1u) << "the holder is told once";
        }
        for (char c : keyPasswordBuffer)
            e.buffer += c ? c : '0';
        for (const std::string& name : temporaryFiles())
            e.tmp += name + " ";
        e.certs = std::to_string(cardObjects().size());
        int requests = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(ca.logDir(), error))
            requests += entry.path().extension() == ".txt";
        e.requests = std::to_string(requests);
        e.saved = std::to_string(savedFiles().size());
        e.interrupted = std::to_string(fileNamesIn(data / "kestrova/interrupted").size());
        e.trace = testutil::readFile(work / "log/trace.log");
        return e;
    }

    Evidence inAProcessOfItsOwn()
    {
        const std::string report = runToTheEnd({});
        Evidence e;
        for (auto [field, key] : {std::pair{&e.dialog, "dialog"}, {&e.caption, "caption"}, {&e.text, "text"},
                                  {&e.detail, "detail"}, {&e.buffer, "buffer"}, {&e.tmp, "tmp"}, {&e.certs, "certs"},
                                  {&e.requests, "requests"}, {&e.saved, "saved"}, {&e.interrupted, "interrupted"},
                                  {&e.trace, "trace"}})
            *field = between(report, key);
        return e;
    }
};

TEST_P(OutcomeTest, EndsTheProgramWithTheRightMessageAndLeavesTheCardAsItWas)
{
    const Outcome& outcome = GetParam();
    ASSERT_NO_FATAL_FAILURE(outcome.arrange(*this));
    const Evidence e = outcome.process ? inAProcessOfItsOwn() : inProcess();

    EXPECT_EQ(e.dialog, outcome.dialog);
    if (e.dialog == "server-error") {
        if (outcome.process) {
            EXPECT_EQ(e.caption, "Dialog");
            EXPECT_EQ(e.text, loadString(25));
        }
        EXPECT_THAT(e.detail, HasSubstr(outcome.expected));
        // The details break lines only at CR LF.
        EXPECT_EQ(std::regex_search(e.detail, std::regex("[^\r]\n")), false);
    } else {
        EXPECT_THAT(e.text, HasSubstr(outcome.expected));
        EXPECT_EQ(e.caption, e.text.starts_with("Unexpected system error") ? "Error" : loadString(1));
    }
    EXPECT_EQ(e.certs, "2") << "the card changed";
    EXPECT_EQ(e.tmp, "") << "left in TMPDIR";
    EXPECT_EQ(e.buffer, "0" + std::string(254, 'X') + "0");
    EXPECT_EQ(e.requests != "0", outcome.reachesCa) << e.trace;
    EXPECT_EQ(e.saved, std::to_string(outcome.saved));
    const std::vector<std::string> trace = testutil::traceMessages(e.trace);
    for (const std::string& pattern : outcome.traceHas)
        EXPECT_TRUE(testutil::messagesFollow(trace, {pattern})) << pattern;
    for (const std::string& pattern : outcome.traceLacks)
        EXPECT_FALSE(testutil::messagesFollow(trace, {pattern})) << pattern;

    // The request went out and no answer of the CA was taken in: the next start is to tell the
    // holder.
    const std::set<std::string> interrupted = {"BadDsig", "BadNrep", "PeerClosesTheConnection", "SilentPeer"};
    EXPECT_EQ(e.interrupted, interrupted.count(outcome.name) ? "1" : "0");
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
    return {
        {"StatusMinus3", ca("status-3"), "message-box", loadString(27), true, {}, {}, 0, true},
        {"StatusMinus5", ca("status-5"), "message-box", loadString(26), true},
        {"OtherStatus", ca("status-other"), "server-error", "Error code: 17\r\nDetails:\r\nInternal error & <retry later>", true,
         {}, {}, 0, true},
        {"NoStatus", ca("no-status"), "server-error", "Error code: -1\r\nDetails:\r\nThe test CA sends no status.", true},
        // The one good certificate of the answer is kept before the program ends.
        {"BadDsig", ca("bad-dsig"), "message-box", fatal, true, {"Renewed certificate saved to .*"}, {}, 1, true},
        {"BadNrep", ca("bad-nrep"), "message-box", fatal, true, {"Renewed certificate saved to .*"}, {}, 1, true},
        {"Soap11Fault", ca("fault11"), "server-error",
         "SOAP 1.1 fault: SOAP-ENV:Server [no subcode]\r\n\"The test CA is out of order\"\r\nDetail: <note>maintenance window</note>", true},
        {"Soap12Fault", ca("fault12"), "server-error", "SOAP 1.2 fault: SOAP-ENV:Receiver [ns1:RenewalSuspended]\r\n\"Renewals are suspended\"", true},
        {"PeerClosesTheConnection", ca("close"), "server-error", "\"End of file or no input", true},
        {"SilentPeer", ca("silent"), "server-error", "timed out (30 sec max recv delay)", true},
    };
}

INSTANTIATE_TEST_SUITE_P(Renewal, OutcomeTest, ::testing::ValuesIn(outcomes()),
                         [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

} // namespace
