/*
 * Checks certificate decoding against OpenSSL: testcerts builds an X.509 certificate from a Spec,
 * its DER goes into a CCertificate or straight into platform::createCertificateContext, and the
 * answers are compared with OpenSSL's encodings or with fixed values. A table of subjects drives
 * the parameterised test for names, serial numbers, dates and key usage. Smaller tests cover whole
 * names, unknown requests and the trace log. The last three feed bad input and hold the decoder to
 * one rule: a context with error 0, or no context and a non-zero error.
 */
#include "certificates/certificate.h"
#include "platform/certificate/der.h"
#include "support/testcerts.h"

#include "support/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using platform::Bytes;

struct NameCase {
    const char* label;
    testcerts::Spec spec;
    const char* givenName;
    const char* surname;
    const char* organisation;
    const char* commonName;
    const char* email;
    const char* displayName;
    const char* serialHex;
    // The masks cover the first byte of the KeyUsage bit string, from digitalSignature at 0x80
    // down to encipherOnly at 0x01. decipherOnly is the ninth bit and lies in the second byte, so
    // the row that sets five usages lists four masks.
    std::vector<unsigned char> usageBits; // single bits for which the key-usage test is true
};

// The order matters: distinguishedName() is expected to print these attributes from last to first.
// The table below copies this object, so it has to be defined above the table to be initialised
// before it.
const std::vector<std::pair<std::string, std::string>> holder{
    {"C", "BA"}, {"O", "Firma d.o.o."}, {"CN", "Ana Anić"}, {"SN", "Anić"}, {"GN", "Ana"}};

std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> name,
                                                      std::pair<std::string, std::string> extra)
{
    name.push_back(std::move(extra));
    return name;
}

// The rows fix which source wins. For the email, the alternative name beats the subject, as
// emailInBoth shows. For the display name, a common name comes first; without one, OU gives
// Prodaja although GN and SN are there, an email from either place beats C and L, and with nothing
// else the first attribute, BA, is taken. An empty subject falls back to the directory name in the
// alternative name. A serial that starts with 0x80 gets a leading zero byte in DER, since INTEGER
// is signed, hence 00800102.
const NameCase nameCases[] = {
    {"noKeyUsage", {.subject = holder, .serial = {0x0a, 0x02, 0x01}},
     "Ana", "Anić", "Firma d.o.o.", "Ana Anić", "", "Ana Anić", "0a0201", {}},
    {"digitalSignatureAndNonRepudiation",
     {.subject = holder, .serial = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11},
      .keyUsage = "critical,digitalSignature,nonRepudiation"},
     "Ana", "Anić", "Firma d.o.o.", "Ana Anić", "", "Ana Anić", "123456789abcdef011", {0x80, 0x40}},
    {"noGivenNameOrSurname", {.subject = {{"O", "Firma"}, {"CN", "Služba podrške"}}, .keyUsage = "digitalSignature"},
     "", "", "Firma", "Služba podrške", "", "Služba podrške", "01", {0x80}},
    {"noOrganisationOrCommonName", {.subject = {{"OU", "Prodaja"}, {"SN", "Marković"}, {"GN", "Marko"}}},
     "Marko", "Marković", "", "", "", "Prodaja", "01", {}},
    {"serialTopByteZero", {.subject = holder, .serial = {0x80, 0x01, 0x02}, .keyUsage = "keyEncipherment,dataEncipherment"},
     "Ana", "Anić", "Firma d.o.o.", "Ana Anić", "", "Ana Anić", "00800102", {0x20, 0x10}},
    {"emailInAltNameOnly", {.subject = holder, .subjectAltName = "DNS:www.example.ba,email:ana@example.ba"},
     "Ana", "Anić", "Firma d.o.o.", "Ana Anić", "ana@example.ba", "Ana Anić", "01", {}},
    {"emailInSubjectOnly", {.subject = with(holder, {"emailAddress", "sub@example.ba"})},
     "Ana", "Anić", "Firma d.o.o.", "Ana Anić", "sub@example.ba", "Ana Anić", "01", {}},
    {"emailInBoth", {.subject = with(holder, {"emailAddress", "sub@example.ba"}), .subjectAltName = "email:alt@example.ba"},
     "Ana", "Anić", "Firma d.o.o.", "Ana Anić", "alt@example.ba", "Ana Anić", "01", {}},
    {"displayNameFromEmailAttribute", {.subject = {{"C", "BA"}, {"emailAddress", "x@example.ba"}}},
     "", "", "", "", "x@example.ba", "x@example.ba", "01", {}},
    {"displayNameFromAltName",
     {.subject = {{"C", "BA"}, {"L", "Sarajevo"}}, .keyUsage = "keyAgreement,keyCertSign,cRLSign,encipherOnly,decipherOnly",
      .subjectAltName = "email:f@example.ba"},
     "", "", "", "", "f@example.ba", "f@example.ba", "01", {0x08, 0x04, 0x02, 0x01}},
    {"emptySubjectUsesAltDirectoryName", {.subject = {}, .altDirectoryName = {{"GN", "Dina"}, {"CN", "Dina Dirić"}}},
     "Dina", "", "", "Dina Dirić", "", "Dina Dirić", "01", {}},
    {"displayNameFromFirstAttribute", {.subject = {{"C", "BA"}, {"L", "Sarajevo"}}},
     "", "", "", "", "", "BA", "01", {}},
};

class CertificateNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CertificateNames, MatchesTheCertificate)
{
    const NameCase& c = GetParam();
    const testcerts::X509Ptr x509 = testcerts::make(c.spec);
    const Bytes der = testcerts::der(x509.get());

    const CCertificate certificate(der.data(), der.size());
    ASSERT_EQ(certificate.lastError(), 0u);
    ASSERT_TRUE(certificate.context());
    EXPECT_TRUE(certificate.owned());

    // Blobs byte for byte as OpenSSL encodes the same fields.
    EXPECT_EQ(certificate.context()->encoded(), der);
    EXPECT_EQ(*certificate.subject(), testcerts::subjectDer(x509.get()));
    EXPECT_EQ(*certificate.issuer(), testcerts::issuerDer(x509.get()));
    EXPECT_EQ(*certificate.subjectPublicKeyInfo(), testcerts::publicKeyInfoDer(x509.get()));
    // serialNumber() is expected in the reverse order of the INTEGER content, least significant
    // byte first: 0a 02 01 becomes 01 02 0a. serialNumberHex() keeps the order of the encoding.
    Bytes serial = testcerts::serialContent(x509.get());
    std::reverse(serial.begin(), serial.end());
    EXPECT_EQ(*certificate.serialNumber(), serial);
    // The DER INTEGER as OpenSSL encodes it.
    EXPECT_EQ(certificate.context()->serialNumberDer(),
              platform::toDer(X509_get0_serialNumber(x509.get()), i2d_ASN1_INTEGER));
    EXPECT_EQ(certificate.serialNumberHex(), c.serialHex);
    EXPECT_EQ(certificate.notAfter(), std::time_t(1924991999)); // 2030-12-31 23:59:59 UTC
    EXPECT_EQ(certificate.context()->notBefore(), std::time_t(1704164645)); // 2024-01-02 03:04:05 UTC

    // A wrapper over an existing context answers the same.
    const CCertificate wrapper(certificate.context());
    EXPECT_FALSE(wrapper.owned());
    for (const CCertificate* cert : {&certificate, &wrapper}) {
        EXPECT_EQ(cert->nameString(CERT_NAME_ATTR_TYPE, 0, "2.5.4.42"), c.givenName);
        EXPECT_EQ(cert->nameString(CERT_NAME_ATTR_TYPE, 0, "2.5.4.4"), c.surname);
        EXPECT_EQ(cert->nameString(CERT_NAME_ATTR_TYPE, 0, "2.5.4.10"), c.organisation);
        EXPECT_EQ(cert->nameString(CERT_NAME_ATTR_TYPE, 0, "2.5.4.3"), c.commonName);
        EXPECT_EQ(cert->nameString(CERT_NAME_EMAIL_TYPE, 0), c.email);
        EXPECT_EQ(cert->nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE, 0), c.displayName);
        EXPECT_EQ(cert->nameString(CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, "2.5.4.3"), "TRAVEN Test CA");
        EXPECT_EQ(cert->nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG), "TRAVEN Test CA");
        EXPECT_EQ(cert->nameString(CERT_NAME_EMAIL_TYPE, CERT_NAME_ISSUER_FLAG), "");
    }

    // The mask runs from 0x80 down to 0x01; the next shift gives 0 and ends the loop. Bits missing
    // from usageBits must answer false, so a usage too many fails as well as one too few.
    for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
        const bool expected = std::find(c.usageBits.begin(), c.usageBits.end(), bit) != c.usageBits.end();
        EXPECT_EQ(hasCertificateKeyUsage(certificate.context(), static_cast<unsigned char>(bit)), expected)
            << "mask 0x" << std::hex << bit;
    }
    // A mask of several bits is met by any one of them: 0xff is true as soon as one usage bit is
    // set, and false for a certificate without key usage. A mask of 0 matches nothing.
    EXPECT_EQ(hasCertificateKeyUsage(certificate.context(), 0xff), !c.usageBits.empty());
    EXPECT_FALSE(hasCertificateKeyUsage(certificate.context(), 0x00));
}

// The label becomes part of the test's name, so it must be unique and made of ASCII letters,
// digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, CertificateNames, ::testing::ValuesIn(nameCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Certificate, WholeNamesAndUnknownRequests)
{
    const Bytes der = testcerts::der(testcerts::make({.subject = holder}).get());
    const CCertificate certificate(der.data(), der.size());
    // Names are printed in the reverse of their encoded order: holder starts with C and ends with
    // GN, so GN comes first here. The argument true asks for the issuer.
    EXPECT_EQ(certificate.context()->distinguishedName(), "GN=Ana, SN=Anić, CN=Ana Anić, O=Firma d.o.o., C=BA");
    EXPECT_EQ(certificate.context()->distinguishedName(true), "CN=TRAVEN Test CA, O=TRAVEN, C=BA");
    EXPECT_EQ(certificate.nameString(CERT_NAME_ATTR_TYPE, 0, "2.5.4.7"), ""); // locality: absent
    EXPECT_EQ(certificate.nameString(CERT_NAME_ATTR_TYPE, 0, "not an oid"), "");
    EXPECT_EQ(certificate.nameString(CERT_NAME_ATTR_TYPE, 0, nullptr), "");
    EXPECT_EQ(certificate.nameString(99, 0), "");
}

TEST(Certificate, KeyUsageTestWritesTwoTraceLines)
{
    testutil::TempDir dir;
    // The log directory and the working directory have to be in place before the first call, as
    // the trace is read from log/trace.log under dir. cwd is declared after dir and is therefore
    // destroyed before it.
    std::filesystem::create_directory(dir.path() / "log");
    testutil::ScopedCwd cwd(dir.path());

    const Bytes der = testcerts::der(testcerts::make({.subject = holder, .keyUsage = "nonRepudiation"}).get());
    const auto context = platform::createCertificateContext(der.data(), der.size());
    EXPECT_TRUE(hasCertificateKeyUsage(context, CERT_NON_REPUDIATION_KEY_USAGE));
    EXPECT_FALSE(hasCertificateKeyUsage(nullptr, CERT_NON_REPUDIATION_KEY_USAGE));

    const std::string log = testutil::readFile(dir.path() / "log" / "trace.log");
    // MatchesRegex compares the whole text, so an extra line fails too. The second pair of lines
    // belongs to the null context, which is traced like a real one and ends with 0.
    EXPECT_THAT(log, ::testing::MatchesRegex(
                         "[0-9-]+ [0-9:]+ Starting function hasCertificateKeyUsage\n"
                         "[0-9-]+ [0-9:]+ Ending hasCertificateKeyUsage function by retVal 1\n"
                         "[0-9-]+ [0-9:]+ Starting function hasCertificateKeyUsage\n"
                         "[0-9-]+ [0-9:]+ Ending hasCertificateKeyUsage function by retVal 0\n"));
}

// Input that is not exactly one certificate gives no context and an error code.
TEST(Certificate, RejectsInputThatIsNotOneCertificate)
{
    const Bytes der = testcerts::der(testcerts::make({.subject = holder}).get());

    struct Bad {
        const char* label;
        Bytes bytes;
        int error;
    };
    Bytes trailing = der;
    trailing.push_back(0x00);
    Bytes wrongTag = der;
    wrongTag[0] = 0x31;
    Bytes indefinite = {0x30, 0x80, 0x00, 0x00};
    // The codes tell input that ends too early from a wrong tag and from a broken structure. In 30
    // 82 01 the 82 announces two length bytes and one follows, so that is end of data. 30 00 is
    // complete but has nothing inside, so it is corrupt.
    const Bad cases[] = {
        {"empty", {}, platform::certErrorEndOfData},
        {"one byte", {0x30}, platform::certErrorEndOfData},
        {"length runs past the end", {0x30, 0x82, 0x01}, platform::certErrorEndOfData},
        {"text", {'h', 'e', 'l', 'l', 'o'}, platform::certErrorBadTag},
        {"wrong outer tag", wrongTag, platform::certErrorBadTag},
        {"empty sequence", {0x30, 0x00}, platform::certErrorCorrupt},
        {"indefinite length", indefinite, platform::certErrorCorrupt},
        {"trailing byte", trailing, platform::certErrorCorrupt},
        {"two certificates", [&] { Bytes two = der; two.insert(two.end(), der.begin(), der.end()); return two; }(),
         platform::certErrorCorrupt},
    };
    for (const Bad& bad : cases) {
        int error = 0;
        EXPECT_EQ(platform::createCertificateContext(bad.bytes.data(), bad.bytes.size(), &error), nullptr) << bad.label;
        EXPECT_EQ(error, bad.error) << bad.label;
        // CCertificate reports the same code through lastError(), and its getters must then return
        // null, empty or zero instead of touching the absent context.
        const CCertificate certificate(bad.bytes.data(), bad.bytes.size());
        EXPECT_EQ(certificate.lastError(), std::uint32_t(bad.error)) << bad.label;
        EXPECT_FALSE(certificate.context());
        EXPECT_EQ(certificate.subject(), nullptr);
        EXPECT_EQ(certificate.serialNumberHex(), "");
        EXPECT_EQ(certificate.nameString(CERT_NAME_EMAIL_TYPE), "");
        EXPECT_EQ(certificate.notAfter(), 0);
    }
    int error = 0;
    EXPECT_EQ(platform::createCertificateContext(nullptr, 10, &error), nullptr);
    EXPECT_EQ(error, platform::certErrorEndOfData);
}

TEST(Certificate, EveryTruncationIsRefused)
{
    const Bytes der = testcerts::der(testcerts::make({.subject = holder, .keyUsage = "digitalSignature"}).get());
    // Lengths run from 0 to one byte short of the whole, which would decode. The prefix is copied
    // so that the cut-off bytes do not follow it in the same buffer.
    for (std::size_t length = 0; length < der.size(); ++length) {
        const Bytes prefix(der.begin(), der.begin() + std::ptrdiff_t(length));
        int error = 0;
        EXPECT_EQ(platform::createCertificateContext(prefix.data(), prefix.size(), &error), nullptr) << length;
        EXPECT_NE(error, 0) << length;
    }
}

// Damaged bytes anywhere must never crash; what still decodes keeps its exact bytes.
TEST(Certificate, DamagedBytesNeverCrash)
{
    const Bytes der = testcerts::der(
        testcerts::make({.subject = holder, .keyUsage = "digitalSignature", .subjectAltName = "email:a@example.ba"}).get());
    for (std::size_t i = 0; i < der.size(); ++i) {
        // 0x01 flips the lowest bit, 0x80 the highest and 0xff all eight. In a length byte, for
        // one, the highest bit switches between the short and the long form.
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            Bytes damaged = der;
            damaged[i] ^= flip;
            int error = 0;
            const auto context = platform::createCertificateContext(damaged.data(), damaged.size(), &error);
            if (context) {
                // Damage that leaves the structure intact may still decode, as in a letter of a
                // name; the context must then hold the damaged bytes, not a repaired encoding.
                EXPECT_EQ(error, 0);
                EXPECT_EQ(context->encoded(), damaged);
                const CCertificate certificate(context);
                (void)certificate.nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE);
                (void)certificate.nameString(CERT_NAME_EMAIL_TYPE);
                (void)hasCertificateKeyUsage(context, 0x80);
            } else {
                EXPECT_NE(error, 0);
            }
        }
    }
}

} // namespace
