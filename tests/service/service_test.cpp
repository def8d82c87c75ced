// The certificate service client against the real test CA service (tools/testca), over TLS with
// client certificates, plain http and a real HTTP proxy.

#include "support/testca.h"

#include "platform/certificate/der.h"
#include "platform/certificate/opensslptr.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

using namespace servicetest;
using testutil::TestPki;
using testutil::testPki;

namespace {

using Bytes = std::vector<unsigned char>;
using X509Ptr = platform::OpenSslPtr<X509, X509_free>;
using KeyPtr = platform::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = platform::OpenSslPtr<BIO, BIO_free_all>;
using Properties = std::vector<std::pair<std::string, std::string>>;

// Ends in a slash because the types namespace and the expected SOAPAction are made by appending to
// it. It has to stay ahead of the next two strings, which read it while file-scope variables are
// initialised in order of definition.
const std::string serviceNs = "http://ca.traven.example/cserver-20060729/";
const std::string typesNs = serviceNs + "types/";
// The wire test compares the body byte for byte, so the order of these declarations counts as much
// as their values: ns2 stands before ns1.
const std::string envelopeOpen =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:ns2=\"" + typesNs + "\" xmlns:ns1=\"" + serviceNs + "\">";

// Encodes in slices of 57 bytes, which give lines of 76 characters, and ends every line with a
// newline, the last one too. 100 bytes become one line of 76 and one of 60 characters; empty data
// gives an empty string.
std::string base64Lines(const Bytes& data)
{
    std::string out;
    for (size_t at = 0; at < data.size(); at += 57) {
        // EVP_EncodeBlock also writes a terminating NUL, so a full line needs 77 bytes here. Since
        // 57 is a multiple of 3, padding can occur only in the last line.
        unsigned char line[80];
        const int n = EVP_EncodeBlock(line, data.data() + at, static_cast<int>(std::min<size_t>(57, data.size() - at)));
        out.append(reinterpret_cast<char*>(line), static_cast<size_t>(n)).push_back('\n');
    }
    return out;
}

// White space is dropped before decoding, so line breaks may fall anywhere in the text. Text that
// does not decode, or whose compact length is not a multiple of four, gives an empty vector.
Bytes base64Bytes(const std::string& text)
{
    std::string compact;
    for (unsigned char c : text)
        if (!std::isspace(c))
            compact += static_cast<char>(c);
    Bytes out(compact.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                  static_cast<int>(compact.size()));
    if (n < 0 || compact.size() % 4)
        return {};
    // EVP_DecodeBlock counts each padding character as a zero byte, so the trailing '=' signs are
    // taken off the length. For "QQ==" it returns 3, the last other character is at index 1, 4 - 1
    // - 1 = 2, and one byte is left. For empty text npos wraps the subtraction round to 0.
    out.resize(static_cast<size_t>(n) - (compact.size() - compact.find_last_not_of('=') - 1));
    return out;
}

// Gives null unless the text holds exactly one DER certificate. The "(absent)" marker of valueOf
// also ends as null, because parentheses are not base64 characters, so callers can pass it on
// without a check.
X509Ptr parseCertificate(const std::string& base64)
{
    const Bytes bytes = base64Bytes(base64);
    const unsigned char* p = bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    // d2i_X509 moves p past what it has read, so p at the end of the buffer means that no bytes
    // follow the certificate.
    return bytes.empty() || p != bytes.data() + bytes.size() ? nullptr : std::move(cert);
}

// A card holder's current certificate and key, and a renewal request made like the card makes
// it: same subject and key, SHA-1 with RSA.
struct Holder {
    X509Ptr cert;
    KeyPtr key;

    // `name` is the base name of a PKI entry: "holder-dsig" reads holder-dsig.pem and
    // holder-dsig.key.
    Holder(const TestPki& pki, const char* name)
    {
        BioPtr certBio(BIO_new_file(pki.file((std::string(name) + ".pem").c_str()).c_str(), "r"));
        cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        BioPtr keyBio(BIO_new_file(pki.file((std::string(name) + ".key").c_str()).c_str(), "r"));
        key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    }
    std::string certificateText() const { return base64Lines(platform::toDer(cert.get(), i2d_X509)); }
    // Only the signature flag is varied; the other fields of the shape keep their defaults, so a
    // spoilt request is asked to be wrong in nothing else.
    std::string requestText(bool spoilSignature = false) const
    {
        RequestShape shape;
        shape.spoilSignature = spoilSignature;
        return base64Lines(cardRequest(cert.get(), key.get(), shape));
    }
};

// Copies names and values into strings, so the result does not depend on the entries, which belong
// to the client's soap context. A null entry shows up as "(null)" with an empty value instead of
// being followed.
Properties propertiesOf(const ns2__RenewCertificateResponseType& response)
{
    Properties out;
    for (const ns2__PropertyType* p : response.property)
        out.emplace_back(p ? p->name : "(null)", p ? p->__item : "");
    return out;
}

// The first match wins when a name is repeated. The marker keeps a property that was not sent
// apart from one that was sent empty.
std::string valueOf(const Properties& properties, const std::string& name)
{
    for (const auto& [n, v] : properties)
        if (n == name)
            return v;
    return "(absent)";
}

// The HTTP body of a captured request, and one header's value.
std::string httpBody(const std::string& message)
{
    // The headers end at the first blank line, and the 4 characters skipped are its two CRLF
    // pairs. A message without a blank line gives an empty string.
    const auto end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// The CRLF in front ties the match to the start of a header line, so asking for "Type" does not
// find "Content-Type". The name must match in case and be followed by a colon and one space.
std::string httpHeader(const std::string& message, const std::string& name)
{
    const auto at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "(absent)";
    // The 4 covers the leading CRLF and the ": " after the name. For "Host" the value starts 8
    // characters after the match.
    const auto start = at + name.size() + 4;
    return message.substr(start, message.find("\r\n", start) - start);
}

class ServiceTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest leave out the test body, which is why the tests
    // may dereference pki without checking it.
    void SetUp() override
    {
        std::string whyNot;
        pki = testPki(&whyNot);
        if (!pki)
            FAIL() << "no test PKI: " << whyNot;
    }

    // ASSERT macros return only from the function they stand in, and need it to return void.
    // Callers therefore wrap this in ASSERT_NO_FATAL_FAILURE; otherwise a test would go on without
    // a running service.
    void startCa(TestCa& ca, const TestCa::Settings& settings)
    {
        std::string error;
        ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
    }

    // One renewCertificate call with `properties`.
    int renew(Client& client, const std::string& endpoint, const PropertyList& properties,
              ns2__RenewCertificateResponseType& response, const char* action = nullptr)
    {
        ns2__RenewCertificateRequestType request;
        request.property = properties.pointers();
        // The result tells only whether the exchange worked: a refusal by the service is still
        // SOAP_OK, with a negative status among the response's properties. With the default null
        // action the stub supplies its own SOAPAction.
        return soap_call___ns1__renewCertificate(client.soap(), endpoint.c_str(), action, &request, response);
    }

    // Adds the five properties in the order the service insists on, so keep it when editing. The
    // flag spoils req_dsig alone; req_nrep stays good.
    PropertyList holderRequest(bool spoilDsig = false)
    {
        const Holder dsig(*pki, "holder-dsig"), nrep(*pki, "holder-nrep");
        PropertyList list;
        list.add("req_nrep", nrep.requestText())
            .add("req_dsig", dsig.requestText(spoilDsig))
            .add("email", "ana@example.org")
            .add("cert_dsig", dsig.certificateText())
            .add("cert_nrep", nrep.certificateText());
        return list;
    }

    // Set in SetUp and only borrowed: the fixture never frees it.
    const TestPki* pki = nullptr;
};

// The acceptance case: mutual TLS with host-name check, two real certificates back.
TEST_F(ServiceTest, RenewsBothCertificatesOverMutualTls)
{
    TestCa ca;
    ASSERT_NO_FATAL_FAILURE(startCa(ca, {}));
    Client client;
    ASSERT_EQ(client.setup(tlsTransport(*pki)), SOAP_OK) << client.fault();

    ns2__RenewCertificateResponseType response;
    ASSERT_EQ(renew(client, ca.endpoint(), holderRequest(), response), SOAP_OK) << client.fault();
    const Properties answer = propertiesOf(response);
    EXPECT_EQ(valueOf(answer, "status"), "0");

    // The issuing CA's files follow the same naming as the holders', so the same struct loads
    // them.
    const Holder issuer(*pki, "ca");
    for (const char* kind : {"dsig", "nrep"}) {
        SCOPED_TRACE(kind);
        const Holder old(*pki, (std::string("holder-") + kind).c_str());
        X509Ptr renewed = parseCertificate(valueOf(answer, kind));
        ASSERT_TRUE(renewed);
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(renewed.get()), X509_get_subject_name(old.cert.get())), 0);
        // EVP_PKEY_eq can also return a negative value for keys it cannot compare, so the result
        // is held against 1 and not used as a truth value.
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(renewed.get()), old.key.get()), 1);
        // X509_verify checks the signature with the given key and nothing else; the validity
        // period is looked at separately below.
        EXPECT_EQ(X509_verify(renewed.get(), X509_get0_pubkey(issuer.cert.get())), 1);
        EXPECT_EQ(X509_get_key_usage(renewed.get()), X509_get_key_usage(old.cert.get()));
        // A different serial number shows that a new certificate was issued and the old one was
        // not simply sent back.
        EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(renewed.get()), X509_get0_serialNumber(old.cert.get())), 0);
        int days = 0, seconds = 0;
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(renewed.get()), X509_get0_notAfter(renewed.get())), 1);
        // Two years are 365 + 365 = 730 days, or 365 + 366 = 731 when a leap day falls inside the
        // period.
        EXPECT_TRUE(days == 730 || days == 731) << days;
    }
    // The service saw both requests and checked their signatures.
    const std::string report = ca.logged(1, "txt");
    EXPECT_NE(report.find("issued req_dsig"), std::string::npos) << report;
    EXPECT_NE(report.find("issued req_nrep"), std::string::npos) << report;
}

TEST_F(ServiceTest, RequestGoesOnTheWireAsTheContractWritesIt)
{
    TestCa ca;
    TestCa::Settings settings;
    // Goes together with the empty transport given to setup below: the client has no TLS settings
    // in this test.
    settings.plainHttp = true;
    // The mode fixes the answer, so the properties can hold plain text in place of real requests.
    // Only what was sent is examined here.
    settings.mode = "status-3";
    ASSERT_NO_FATAL_FAILURE(startCa(ca, settings));
    Client client;
    ASSERT_EQ(client.setup({}), SOAP_OK);

    PropertyList properties;
    // Each entry tries one rule of the writer: markup characters are escaped, a null entry is left
    // out altogether, and an empty value becomes a self-closing element.
    properties.add("req_nrep", "a&b<c>d").addNull().add("email", "").add("cert_dsig", "x");
    ns2__RenewCertificateResponseType response;
    ASSERT_EQ(renew(client, ca.endpoint(), properties, response), SOAP_OK) << client.fault();

    const std::string message = ca.logged(1, "http");
    EXPECT_EQ(message.substr(0, message.find("\r\n")), "POST /caBA/CertificateServer/services/cserverSOAP HTTP/1.1");
    EXPECT_EQ(httpHeader(message, "Host"), "localhost:" + std::to_string(ca.port()));
    EXPECT_EQ(httpHeader(message, "Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(httpHeader(message, "SOAPAction"), "\"" + serviceNs + "renewCertificate\"");
    const std::string body = httpBody(message);
    // The length counts the CRLF that follows the closing envelope tag, as the expected body below
    // shows.
    EXPECT_EQ(httpHeader(message, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + envelopeOpen
              + "<SOAP-ENV:Body><ns1:renewCertificateRequest><ns2:version/>"
                "<ns2:property name=\"req_nrep\">a&amp;b&lt;c&gt;d</ns2:property>"
                "<ns2:property name=\"email\"/>"
                "<ns2:property name=\"cert_dsig\">x</ns2:property>"
                "</ns1:renewCertificateRequest></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n");
    // Escaped text arrives unchanged.
    EXPECT_NE(ca.logged(1, "txt").find("property: req_nrep = a&b<c>d\n"), std::string::npos);
}

TEST_F(ServiceTest, NullEndpointAndActionUseTheBuiltInOnes)
{
    TestCa ca;
    TestCa::Settings settings;
    settings.plainHttp = true;
    settings.mode = "status-5";
    // The built-in endpoint names a fixed port, so the service has to listen on exactly that one.
    // This is why a failed start skips the test here while the other tests fail.
    settings.port = 11080;
    settings.host = "localhost";
    std::string error;
    if (!ca.start(*pki, settings, error))
        GTEST_SKIP() << "the built-in endpoint's port 11080 is not free here: " << error;
    // The response outlives the context that made its entries (as in the renewal): its
    // destructor must not follow the pointers that soap_destroy left dangling.
    ns2__RenewCertificateResponseType response;
    Client client;
    ASSERT_EQ(client.setup({}), SOAP_OK);

    ns2__RenewCertificateRequestType request;
    ASSERT_EQ(soap_call___ns1__renewCertificate(client.soap(), nullptr, nullptr, &request, response), SOAP_OK)
        << client.fault();
    EXPECT_EQ(valueOf(propertiesOf(response), "status"), "-5");
    const std::string message = ca.logged(1, "http");
    // The path has caTEST where the test CA's own endpoint() has caBA, which shows that the
    // built-in address was used.
    EXPECT_EQ(message.substr(0, message.find("\r\n")), "POST /caTEST/CertificateServer/services/cserverSOAP HTTP/1.1");
    EXPECT_EQ(httpHeader(message, "Host"), "localhost:11080");
    EXPECT_EQ(httpHeader(message, "SOAPAction"), "\"" + serviceNs + "renewCertificate\"");
    // An empty property list is written, not refused: the request holds only the version.
    EXPECT_NE(httpBody(message).find("<ns1:renewCertificateRequest><ns2:version/></ns1:renewCertificateRequest>"),
              std::string::npos);
}

// Every answer the test CA can be switched to, as the client reads it.
struct AnswerCase {
    const char* mode;
    // Kept as text because the value is compared as received: "0abc" has to arrive unchanged and
    // not be read as the number 0.
    const char* status;     // "(absent)" when none
    // False both for a property that was not sent and for one that does not decode to a
    // certificate.
    bool dsigParses;
    bool nrepParses;
    const char* message;    // "(absent)" when none
};

class ServiceAnswerTest : public ServiceTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ServiceAnswerTest, ClientReadsTheAnswer)
{
    const AnswerCase& c = GetParam();
    TestCa ca;
    TestCa::Settings settings;
    settings.mode = c.mode;
    settings.delay = 1;
    ASSERT_NO_FATAL_FAILURE(startCa(ca, settings));
    Client client;
    ASSERT_EQ(client.setup(tlsTransport(*pki)), SOAP_OK);
    ns2__RenewCertificateResponseType response;
    // Each mode has to end in SOAP_OK, even with a refusal, a broken certificate or no properties
    // at all; the differences show only in the properties.
    ASSERT_EQ(renew(client, ca.endpoint(), holderRequest(), response), SOAP_OK) << client.fault();
    const Properties answer = propertiesOf(response);
    EXPECT_EQ(valueOf(answer, "status"), c.status);
    EXPECT_EQ(valueOf(answer, "message"), c.message);
    EXPECT_EQ(parseCertificate(valueOf(answer, "dsig")) != nullptr, c.dsigParses);
    EXPECT_EQ(parseCertificate(valueOf(answer, "nrep")) != nullptr, c.nrepParses);
}

// The message of "status-other" holds & and <, which have to come back unescaped. "other-prefix"
// and "slow" expect the same values as an ordinary good answer, so neither the namespace prefix
// nor a late reply may change what the client reads.
INSTANTIATE_TEST_SUITE_P(Modes, ServiceAnswerTest, ::testing::Values(
    AnswerCase{"status-3", "-3", false, false, "The renewal request was refused."},
    AnswerCase{"status-5", "-5", false, false, "There is no renewal order for this certificate."},
    AnswerCase{"status-other", "17", false, false, "Internal error & <retry later>"},
    AnswerCase{"no-status", "(absent)", true, true, "The test CA sends no status."},
    AnswerCase{"status-0abc", "0abc", true, true, "(absent)"},
    AnswerCase{"empty", "(absent)", false, false, "(absent)"},
    AnswerCase{"bad-dsig", "0", false, true, "(absent)"},
    AnswerCase{"bad-nrep", "0", true, false, "(absent)"},
    AnswerCase{"other-prefix", "0", true, true, "(absent)"},
    AnswerCase{"slow", "0", true, true, "(absent)"}),
    [](const auto& info) {
        // GoogleTest does not accept a hyphen in a parameter name, so only letters and digits are
        // kept: "status-0abc" becomes "status0abc". The names must still differ from each other
        // after this.
        std::string name;
        for (char ch : std::string(info.param.mode))
            if (std::isalnum(static_cast<unsigned char>(ch)))
                name += ch;
        return name;
    });

TEST_F(ServiceTest, ServiceRefusesRequestsItCannotVouchFor)
{
    TestCa ca;
    ASSERT_NO_FATAL_FAILURE(startCa(ca, {}));
    const Holder dsig(*pki, "holder-dsig"), nrep(*pki, "holder-nrep");
    struct Case {
        const char* what;
        PropertyList properties;
        const char* status;
    } cases[3] = {{"spoilt signature", holderRequest(true), "-3"}, {"key of another certificate", {}, "-3"},
                  {"no certificate to renew", {}, "-5"}};
    // A good request for the dsig key is paired with the nrep holder's certificate, so the keys do
    // not match. Both nrep properties are empty, which leaves req_dsig as the only request to
    // judge.
    cases[1].properties.add("req_nrep", "").add("req_dsig", dsig.requestText()).add("email", "")
        .add("cert_dsig", nrep.certificateText()).add("cert_nrep", "");
    // The request itself is good, but cert_dsig is empty, and that gives -5 where a faulty request
    // gives -3.
    cases[2].properties.add("req_nrep", "").add("req_dsig", dsig.requestText()).add("email", "").add("cert_dsig", "")
        .add("cert_nrep", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case connects with a new client, while one running service answers all three.
        Client client;
        ASSERT_EQ(client.setup(tlsTransport(*pki)), SOAP_OK);
        ns2__RenewCertificateResponseType response;
        ASSERT_EQ(renew(client, ca.endpoint(), c.properties, response), SOAP_OK) << client.fault();
        const Properties answer = propertiesOf(response);
        EXPECT_EQ(valueOf(answer, "status"), c.status);
        EXPECT_EQ(valueOf(answer, "dsig"), "(absent)");
        // The message has to name the property that was refused, not only give a reason.
        EXPECT_NE(valueOf(answer, "message").find("req_dsig"), std::string::npos);
    }
}

} // namespace
