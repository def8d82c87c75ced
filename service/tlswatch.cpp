/*
 * Records what happens during a TLS handshake by putting its own callbacks in front of those
 * already set on a gSOAP context and its OpenSSL context. The callbacks get no pointer to a watch,
 * so they find it through a thread-local pointer, which an Active object sets for as long as it
 * lives. A watch is attached to the verify hook first, then to the TLS context once that exists,
 * and must be active while the connection is made. Each callback passes the event on to the one it
 * replaced before it notes anything.
 */
#include "service/tlswatch.h"

#include "soapH.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace {

// One pointer per thread lets connections on different threads report to different watches without
// locking. It is null while no Active object lives on the thread, and the callbacks then record
// nothing.
thread_local TlsWatch* current = nullptr;

std::string nameText(const X509_NAME* name)
{
    if (!name)
        return {};
    // Given a buffer, OpenSSL allocates nothing and cuts the name to fit, closing zero included,
    // so at most 511 characters of a long name are kept.
    char buffer[512];
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

} // namespace

// Notes why the chain did not verify and whom the server's certificate names; the verdict
// stays the one it chains to.
int tlsWatchVerify(int ok, X509_STORE_CTX* store)
{
    TlsWatch* watch = current;
    if (!watch)
        return ok;
    // The earlier callback runs first since it may change the verdict; what is recorded below, and
    // returned to OpenSSL, is the verdict after it.
    if (watch->verify_)
        ok = watch->verify_(ok, store);
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    // This flag is kept apart from verifyError because a callback can refuse a certificate while
    // the store's error is still X509_V_OK.
    if (!ok)
        watch->verifyFailed = true;
    // OpenSSL can call this several times for one chain. Once verifyError holds a reason, later
    // failures leave it and the names beside it untouched, so error, depth, subject and issuer
    // describe the same certificate.
    if (!ok && watch->verifyError == X509_V_OK) {
        watch->verifyError = X509_STORE_CTX_get_error(store);
        watch->verifyDepth = depth;
        watch->verifySubject = nameText(certificate ? X509_get_subject_name(certificate) : nullptr);
        watch->verifyIssuer = nameText(certificate ? X509_get_issuer_name(certificate) : nullptr);
    }
    // Depth 0 is the server's own certificate; higher depths are its issuers. Its names are noted
    // whether or not the chain verified.
    if (depth == 0 && certificate) {
        watch->peerSeen = true;
        watch->peerSubject = nameText(X509_get_subject_name(certificate));
        watch->peerIssuer = nameText(X509_get_issuer_name(certificate));
        // The host may be a DNS name or an IP address, so both checks are tried. They return 1 for
        // a match, 0 for none and a negative number for an error, such as a DNS name given to the
        // IP check, hence the comparison with 1. The result is noted and does not alter the
        // verdict.
        const std::string& host = watch->host;
        watch->peerNamesHost =
            X509_check_host(certificate, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1
            || X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
    }
    return ok;
}

// The `where` argument is a set of bits, and `ret` carries the alert's level and description when
// the alert bit is set.
void tlsWatchInfo(const SSL* ssl, int where, int ret)
{
    TlsWatch* watch = current;
    if (!watch)
        return;
    if (watch->info_)
        watch->info_(ssl, where, ret);
    if (where & SSL_CB_HANDSHAKE_START) {
        watch->handshakeStarted = true;
        if (watch->onHandshakeStart)
            watch->onHandshakeStart(SSL_get_fd(ssl));
    }
    // Both bits must be set, the alert bit and the read bit: a test for either alone would also
    // match alerts sent by this side or ordinary reads. Type "F" is fatal, so warnings such as
    // close_notify are passed over, and the empty test keeps the first one.
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && watch->alert.empty()
        && std::strcmp(SSL_alert_type_string(ret), "F") == 0)
        watch->alert = SSL_alert_desc_string_long(ret);
    // Version and cipher are read here because the negotiation is settled once the handshake is
    // done.
    if (where & SSL_CB_HANDSHAKE_DONE) {
        watch->handshakeDone = true;
        watch->tlsVersion = SSL_get_version(ssl);
        if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl))
            watch->cipher = SSL_CIPHER_get_name(cipher);
    }
}

// Saves the present callback so that tlsWatchVerify can pass on to it. Attach once per context: a
// second call would save tlsWatchVerify as its own predecessor, and it would then call itself
// without end.
void TlsWatch::attachToVerify(struct soap* soap)
{
    verify_ = soap->fsslverify;
    soap->fsslverify = tlsWatchVerify;
}

// Needs the TLS context to exist; without one nothing is hooked and handshake events go
// unrecorded. As with the verify hook, attaching twice would make the callback its own
// predecessor.
void TlsWatch::attachToContext(struct soap* soap)
{
    if (!soap->ctx)
        return;
    info_ = SSL_CTX_get_info_callback(soap->ctx);
    SSL_CTX_set_info_callback(soap->ctx, tlsWatchInfo);
}

// The watch active before is saved ahead of the replacement, so Active objects can be nested. They
// must end on the thread that made them, in reverse order, and the watch must outlive them.
TlsWatch::Active::Active(TlsWatch& watch) : previous_(current)
{
    current = &watch;
}

TlsWatch::Active::~Active()
{
    current = previous_;
}
