#pragma once

#include <openssl/x509_vfy.h>

#include <functional>
#include <string>

struct soap;

// What the TLS layer showed of one connection, seen from the TLS library's callbacks on the
// thread that makes it. The runtime's own verdicts stay as they are: the watch only looks.
struct TlsWatch {
    std::string host; // the host the server's certificate is to name

    bool handshakeStarted = false;
    bool handshakeDone = false;
    bool verifyFailed = false;    // the server's chain did not verify
    long verifyError = X509_V_OK; // the first reason it did not
    int verifyDepth = -1;
    std::string verifySubject;
    std::string verifyIssuer;
    bool peerSeen = false;        // the server's own certificate came
    bool peerNamesHost = false;
    std::string peerSubject;
    std::string peerIssuer;
    std::string tlsVersion;
    std::string cipher;
    std::string alert;            // the first fatal alert the server sent

    // Called with the connection's socket as its handshake starts.
    std::function<void(int)> onHandshakeStart;

    // Hooks the watch into `soap`: its check of the server's chain (call before the TLS
    // context is made) and, once made, the context's handshake events (attachToContext).
    void attachToVerify(struct soap* soap);
    void attachToContext(struct soap* soap);

    // Makes this the watch the callbacks report to on this thread while the object lives.
    class Active {
    public:
        explicit Active(TlsWatch& watch);
        ~Active();
        Active(const Active&) = delete;
        Active& operator=(const Active&) = delete;

    private:
        TlsWatch* previous_;
    };

private:
    int (*verify_)(int, X509_STORE_CTX*) = nullptr;
    void (*info_)(const struct ssl_st*, int, int) = nullptr;

    friend int tlsWatchVerify(int ok, X509_STORE_CTX* store);
    friend void tlsWatchInfo(const struct ssl_st* ssl, int where, int ret);
};
