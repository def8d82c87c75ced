// Reading the service's answer: the status number, which occurrence of a name counts, and
// whether a certificate in it answers its request.
#include "app/renewal/renewalanswer.h"

#include "app/renewal/certificateinstall.h"
#include "app/renewal/validity.h"
#include "support/testcerts.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <climits>
#include <ctime>

// A status text is read like atoi with limits: leading white space and one sign are taken, then
// digits up to the first other character. Text without such a number counts as 0, and a number
// outside int stops at INT_MAX or INT_MIN.
TEST(RenewalAnswer, StatusTexts)
{
    // "12abc3" stops at the a and gives 12, "- 3" has a blank where the digit must follow and
    // gives 0. "2147483647" and "-2147483648" are the last values that fit, so they show that the
    // limits themselves are still read.
    const struct {
        const char* text;
        int status;
    } cases[] = {
        {"0", 0}, {"-3", -3}, {"-5", -5}, {"7", 7}, {"+12", 12}, {"  \t\n-5", -5},
        {"0abc", 0}, {"abc", 0}, {"", 0}, {"-", 0}, {"12abc3", 12}, {"- 3", 0},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseStatus(c.text), c.status) << '"' << c.text << '"';
}

TEST(RenewalAnswer, DefaultsWhenNothingCame)
{
    // A status that never came is -1, which keeps it apart from one that came but could not be
    // read, since that parses to 0.
    const RenewalAnswer answer = readRenewalAnswer({});
    EXPECT_EQ(answer.status, -1);
    EXPECT_EQ(answer.message, "[no message]");
    EXPECT_EQ(answer.dsig, "");
    EXPECT_EQ(answer.nrep, "");
}

TEST(RenewalAnswer, LastOccurrenceWinsAndNamesAreExact)
{
    // Here "status" comes as -3 and later as 0, "dsig" as first and then second, and "message" as
    // a and then b. "nrep" comes once, and "other" belongs to no field.
    const RenewalAnswer answer = readRenewalAnswer({
        {"status", "-3"}, {"dsig", "first"}, {"Status", "9"}, {"message", "a"}, {"status ", "8"},
        {"dsig", "second"}, {"nrep", "n"}, {"status", "0"}, {"message", "b"}, {"other", "x"},
    });
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.message, "b");
    EXPECT_EQ(answer.dsig, "second");
    EXPECT_EQ(answer.nrep, "n");
}

// The one check of a returned certificate against the request it answers: the key and subject
// of the certificate it renews, valid now, no CA's, and the key usage of its slot alone.
TEST(RenewalAnswer, ACertificateFitsItsSlotOnlyWithTheRenewedKeyAndNameNowAndTheSlotsKeyUsage)
{
    const auto context = [](const testcerts::X509Ptr& certificate) {
        const platform::Bytes der = testcerts::der(certificate.get());
        return platform::createCertificateContext(der.data(), der.size());
    };
    // Taken once, so that the dates in the certificates and in the expected texts agree to the
    // second. The cases keep 60 seconds away from each limit, so the check must run within a
    // minute of this line.
    const std::time_t now = std::time(nullptr);
    // Writes a time as the certificate maker takes it, in UTC whatever the local zone: 2 January
    // 2025, 03:04:05 UTC becomes 20250102030405Z.
    const auto utc = [](std::time_t at) {
        std::tm parts{};
        gmtime_r(&at, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
        return std::string(text);
    };
    const std::vector<std::pair<std::string, std::string>> amra = {{"CN", "Amra Begić"}};
    // The key usage given here replaces the one in the spec, and an empty subject becomes the
    // usual holder, so a case spells out only what it changes.
    const auto issued = [&](const char* keyUsage, testcerts::Spec changed = {}) {
        if (changed.subject.empty())
            changed.subject = amra;
        changed.keyUsage = keyUsage;
        return context(testcerts::make(changed));
    };
    // Whether a new certificate may have both bits depends on the one it renews: both are accepted
    // against this one, but are a mismatch against either of the next two, which have one bit
    // each.
    const TokenCertificate renewed{issued("critical,digitalSignature,nonRepudiation"), 0, {}};
    const TokenCertificate renewedSignature{issued("critical,digitalSignature"), 0, {}};
    const TokenCertificate renewedNonRepudiation{issued("critical,nonRepudiation"), 0, {}};
    // The same certificate for another key.
    testcerts::X509Ptr foreign = testcerts::make({.subject = amra, .keyUsage = "digitalSignature"});
    const platform::OpenSslPtr<EVP_PKEY, EVP_PKEY_free> otherKey(EVP_RSA_gen(2048));
    // Only the public key is exchanged, so subject, dates and usage still fit and the key alone
    // can cause the mismatch.
    ASSERT_EQ(X509_set_pubkey(foreign.get(), otherKey.get()), 1);
    const platform::CertContextPtr other = context(foreign);
    ASSERT_TRUE(renewed.certificate && other);
    // If the keys were equal after all, the case for another key would test nothing.
    ASSERT_NE(other->publicKeyInfoBlob(), renewed.certificate->publicKeyInfoBlob());

    const int signature = CPkcs11Token::DigitalSignature, nonRepudiation = CPkcs11Token::NonRepudiation;
    // An empty mismatch means that the certificate fits, and a null renews stands for a slot
    // without a request. Names are compared without regard to case or extra blanks, so " amra
    // begić" fits "Amra Begić". The message lists the last attribute first: CN then O is shown as
    // "O=Other, CN=Amra Begić".
    const struct {
        const char* name;
        platform::CertContextPtr certificate;
        int kind;
        const TokenCertificate* renews;
        std::string mismatch;
    } cases[] = {
        {"signature", issued("critical,digitalSignature"), signature, &renewed, ""},
        {"non-repudiation", issued("critical,nonRepudiation"), nonRepudiation, &renewed, ""},
        {"both bits, signature slot", issued("digitalSignature,nonRepudiation"), signature, &renewed, ""},
        {"no request of its kind", issued("critical,digitalSignature"), signature, nullptr,
         "no digital signature request was made"},
        {"another key", other, signature, &renewed, "its public key is not the key of the request it answers"},
        {"the other slot's usage", issued("critical,digitalSignature"), nonRepudiation, &renewed,
         "it lacks the non repudiation key usage of its slot"},
        {"no key usage", issued(""), signature, &renewed, "it lacks the digital signature key usage of its slot"},
        {"other usages only", issued("keyEncipherment,dataEncipherment"), signature, &renewed,
         "it lacks the digital signature key usage of its slot"},
        {"the other slot's bit besides its own", issued("digitalSignature,nonRepudiation"), signature,
         &renewedSignature, "it has the non repudiation key usage of the other slot"},
        {"the other slot's bit besides its own, the other way", issued("digitalSignature,nonRepudiation"),
         nonRepudiation, &renewedNonRepudiation, "it has the digital signature key usage of the other slot"},
        {"another holder", issued("digitalSignature", {.subject = {{"CN", "Mallory Other"}}}), signature, &renewed,
         "its subject \"CN=Mallory Other\" is not the subject \"CN=Amra Begić\" of the certificate it renews"},
        {"another attribute", issued("digitalSignature", {.subject = {{"CN", "Amra Begić"}, {"O", "Other"}}}),
         signature, &renewed, "its subject \"O=Other, CN=Amra Begić\" is not the subject \"CN=Amra Begić\" of the "
         "certificate it renews"},
        {"the name in other case and spacing", issued("digitalSignature", {.subject = {{"CN", " amra  begić"}}}),
         signature, &renewed, ""},
        {"a CA's key usage", issued("digitalSignature,keyCertSign"), signature, &renewed, "it is a CA certificate"},
        {"ended a minute ago",
         issued("digitalSignature", {.subject = amra, .notBefore = utc(now - 86400), .notAfter = utc(now - 60)}),
         signature, &renewed, "it expired at " + isoUtc(now - 60)},
        {"starts within the clock skew",
         issued("digitalSignature", {.subject = amra, .notBefore = utc(now + kClockSkew - 60)}), signature, &renewed,
         ""},
        {"starts beyond the clock skew",
         issued("digitalSignature", {.subject = amra, .notBefore = utc(now + kClockSkew + 60)}), signature, &renewed,
         "it is not valid before " + isoUtc(now + kClockSkew + 60)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(slotMismatch(c.certificate, c.kind, c.renews), c.mismatch) << c.name;
}
