#pragma once

#include "platform/certificate/certificate.h"
#include "platform/certificate/opensslptr.h"

#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

namespace testcerts {

using X509Ptr = platform::OpenSslPtr<X509, X509_free>;

struct Spec {
    // Subject attributes in order: short name or OID text, UTF-8 value.
    std::vector<std::pair<std::string, std::string>> subject;
    std::vector<unsigned char> serial{0x01};       // big-endian magnitude
    std::string keyUsage{};                         // OpenSSL extension text, empty for none
    std::string subjectAltName{};                   // e.g. "email:a@b.ba", empty for none
    // A directory name as the only alternative name (instead of subjectAltName).
    std::vector<std::pair<std::string, std::string>> altDirectoryName{};
    std::string notBefore = "20240102030405Z";
    std::string notAfter = "20301231235959Z";
};

// A certificate issued by a fixed test CA ("CN=TRAVEN Test CA,O=TRAVEN,C=BA").
X509Ptr make(const Spec& spec);
platform::Bytes der(const X509* certificate);

// OpenSSL's own DER of one part of a certificate.
platform::Bytes subjectDer(const X509* certificate);
platform::Bytes issuerDer(const X509* certificate);
platform::Bytes publicKeyInfoDer(const X509* certificate);
platform::Bytes serialContent(const X509* certificate); // INTEGER content bytes, big-endian

} // namespace testcerts
