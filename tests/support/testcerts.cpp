/*
 * Builds signed X.509 version 3 certificates in memory from a Spec and returns the DER bytes of a
 * certificate or of its parts. make() fills in the fields and signs last; the encoding functions
 * only read the finished certificate. Failures caught by check() reach the caller as
 * std::runtime_error. The issuer name is fixed, while the key that signs is also the certificate's
 * own public key.
 */
#include "support/testcerts.h"

#include "platform/certificate/der.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace testcerts {

namespace {

using platform::makeOpenSslPtr;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

// One EC key signs every test certificate; generating it once keeps the tests quick.
EVP_PKEY* testKey()
{
    // Made on the first call and kept until the program ends. Callers get a borrowed pointer and
    // must not free it.
    static const auto key = makeOpenSslPtr<EVP_PKEY_free>(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key.get();
}

void addExtension(X509* certificate, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Names the certificate as both subject and issuer, for extension values that are worked out
    // from either.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const auto extension = makeOpenSslPtr<X509_EXTENSION_free>(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    // X509_add_ext stores a copy, so the extension made here is still freed on return.
    check(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "extension");
}

template <class T, class Encode>
platform::Bytes encodeDer(const T* value, Encode encode)
{
    platform::Bytes der = platform::toDer(value, encode);
    check(!der.empty(), "encoding");
    return der;
}

void addEntries(X509_NAME* name, const std::vector<std::pair<std::string, std::string>>& entries)
{
    for (const auto& [field, value] : entries) {
        const auto object = makeOpenSslPtr<ASN1_OBJECT_free>(OBJ_txt2obj(field.c_str(), 0));
        check(object && X509_NAME_add_entry_by_OBJ(name, object.get(), MBSTRING_UTF8,
                                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
              "name entry");
    }
}

} // namespace

X509Ptr make(const Spec& spec)
{
    auto certificate = makeOpenSslPtr<X509_free>(X509_new());
    check(certificate && X509_set_version(certificate.get(), X509_VERSION_3), "version");

    // The serial's bytes are read as a big-endian number: {0x01, 0x02} becomes 258.
    const auto number = makeOpenSslPtr<BN_free>(BN_bin2bn(spec.serial.data(), int(spec.serial.size()), nullptr));
    const auto serial = makeOpenSslPtr<ASN1_INTEGER_free>(BN_to_ASN1_INTEGER(number.get(), nullptr));
    check(serial && X509_set_serialNumber(certificate.get(), serial.get()), "serial");

    addEntries(X509_get_subject_name(certificate.get()), spec.subject);
    X509_NAME* issuer = X509_get_issuer_name(certificate.get());
    for (const auto& [field, value] : {std::pair{"C", "BA"}, {"O", "TRAVEN"}, {"CN", "TRAVEN Test CA"}})
        check(X509_NAME_add_entry_by_txt(issuer, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
              "issuer");

    // Takes times only in the form RFC 5280 allows, such as 20300101000000Z; other strings end in
    // the exception.
    check(ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), spec.notBefore.c_str())
              && ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), spec.notAfter.c_str()),
          "validity");
    check(X509_set_pubkey(certificate.get(), testKey()), "public key");
    if (!spec.keyUsage.empty())
        addExtension(certificate.get(), NID_key_usage, spec.keyUsage);
    if (!spec.subjectAltName.empty())
        addExtension(certificate.get(), NID_subject_alt_name, spec.subjectAltName);
    if (!spec.altDirectoryName.empty()) {
        auto directory = makeOpenSslPtr<X509_NAME_free>(X509_NAME_new());
        check(directory != nullptr, "directory name");
        addEntries(directory.get(), spec.altDirectoryName);
        auto entry = makeOpenSslPtr<GENERAL_NAME_free>(GENERAL_NAME_new());
        check(entry != nullptr, "general name");
        // The general name takes over the directory name, hence release().
        GENERAL_NAME_set0_value(entry.get(), GEN_DIRNAME, directory.release());
        const auto names = makeOpenSslPtr<GENERAL_NAMES_free>(GENERAL_NAMES_new());
        check(names && sk_GENERAL_NAME_push(names.get(), entry.get()) > 0, "alternative names");
        // Released only after the push has succeeded, when the list owns the entry; a failed push
        // leaves it to be freed here.
        entry.release();
        // X509V3_ADD_DEFAULT refuses a second extension of the same kind, so a Spec with both
        // subjectAltName and altDirectoryName throws here.
        check(X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
              "alternative name extension");
    }
    // Has to come last, as the signature covers all the fields set above. X509_sign returns the
    // signature's size, so 0 means failure.
    check(X509_sign(certificate.get(), testKey(), EVP_sha256()) > 0, "signature");
    return certificate;
}

platform::Bytes der(const X509* certificate)
{
    return encodeDer(certificate, i2d_X509);
}

platform::Bytes subjectDer(const X509* certificate)
{
    return encodeDer(X509_get_subject_name(certificate), i2d_X509_NAME);
}

platform::Bytes issuerDer(const X509* certificate)
{
    return encodeDer(X509_get_issuer_name(certificate), i2d_X509_NAME);
}

platform::Bytes publicKeyInfoDer(const X509* certificate)
{
    return encodeDer(X509_get_X509_PUBKEY(certificate), i2d_X509_PUBKEY);
}

platform::Bytes serialContent(const X509* certificate)
{
    // Serial 258 encodes as 02 02 01 02 and yields 01 02. Serial 128 yields 00 80, as DER puts a
    // zero before a high first bit to keep the number positive.
    const platform::Bytes encoded = encodeDer(X509_get0_serialNumber(certificate), i2d_ASN1_INTEGER);
    // Content without tag and (short-form) length; serials here are short.
    return platform::Bytes(encoded.begin() + 2, encoded.end());
}

} // namespace testcerts
