#pragma once

#include "platform/certificate/opensslptr.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testca {

using Bytes = std::vector<unsigned char>;

// A renewal request as the test CA takes it apart: `status` is 0, or the service's error
// status (-3 refused, -5 nothing to renew) with `error` saying why. `request` is set once the
// request parsed, `old` once the certificate to renew did too.
struct RenewalRequest {
    int status = 0;
    std::string error;
    platform::OpenSslPtr<X509_REQ, X509_REQ_free> request;
    platform::OpenSslPtr<X509, X509_free> old;
};

// What the test CA requires of a request whoever issued the certificate to renew: it is
// version 1 (or 0 with `acceptVersion0`), is signed with sha1WithRSAEncryption written with
// NULL parameters, verifies with its own key, and has the key and the subject (same bytes) of
// `oldCertificate`. The tests check the client's requests with it too.
RenewalRequest checkRenewalRequest(const Bytes& request, const Bytes& oldCertificate, bool acceptVersion0 = false);

// Issues renewed certificates from PKCS#10 requests with the test CA's own key.
class Issuer {
public:
    // Loads the issuing certificate and its (unencrypted) key from PEM files, and the CAs that
    // issued the holders' current certificates (PEM files, each with one or more
    // certificates); without these, the issuing CA alone.
    bool load(const std::string& certFile, const std::string& keyFile,
              const std::vector<std::string>& holderCaFiles, std::string& error);

    // Outcome of one renewal: `status` is 0 with `certificate` set, or the service's error
    // status (-3 refused, -5 nothing to renew) with `error` saying why.
    struct Result {
        int status = 0;
        Bytes certificate;
        std::string error;
        std::string subject;   // of the request, one line
    };

    // A certificate for the request's subject and key, with the key usage of `oldCertificate`,
    // a new serial number and two years of validity. Refused as checkRenewalRequest refuses
    // (`acceptVersion0` also takes version 0, which general-purpose tools write), and unless
    // the old certificate was issued by a holders' CA, is valid now and has the key-usage bit
    // `keyUsage` (KU_DIGITAL_SIGNATURE or KU_NON_REPUDIATION) of the slot it came in.
    // `issueFor`, when set, is the key the certificate is issued for instead of the request's,
    // and `issueWithUsage` (KU_DIGITAL_SIGNATURE or KU_NON_REPUDIATION), when set, the key
    // usage it gets instead of the old certificate's (a faulty CA, for tests).
    Result renew(const Bytes& request, const Bytes& oldCertificate, std::uint32_t keyUsage,
                 bool acceptVersion0 = false, EVP_PKEY* issueFor = nullptr, std::uint32_t issueWithUsage = 0) const;

private:
    platform::OpenSslPtr<X509, X509_free> cert_;
    platform::OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key_;
    platform::OpenSslPtr<X509_STORE, X509_STORE_free> holderCas_;
};

// base64 with a line feed after every 76 characters; the reader skips white space and
// fails (returns false) on any other character outside the alphabet.
std::string base64Lines(const Bytes& data);
bool base64Read(const std::string& text, Bytes& out);

} // namespace testca
