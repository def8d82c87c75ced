// Calls through a real HTTP proxy (tinyproxy) that demands Basic authentication.

#include "harness.h"

#include "support/test_util.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace servicetest;
using testutil::TestPki;
using testutil::testPki;

namespace {

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string whyNot;
        pki = testPki(&whyNot);
        if (!pki)
            FAIL() << "no test PKI: " << whyNot;
        if (access(TinyProxy::path, X_OK) != 0)
            GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
    }

    // Starts the test CA and, in front of it, tinyproxy allowing CONNECT to the CA's port only.
    void startBoth(bool plainHttp)
    {
        TestCa::Settings settings;
        settings.plainHttp = plainHttp;
        std::string error;
        ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
        ASSERT_TRUE(proxy.start(dir.path(), ca.port(), error)) << error;
    }

    ServiceTransport viaProxy(const char* password) const
    {
        ServiceTransport t = tlsTransport(*pki);
        t.useProxy = true;
        t.proxyHost = "127.0.0.1";
        t.proxyPort = proxy.port();
        t.proxyUser = TinyProxy::user;
        t.proxyPassword = password;
        return t;
    }

    int renew(Client& client, ns2__RenewCertificateResponseType& response)
    {
        PropertyList properties;
        properties.add("email", "ana@example.org");
        ns2__RenewCertificateRequestType request;
        request.property = properties.pointers();
        return soap_call___ns1__renewCertificate(client.soap(), ca.endpoint().c_str(), nullptr, &request, response);
    }

    const TestPki* pki = nullptr;
    testutil::TempDir dir;
    TestCa ca;
    TinyProxy proxy;
};

TEST_F(ProxyTest, PlainHttpThroughTheProxy)
{
    ASSERT_NO_FATAL_FAILURE(startBoth(true));
    Client client;
    ASSERT_EQ(client.setup(viaProxy(TinyProxy::password)), SOAP_OK);
    ns2__RenewCertificateResponseType response;
    ASSERT_EQ(renew(client, response), SOAP_OK) << client.fault();
    ASSERT_FALSE(response.property.empty());
    EXPECT_EQ(response.property[0]->name, "status");
    // The proxy passed it on: it stamps what it forwards.
    EXPECT_NE(ca.logged(1, "http").find("(tinyproxy/"), std::string::npos) << ca.logged(1, "http");
}

TEST_F(ProxyTest, HttpsTunnelledThroughTheProxy)
{
    ASSERT_NO_FATAL_FAILURE(startBoth(false));
    Client client;
    ASSERT_EQ(client.setup(viaProxy(TinyProxy::password)), SOAP_OK);
    ns2__RenewCertificateResponseType response;
    ASSERT_EQ(renew(client, response), SOAP_OK) << client.fault();
    ASSERT_FALSE(response.property.empty());
    EXPECT_EQ(response.property[0]->name, "status");
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(ca.port())),
              std::string::npos) << proxy.log();
}

TEST_F(ProxyTest, WrongProxyPasswordIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(startBoth(false));
    Client client;
    ASSERT_EQ(client.setup(viaProxy("wrong")), SOAP_OK);
    ns2__RenewCertificateResponseType response;
    // tinyproxy answers wrong credentials with 401 (407 only when none are sent).
    EXPECT_EQ(renew(client, response), 401);
    EXPECT_NE(client.fault().find("\"Error 401: HTTP 401 Unauthorized\""), std::string::npos) << client.fault();
    EXPECT_TRUE(ca.logged(1, "http").empty());
}

} // namespace
