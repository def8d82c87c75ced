// Answers whose elements carry id and href attributes, read as the renewal reads them: as the
// plain trees the contract's messages are. Two elements sharing an id made the runtime's
// multi-reference handling write past the end of the property list (found by fuzzing the
// answer reader); an href must not make one property stand for another.
#include "service/serviceclient.h"
#include "support/serviceanswer.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

struct Wire {
    std::string bytes;
    std::size_t at = 0;
};

std::size_t wireRecv(struct soap* soap, char* buffer, std::size_t length)
{
    Wire& wire = *static_cast<Wire*>(soap->user);
    const std::size_t n = std::min(length, wire.bytes.size() - wire.at);
    std::memcpy(buffer, wire.bytes.data() + wire.at, n);
    wire.at += n;
    return n;
}

std::string httpAnswer(const std::string& properties)
{
    const std::string body = servicetest::answerEnvelope(properties);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
}

// Reads `answer` off the wire into `properties`; the context's error.
int read(const std::string& answer, Properties& properties)
{
    Wire wire{answer};
    struct soap* soap = soap_new();
    setServiceInputMode(soap);
    soap->user = &wire;
    soap->frecv = wireRecv;
    soap_begin(soap);
    ns2__RenewCertificateResponseType response;
    soap_recv___ns1__renewCertificate(soap, response);
    const int error = soap->error;
    for (const ns2__PropertyType* item : response.property)
        properties.emplace_back(item ? item->name : "<null>", item ? item->__item : "<null>");
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return error;
}

struct IdCase {
    const char* name;
    std::string properties;
    Properties expected;
};

void PrintTo(const IdCase& c, std::ostream* out)
{
    *out << c.name;
}

class AnswerIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(AnswerIds, EveryElementIsReadAsItStands)
{
    Properties properties;
    EXPECT_EQ(read(httpAnswer(GetParam().properties), properties), SOAP_OK);
    EXPECT_EQ(properties, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Service, AnswerIds,
    ::testing::Values(
        IdCase{"TwoPropertiesShareAnId",
               "<ns2:property name=\"status\">0</ns2:property><ns2:property id=\"p\" name=\"dsig\">first</ns2:property>"
               "<ns2:property id=\"p\" name=\"nrep\">second</ns2:property>",
               {{"status", "0"}, {"dsig", "first"}, {"nrep", "second"}}},
        IdCase{"AReferenceToALaterProperty",
               "<ns2:property href=\"#q\"/><ns2:property id=\"q\" name=\"status\">0</ns2:property>",
               {{"", ""}, {"status", "0"}}},
        IdCase{"AReferenceToNothing", "<ns2:property href=\"#nowhere\" name=\"status\">-3</ns2:property>",
               {{"status", "-3"}}}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

} // namespace
