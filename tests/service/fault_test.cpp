// Failed calls and their text from formatSoapFault: service faults, transport and TLS failures.

#include "support/testca.h"

#include "service/soapfault.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace servicetest;
using testutil::TestPki;
using testutil::testPki;

namespace {

// The text is preset to "kept" before each call, so a formatter that returned without writing
// would be caught: here the message has to replace what the caller had. A null pointer and a
// context that soap_done has already ended must give the same message.
TEST(FormatSoapFault, UninitialisedContext)
{
    std::string text = "kept";
    formatSoapFault(nullptr, text);
    EXPECT_EQ(text, "Error: soap struct not initialized");

    // After soap_done the struct still exists but is no longer initialised, so formatSoapFault has
    // to recognise it by its content and not by the pointer.
    struct soap ended;
    soap_done(&ended);
    text = "kept";
    formatSoapFault(&ended, text);
    EXPECT_EQ(text, "Error: soap struct not initialized");
}

// A new context carries no error, and then the caller's string stays as it was. It is not cleared,
// so a caller that reuses a string keeps its earlier content.
TEST(FormatSoapFault, NoErrorLeavesTheTextAlone)
{
    struct soap soap;
    std::string text = "kept";
    formatSoapFault(&soap, text);
    EXPECT_EQ(text, "kept");
}

// A failure without a received fault gets the runtime's code and text for the error.
TEST(FormatSoapFault, ErrorWithoutRecordedFault)
{
    // The version picks the vocabulary of the fault code. Both errors are the sending side's
    // fault: version 1 names that SOAP-ENV:Client, version 2 SOAP-ENV:Sender. Missing parts appear
    // as the bracketed placeholders.
    const struct {
        short version;
        int error;
        const char* text;
    } cases[] = {
        {1, SOAP_TAG_MISMATCH, "SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n\"Validation constraint violation: "
                               "tag name or namespace mismatch\"\nDetail: [no detail]\n"},
        {2, SOAP_OCCURS, "SOAP 1.2 fault: SOAP-ENV:Sender [no subcode]\n\"Validation constraint violation: "
                         "occurrence constraint violation\"\nDetail: [no detail]\n"},
    };
    for (const auto& c : cases) {
        struct soap soap;
        // Version and error are set by hand in place of a failed call, so the context holds no
        // fault when formatSoapFault starts.
        soap.version = c.version;
        soap.error = c.error;
        std::string text;
        formatSoapFault(&soap, text);
        EXPECT_EQ(text, c.text);
        soap_destroy(&soap); // the fault record lives in the context's memory
        soap_end(&soap);
    }
}

// How the client departs from tlsTransport. MutualTls changes nothing; each other value changes a
// single setting, so a failure can be traced to that setting.
enum class Client { MutualTls, OtherCa, NoClientKey, ShortTimeout };

// One failing call. `error` is expected both as the call's result and in the context afterwards. A
// case with `partial` false must give the complete text as its first entry, since that entry is
// compared for equality.
struct FaultCase {
    const char* name;
    const char* mode;           // nullptr: nobody listens
    const char* serverCert;
    Client client;
    int error;
    std::vector<std::string> text;   // formatSoapFault's whole text, or with `partial` parts of it
    bool partial;
};

class ServiceFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Each case starts the CA in the wanted mode, or none at all, adjusts the client's transport,
// makes one renewal call and compares the error number and then the text.
TEST_P(ServiceFaultTest, FormatsTheFailure)
{
    const FaultCase& c = GetParam();
    std::string whyNot;
    const TestPki* pki = testPki(&whyNot);
    if (!pki)
        FAIL() << "no test PKI: " << whyNot;

    TestCa ca;
    // This endpoint is used only when no CA is started: the port was free a moment ago, so
    // connecting to it is refused. Otherwise the running CA's endpoint replaces it.
    std::string endpoint = "https://localhost:" + std::to_string(freePort()) + "/caBA/CertificateServer/services/cserverSOAP";
    if (c.mode) {
        TestCa::Settings settings;
        settings.mode = c.mode;
        settings.serverCert = c.serverCert;
        settings.delay = 30;
        std::string error;
        ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
        endpoint = ca.endpoint();
    }

    // The qualification is needed because the enum Client above hides the harness class of that
    // name.
    servicetest::Client client;
    ServiceTransport transport = tlsTransport(*pki);
    if (c.client == Client::OtherCa)
        transport.caFile = pki->file("other-ca.pem");
    // Only the client's own key file goes. The CA file stays, so the client still accepts the
    // server and the refusal comes from the other side.
    if (c.client == Client::NoClientKey)
        transport.keyFile.clear();
    if (c.client == Client::ShortTimeout)
        transport.timeoutSeconds = 1;
    // Setup has to succeed in every case, also with the foreign CA or without a key: the failures
    // under test belong to the call.
    ASSERT_EQ(client.setup(transport), SOAP_OK) << client.fault();

    ns2__RenewCertificateRequestType request;
    ns2__RenewCertificateResponseType response;
    EXPECT_EQ(soap_call___ns1__renewCertificate(client.soap(), endpoint.c_str(), nullptr, &request, response), c.error);
    EXPECT_EQ(client.soap()->error, c.error);
    const std::string text = client.fault();
    if (!c.partial) {
        EXPECT_EQ(text, c.text.at(0));
    }
    // This also runs for the cases compared whole, where the single part is the entire text. For
    // the others, the order of the parts is not checked.
    for (const std::string& part : c.text)
        EXPECT_NE(text.find(part), std::string::npos) << text;
}

// The system's own wording for ECONNREFUSED is looked up at run time, so the expected text follows
// the C library and not a fixed literal.
const std::string refused = std::string("SOAP 1.1 fault: SOAP-ENV:Server [no subcode]\n\"") + std::strerror(ECONNREFUSED)
    + "\"\nDetail: connect failed in tcp_connect()\n";

// The last field is `partial`. It is true where the text includes OpenSSL's wording or depends on
// when the connection broke. The "1 sec" expected of SilentPeer is the timeout that ShortTimeout
// sets. The lambda uses `name` as the test's suffix, so names must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Failures, ServiceFaultTest, ::testing::Values(
    FaultCase{"Soap11ServerFault", "fault11", "server", Client::MutualTls, SOAP_SVR_FAULT,
              {"SOAP 1.1 fault: SOAP-ENV:Server [no subcode]\n\"The test CA is out of order\"\n"
               "Detail: <note>maintenance window</note>\n"}, false},
    // The runtime maps only the SOAP 1.1 code names to their own error numbers.
    FaultCase{"Soap12FaultWithSubcode", "fault12", "server", Client::MutualTls, SOAP_FAULT,
              {"SOAP 1.2 fault: SOAP-ENV:Receiver [ns1:RenewalSuspended]\n\"Renewals are suspended\"\n"
               "Detail: <cs:note>maintenance window</cs:note>\n"}, false},
    FaultCase{"RefusedConnection", nullptr, "server", Client::MutualTls, SOAP_TCP_ERROR, {refused}, false},
    FaultCase{"ServerFromUnknownCa", "status0", "server", Client::OtherCa, SOAP_SSL_ERROR,
              {"SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n", "certificate verify failed",
               "Detail: SSL/TLS handshake failed\n"}, true},
    // The name is checked during the handshake, so the handshake fails.
    FaultCase{"ServerForAnotherHost", "status0", "wronghost", Client::MutualTls, SOAP_SSL_ERROR,
              {"SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n", "certificate verify failed\nhostname mismatch",
               "Detail: SSL/TLS handshake failed\n"}, true},
    // Under TLS 1.3 the server's refusal reaches the client after its handshake, while it sends
    // ("Broken pipe", which must not end the process) or reads ("End of file or no input").
    FaultCase{"NoClientCertificate", "status0", "server", Client::NoClientKey, SOAP_EOF,
              {"SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n\""}, true},
    FaultCase{"SilentPeer", "silent", "server", Client::ShortTimeout, SOAP_EOF,
              {"SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n\"End of file or no input: message transfer "
               "interrupted or timed out (1 sec max recv delay)"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
