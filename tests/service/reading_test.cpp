// How the generated layer reads answers it may meet, served verbatim by the test CA, and how it
// writes the references of the other message types.

#include "support/testca.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace servicetest;
using testutil::TestPki;
using testutil::testPki;

namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

// These constants are initialised in the order written, and `types` is built from `svc`, so `svc`
// has to stay ahead of it.
const std::string svc = "http://ca.traven.example/cserver-20060729/";
const std::string types = svc + "types/";
// The envelope's namespace alone tells the SOAP version: with this one the context reports version
// 1, with the next one version 2.
const std::string soap11 = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string soap12 = "http://www.w3.org/2003/05/soap-envelope";

// Binds the prefixes e (envelope), s (service) and t (types) on the root, so the bodies below can
// use them undeclared. All arguments go in verbatim: text must already be escaped, and `header`
// has to bring its own e:Header element. An empty `header` adds nothing.
std::string envelope(const std::string& body, const std::string& ns = soap11, const std::string& header = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<e:Envelope xmlns:e=\"" + ns + "\" xmlns:s=\"" + svc
        + "\" xmlns:t=\"" + types + "\">" + header + "<e:Body>" + body + "</e:Body></e:Envelope>\n";
}

// Puts the content into a renewal answer in a SOAP 1.1 envelope. A case that needs SOAP 1.2, a
// header or another body element calls envelope directly.
std::string renewResponse(const std::string& content)
{
    return envelope("<s:renewCertificateResponse>" + content + "</s:renewCertificateResponse>");
}

// One answer and what reading it should give. `version` and `properties` count only when `error`
// is SOAP_OK, while `soapVersion` is checked for failed calls too. Properties are compared in
// document order, with nothing sorted or merged.
struct ReadCase {
    const char* name;
    std::string response;
    int error;
    std::string version;
    Properties properties;
    short soapVersion = 1;
};

class ResponseReadingTest : public ::testing::TestWithParam<ReadCase> {};

// The CA sends the case's text as its answer whatever the request says, so an empty request is
// enough and the outcome depends on the reading alone.
TEST_P(ResponseReadingTest, ReadsTheResponse)
{
    const ReadCase& c = GetParam();
    std::string whyNot;
    const TestPki* pki = testPki(&whyNot);
    if (!pki)
        FAIL() << "no test PKI: " << whyNot;
    TestCa ca;
    TestCa::Settings settings;
    // Over plain HTTP the client needs no keys or CA file, which is why an empty transport is
    // enough for the setup below.
    settings.plainHttp = true;
    settings.mode = "raw";
    settings.responseBody = c.response;
    std::string error;
    ASSERT_TRUE(ca.start(*pki, settings, error)) << error;

    Client client;
    ASSERT_EQ(client.setup({}), SOAP_OK);
    ns2__RenewCertificateRequestType request;
    ns2__RenewCertificateResponseType response;
    EXPECT_EQ(soap_call___ns1__renewCertificate(client.soap(), ca.endpoint().c_str(), nullptr, &request, response),
              c.error) << client.fault();
    EXPECT_EQ(client.soap()->version, c.soapVersion);
    // After a failed read the response may be filled in part, so its content is not compared.
    if (c.error != SOAP_OK)
        return;
    EXPECT_EQ(response.version, c.version);
    Properties read;
    // Copies the entries into plain pairs of name attribute and element text, so that the
    // comparison is by value and not by pointer.
    for (const ns2__PropertyType* p : response.property)
        read.emplace_back(p->name, p->__item);
    EXPECT_EQ(read, c.properties);
}

// A missing version, name or text reads as an empty string, not as an error. In
// SecondVersionSkipped the first version is kept and the second passed over, yet the properties on
// both sides of it are collected: "first" with a=1 and b=2. Unknown elements are skipped with
// their children, but an element from the envelope's own namespace in the same place ends the read
// with SOAP_TAG_MISMATCH.
INSTANTIATE_TEST_SUITE_P(Answers, ResponseReadingTest, ::testing::Values(
    ReadCase{"NoProperty", renewResponse("<t:version>7</t:version>"), SOAP_OK, "7", {}},
    ReadCase{"DefaultNamespace",
             envelope("<renewCertificateResponse xmlns=\"" + svc + "\"><version xmlns=\"" + types + "\">1</version>"
                      "<property xmlns=\"" + types + "\" name=\"status\">0</property></renewCertificateResponse>"),
             SOAP_OK, "1", {{"status", "0"}}},
    ReadCase{"PropertyWithoutNameOrText",
             renewResponse("<t:version/><t:property>v</t:property><t:property name=\"dsig\"/>"),
             SOAP_OK, "", {{"", "v"}, {"dsig", ""}}},
    ReadCase{"SecondVersionSkipped",
             renewResponse("<t:version>first</t:version><t:property name=\"a\">1</t:property>"
                           "<t:version>second</t:version><t:property name=\"b\">2</t:property>"),
             SOAP_OK, "first", {{"a", "1"}, {"b", "2"}}},
    ReadCase{"UnknownElementSkipped",
             renewResponse("<t:extra><t:deep>x</t:deep></t:extra><t:property name=\"a\">1</t:property>"),
             SOAP_OK, "", {{"a", "1"}}},
    ReadCase{"EscapedText",
             renewResponse("<t:property name=\"message\">a &amp; b &lt;c&gt;</t:property>"),
             SOAP_OK, "", {{"message", "a & b <c>"}}},
    ReadCase{"Soap12Envelope",
             envelope("<s:renewCertificateResponse><t:property name=\"status\">0</t:property>"
                      "</s:renewCertificateResponse>", soap12),
             SOAP_OK, "", {{"status", "0"}}, 2},
    ReadCase{"EnvelopeElementInsideFails",
             renewResponse("<e:Body/><t:property name=\"a\">1</t:property>"), SOAP_TAG_MISMATCH, "", {}},
    ReadCase{"MustUnderstandHeaderFails",
             envelope("<s:renewCertificateResponse/>", soap11,
                      "<e:Header><h:lock xmlns:h=\"urn:example\" e:mustUnderstand=\"1\"/></e:Header>"),
             SOAP_MUSTUNDERSTAND, "", {}},
    // Not a Fault either: the runtime then reports the HTTP status the answer came with.
    ReadCase{"OtherBodyElementFails", envelope("<s:loginResponse/>"), 200, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An xsd:int that arrives empty fails with the empty-value error.
TEST(ResponseReading, EmptyIntFails)
{
    std::string whyNot;
    const TestPki* pki = testPki(&whyNot);
    if (!pki)
        FAIL() << "no test PKI: " << whyNot;
    TestCa ca;
    TestCa::Settings settings;
    settings.plainHttp = true;
    settings.mode = "raw";
    // The eventID element is present but has no digits, which must not pass as 0. The empty
    // version before it is no obstacle, because it is a string.
    settings.responseBody = envelope("<s:auditLogSearchResponse><t:version/><t:event><t:eventID></t:eventID>"
                                     "</t:event></s:auditLogSearchResponse>");
    std::string error;
    ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
    Client client;
    ASSERT_EQ(client.setup({}), SOAP_OK);
    ns2__AuditLogSearchRequestType request;
    ns2__AuditLogSearchResponseType response;
    EXPECT_EQ(soap_call___ns1__auditLogSearch(client.soap(), ca.endpoint().c_str(), nullptr, &request, response),
              SOAP_EMPTY) << client.fault();
    // The request's unset nillable filter went out as xsi:nil.
    EXPECT_NE(ca.logged(1, "http").find("<ns2:filter xsi:nil=\"true\"/>"), std::string::npos);
}

// Writing references: nillable ones as xsi:nil, optional ones only when set.
TEST(MessageWriting, ReferencesAndLists)
{
    // The context is used only for writing here: no connection is opened, and every message goes
    // to a string.
    struct soap soap;
    // Points the context's output at a local stream, runs one writer and returns what it wrote.
    // The stream ends with the lambda, so `os` is reset to null before returning and the context
    // keeps no pointer to it.
    const auto written = [&soap](const std::function<int(struct soap*)>& write) {
        std::ostringstream out;
        soap.os = &out;
        EXPECT_EQ(write(&soap), SOAP_OK);
        soap.os = nullptr;
        return out.str();
    };
    // Comparing a fragment leaves the root element's namespace declarations out of the test.
    const auto contains = [](const std::string& xml, const std::string& part) {
        return xml.find(part) != std::string::npos;
    };

    // Nothing is set here: the empty string becomes an empty element, the null user an xsi:nil
    // element, and the zero time the start of 1970.
    ns2__CardSerialPinType pin;
    EXPECT_TRUE(contains(written([&](struct soap* s) { return soap_write_ns2__CardSerialPinType(s, &pin); }),
                         "<ns2:cardSerial/><ns2:user xsi:nil=\"true\"/><ns2:creationTime>1970-01-01T00:00:00Z"));
    ns2__UserPasswordType password;
    EXPECT_TRUE(contains(written([&](struct soap* s) { return soap_write_ns2__UserPasswordType(s, &password); }),
                         "<ns2:user xsi:nil=\"true\"/>"));

    // Both fragments run up to the closing tag of the type, so an unset optional reference written
    // after the last expected element, even as xsi:nil, would break the match.
    ns2__EventType event;
    ns2__OrderType order;
    EXPECT_TRUE(contains(written([&](struct soap* s) { return soap_write_ns2__EventType(s, &event); }),
                         "</ns2:timestamp></ns2:EventType>"));
    EXPECT_TRUE(contains(written([&](struct soap* s) { return soap_write_ns2__OrderType(s, &order); }),
                         "<ns2:order/></ns2:OrderType>"));

    // The fragment's leading ">" closes the root's start tag, so userID has to be the first child.
    // The unset last name is a plain string and is written empty.
    ns2__UserType user;
    user.userID = 5;
    user.firstName = "Ana";
    // The user holds only a pointer to this string, so it must outlive the write. Being set is
    // what counts: the element appears although its text is empty.
    std::string email;   // set, though empty
    user.email = &email;
    EXPECT_TRUE(contains(written([&](struct soap* s) { return soap_write_ns2__UserType(s, &user); }),
                         "><ns2:userID>5</ns2:userID><ns2:firstName>Ana</ns2:firstName><ns2:lastName/>"
                         "<ns2:email/></ns2:UserType>"));

    // A list becomes one element per entry, in order and without an element around them: "c1" and
    // "c2" give two cardSerial elements, followed by the one certSerial.
    ns2__GetPinPukCodesRequest codes;
    codes.cardSerial = {"c1", "c2"};
    codes.certSerial = {"s1"};
    EXPECT_TRUE(contains(written([&](struct soap* s) { return soap_write_ns2__GetPinPukCodesRequest(s, &codes); }),
                         "<ns2:version/><ns2:cardSerial>c1</ns2:cardSerial><ns2:cardSerial>c2</ns2:cardSerial>"
                         "<ns2:certSerial>s1</ns2:certSerial></ns2:GetPinPukCodesRequest>"));
}

} // namespace
