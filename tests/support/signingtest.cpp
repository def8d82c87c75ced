/*
 * Plays scripted PIN answers, finds certificate requests in traced messages, makes certificates
 * and judges requests. A test typically narrows the messages to the last run, decodes a request
 * from them by its prefix and hands the DER to the checks against the card's certificate.
 * Certificates come about in two ways: built up from nothing around a given name and key, or
 * decoded from an existing one and altered. Both give empty bytes when a step fails, and both can
 * sign with one throwaway key shared by the whole process.
 */
#include "support/signingtest.h"

#include "app/renewal/base64.h"

#include "platform/certificate/der.h"
#include "platform/certificate/opensslptr.h"
#include "testca/issuer.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <regex>

using platform::Bytes;
using platform::OpenSslPtr;
using platform::toDer;

namespace signingtest {

namespace {

using X509Ptr = OpenSslPtr<X509, X509_free>;
using RequestPtr = OpenSslPtr<X509_REQ, X509_REQ_free>;
using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using BitStringPtr = OpenSslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free>;

KeyPtr publicKeyOf(const platform::CertContextPtr& certificate)
{
    const Bytes& info = certificate->publicKeyInfoBlob();
    // d2i functions move the pointer they are given, so they get a copy. A blob that does not
    // parse gives a null key, which the callers check.
    const unsigned char* p = info.data();
    return KeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(info.size())));
}

RequestPtr parseRequest(const Bytes& der)
{
    const unsigned char* p = der.data();
    RequestPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509_REQ stops after one DER structure and leaves p there. With a 700-byte request and
    // one stray byte behind it, p stands at 700 of 701 and the result is null.
    return p == der.data() + der.size() ? std::move(request) : nullptr;
}

} // namespace

bool ScriptedPrompt::askPin(const platform::PinRequest& request, platform::SecretBuffer& pin)
{
    // Recorded before the script is consulted, so a prompt that was not expected shows up in
    // `asked` too.
    asked.push_back(request);
    if (answers.empty()) {
        ADD_FAILURE() << "PIN prompt not expected";
        return false;
    }
    // A copy, because pop_front destroys the element. An empty string is still an answer (a PIN of
    // length 0); just the missing value means Cancel.
    const std::optional<std::string> answer = answers.front();
    answers.pop_front();
    if (!answer)
        return false;
    pin.assign(answer->data(), answer->size());
    return true;
}

void ScriptedPrompt::showLocked(const platform::PinRequest& request)
{
    lockedShown.push_back(request);
}

std::vector<std::string> lastRun(const std::vector<std::string>& messages)
{
    // Searches from the back. With the marker at indexes 1 and 3 of five messages, the hit is
    // index 3, its base() is index 4, and std::prev leads back to 3, so the marker itself is part
    // of the result.
    const auto start = std::find(messages.rbegin(), messages.rend(), "Let's do some renewal business...");
    return start == messages.rend() ? std::vector<std::string>{}
                                    : std::vector<std::string>(std::prev(start.base()), messages.end());
}

bool has(const std::vector<std::string>& messages, const std::string& pattern)
{
    const std::regex expression(pattern);
    // regex_match must cover the whole message, so a pattern for a part of it needs ".*" around
    // it; the dot does not match a line break.
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return std::regex_match(m, expression); });
}

Bytes requestFrom(const std::vector<std::string>& messages, const std::string& prefix)
{
    for (const std::string& message : messages) {
        // rfind from position 0 can match at the very start alone, which makes it a prefix test.
        // The first message with the prefix decides: if its text does not decode, later ones are
        // not tried.
        if (message.rfind(prefix, 0) != 0)
            continue;
        const std::string text = message.substr(prefix.size());
        // Base64 makes at most 3 bytes of 4 characters, so the text's length is room enough: 8
        // characters give up to 6 bytes, and the resize below cuts off the rest.
        Bytes der(text.size());
        std::size_t written = 0;
        if (base64Decode(text.data(), text.size(), der.data(), der.size(), &written) != 0)
            return {};
        der.resize(written);
        return der;
    }
    return {};
}

namespace {

// A certificate for `subjectAndKeyOf`'s name and key with the given first key-usage byte,
// signed by `issuerKey` in the name of `issuerName`.
Bytes issue(const platform::CertContextPtr& subjectAndKeyOf, unsigned char keyUsage, EVP_PKEY* issuerKey,
            const X509_NAME* issuerName)
{
    KeyPtr subjectKey = publicKeyOf(subjectAndKeyOf);
    X509Ptr x509(X509_new());
    const Bytes& subject = subjectAndKeyOf->subjectBlob();
    const unsigned char* p = subject.data();
    NamePtr subjectName(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())));
    BitStringPtr usage(ASN1_BIT_STRING_new());
    // Bit 0 of a key usage is the highest bit of its first byte. 0xC0 sets bits 0 and 1
    // (digitalSignature and nonRepudiation), 0x40 sets bit 1 alone.
    for (int bit = 0; bit < 8; ++bit)
        if (keyUsage & (0x80 >> bit))
            ASN1_BIT_STRING_set_bit(usage.get(), bit, 1);
    // The null checks lead the chain, so no later call sees a missing object; a CA file that could
    // not be read ends here as empty bytes. Version 2 is the encoding of X.509 v3, which
    // extensions require. The key usage is marked critical, and signing comes last because the
    // signature covers all the fields set before it.
    if (!issuerKey || !issuerName || !subjectKey || !x509 || !subjectName || !usage || !X509_set_version(x509.get(), 2)
        || !ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 4242) || !X509_set_subject_name(x509.get(), subjectName.get())
        || !X509_set_issuer_name(x509.get(), issuerName) || !X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0)
        || !X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400L * 365) || !X509_set_pubkey(x509.get(), subjectKey.get())
        || !X509_add1_ext_i2d(x509.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT)
        || !X509_sign(x509.get(), issuerKey, EVP_sha256()))
        return {};
    return toDer(x509.get(), i2d_X509);
}

// The key of the certificates made here that name an issuer without one; made once, as
// making a key takes long.
EVP_PKEY* throwawayKey()
{
    // The static pointer owns the key; callers borrow it and must not free it. If generation
    // fails, it stays null for the rest of the process, and both ways of making a certificate then
    // return empty bytes.
    static const KeyPtr key(EVP_RSA_gen(2048));
    return key.get();
}

} // namespace

Bytes issueCertificate(const platform::CertContextPtr& subjectAndKeyOf, unsigned char keyUsage)
{
    NamePtr issuerName(X509_NAME_new());
    X509_NAME_add_entry_by_txt(issuerName.get(), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Kestrova Reissue Test CA"), -1, -1, 0);
    return issue(subjectAndKeyOf, keyUsage, throwawayKey(), issuerName.get());
}

Bytes issueCertificate(const platform::CertContextPtr& subjectAndKeyOf, unsigned char keyUsage,
                       const std::string& issuerCertificateFile, const std::string& issuerKeyFile)
{
    BioPtr certificateBio(BIO_new_file(issuerCertificateFile.c_str(), "r"));
    BioPtr keyBio(BIO_new_file(issuerKeyFile.c_str(), "r"));
    // A file that cannot be opened or parsed becomes a null pointer here and is turned into empty
    // bytes by issue().
    X509Ptr issuer(certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr) : nullptr);
    KeyPtr issuerKey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The name belongs to `issuer`, which lives until the call is over; X509_set_issuer_name takes
    // a copy.
    return issue(subjectAndKeyOf, keyUsage, issuerKey.get(), issuer ? X509_get_subject_name(issuer.get()) : nullptr);
}

Bytes reissue(const platform::CertContextPtr& old, const Reissue& changes)
{
    EVP_PKEY* const signer = throwawayKey();
    // Counted up before use, so the first copy gets 0x4b0001 and later ones in the same process
    // get other serials.
    static long serial = 0x4b0000;
    const unsigned char* p = old->encoded().data();
    const X509Ptr x509(d2i_X509(nullptr, &p, long(old->encoded().size())));
    if (!x509 || !signer)
        return {};
    // An empty name counts as success and leaves the copy's own in place. Otherwise the entire
    // name is replaced by a single CN, not just the CN within it.
    const auto named = [&](const std::string& cn, int (*set)(X509*, const X509_NAME*)) {
        const NamePtr name(X509_NAME_new());
        return cn.empty()
            || (name && X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0)
                && set(x509.get(), name.get()));
    };
    const auto replaced = [&](int nid, const std::string& value) {
        if (value.empty())
            return true;
        // X509_add_ext appends without looking for one of the same kind, so the old extension goes
        // first, or the certificate would carry two. X509_delete_ext hands the removed extension
        // over to the caller, who frees it.
        if (const int at = X509_get_ext_by_NID(x509.get(), nid, -1); at >= 0)
            X509_EXTENSION_free(X509_delete_ext(x509.get(), at));
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, x509.get(), x509.get(), nullptr, nullptr, 0);
        const OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(
            X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
        return extension && X509_add_ext(x509.get(), extension.get(), -1) == 1;
    };
    const std::time_t now = std::time(nullptr);
    // Each step runs only if the one before succeeded, and the signature comes after all changes,
    // since a later one would invalidate it. The times are offsets from now: the default notBefore
    // of -60 makes the copy valid since a minute ago, and a negative notAfter makes it expired.
    const bool made = ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), ++serial)
        && named(changes.holder, X509_set_subject_name) && named(changes.issuer, X509_set_issuer_name)
        && ASN1_TIME_set(X509_getm_notBefore(x509.get()), now + std::time_t(changes.notBefore))
        && ASN1_TIME_set(X509_getm_notAfter(x509.get()), now + std::time_t(changes.notAfter))
        && replaced(NID_basic_constraints, changes.basicConstraints) && replaced(NID_key_usage, changes.keyUsage)
        && X509_sign(x509.get(), signer, EVP_sha256()) > 0;
    return made ? toDer(x509.get(), i2d_X509) : Bytes{};
}

::testing::AssertionResult isRequestFor(const Bytes& der, const platform::CertContextPtr& certificate)
{
    // First what the test CA refuses, then what a CA may let pass.
    const testca::RenewalRequest checked = testca::checkRenewalRequest(der, certificate->encoded());
    if (checked.status != 0)
        return ::testing::AssertionFailure() << checked.error;
    // Borrowed from `checked`, which has to outlive it.
    X509_REQ* const request = checked.request.get();
    // Compared as DER, not as text: the same name in another ASN.1 string type counts as
    // different.
    if (toDer(X509_REQ_get_subject_name(request), i2d_X509_NAME) != certificate->subjectBlob())
        return ::testing::AssertionFailure() << "subject differs";
    if (toDer(X509_REQ_get_X509_PUBKEY(request), i2d_X509_PUBKEY) != certificate->publicKeyInfoBlob())
        return ::testing::AssertionFailure() << "public-key info differs";
    // The certificate's own bytes stand in the request unchanged.
    for (const Bytes* blob : {&certificate->subjectBlob(), &certificate->publicKeyInfoBlob()})
        if (std::search(der.begin(), der.end(), blob->begin(), blob->end()) == der.end())
            return ::testing::AssertionFailure() << "a blob of the certificate is not in the request byte for byte";
    if (X509_REQ_get_attr_count(request) != 0)
        return ::testing::AssertionFailure() << "attributes present";
    return ::testing::AssertionSuccess();
}

bool signedBy(const Bytes& der, const platform::CertContextPtr& certificate)
{
    const RequestPtr request = parseRequest(der);
    const KeyPtr key = publicKeyOf(certificate);
    // The comparison with 1 matters, as X509_REQ_verify reports errors with a negative number,
    // which would otherwise count as true. Bytes that are not exactly one request give false.
    return request && key && X509_REQ_verify(request.get(), key.get()) == 1;
}

} // namespace signingtest
