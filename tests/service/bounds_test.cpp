// What the client reads from a service that will not stop, from one that trickles, and what it
// sends nowhere but to an https address.

#include "support/testca.h"

#include "soapH.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace servicetest;
using testing::HasSubstr;

namespace {

// Each bound ends the call, and the fault says which in words; the answers are bounded by the
// test CA too, so that a client without the bound fails the case instead of reading for ever.
TEST(AnswerBounds, EachBoundEndsTheCallWithAFaultThatSaysWhich)
{
    std::string whyNot;
    const TestPki* pki = testutil::testPki(&whyNot);
    ASSERT_TRUE(pki) << whyNot;
    // The sizes are bytes or, for "many-properties", a count of entries. Rows about size keep the
    // ordinary deadline, so a size bound has to end them; the "drip" row shortens it to 2 seconds,
    // so that this bound is reached and the case stays short. The 8 MB row (8388608 bytes) exceeds
    // both the value bound of 131072 and the answer bound of 1048576, so it asks only for words
    // that both texts share.
    struct Case {
        const char* name;
        const char* mode;
        long long size;
        int delay;
        int deadlineSeconds;
        std::string detail;
    } cases[] = {
        {"a long value", "huge-value", 200 * 1024, -1, kCallDeadlineSeconds,
         "A value in the answer is longer than 131072 bytes; reading stopped there."},
        {"a value of 8 MB", "huge-value", 8 << 20, -1, kCallDeadlineSeconds, "longer than"},
        {"many properties", "many-properties", 1000, -1, kCallDeadlineSeconds,
         "A list in the answer (its properties) holds more than 100 entries; reading stopped there."},
        {"a chunked answer that does not end", "endless", 64 << 20, -1, kCallDeadlineSeconds,
         "The answer is longer than 1048576 bytes (after decompression); reading stopped there."},
        {"a gzip bomb", "gzip-bomb", 256 << 20, -1, kCallDeadlineSeconds,
         "The answer is longer than 1048576 bytes (after decompression); reading stopped there."},
        {"one byte a second", "drip", -1, 8, 2,
         "No complete answer came within 2 seconds of the call's start; the call was ended."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCa ca;
        TestCa::Settings settings;
        settings.mode = c.mode;
        settings.size = c.size;
        settings.delay = c.delay;
        std::string error;
        ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
        ServiceTransport transport = tlsTransport(*pki);
        // Set before setup(), the one place where this client is handed the transport.
        transport.deadlineSeconds = c.deadlineSeconds;
        Client client;
        ASSERT_EQ(client.setup(transport), SOAP_OK);
        // Only failure is asked for here, no particular code: the bounds are told apart by the
        // fault's text on the next line.
        EXPECT_NE(client.renew(ca.endpoint()), SOAP_OK);
        EXPECT_THAT(client.fault(), HasSubstr(c.detail));
    }
}

// The other side of the bound: a value of exactly kMaxValueBytes must pass, so a check that is off
// by one fails here and not in the test above.
TEST(AnswerBounds, AnAnswerWithinTheBoundsIsReadWhole)
{
    std::string whyNot;
    const TestPki* pki = testutil::testPki(&whyNot);
    ASSERT_TRUE(pki) << whyNot;
    TestCa ca;
    TestCa::Settings settings;
    settings.mode = "huge-value";
    settings.size = kMaxValueBytes;
    std::string error;
    ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
    Client client;
    ASSERT_EQ(client.setup(tlsTransport(*pki)), SOAP_OK);
    // The request is filled from properties.pointers(), so this list has to live until the call
    // has returned.
    PropertyList properties;
    properties.add("email", "ana@example.org");
    ns2__RenewCertificateRequestType request;
    request.property = properties.pointers();
    ns2__RenewCertificateResponseType response;
    const std::string endpoint = ca.endpoint();
    // The generated call is made directly, inside callService, because the response object itself
    // is examined afterwards; renew() above hands back only a status.
    ASSERT_EQ(callService(client.soap(), endpoint,
                          [&] {
                              soap_call___ns1__renewCertificate(client.soap(), endpoint.c_str(), nullptr, &request,
                                                                response);
                          }),
              SOAP_OK)
        << client.fault();
    // Has to be an ASSERT: the next line indexes entry 1 and would read past the end of a shorter
    // list.
    ASSERT_EQ(response.property.size(), 2u);
    EXPECT_EQ(response.property[1]->__item, std::string(static_cast<std::size_t>(kMaxValueBytes), 'A'));
}

TEST(ServiceAddress, NothingIsSentButToAnHttpsAddress)
{
    std::string whyNot;
    const TestPki* pki = testutil::testPki(&whyNot);
    ASSERT_TRUE(pki) << whyNot;
    // A service really listens on plain HTTP here, so a request sent by mistake would arrive and
    // be logged. The empty log at the end shows that the refusal came before any sending.
    TestCa plain;
    TestCa::Settings settings;
    settings.plainHttp = true;
    std::string error;
    ASSERT_TRUE(plain.start(*pki, settings, error)) << error;
    Client client;
    ASSERT_EQ(client.setup(tlsTransport(*pki)), SOAP_OK);
    EXPECT_EQ(client.renew(plain.endpoint()), SOAP_SSL_ERROR);
    EXPECT_THAT(client.fault(), HasSubstr("is not an https address that names a host; nothing was sent."));
    EXPECT_EQ(plain.logged(1, "http"), "");
}

TEST(ServiceAddress, OnlyHttpsAddressesWithAHostMayBeUsed)
{
    // Pieces of the Serbian texts shown to the user: the address "does not use a protected
    // connection" and "does not contain a proper server name". The scheme is judged first, so an
    // empty address counts as unprotected and not as one without a host.
    const std::string plainHttp = "ne koristi zaštićenu vezu";
    const std::string noHost = "ne sadrži ispravno ime servera";
    struct Case {
        std::string address;
        std::string problem; // a piece of it; empty: none
    } cases[] = {
        {"https://ca.example/caBA/CertificateServer/services/cserverSOAP", ""},
        {"HTTPS://ca.example:8443/caBA", ""},
        {"https://[::1]:8443/caBA", ""},
        {"https://127.0.0.1/caBA", ""},
        {"http://ca.example/caBA/CertificateServer/services/cserverSOAP", plainHttp},
        {"ca.example/caBA", plainHttp},
        {"ftp://ca.example/caBA", plainHttp},
        {"", plainHttp},
        {"https:///caBA", noHost},
        {"https://:8443/caBA", noHost},
        {"https://", noHost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string problem = serviceAddressProblem(c.address);
        // Needs its own branch: HasSubstr with an empty piece matches every text, so a wrongly
        // refused address would pass.
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_THAT(problem, HasSubstr(c.problem));
            EXPECT_THAT(problem, HasSubstr("„" + c.address + "“"));
            EXPECT_THAT(problem, HasSubstr("Obratite se administratoru."));
        }
    }
}

TEST(TraceValue, ALongValueIsCutAndTheCutIsSaid)
{
    // Exactly at the limit nothing is cut; the first cut comes with one byte more.
    const std::string whole(kTraceValueLimit, 'a');
    EXPECT_EQ(traceValue(whole), whole);
    // The number in the note is the size of the whole value, here the limit plus 2, and not the
    // size of what was kept.
    EXPECT_EQ(traceValue(whole + "bc"), whole + "... [cut here: " + std::to_string(kTraceValueLimit + 2) + " bytes in all]");
    // Never inside a character.
    const std::string letters = std::string(kTraceValueLimit - 1, 'a') + "čć";
    // Each of the two letters takes two bytes in UTF-8. The first begins on the last byte allowed
    // and would be split, so the cut moves back to kTraceValueLimit - 1 bytes, while the note
    // still counts all kTraceValueLimit + 3.
    EXPECT_EQ(traceValue(letters),
              std::string(kTraceValueLimit - 1, 'a') + "... [cut here: " + std::to_string(letters.size()) + " bytes in all]");
}

} // namespace
