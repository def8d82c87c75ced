#include "service/serviceclient.h"

#include "soapH.h"

#include <csignal>

namespace {

const char* orNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

void SoapContextDeleter::operator()(struct soap* soap) const
{
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

void setServiceInputMode(struct soap* soap)
{
    soap_set_imode(soap, SOAP_XML_TREE);
}

int setupServiceContext(struct soap* soap, const ServiceTransport& transport)
{
    // A peer that closes a TLS connection while we write to it must fail the call, not end the
    // process: writes through the TLS library raise SIGPIPE, which the runtime cannot suppress.
    std::signal(SIGPIPE, SIG_IGN);
    setServiceInputMode(soap);
    soap_ssl_init();
    soap->connect_timeout = transport.timeoutSeconds;
    soap->accept_timeout = transport.timeoutSeconds;
    soap->send_timeout = transport.timeoutSeconds;
    soap->recv_timeout = transport.timeoutSeconds;

    // Only the configured CAs are trusted, not the system's store: the service has its own PKI.
    const unsigned short flags =
        SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_SSL_NO_DEFAULT_CA_PATH | SOAP_TLSv1;
    const char* password = transport.keyPasswordBuffer ? transport.keyPasswordBuffer : orNull(transport.keyPassword);
    const int rc = soap_ssl_client_context(soap, flags, orNull(transport.keyFile), password,
                                           orNull(transport.caFile), nullptr, nullptr);

    if (transport.useProxy) {
        soap->proxy_host = transport.proxyHost.c_str();
        soap->proxy_port = transport.proxyPort;
        if (!transport.proxyHost.empty()) {
            soap->proxy_userid = transport.proxyUser.c_str();
            soap->proxy_passwd = transport.proxyPassword.c_str();
        }
    }
    return rc;
}
