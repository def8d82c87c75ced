#include "platform/signing/certrequest.h"

#include "platform/certificate/der.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <climits>
#include <cstring>
#include <string>

namespace platform {

namespace {

using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1TypePtr = OpenSslPtr<ASN1_TYPE, ASN1_TYPE_free>;
using BitStringPtr = OpenSslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using RequestPtr = OpenSslPtr<X509_REQ, X509_REQ_free>;

// A constructed element with the given tag around `content`.
Bytes wrap(int tag, int tagClass, const Bytes& content)
{
    // Counts header and content: empty content with tag 0 gives 2 bytes, 256 bytes of content give
    // 260.
    const int total = ASN1_object_size(1, static_cast<int>(content.size()), tag);
    if (total <= 0)
        return {};
    Bytes der(static_cast<std::size_t>(total));
    unsigned char* p = der.data();
    // Moves p past the tag and length, so the content is copied right behind them.
    ASN1_put_object(&p, 1, static_cast<int>(content.size()), tag, tagClass);
    if (!content.empty())
        std::memcpy(p, content.data(), content.size());
    return der;
}

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// A signature value: a bit string with no unused bits, whatever its last byte.
BitStringPtr signatureBits(const Bytes& signature)
{
    BitStringPtr bits(ASN1_BIT_STRING_new());
    if (!bits || !ASN1_BIT_STRING_set(bits.get(), const_cast<unsigned char*>(signature.data()),
                                      static_cast<int>(signature.size())))
        return nullptr;
    // The low three flag bits hold the number of unused bits, and BITS_LEFT makes OpenSSL use that
    // number. Without it trailing zero bits would be dropped on encoding, and the all-zero
    // placeholder would lose its whole value.
    bits->flags &= ~0x07L;
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return bits;
}

bool isRsaSignature(const ASN1_OBJECT* oid)
{
    // Splits the signature OID into digest and key type: sha1WithRSAEncryption gives SHA-1 and
    // rsaEncryption, while RSASSA-PSS has a key type of its own and yields false.
    int digest = NID_undef, key = NID_undef;
    return OBJ_find_sigid_algs(OBJ_obj2nid(oid), &digest, &key) && key == NID_rsaEncryption;
}

bool parsesWhole(std::span<const unsigned char> der, auto decode)
{
    // The decoder moves p past what it read, so trailing bytes leave p short of the end and the
    // check fails.
    const unsigned char* p = der.data();
    auto value = decode(&p, static_cast<long>(der.size()));
    return value && p == der.data() + der.size();
}

} // namespace

std::uint32_t CertRequestEncoder::prepare(const CertRequestInfo& info, const CryptAlgorithmIdentifier& algorithm)
{
    if (!algorithm.objectId || std::strcmp(algorithm.objectId, szOID_RSA_SHA1RSA) != 0)
        return NTE_BAD_ALGID;
    if (info.subject.size() > LONG_MAX || info.subjectPublicKeyInfo.size() > LONG_MAX
        || algorithm.parameters.size() > LONG_MAX)
        return CRYPT_E_ASN1_CORRUPT;

    algorithm_.reset(X509_ALGOR_new());
    ObjectPtr oid(OBJ_txt2obj(algorithm.objectId, 1));
    // Without parameters given, CryptoAPI writes NULL for an RSA signature algorithm, as
    // RFC 3279 and RFC 8017 require; strict CAs refuse the request without it.
    const int parameterType =
        algorithm.parameters.empty() && oid && isRsaSignature(oid.get()) ? V_ASN1_NULL : V_ASN1_UNDEF;
    if (!algorithm_ || !oid || !X509_ALGOR_set0(algorithm_.get(), oid.get(), parameterType, nullptr))
        return ERROR_NOT_ENOUGH_MEMORY;
    oid.release();
    if (!algorithm.parameters.empty()) {
        const unsigned char* p = algorithm.parameters.data();
        Asn1TypePtr parameters(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(algorithm.parameters.size())));
        if (!parameters || p != algorithm.parameters.data() + algorithm.parameters.size())
            return CRYPT_E_ASN1_CORRUPT;
        ASN1_TYPE_free(algorithm_->parameter);
        algorithm_->parameter = parameters.release();
    }

    const bool nameOk = parsesWhole(info.subject, [](const unsigned char** p, long n) {
        return NamePtr(d2i_X509_NAME(nullptr, p, n));
    });
    const unsigned char* p = info.subjectPublicKeyInfo.data();
    publicKey_.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(info.subjectPublicKeyInfo.size())));
    if (!nameOk || !publicKey_ || p != info.subjectPublicKeyInfo.data() + info.subjectPublicKeyInfo.size())
        return CRYPT_E_ASN1_CORRUPT;
    if (EVP_PKEY_get_base_id(publicKey_.get()) != EVP_PKEY_RSA || EVP_PKEY_get_size(publicKey_.get()) <= 0)
        return NTE_BAD_KEY;
    signatureLength_ = static_cast<std::size_t>(EVP_PKEY_get_size(publicKey_.get()));

    // CertificationRequestInfo ::= SEQUENCE { version, subject, subjectPKInfo, [0] attributes }
    Asn1IntegerPtr version(ASN1_INTEGER_new());
    if (!version || !ASN1_INTEGER_set(version.get(), static_cast<long>(info.version)))
        return ERROR_NOT_ENOUGH_MEMORY;
    Bytes content = toDer(version.get(), i2d_ASN1_INTEGER);
    if (content.empty())
        return ERROR_NOT_ENOUGH_MEMORY;
    content.insert(content.end(), info.subject.begin(), info.subject.end());
    content.insert(content.end(), info.subjectPublicKeyInfo.begin(), info.subjectPublicKeyInfo.end());
    append(content, wrap(0, V_ASN1_CONTEXT_SPECIFIC, {})); // no attributes
    toBeSigned_ = wrap(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, content);

    // The request with a zero signature has the length of the signed one.
    const Bytes algorithmDer = toDer(algorithm_.get(), i2d_X509_ALGOR);
    const BitStringPtr zeros = signatureBits(Bytes(signatureLength_, 0));
    const Bytes bitsDer = toDer(zeros.get(), i2d_ASN1_BIT_STRING);
    if (toBeSigned_.empty() || algorithmDer.empty() || bitsDer.empty())
        return ERROR_NOT_ENOUGH_MEMORY;
    Bytes request = toBeSigned_;
    append(request, algorithmDer);
    append(request, bitsDer);
    unsigned_ = wrap(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, request);
    return unsigned_.empty() ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
}

std::uint32_t CertRequestEncoder::encode(const Bytes& signature, Bytes& out) const
{
    if (unsigned_.empty())
        return ERROR_INVALID_PARAMETER;
    if (signature.size() != signatureLength_)
        return NTE_BAD_SIGNATURE;

    // Decoding keeps the request info's bytes; the signature fields are replaced beside them.
    const unsigned char* p = unsigned_.data();
    RequestPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(unsigned_.size())));
    BitStringPtr bits = signatureBits(signature);
    // The algorithm is copied, so algorithm_ stays with the encoder; the bit string below is
    // handed over, hence its release.
    if (!request || !bits || !X509_REQ_set1_signature_algo(request.get(), algorithm_.get()))
        return ERROR_NOT_ENOUGH_MEMORY;
    X509_REQ_set0_signature(request.get(), bits.release());

    // Catches a signature made with another key or over other bytes while `out` is still
    // untouched.
    if (X509_REQ_verify(request.get(), publicKey_.get()) != 1)
        return NTE_BAD_SIGNATURE;
    Bytes der = toDer(request.get(), i2d_X509_REQ);
    // encodedLength() has already announced this size, so a different one counts as a failure.
    if (der.size() != unsigned_.size())
        return ERROR_NOT_ENOUGH_MEMORY;
    out = std::move(der);
    return ERROR_SUCCESS;
}

} // namespace platform
