/*
 * Gives each test its own copy of a virtual smart card and its own environment, and makes and
 * checks the certificates and requests that renewal works with. SetUp lays out a temporary
 * directory, points the environment at it and enters its work directory; TearDown finalizes the
 * PKCS#11 module first and then undoes these settings in reverse. A typical path issues a
 * certificate, puts it on the card with replaceCertificate, then reads what a run wrote to the
 * trace through lastRun and requestFrom and hands the decoded request to isRequestFor. Failures to
 * parse or build come back as null pointers or empty byte vectors, which the callers have to test.
 */
#include "cardfixture.h"

#include "app/renewal/base64.h"

#include "platform/certificate/opensslptr.h"
#include "smartcard/pkcs11loader.h"
#include "smartcard/profilestring.h"
#include "support/tracelog.h"
#include "support/virtualcard.h"

#include <QProcess>
#include <QStringList>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using platform::Bytes;
using platform::OpenSslPtr;

namespace signingtest {

namespace {

using X509Ptr = OpenSslPtr<X509, X509_free>;
using RequestPtr = OpenSslPtr<X509_REQ, X509_REQ_free>;
using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using BitStringPtr = OpenSslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free>;

// The encoder runs once with a null output to learn the length and once to write. An empty result
// means that it failed, as no DER value has zero bytes.
template <class T, class Encode>
Bytes toDer(const T* value, Encode encode)
{
    const int length = encode(value, nullptr);
    if (length <= 0)
        return {};
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    encode(value, &p);
    return der;
}

// Reads the key from the certificate's stored public-key info; null when OpenSSL cannot parse it.
// The certificate itself must not be null.
KeyPtr publicKeyOf(const platform::CertContextPtr& certificate)
{
    const Bytes& info = certificate->publicKeyInfoBlob();
    const unsigned char* p = info.data();
    return KeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(info.size())));
}

RequestPtr parseRequest(const Bytes& der)
{
    const unsigned char* p = der.data();
    RequestPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    // d2i stops at the end of the first DER value and leaves p there. A request with even one byte
    // after it is refused, which a plain null check would let through.
    return p == der.data() + der.size() ? std::move(request) : nullptr;
}

// The signature's AlgorithmIdentifier as it stands in the request's bytes (a decoded and
// re-encoded one would hide how it was written); empty when the DER does not hold one.
Bytes signatureAlgorithmBytes(const Bytes& der)
{
    // Walks the outer SEQUENCE by hand. ASN1_get_object moves p past a header and sets `length` to
    // the size of the content; bit 0x80 in its result reports a bad header or a content longer
    // than the bytes left, so the pointer sums below stay inside `der`.
    const unsigned char* p = der.data();
    long length = 0;
    int tag = 0, tagClass = 0;
    if (ASN1_get_object(&p, &length, &tag, &tagClass, static_cast<long>(der.size())) & 0x80)
        return {};
    const unsigned char* const end = p + length;
    if (ASN1_get_object(&p, &length, &tag, &tagClass, end - p) & 0x80) // the request info
        return {};
    // Steps over the content of the request info; the next element is the signature algorithm.
    p += length;
    // Kept before the header is read, so that the result includes the header. For an element that
    // starts 30 0d, p ends up 2 bytes further on and the result has 2 + 13 = 15 bytes.
    const unsigned char* const start = p;
    if (p >= end || ASN1_get_object(&p, &length, &tag, &tagClass, end - p) & 0x80)
        return {};
    return Bytes(start, p + length);
}

std::string hexText(const Bytes& bytes)
{
    std::string out;
    // Two digits and the NUL that snprintf adds. The format keeps a leading zero, so the byte 5
    // gives "05".
    char digits[3];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}


} // namespace

// Answers from a queue, one entry per prompt. An entry without a value plays a user who cancels;
// an empty queue fails the test, so a test has to script exactly the prompts it expects. The
// request is recorded in either case.
bool ScriptedPrompt::askPin(const platform::PinRequest& request, platform::SecretBuffer& pin)
{
    asked.push_back(request);
    if (answers.empty()) {
        ADD_FAILURE() << "PIN prompt not expected";
        return false;
    }
    // A copy, because pop_front destroys the entry.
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

void CardTest::SetUp()
{
    std::string why;
    card = testutil::VirtualCard::shared(&why);
    ASSERT_TRUE(card) << why;
    module = card->module();
    // Tests delete and replace certificates on the card. On a copy of the tokens this does not
    // reach the shared card that the next test starts from.
    const std::string conf = card->copyTokensTo(dir.path() / "card");
    work = dir.path() / "work";
    fs::create_directories(work / "log");
    fs::create_directories(dir.path() / "machine");
    fs::create_directories(dir.path() / "home");
    // Copied to where the test will run, so useInjectingModule can overwrite it without touching
    // the original.
    fs::copy_file(card->libp11Ini(), work / "libp11.ini");
    setEnv("SOFTHSM2_CONF", conf);
    // The two configuration directories are empty at the start, so settings of the machine or user
    // running the tests play no part. registerProvider writes into the first of them.
    setEnv("XDG_CONFIG_DIRS", (dir.path() / "machine").string());
    setEnv("XDG_CONFIG_HOME", (dir.path() / "home").string());
    // Renewed certificates are saved below the data directory.
    setEnv("XDG_DATA_HOME", (dir.path() / "data").string());
    // Unset, so that a value from outside does not inject anything into a test that has not asked
    // for it.
    setEnv("KESTROVA_INJECT", std::nullopt);
    // Has to follow the creation of the directory it enters.
    cwd_ = std::make_unique<testutil::ScopedCwd>(work);
}

void CardTest::TearDown()
{
    // The next test loads the module afresh for its own tokens.
    if (isPKCS11Initialized())
        C_Finalize(nullptr);
    // The working directory was changed after the environment in SetUp, so it is restored before
    // it.
    cwd_.reset();
    // Last set, first restored.
    while (!env_.empty())
        env_.pop_back();
}

// A variable may be set more than once in a test: SetUp unsets KESTROVA_INJECT and
// useInjectingModule sets it. Each call adds its own guard, and undoing them from the last to the
// first ends at the value from before the test.
void CardTest::setEnv(const char* name, const std::optional<std::string>& value)
{
    env_.push_back(std::make_unique<testutil::ScopedEnv>(name, value));
}

void CardTest::registerProvider(const std::string& name, const std::string& kind, int type)
{
    // Goes through the real registry program, which gets the test's machine directory as its last
    // argument, the same one that SetUp put into XDG_CONFIG_DIRS.
    const testutil::ProgramRun run = testutil::runProgram(
        QStringLiteral(KESTROVA_REGISTRY_TOOL),
        {QStringLiteral("provider"), QStringLiteral("--name"), QString::fromStdString(name), QStringLiteral("--kind"),
         QString::fromStdString(kind), QStringLiteral("--type"), QString::number(type),
         QString::fromStdString((dir.path() / "machine").string())});
    ASSERT_TRUE(run.succeeded()) << run.report() << run.out;
}

// False means that the injecting module was not configured into the build or is not on disk;
// nothing has been changed then, and the caller can skip its test.
bool CardTest::useInjectingModule(const std::string& items)
{
#ifdef KESTROVA_INJECT_P11
    if (!std::filesystem::exists(KESTROVA_INJECT_P11))
        return false;
    // Replaces the ini file copied by SetUp. The stream is a temporary, so the file is written and
    // closed by the end of this statement.
    std::ofstream(work / "libp11.ini", std::ios::trunc) << "[SmartCardDynLoad]\nLibrary1=" KESTROVA_INJECT_P11 "\n";
    // The injecting module takes the card's place in the ini file, so the path of the card's own
    // module is passed on to it here.
    setEnv("KESTROVA_INJECT_TARGET", module);
    setEnv("KESTROVA_INJECT", items);
    return true;
#else
    (void)items;
    return false;
#endif
}

void CardTest::initLibrary()
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
}

// May be called when the library is not initialised; it then does nothing.
void CardTest::finalizeLibrary()
{
    if (isPKCS11Initialized())
        C_Finalize(nullptr);
}

// Reads the card's PEM file for the role, not the token, so it works without the library. Null
// when the file is missing or holds no certificate.
platform::CertContextPtr CardTest::certificate(const std::string& role) const
{
    BioPtr bio(BIO_new_file((card->dir() / (role + ".pem")).c_str(), "r"));
    X509Ptr x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!x509)
        return nullptr;
    const Bytes der = toDer(x509.get(), i2d_X509);
    return platform::createCertificateContext(der.data(), der.size());
}

std::vector<unsigned long> CardTest::tokenSlots() const
{
    CK_ULONG count = 0;
    // The first call only asks for the number of slots, the second fills the list and sets the
    // count again. The count starts at 0, so if the first call fails without setting it, the list
    // is empty.
    C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> all(count);
    C_GetSlotList(CK_TRUE, all.data(), &count);
    std::vector<unsigned long> slotIds;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        // SoftHSM also offers a slot with a token that is not initialised yet; a login there would
        // fail.
        if (C_GetTokenInfo(all[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED))
            slotIds.push_back(all[i]);
    }
    return slotIds;
}

// Looks for the certificate by its exact bytes on every token, as the caller does not say which
// one holds it. The new one takes over the old CKA_ID, by which a certificate is matched with its
// private key. An empty `der` only deletes.
void CardTest::replaceCertificate(const platform::CertContextPtr& old, const Bytes& der)
{
    ASSERT_TRUE(old);
    // The library is left as it was found: it is finalized at the end only if it was initialised
    // here.
    const bool wasInitialised = isPKCS11Initialized();
    if (!wasInitialised)
        initLibrary();
    bool replaced = false;
    for (CK_SLOT_ID slot : tokenSlots()) {
        CK_SESSION_HANDLE session = 0;
        // Objects on the token can only be created or destroyed in a read-write session.
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE search[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_VALUE, const_cast<unsigned char*>(old->encoded().data()), old->encoded().size()},
        };
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        C_FindObjectsInit(session, search, 2);
        C_FindObjects(session, &object, 1, &found);
        // The search has to be closed in any case, found or not, since a session can hold only one
        // active search.
        C_FindObjectsFinal(session);
        if (found == 1) {
            // Has to be read before the object is destroyed. The call sets ulValueLen to the real
            // length, which the new object then uses; an identifier longer than 64 bytes fails the
            // assertion.
            unsigned char id[64];
            CK_ATTRIBUTE idAttribute{CKA_ID, id, sizeof id};
            ASSERT_EQ(C_GetAttributeValue(session, object, &idAttribute, 1), CKR_OK);
            ASSERT_EQ(C_DestroyObject(session, object), CKR_OK);
            replaced = true;
            if (der.empty()) {
                // The `continue` skips the logout and close at the end of the loop, so they are
                // done here.
                C_Logout(session);
                C_CloseSession(session);
                continue;
            }
            // Parsed only for its subject, which PKCS#11 wants as an attribute of its own.
            const platform::CertContextPtr fresh = platform::createCertificateContext(der.data(), der.size());
            ASSERT_TRUE(fresh);
            CK_CERTIFICATE_TYPE type = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            char label[] = "Replaced";
            // CKA_TOKEN makes the object stay on the card after the session closes; without it, it
            // would vanish with the session. The label goes without its final NUL.
            CK_ATTRIBUTE create[] = {
                {CKA_CLASS, &certificateClass, sizeof certificateClass},
                {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                {CKA_TOKEN, &yes, sizeof yes},
                {CKA_ID, id, idAttribute.ulValueLen},
                {CKA_SUBJECT, const_cast<unsigned char*>(fresh->subjectBlob().data()), fresh->subjectBlob().size()},
                {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()},
                {CKA_LABEL, label, sizeof label - 1},
            };
            CK_OBJECT_HANDLE created = 0;
            ASSERT_EQ(C_CreateObject(session, create, 7, &created), CKR_OK);
        }
        C_Logout(session);
        C_CloseSession(session);
    }
    if (!wasInitialised)
        finalizeLibrary();
    ASSERT_TRUE(replaced) << "the certificate to replace is not on the card";
}

void CardTest::removeCertificate(const platform::CertContextPtr& certificate)
{
    replaceCertificate(certificate, {});
}

std::vector<std::string> CardTest::lastRun() const
{
    const std::vector<std::string> messages = traceMessages();
    // Searches from the end, so an earlier run in the same trace is left out. base() of a reverse
    // iterator points one past the match, and std::prev steps back to it: for messages S, a, S, b
    // with S the start line, the result is S, b.
    const auto start = std::find(messages.rbegin(), messages.rend(), "Let's do some renewal business...");
    return start == messages.rend() ? std::vector<std::string>{}
                                    : std::vector<std::string>(std::prev(start.base()), messages.end());
}

// The pattern has to match a whole message; to find a part of one, it needs ".*" around it.
bool CardTest::has(const std::vector<std::string>& messages, const std::string& pattern)
{
    const std::regex expression(pattern);
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return std::regex_match(m, expression); });
}

// Decodes the first message that starts with the prefix. The result is empty both when there is
// none and when its text is not valid base64.
Bytes CardTest::requestFrom(const std::vector<std::string>& messages, const std::string& prefix)
{
    for (const std::string& message : messages) {
        if (message.rfind(prefix, 0) != 0)
            continue;
        const std::string text = message.substr(prefix.size());
        // Decoded data is shorter than its base64 text, so this is always enough room; the resize
        // below cuts it to what was written.
        Bytes der(text.size());
        std::size_t written = 0;
        if (base64Decode(text.data(), text.size(), der.data(), der.size(), &written) != 0)
            return {};
        der.resize(written);
        return der;
    }
    return {};
}

std::vector<std::string> CardTest::traceMessages() const
{
    return testutil::traceMessages(testutil::readFile(work / "log/trace.log"));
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
    // ASN.1 counts bits from the most significant one, so bit 0, digitalSignature, is 0x80 and bit
    // 1, nonRepudiation, is 0x40. A key usage of 0xc0 sets both.
    for (int bit = 0; bit < 8; ++bit)
        if (keyUsage & (0x80 >> bit))
            ASN1_BIT_STRING_set_bit(usage.get(), bit, 1);
    // Null issuers are caught here, so the callers can pass on what they failed to read. Version 2
    // stands for X.509 v3, which extensions need, and the key usage is added as critical. The
    // signature comes last because it covers everything before it.
    if (!issuerKey || !issuerName || !subjectKey || !x509 || !subjectName || !usage || !X509_set_version(x509.get(), 2)
        || !ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 4242) || !X509_set_subject_name(x509.get(), subjectName.get())
        || !X509_set_issuer_name(x509.get(), issuerName) || !X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0)
        || !X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400L * 365) || !X509_set_pubkey(x509.get(), subjectKey.get())
        || !X509_add1_ext_i2d(x509.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT)
        || !X509_sign(x509.get(), issuerKey, EVP_sha256()))
        return {};
    return toDer(x509.get(), i2d_X509);
}

} // namespace

Bytes issueCertificate(const platform::CertContextPtr& subjectAndKeyOf, unsigned char keyUsage)
{
    // A new key each time, dropped on return, so nothing else can be issued by the same CA or
    // verified against it.
    KeyPtr issuerKey(EVP_RSA_gen(2048));
    NamePtr issuerName(X509_NAME_new());
    X509_NAME_add_entry_by_txt(issuerName.get(), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Kestrova Reissue Test CA"), -1, -1, 0);
    return issue(subjectAndKeyOf, keyUsage, issuerKey.get(), issuerName.get());
}

Bytes issueCertificate(const platform::CertContextPtr& subjectAndKeyOf, unsigned char keyUsage,
                       const std::string& issuerCertificateFile, const std::string& issuerKeyFile)
{
    BioPtr certificateBio(BIO_new_file(issuerCertificateFile.c_str(), "r"));
    BioPtr keyBio(BIO_new_file(issuerKeyFile.c_str(), "r"));
    X509Ptr issuer(certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr) : nullptr);
    KeyPtr issuerKey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A file that cannot be read leaves a null here, and `issue` answers that with an empty
    // result.
    return issue(subjectAndKeyOf, keyUsage, issuerKey.get(), issuer ? X509_get_subject_name(issuer.get()) : nullptr);
}

::testing::AssertionResult isRequestFor(const Bytes& der, const platform::CertContextPtr& certificate)
{
    const RequestPtr request = parseRequest(der);
    if (!request)
        return ::testing::AssertionFailure() << "not exactly one PKCS#10 request";
    // This is the raw field: PKCS#10 itself writes its version 1 as 0, and such a request fails
    // here.
    if (X509_REQ_get_version(request.get()) != 1)
        return ::testing::AssertionFailure() << "version " << X509_REQ_get_version(request.get());
    if (toDer(X509_REQ_get_subject_name(request.get()), i2d_X509_NAME) != certificate->subjectBlob())
        return ::testing::AssertionFailure() << "subject differs";
    if (toDer(X509_REQ_get_X509_PUBKEY(request.get()), i2d_X509_PUBKEY) != certificate->publicKeyInfoBlob())
        return ::testing::AssertionFailure() << "public-key info differs";
    // The certificate's own bytes stand in the request unchanged.
    for (const Bytes* blob : {&certificate->subjectBlob(), &certificate->publicKeyInfoBlob()})
        if (std::search(der.begin(), der.end(), blob->begin(), blob->end()) == der.end())
            return ::testing::AssertionFailure() << "a blob of the certificate is not in the request byte for byte";
    if (X509_REQ_get_attr_count(request.get()) != 0)
        return ::testing::AssertionFailure() << "attributes present";
    // sha1WithRSAEncryption with NULL parameters, as CryptoAPI writes it.
    const Bytes sha1WithRsa = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05, 0x05, 0x00};
    // A request whose algorithm cannot be located gives empty bytes, which differ from the
    // expected ones and fail here too.
    if (const Bytes algorithm = signatureAlgorithmBytes(der); algorithm != sha1WithRsa)
        return ::testing::AssertionFailure() << "signature algorithm " << hexText(algorithm) << ", not "
                                             << hexText(sha1WithRsa);
    if (!signedBy(der, certificate))
        return ::testing::AssertionFailure() << "signature does not verify with the certificate's key";
    return ::testing::AssertionSuccess();
}

// False also when the request or the key cannot be parsed. X509_REQ_verify can return a negative
// value on an error, so only 1 counts as verified.
bool signedBy(const Bytes& der, const platform::CertContextPtr& certificate)
{
    const RequestPtr request = parseRequest(der);
    const KeyPtr key = publicKeyOf(certificate);
    return request && key && X509_REQ_verify(request.get(), key.get()) == 1;
}

} // namespace signingtest
