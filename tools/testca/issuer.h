#pragma once

#include "platform/certificate/opensslptr.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Issues renewed certificates from PKCS#10 requests with the test CA's own key.
class Issuer {
public:
    // Loads the issuing certificate and its (unencrypted) key from PEM files.
    bool load(const std::string& certFile, const std::string& keyFile, std::string& error);

    // Outcome of one renewal: `status` is 0 with `certificate` set, or the service's error
    // status (-3 refused, -5 nothing to renew) with `error` saying why.
    struct Result {
        int status = 0;
        Bytes certificate;
        std::string error;
        std::string subject;   // of the request, one line
    };

    // A certificate for the request's subject and key, with the key usage of `oldCertificate`,
    // a new serial number and two years of validity. The request's own signature must verify
    // and its key must be the old certificate's.
    Result renew(const Bytes& request, const Bytes& oldCertificate) const;

private:
    platform::OpenSslPtr<X509, X509_free> cert_;
    platform::OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key_;
};

// base64 with a line feed after every 76 characters; the reader skips white space and
// fails (returns false) on any other character outside the alphabet.
std::string base64Lines(const Bytes& data);
bool base64Read(const std::string& text, Bytes& out);
