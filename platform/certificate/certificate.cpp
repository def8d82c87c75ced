/*
 * Decodes one DER certificate twice: OpenSSL gives the structure for names, dates and extensions,
 * while a small element reader cuts out the exact bytes of the serial, names and key info.
 * createCertificateContext runs both and returns a context only if both accept the whole input;
 * otherwise it returns null and an error code. The results are kept in Impl, which the query
 * methods read. Text queries end in toUtf8, where a missing or unconvertible value becomes an
 * empty string.
 */
#include "platform/certificate/certificate.h"

#include "platform/certificate/opensslptr.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

namespace platform {

namespace {

using X509Ptr = OpenSslPtr<X509, X509_free>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;

const char* const emailOid = "1.2.840.113549.1.9.1";

// One DER element: tag, content and the whole element's extent.
struct Tlv {
    // The pointers borrow from the buffer being read, so an element must not outlive it; bytes()
    // makes an owned copy.
    unsigned char tag = 0;
    const unsigned char* begin = nullptr;
    const unsigned char* content = nullptr;
    std::size_t contentLength = 0;
    std::size_t totalLength() const { return std::size_t(content - begin) + contentLength; }
    Bytes bytes() const { return Bytes(begin, begin + totalLength()); }
};

// Truncated means the input ends too early, malformed that the header itself is not accepted;
// createCertificateContext reports the two under different codes.
enum class TlvStatus { ok, truncated, malformed };

// Reads one definite-length element with a single-byte tag from [p, end).
TlvStatus readTlv(const unsigned char*& p, const unsigned char* end, Tlv& out)
{
    // On success p ends up just past the element, ready for the next one. On failure p may have
    // moved and out may be half filled, so callers give up at once.
    out.begin = p;
    if (end - p < 2)
        return TlvStatus::truncated;
    out.tag = *p++;
    // Five set low bits announce a tag number that continues in further bytes, which this reader
    // does not take.
    if ((out.tag & 0x1f) == 0x1f)
        return TlvStatus::malformed;
    std::size_t length = *p++;
    // With the high bit set, the low seven bits count the length bytes that follow. For 30 82 01
    // 0a, count is 2 and the loop builds 0x010a, or 266 content bytes after a 4-byte header.
    // Capping count one below the size of size_t keeps the shift from overflowing.
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        if (count == 0 || count > sizeof(std::size_t) - 1)
            return TlvStatus::malformed; // indefinite or absurd length
        if (std::size_t(end - p) < count)
            return TlvStatus::truncated;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | *p++;
    }
    // Compares against the room left instead of forming p + length, which a huge length could
    // carry outside the buffer.
    if (std::size_t(end - p) < length)
        return TlvStatus::truncated;
    out.content = p;
    out.contentLength = length;
    p += length;
    return TlvStatus::ok;
}

std::string toUtf8(const ASN1_STRING* value)
{
    if (!value)
        return {};
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return {};
    // Built from the returned length, so zero bytes inside the value are kept. The buffer was
    // allocated by OpenSSL and has to go back through OPENSSL_free.
    std::string text(reinterpret_cast<const char*>(utf8), std::size_t(length));
    OPENSSL_free(utf8);
    return text;
}

std::string firstAttribute(const X509_NAME* name, const ASN1_OBJECT* oid)
{
    if (!name || !oid)
        return {};
    // Starting from -1 includes entry 0; if the attribute occurs more than once, the first one
    // wins.
    const int index = X509_NAME_get_index_by_OBJ(name, oid, -1);
    if (index < 0)
        return {};
    return toUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

std::string firstAttribute(const X509_NAME* name, const char* oidText)
{
    // The 1 accepts only dotted numbers, not names such as "CN". Text that does not parse gives
    // null, which the other overload answers with an empty string.
    const auto oid = makeOpenSslPtr<ASN1_OBJECT_free>(OBJ_txt2obj(oidText, 1));
    return firstAttribute(name, oid.get());
}

} // namespace

// Filled once by createCertificateContext. The byte fields are copies, so the caller's input
// buffer may go away afterwards.
struct CertificateContext::Impl {
    X509Ptr x509;
    Bytes encoded;
    Bytes subject;
    Bytes issuer;
    Bytes publicKeyInfo;
    Bytes serial; // least significant byte first
    Bytes serialDer; // the INTEGER as encoded, tag and length included
    std::time_t notBefore = 0;
    std::time_t notAfter = 0;
    // First byte of the key-usage bit string, whose bit 0 is the highest: digitalSignature is
    // 0x80, nonRepudiation 0x40. A ninth bit, decipherOnly, would fall in the second byte and is
    // not kept.
    unsigned char keyUsage = 0;
    bool keyUsagePresent = false;
    bool ca = false;

    GeneralNamesPtr altNames(bool issuerSide) const
    {
        GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
            x509.get(), issuerSide ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr)));
        if (!names)
            ERR_clear_error(); // an unreadable extension counts as none
        return names;
    }

    // The name to search: the certificate's own, or when that is empty the first directory
    // name of the matching alternative-name extension (kept alive through `holder`).
    const X509_NAME* searchName(bool issuerSide, GeneralNamesPtr& holder) const
    {
        const X509_NAME* name = issuerSide ? X509_get_issuer_name(x509.get()) : X509_get_subject_name(x509.get());
        if (X509_NAME_entry_count(name) > 0)
            return name;
        holder = altNames(issuerSide);
        for (int i = 0; holder && i < sk_GENERAL_NAME_num(holder.get()); ++i) {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(holder.get(), i);
            if (entry->type == GEN_DIRNAME)
                return entry->d.directoryName;
        }
        // Falls back to the empty name, not to null, so lookups on it simply find nothing.
        return name;
    }

    std::string firstRfc822Name(bool issuerSide) const
    {
        const GeneralNamesPtr names = altNames(issuerSide);
        for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
            if (entry->type == GEN_EMAIL)
                return toUtf8(entry->d.rfc822Name);
        }
        return {};
    }
};

CertificateContext::CertificateContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined where Impl is complete, as deleting it through unique_ptr requires.
CertificateContext::~CertificateContext() = default;

// These accessors return references into Impl, valid only as long as the context lives.
const Bytes& CertificateContext::encoded() const { return impl_->encoded; }
const Bytes& CertificateContext::subjectBlob() const { return impl_->subject; }
const Bytes& CertificateContext::issuerBlob() const { return impl_->issuer; }
const Bytes& CertificateContext::publicKeyInfoBlob() const { return impl_->publicKeyInfo; }
const Bytes& CertificateContext::serialNumber() const { return impl_->serial; }
const Bytes& CertificateContext::serialNumberDer() const { return impl_->serialDer; }
std::time_t CertificateContext::notBefore() const { return impl_->notBefore; }
std::time_t CertificateContext::notAfter() const { return impl_->notAfter; }

// A zero byte alone is ambiguous: `present` tells a missing extension from one that sets no bits.
// It may be null if the caller does not care.
unsigned char CertificateContext::keyUsageByte(bool* present) const
{
    if (present)
        *present = impl_->keyUsagePresent;
    return impl_->keyUsage;
}

bool CertificateContext::isCa() const { return impl_->ca; }

// Compares the same side of both certificates, issuer with issuer or subject with subject, so it
// does not tell whether one issued the other. X509_NAME_cmp works on canonical forms, in which
// letter case does not count.
bool CertificateContext::sameName(const CertificateContext& other, bool issuer) const
{
    const auto name = [issuer](const CertificateContext& of) {
        return issuer ? X509_get_issuer_name(of.impl_->x509.get()) : X509_get_subject_name(of.impl_->x509.get());
    };
    const bool same = X509_NAME_cmp(name(*this), name(other)) == 0;
    ERR_clear_error();
    return same;
}

std::string CertificateContext::attributeString(const char* oid, bool issuer) const
{
    if (!oid)
        return {};
    // Must outlive the lookup, since the name found may lie inside it. The alternative name is
    // used only when the certificate's own name is empty, not when it merely lacks this attribute.
    GeneralNamesPtr holder;
    return firstAttribute(impl_->searchName(issuer, holder), oid);
}

std::string CertificateContext::emailString(bool issuer) const
{
    // The alternative-name address takes precedence; the e-mail attribute is then sought in the
    // certificate's own name only.
    std::string email = impl_->firstRfc822Name(issuer);
    if (email.empty()) {
        const X509_NAME* name = issuer ? X509_get_issuer_name(impl_->x509.get()) : X509_get_subject_name(impl_->x509.get());
        email = firstAttribute(name, emailOid);
    }
    return email;
}

std::string CertificateContext::simpleDisplayName(bool issuer) const
{
    GeneralNamesPtr holder;
    const X509_NAME* name = impl_->searchName(issuer, holder);
    // Common name, organizational unit, organization, then e-mail attribute: the first non-empty
    // one wins. A name holding just a country and an organization shows the organization.
    for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", emailOid}) {
        if (std::string text = firstAttribute(name, oid); !text.empty())
            return text;
    }
    if (std::string email = impl_->firstRfc822Name(issuer); !email.empty())
        return email;
    // Last resort: the first entry of whatever type, so a name with only a country still shows
    // something.
    if (name && X509_NAME_entry_count(name) > 0)
        return toUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
    return {};
}

// Parts come out in reverse of their encoded order: C=XX, O=Example, CN=Test prints as "CN=Test,
// O=Example, C=XX". The separator flags form one number, not independent bits, so the old value is
// masked out first: 1 combined with 2 would read as 3, the semicolon style.
std::string CertificateContext::distinguishedName(bool issuer) const
{
    const X509_NAME* name = issuer ? X509_get_issuer_name(impl_->x509.get()) : X509_get_subject_name(impl_->x509.get());
    const auto out = makeOpenSslPtr<BIO_free>(BIO_new(BIO_s_mem()));
    // RFC 2253 order and escaping, but readable: ", " between parts and UTF-8 left as it is.
    const unsigned long flags = (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC;
    if (!out || X509_NAME_print_ex(out.get(), name, 0, flags) < 0) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    // The data still belongs to the BIO and has no terminating zero, so it is copied by length
    // before `out` is released.
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, std::size_t(length)) : std::string();
}

namespace {

void fail(int* lastError, int code)
{
    // Leave no decoder errors queued for the next OpenSSL user (the TLS layer reads them).
    ERR_clear_error();
    if (lastError)
        *lastError = code;
}

// Finds the exact encodings of the fields inside the to-be-signed part.
bool splitFields(const Tlv& certificate, CertificateContext::Impl& impl)
{
    const unsigned char* p = certificate.content;
    const unsigned char* end = p + certificate.contentLength;
    Tlv tbs;
    if (readTlv(p, end, tbs) != TlvStatus::ok || tbs.tag != 0x30)
        return false;
    // Narrows the window to the signed part, so no field read below can run on into the signature
    // that follows it.
    p = tbs.content;
    end = tbs.content + tbs.contentLength;
    Tlv field;
    if (readTlv(p, end, field) != TlvStatus::ok)
        return false;
    // The version is left out when it has its default, v1; the first element is then already the
    // serial. Otherwise 0xa0 is stepped over and the next element takes its place.
    if (field.tag == 0xa0 && readTlv(p, end, field) != TlvStatus::ok) // explicit version
        return false;
    if (field.tag != 0x02)
        return false;
    // For 02 02 00 80, serialDer keeps all four bytes while serial becomes 80 00 once reversed:
    // the leading sign byte stays, now at the end.
    impl.serialDer.assign(field.begin, field.content + field.contentLength);
    impl.serial.assign(field.content, field.content + field.contentLength);
    std::reverse(impl.serial.begin(), impl.serial.end());

    Tlv signature, issuer, validity, subject, publicKeyInfo;
    // The order is fixed by X.509 and each of the five is a SEQUENCE. Signature and validity are
    // read only to get past them; whatever follows the key info is left to OpenSSL.
    for (Tlv* next : {&signature, &issuer, &validity, &subject, &publicKeyInfo}) {
        if (readTlv(p, end, *next) != TlvStatus::ok || next->tag != 0x30)
            return false;
    }
    impl.issuer = issuer.bytes();
    impl.subject = subject.bytes();
    impl.publicKeyInfo = publicKeyInfo.bytes();
    return true;
}

} // namespace

CertContextPtr createCertificateContext(const unsigned char* data, std::size_t length, int* lastError)
{
    if (!data || length == 0) {
        fail(lastError, certErrorEndOfData);
        return nullptr;
    }
    // Only a wrong first byte gives certErrorBadTag; a wrong tag deeper inside counts as corrupt.
    if (data[0] != 0x30) {
        fail(lastError, certErrorBadTag);
        return nullptr;
    }
    try {
        const unsigned char* p = data;
        const unsigned char* const end = data + length;
        Tlv outer;
        switch (readTlv(p, end, outer)) {
        case TlvStatus::truncated:
            fail(lastError, certErrorEndOfData);
            return nullptr;
        case TlvStatus::malformed:
            fail(lastError, certErrorCorrupt);
            return nullptr;
        case TlvStatus::ok:
            break;
        }
        // Exactly one certificate: anything after it is refused.
        if (p != end || outer.totalLength() > std::size_t(LONG_MAX)) {
            fail(lastError, certErrorCorrupt);
            return nullptr;
        }

        auto impl = std::make_unique<CertificateContext::Impl>();
        const unsigned char* q = data;
        // d2i_X509 advances the pointer it is given, hence the separate q. Its length parameter is
        // a long, which is why larger input was refused above.
        impl->x509.reset(d2i_X509(nullptr, &q, long(length)));
        // Both decoders must end exactly at the end of the input, so the copied bytes and the
        // OpenSSL structure describe the same certificate.
        if (!impl->x509 || q != end || !splitFields(outer, *impl)) {
            fail(lastError, certErrorCorrupt);
            return nullptr;
        }
        impl->encoded.assign(data, end);

        struct tm notBefore {}, notAfter {};
        if (ASN1_TIME_to_tm(X509_get0_notBefore(impl->x509.get()), &notBefore) != 1
            || ASN1_TIME_to_tm(X509_get0_notAfter(impl->x509.get()), &notAfter) != 1) {
            fail(lastError, certErrorCorrupt);
            return nullptr;
        }
        // The decoded times are in UTC; mktime would shift them by the local time zone.
        impl->notBefore = timegm(&notBefore);
        impl->notAfter = timegm(&notAfter);

        // An unreadable or repeated key-usage extension counts as none, as for the store.
        const auto usage = makeOpenSslPtr<ASN1_BIT_STRING_free>(static_cast<ASN1_BIT_STRING*>(
            X509_get_ext_d2i(impl->x509.get(), NID_key_usage, nullptr, nullptr)));
        if (usage) {
            impl->keyUsagePresent = true;
            // An empty bit string has no first byte to read; it counts as present with no usage
            // set.
            impl->keyUsage = ASN1_STRING_length(usage.get()) > 0 ? ASN1_STRING_get0_data(usage.get())[0] : 0;
        }
        const std::uint32_t flags = X509_get_extension_flags(impl->x509.get());
        // Either basic constraints or the certificate-signing usage makes it a CA. EXFLAG_KUSAGE
        // has to be tested first, because X509_get_key_usage returns all bits set when the
        // extension is absent.
        impl->ca = (flags & EXFLAG_CA)
            || ((flags & EXFLAG_KUSAGE) && (X509_get_key_usage(impl->x509.get()) & KU_KEY_CERT_SIGN));
        // Extensions that failed to decode may have queued errors although the certificate is
        // accepted.
        ERR_clear_error();

        if (lastError)
            *lastError = 0;
        return CertContextPtr(new CertificateContext(std::move(impl)));
    } catch (...) {
        // No exception leaves this function: even running out of memory is reported as corrupt,
        // with null returned.
        fail(lastError, certErrorCorrupt);
        return nullptr;
    }
}

} // namespace platform
