// Calls through a real HTTP proxy (tinyproxy) that demands Basic authentication.

#include "support/testca.h"

#include "config/configuration.h"
#include "service/credentials.h"
#include "support/test_util.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <unistd.h>

using namespace servicetest;
using testutil::TestPki;
using testutil::testPki;

namespace {

// Encodes without line breaks, as a Basic authentication header needs it. The single byte ":"
// becomes "Og==", and empty text stays empty.
std::string base64(const std::string& text)
{
    // Every started group of three bytes takes four characters, and EVP_EncodeBlock adds a
    // terminating zero. For ":" that is 4 * ((1 + 2) / 3) + 1 = 5 bytes.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    // The returned length leaves out the terminating zero, so the resize cuts it off; in the
    // example 5 becomes 4.
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                        reinterpret_cast<const unsigned char*>(text.data()),
                                                        static_cast<int>(text.size()))));
    return out;
}

// Members are destroyed in reverse order, so the proxy stops before the CA behind it, and both
// stop before the directory object goes.
class ProxyTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use `pki` without
    // checking it. A missing proxy program counts as a failure, not as a skipped test.
    void SetUp() override
    {
        std::string whyNot;
        pki = testPki(&whyNot);
        if (!pki)
            FAIL() << "no test PKI: " << whyNot;
        if (access(TinyProxy::path, X_OK) != 0)
            FAIL() << "tinyproxy is not installed (Debian package tinyproxy; scripts/setup installs it)";
    }

    // Starts the test CA and, in front of it, tinyproxy allowing CONNECT to the CA's port only.
    void startBoth(bool plainHttp)
    {
        TestCa::Settings settings;
        settings.plainHttp = plainHttp;
        std::string error;
        // The CA has to start first, because the proxy is configured with the CA's port. A failed
        // assertion leaves only this helper, which is why the tests call it inside
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
        ASSERT_TRUE(proxy.start(dir.path(), ca.port(), error)) << error;
    }

    // Call this after startBoth: until then the proxy's port is still 0. The password is a
    // parameter so that a test can send a wrong one.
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
        // The request takes only pointers to the entries, so this list has to live until the call
        // has returned.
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

// Without TLS the proxy reads and forwards the request itself and can add its own mark, so the
// CA's log shows which way the request came.
TEST_F(ProxyTest, PlainHttpThroughTheProxy)
{
    ASSERT_NO_FATAL_FAILURE(startBoth(true));
    Client client;
    ASSERT_EQ(client.setup(viaProxy(TinyProxy::password)), SOAP_OK);
    ns2__RenewCertificateResponseType response;
    ASSERT_EQ(renew(client, response), SOAP_OK) << client.fault();
    // This has to be an assertion that ends the test, since the next line reads the first element.
    ASSERT_FALSE(response.property.empty());
    EXPECT_EQ(response.property[0]->name, "status");
    // The proxy passed it on: it stamps what it forwards.
    EXPECT_NE(ca.logged(1, "http").find("(tinyproxy/"), std::string::npos) << ca.logged(1, "http");
}

// Inside the tunnel the proxy sees only encrypted bytes and cannot mark the request. The evidence
// is therefore the CONNECT line with the CA's port in the proxy's own log.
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
    // Nothing was logged for a first request, so the refused call ended at the proxy.
    EXPECT_TRUE(ca.logged(1, "http").empty());
}

// The proxy's credentials are the proxy's alone: inside the tunnel the CA receives none of them.
TEST_F(ProxyTest, TheCaReceivesNoProxyCredentials)
{
    ASSERT_NO_FATAL_FAILURE(startBoth(false));
    Client client;
    ASSERT_EQ(client.setup(viaProxy(TinyProxy::password)), SOAP_OK);
    ASSERT_EQ(client.renew(ca.endpoint()), SOAP_OK) << client.fault();
    const std::string received = ca.logged(1, "http");
    // This comes before the negative checks: an empty or missing log would contain no credentials
    // either and would let them pass.
    ASSERT_NE(received.find("/caBA/CertificateServer/services/cserverSOAP HTTP/1.1\r\n"), std::string::npos)
        << received;
    EXPECT_EQ(received.find("Proxy-Authorization"), std::string::npos) << received;
    // Basic authentication sends user and password joined by a colon in base64, so the encoded
    // pair is searched for as well as the plain password.
    EXPECT_EQ(received.find(base64(std::string(TinyProxy::user) + ":" + TinyProxy::password)), std::string::npos);
    EXPECT_EQ(received.find(TinyProxy::password), std::string::npos);
}

// After the call the context's memory (its buffers among it) holds the proxy's credentials in
// no form.
TEST_F(ProxyTest, NoProxyCredentialsStayInTheContextAfterTheCall)
{
    ASSERT_NO_FATAL_FAILURE(startBoth(false));
    Client client;
    ASSERT_EQ(client.setup(viaProxy(TinyProxy::password)), SOAP_OK);
    ASSERT_EQ(client.renew(ca.endpoint()), SOAP_OK) << client.fault();
    // The struct's bytes are copied with an explicit length, so zero bytes do not end the string
    // early. Memory the struct merely points to is not included.
    const std::string memory(reinterpret_cast<const char*>(client.soap()), sizeof(struct soap));
    const std::string plain = std::string(TinyProxy::user) + ":" + TinyProxy::password;
    EXPECT_EQ(memory.find(plain), std::string::npos);
    EXPECT_EQ(memory.find(base64(plain)), std::string::npos);
}

// The proxy fields come from settings through transportFromSettings, not from viaProxy, so this
// covers the path from configuration to the header sent. An empty user name must still produce a
// Proxy-Authorization header.
TEST(ProxySettings, AProxyHostWithAnEmptyUserNameSendsTheProxyAnEmptyUserAndPassword)
{
    std::string whyNot;
    const TestPki* pki = testPki(&whyNot);
    ASSERT_TRUE(pki) << whyNot;
    testutil::TempDir dir;
    // Both variables are set before the settings object is constructed, so lookups through them
    // end in the temporary directory and not in the configuration of whoever runs the test.
    testutil::ScopedEnv home("XDG_CONFIG_HOME", (dir.path() / "home").string());
    testutil::ScopedEnv machine("XDG_CONFIG_DIRS", (dir.path() / "machine").string());
    RecordingProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n");
    ASSERT_GT(proxy.port(), 0);

    CConfiguration settings(kSettingsKeyPath);
    settings.enableProxy = 1;
    settings.proxyName = "127.0.0.1";
    settings.proxyPort = static_cast<uint32_t>(proxy.port());
    settings.proxyUsername.clear();
    settings.proxyPassword.clear();
    ServiceTransport transport = transportFromSettings(settings);
    const ServiceTransport tls = tlsTransport(*pki);
    // The TLS fields are copied one by one. Assigning `tls` as a whole would overwrite the proxy
    // fields this test is about.
    transport.keyFile = tls.keyFile;
    transport.keyPassword = tls.keyPassword;
    transport.caFile = tls.caFile;
    transport.timeoutSeconds = tls.timeoutSeconds;

    Client client;
    ASSERT_EQ(client.setup(transport), SOAP_OK) << client.fault();
    // Nothing has to listen on the target port: the proxy answers the CONNECT with 407, and that
    // status becomes the call's result.
    EXPECT_EQ(client.renew("https://localhost:" + std::to_string(freePort()) + "/caBA/CertificateServer/services/cserverSOAP"),
              407) << client.fault();
    const std::vector<std::string> received = proxy.finish();
    // Exactly one request means that the client did not try again after the 407.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].rfind("CONNECT localhost:", 0), 0u) << received[0];
    // The expected value is "Og==", the encoding of a lone colon between an empty user and an
    // empty password. The line breaks on both sides make sure that it is the header's whole value.
    EXPECT_NE(received[0].find("\r\nProxy-Authorization: Basic " + base64(":") + "\r\n"), std::string::npos)
        << received[0];
}

} // namespace
