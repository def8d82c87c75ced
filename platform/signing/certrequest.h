#pragma once

#include "platform/certificate/certificate.h"
#include "platform/certificate/opensslptr.h"
#include "platform/signing/signing.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

namespace platform {

// A PKCS#10 request whose request info holds the given subject and public key byte for
// byte. The request info is our own DER (OpenSSL's setters would re-encode the key); the
// signature is attached to it with OpenSSL.
class CertRequestEncoder {
public:
    // Checks the parts and encodes the request info. Returns 0 or a last-error code:
    // NTE_BAD_ALGID, CRYPT_E_ASN1_CORRUPT, NTE_BAD_KEY (not RSA), ERROR_NOT_ENOUGH_MEMORY.
    std::uint32_t prepare(const CertRequestInfo& info, const CryptAlgorithmIdentifier& algorithm);

    // The request info, the bytes to be signed.
    const Bytes& toBeSigned() const { return toBeSigned_; }
    // The request's public key.
    EVP_PKEY* publicKey() const { return publicKey_.get(); }
    // Length of the RSA signature: the modulus size in bytes.
    std::size_t signatureLength() const { return signatureLength_; }
    // Length of the signed request.
    std::size_t encodedLength() const { return unsigned_.size(); }

    // Attaches `signature` and encodes the request; fails with NTE_BAD_SIGNATURE when the
    // signature does not verify with the request's own key.
    std::uint32_t encode(const Bytes& signature, Bytes& out) const;

private:
    Bytes toBeSigned_;
    Bytes unsigned_; // the request with a zero signature of the right length
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> publicKey_;
    OpenSslPtr<X509_ALGOR, X509_ALGOR_free> algorithm_;
    std::size_t signatureLength_ = 0;
};

} // namespace platform
