// The client's TLS against the test CA service and a TLS server driven by hand: the versions and
// suites it accepts, the server's name, checked during the handshake, and renegotiation.

#include "support/testca.h"

#include "soapH.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <sys/socket.h>
#include <sys/time.h>

using namespace servicetest;
using testing::HasSubstr;

namespace {

const char* const kClientCertificate = "client certificate: /O=Kestrova Test/CN=Kestrova Client";

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string whyNot;
        pki = testutil::testPki(&whyNot);
        ASSERT_TRUE(pki) << whyNot;
    }

    const TestPki* pki = nullptr;
};

// A refused server gets nothing: no request, and not even the client's certificate.
void expectRefused(Client& client, int rc, const TestCa& ca)
{
    EXPECT_EQ(rc, SOAP_SSL_ERROR) << client.fault();
    EXPECT_THAT(ca.tlsLog(), HasSubstr("handshake refused; client certificate: none"));
    EXPECT_THAT(ca.tlsLog(), testing::Not(HasSubstr("handshake done")));
    EXPECT_EQ(ca.logged(1, "http"), "");
}

// OpenSSL's name matching (RFC 6125) during the handshake: a name that merely looks like the
// host, a bare wildcard and a partial wildcard are refused before the client presents its
// certificate.
TEST_F(TlsTest, TheServerCertificateMustNameTheHost)
{
    struct Case {
        const char* name;
        const char* certificate;
        const char* names; // subject alternative names; null: the PKI's server.pem
        bool accepted;
    } cases[] = {
        {"localhost", "server", nullptr, true},
        {"one character replaced", "name-l-calhost", "DNS:l-calhost", false},
        {"a bare wildcard", "name-star", "DNS:*", false},
        {"a partial wildcard", "name-loc-star", "DNS:loc*", false},
        {"another host", "wronghost", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.names) {
            ASSERT_TRUE(makeServerCertificate(*pki, c.certificate, c.names));
        }
        TestCa ca;
        TestCa::Settings settings;
        settings.serverCert = c.certificate;
        std::string error;
        ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
        Client client;
        ASSERT_EQ(client.setup(tlsTransport(*pki)), SOAP_OK);
        const int rc = client.renew(ca.endpoint("localhost"));
        if (c.accepted) {
            EXPECT_EQ(rc, SOAP_OK) << client.fault();
            EXPECT_THAT(ca.tlsLog(), HasSubstr(kClientCertificate));
        } else {
            expectRefused(client, rc, ca);
            EXPECT_THAT(client.fault(), HasSubstr("certificate verify failed"));
        }
    }
}

// TLS 1.2 and 1.3 only, TLS 1.2 with forward-secret AEAD suites only.
TEST_F(TlsTest, OnlyTls12And13WithForwardSecretAeadSuites)
{
    const auto server = [](bool tls10, bool tls12, const char* ciphers) {
        TestCa::Settings settings;
        settings.tls10 = tls10;
        settings.tls12 = tls12;
        settings.ciphers = ciphers;
        return settings;
    };
    struct Case {
        const char* name;
        TestCa::Settings settings;
        const char* handshake; // null: refused
    } cases[] = {
        {"TLS 1.0 with AES128-SHA", server(true, false, ""), nullptr},
        {"TLS 1.2 with RSA key exchange and AES-GCM", server(false, true, "AES256-GCM-SHA384"), nullptr},
        {"TLS 1.2 with ECDHE and AES-CBC", server(false, true, "ECDHE-RSA-AES128-SHA256"), nullptr},
        {"TLS 1.2 with ECDHE and AES-GCM", server(false, true, ""), "handshake done, TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384"},
        {"TLS 1.3", server(false, false, ""), "handshake done, TLSv1.3 TLS_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCa ca;
        std::string error;
        ASSERT_TRUE(ca.start(*pki, c.settings, error)) << error;
        Client client;
        ASSERT_EQ(client.setup(tlsTransport(*pki)), SOAP_OK);
        const int rc = client.renew(ca.endpoint());
        if (c.handshake) {
            EXPECT_EQ(rc, SOAP_OK) << client.fault();
            EXPECT_THAT(ca.tlsLog(), HasSubstr(c.handshake));
        } else {
            expectRefused(client, rc, ca);
        }
    }
}

std::atomic<int> clientHellos = 0;

int countClientHellos(SSL*, int*, void*)
{
    ++clientHellos;
    return SSL_CLIENT_HELLO_SUCCESS;
}

// A TLS 1.2 server that asks for a new handshake once it has the request head, while the client
// waits for its answer.
TEST_F(TlsTest, RenegotiationIsRefused)
{
    clientHellos = 0;
    TlsServer server;
    ASSERT_TRUE(server.start(
        *pki,
        [](SSL* ssl) {
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const timeval limit {5, 0};
            setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1)
                SSL_read(ssl, buffer, sizeof buffer); // takes the client's new handshake, or its refusal
            shutdown(SSL_get_fd(ssl), SHUT_RDWR);
        },
        [](SSL_CTX* context) {
            SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
            SSL_CTX_set_client_hello_cb(context, countClientHellos, nullptr);
        }));
    Client client;
    ASSERT_EQ(client.setup(tlsTransport(*pki)), SOAP_OK);
    EXPECT_NE(client.renew("https://localhost:" + std::to_string(server.port())
                           + "/caBA/CertificateServer/services/cserverSOAP"),
              SOAP_OK);
    EXPECT_EQ(server.handshakes(), 1);
    EXPECT_EQ(clientHellos, 1) << "the client took part in a second handshake";
}

} // namespace
