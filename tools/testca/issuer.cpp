/*
 * Checks PKCS#10 renewal requests, signs renewed X.509 certificates through OpenSSL and converts
 * between bytes and base64. Issuer::load has to succeed first, because it fills the certificate,
 * key and CA store that renew reads. checkRenewalRequest needs none of that state: it compares a
 * request with the old certificate alone and hands back both parsed objects. renew starts from
 * that result, adds the checks that need the CA store and the key usage, then fills in a new
 * certificate and signs it last. Refusals come back as a status with a text.
 */
#include "issuer.h"

#include "platform/certificate/der.h"
#include "platform/certificate/opensslptr.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace testca {

namespace {

using X509Ptr = platform::OpenSslPtr<X509, X509_free>;
using ReqPtr = platform::OpenSslPtr<X509_REQ, X509_REQ_free>;
using BioPtr = platform::OpenSslPtr<BIO, BIO_free_all>;
using BnPtr = platform::OpenSslPtr<BIGNUM, BN_free>;
using ExtPtr = platform::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using StoreCtxPtr = platform::OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// sha1WithRSAEncryption with NULL parameters, as CryptoAPI writes it.
const Bytes sha1WithRsa = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05, 0x05, 0x00};

// Takes the oldest entry of OpenSSL's error queue, usually the root cause, and drops the others so
// that they cannot turn up in the message of a later, unrelated failure.
std::string sslError(const char* what)
{
    char buffer[256] = "";
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    ERR_clear_error();
    return std::string(what) + ": " + buffer;
}

// Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 127 as they are, so a name with accented
// letters stays readable instead of being written as hex escapes.
std::string oneLine(const X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// A source without the extension counts as success, so an old certificate with no subjectAltName
// can still be renewed. X509_add_ext stores its own copy, and -1 appends it after the extensions
// already there.
bool copyExtension(X509* to, const X509* from, int nid)
{
    const int index = X509_get_ext_by_NID(from, nid, -1);
    if (index < 0)
        return true;
    return X509_add_ext(to, X509_get_ext(from, index), -1) == 1;
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,digitalSignature".
// `ctx` supplies the issuer and subject certificates for values that are computed from them. The
// certificate gets a copy, so `ext` is freed here.
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value)
{
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string hex(const Bytes& bytes)
{
    std::string out;
    // Two digits and the terminating zero.
    char digits[3];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

// The signature's AlgorithmIdentifier as the request's bytes hold it: decoding and encoding
// again would not show how the client wrote it. Empty when the DER has no such element.
Bytes signatureAlgorithmBytes(const Bytes& der)
{
    const unsigned char* p = der.data();
    long length = 0;
    int tag = 0, tagClass = 0;
    // ASN1_get_object moves `p` past one tag and length and sets `length` to the size of the
    // content; bit 0x80 in its result means a malformed header. This first call enters the outer
    // SEQUENCE, the next one reads the header of its first element.
    if (ASN1_get_object(&p, &length, &tag, &tagClass, static_cast<long>(der.size())) & 0x80)
        return {};
    const unsigned char* const end = p + length;
    if (ASN1_get_object(&p, &length, &tag, &tagClass, end - p) & 0x80)   // the request info
        return {};
    // Skips the content of the request info, which leaves `p` at the element that follows it.
    // `start` is kept before that header is read, so the result includes tag and length: for 30 0d
    // and 13 bytes of content, 15 bytes, comparable with sha1WithRsa.
    p += length;
    const unsigned char* const start = p;
    if (p >= end || ASN1_get_object(&p, &length, &tag, &tagClass, end - p) & 0x80)
        return {};
    return Bytes(start, p + length);
}

// Empty when the certificate chains to one of `cas` and it and its CA are valid now.
std::string verifyAgainst(X509_STORE* cas, X509* cert)
{
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), cas, cert, nullptr) != 1)
        return sslError("X509_STORE_CTX_init");
    // Only a result of 1 means verified. Otherwise the reason is taken from the context, not from
    // the error queue, which is emptied so that sslError does not report leftovers later.
    if (X509_verify_cert(ctx.get()) == 1)
        return {};
    ERR_clear_error();
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// Used for messages only; any value other than KU_NON_REPUDIATION is named digitalSignature.
const char* keyUsageName(std::uint32_t keyUsage)
{
    return keyUsage == KU_NON_REPUDIATION ? "nonRepudiation" : "digitalSignature";
}

// The holders' CAs from PEM files; a file that holds no certificate is an error.
bool addCertificates(X509_STORE* store, const std::string& file, std::string& error)
{
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    int added = 0;
    // Reads one certificate per round until PEM_read_bio_X509 finds no more. A file that could not
    // be opened gives a null `bio`, skips the loop and ends in the same "no PEM certificate" error
    // as a file without one. The store takes its own reference, so `cert` may be freed each round.
    while (bio) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            error = sslError(("cannot use holder CA " + file).c_str());
            return false;
        }
        ++added;
    }
    ERR_clear_error();   // the end of the file
    if (added == 0) {
        error = "cannot read holder CA " + file + ": no PEM certificate";
        return false;
    }
    return true;
}

} // namespace

// Stops at the first failure with `error` set, and members filled before that stay filled, so
// renew may be called only after a true result. The order matters: the key is compared with the
// certificate already read, and the certificate may go into the store as well.
bool Issuer::load(const std::string& certFile, const std::string& keyFile,
                  const std::vector<std::string>& holderCaFiles, std::string& error)
{
    BioPtr certBio(BIO_new_file(certFile.c_str(), "r"));
    cert_.reset(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert_) {
        error = sslError(("cannot read issuer certificate " + certFile).c_str());
        return false;
    }
    BioPtr keyBio(BIO_new_file(keyFile.c_str(), "r"));
    key_.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key_) {
        error = sslError(("cannot read issuer key " + keyFile).c_str());
        return false;
    }
    // Without this check a mismatched pair would go unnoticed here and produce certificates whose
    // signatures do not verify with the issuer's public key.
    if (X509_check_private_key(cert_.get(), key_.get()) != 1) {
        error = "issuer key does not belong to the issuer certificate";
        return false;
    }
    holderCas_.reset(X509_STORE_new());
    if (!holderCas_) {
        error = sslError("X509_STORE_new");
        return false;
    }
    // A holders' CA need not be a root: trusting it is enough.
    X509_STORE_set_flags(holderCas_.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // With no holder CA files the store gets the issuing certificate itself, so that only
    // certificates it issued can be renewed. Once files are given, the issuer is not added and has
    // to be among them if its own certificates should pass.
    if (holderCaFiles.empty()) {
        if (X509_STORE_add_cert(holderCas_.get(), cert_.get()) != 1) {
            error = sslError("cannot use the issuer as holder CA");
            return false;
        }
    }
    for (const std::string& file : holderCaFiles)
        if (!addCertificates(holderCas_.get(), file, error))
            return false;
    return true;
}

RenewalRequest checkRenewalRequest(const Bytes& requestDer, const Bytes& oldDer, bool acceptVersion0)
{
    RenewalRequest checked;
    // Moves `checked` out together with whatever was parsed so far, so a caller may still read the
    // request's subject after a refusal. `checked` must not be used after this call.
    const auto refuse = [&checked](int status, std::string why) {
        checked.status = status;
        checked.error = std::move(why);
        return std::move(checked);
    };
    const unsigned char* p = requestDer.data();
    checked.request.reset(d2i_X509_REQ(nullptr, &p, static_cast<long>(requestDer.size())));
    // d2i_X509_REQ stops after one complete structure, so comparing `p` with the end of the buffer
    // also refuses a valid request that has extra bytes behind it.
    if (!checked.request || p != requestDer.data() + requestDer.size()) {
        ERR_clear_error();
        checked.request.reset();
        return refuse(-3, "the request is not a PKCS#10 request");
    }
    X509_REQ* const request = checked.request.get();
    // Version 0 passes only with `acceptVersion0`; any other number than 0 or 1 is refused either
    // way.
    if (const long version = X509_REQ_get_version(request); version != 1 && !(acceptVersion0 && version == 0))
        return refuse(-3, "the request's version is " + std::to_string(version) + ", not 1");
    if (const Bytes algorithm = signatureAlgorithmBytes(requestDer); algorithm != sha1WithRsa)
        return refuse(-3, "the request's signature algorithm is " + hex(algorithm)
                              + ", not sha1WithRSAEncryption with NULL parameters (" + hex(sha1WithRsa) + ")");
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request);
    if (!requestKey || X509_REQ_verify(request, requestKey) != 1) {
        ERR_clear_error();
        return refuse(-3, "the request's signature does not verify");
    }
    // The old certificate is looked at only after the request has passed its own checks. A faulty
    // request therefore gives -3 even when the certificate is absent, and -5 means that the
    // request was in order but this input was empty or did not decode.
    p = oldDer.data();
    checked.old.reset(d2i_X509(nullptr, &p, static_cast<long>(oldDer.size())));
    if (!checked.old) {
        ERR_clear_error();
        return refuse(-5, "no certificate to renew came with the request");
    }
    if (EVP_PKEY_eq(X509_get0_pubkey(checked.old.get()), requestKey) != 1)
        return refuse(-3, "the request's key is not the key of the certificate to renew");
    // Decoded names encode to the bytes they came in, so this compares what was sent.
    const Bytes subject = platform::toDer(X509_REQ_get_subject_name(request), i2d_X509_NAME);
    // An empty encoding is refused first, because two failed encodings would otherwise compare as
    // equal.
    if (subject.empty() || subject != platform::toDer(X509_get_subject_name(checked.old.get()), i2d_X509_NAME))
        return refuse(-3, "the request's subject is not the subject of the certificate to renew");
    return checked;
}

Issuer::Result Issuer::renew(const Bytes& requestDer, const Bytes& oldDer, std::uint32_t keyUsage,
                             bool acceptVersion0, EVP_PKEY* issueFor, std::uint32_t issueWithUsage) const
{
    Result result;
    const auto refuse = [&result](int status, std::string why) {
        result.status = status;
        result.error = std::move(why);
        return result;
    };
    const RenewalRequest checked = checkRenewalRequest(requestDer, oldDer, acceptVersion0);
    // Set before the status is looked at, so that the caller can log whose request it was even
    // when it is refused. It stays empty when the request did not parse.
    if (checked.request)
        result.subject = oneLine(X509_REQ_get_subject_name(checked.request.get()));
    if (checked.status != 0)
        return refuse(checked.status, checked.error);
    X509_REQ* const request = checked.request.get();
    X509* const old = checked.old.get();
    EVP_PKEY* const requestKey = X509_REQ_get0_pubkey(request);
    if (const std::string why = verifyAgainst(holderCas_.get(), old); !why.empty())
        return refuse(-3, "the certificate to renew does not verify against the holders' CAs: " + why);
    // The flag has to be tested first: for a certificate without a key usage extension
    // X509_get_key_usage returns all bits set, and the bit test alone would pass.
    if (!(X509_get_extension_flags(old) & EXFLAG_KUSAGE) || !(X509_get_key_usage(old) & keyUsage))
        return refuse(-3, std::string("the certificate to renew lacks the ") + keyUsageName(keyUsage)
                              + " key usage of its slot");

    X509Ptr cert(X509_new());
    unsigned char serialBytes[16];
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1)
        return refuse(-3, sslError("RAND_bytes"));
    // The first byte ends up between 0x40 and 0x7f: 0xff becomes 0x7f and 0x00 becomes 0x40. A set
    // top bit would cost an extra zero byte in DER, and a leading zero byte would be dropped, so
    // the length would vary.
    serialBytes[0] &= 0x7f;
    serialBytes[0] |= 0x40;   // positive, and always 16 bytes long
    BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));

    std::time_t now = std::time(nullptr);
    std::tm until {};
    gmtime_r(&now, &until);
    // Adds two calendar years, and timegm normalizes a day that does not exist: 29 February 2028
    // leads to 1 March 2030.
    until.tm_year += 2;
    const std::time_t end = timegm(&until);

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert_.get(), cert.get(), nullptr, nullptr, 0);
    // The chain stops at the first step that fails. Its order counts: the public key must be set
    // before the subject key identifier, which is a hash of it, and the signature comes last
    // because it covers everything set before. "keyid:always" makes the issuing fail when the
    // issuer's key identifier cannot be had. X509_sign returns the signature's size, hence the
    // comparison with 0.
    const bool ok = X509_set_version(cert.get(), X509_VERSION_3)
        && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))
        && X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()))
        && X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request))
        && X509_set_pubkey(cert.get(), issueFor ? issueFor : requestKey)
        && ASN1_TIME_set(X509_getm_notBefore(cert.get()), now)
        && ASN1_TIME_set(X509_getm_notAfter(cert.get()), end)
        && (issueWithUsage ? addExtension(cert.get(), &ctx, NID_key_usage,
                                          issueWithUsage == KU_NON_REPUDIATION ? "critical,nonRepudiation"
                                                                               : "critical,digitalSignature")
                           : copyExtension(cert.get(), old, NID_key_usage))
        && copyExtension(cert.get(), old, NID_subject_alt_name)
        && addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash")
        && addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")
        && X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0;
    if (!ok)
        return refuse(-3, sslError("issuing failed"));
    result.certificate = platform::toDer(cert.get(), i2d_X509);
    if (result.certificate.empty())
        return refuse(-3, sslError("encoding the certificate failed"));
    return result;
}

std::string base64Lines(const Bytes& data)
{
    std::string out;
    // 57 bytes become exactly 76 characters, and with the terminating zero that EVP_EncodeBlock
    // writes they fit in `line`. As 57 is a multiple of 3, padding can only occur in the last
    // line: 60 bytes give a line of 76 characters and one of 4.
    for (size_t at = 0; at < data.size(); at += 57) {
        const size_t n = std::min<size_t>(57, data.size() - at);
        unsigned char line[80];
        const int written = EVP_EncodeBlock(line, data.data() + at, static_cast<int>(n));
        out.append(reinterpret_cast<char*>(line), static_cast<size_t>(written));
        out += '\n';
    }
    return out;
}

bool base64Read(const std::string& text, Bytes& out)
{
    std::string compact;
    for (unsigned char c : text)
        if (!std::isspace(c))
            compact += static_cast<char>(c);
    out.clear();
    // Empty or blank text is valid and gives no bytes; a caller that needs a value has to test for
    // that itself.
    if (compact.empty())
        return true;
    if (compact.size() % 4 != 0)
        return false;
    // Four characters stand for three bytes, so this is the most that decoding can write, with
    // padded positions included. EVP_DecodeBlock needs the room in advance, as it takes no output
    // size.
    out.resize(compact.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                  static_cast<int>(compact.size()));
    if (n < 0)
        return false;
    size_t padding = 0;
    for (size_t i = compact.size(); i > 0 && compact[i - 1] == '='; --i)
        ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return true;
}

} // namespace testca
