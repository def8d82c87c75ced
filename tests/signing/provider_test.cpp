// The card signing provider on the virtual card, with the PIN prompt answered by a script.
#include "support/signingtest.h"
#include "support/tracelog.h"
#include "support/virtualcard.h"

#include "platform/signing/signing.h"

#include <p11-kit/pkcs11.h>

#include <cstring>
#include <dlfcn.h>
#include <fstream>

using namespace platform;
using namespace signingtest;

namespace {

// What sign() brings back. `ok` must be checked first: `error` is simply the last error read after
// the call, and after a failed signing call `der` still holds the buffer, not a request. When the
// length query already failed, `der` is empty.
struct Signed {
    bool ok = false;
    std::uint32_t error = 0;
    Bytes der;
};

// Runs each test against a card with "Personal CSP" registered. open() stores its handle in
// `provider`, sign() works on it and TearDown() releases it, so a test that releases the handle
// itself must set `provider` back to 0.
class ProviderTest : public testutil::PrivateCardTest {
protected:
    void SetUp() override
    {
        PrivateCardTest::SetUp();
        // A fatal failure in the base SetUp() returns from that function alone, so without this
        // check the code below would go on to use `card`.
        if (HasFatalFailure())
            return;
        card->registerProvider("Personal CSP");
        dsig = card->certificate("dsig");
        nrep = card->certificate("nrep");
        ASSERT_TRUE(dsig && nrep);
    }

    void TearDown() override
    {
        // The provider goes before the base class tears down, while the card it was opened on is
        // still set up.
        if (provider)
            CryptReleaseContext(provider, 0);
        PrivateCardTest::TearDown();
    }

    // A null container leaves the choice of slot to the provider. The handle is overwritten, so an
    // earlier one has to be released first. A failed assertion ends this helper and not the
    // calling test, which then goes on with `provider` at 0.
    void open(const char* container = nullptr)
    {
        ASSERT_TRUE(CryptAcquireContextA(&provider, container, "Personal CSP", PROV_RSA_FULL, 0))
            << std::hex << GetLastError();
    }

    // Subject and public key come straight from the certificate, the same two parts that
    // isRequestFor() compares byte for byte.
    static CertRequestInfo requestInfo(const CertContextPtr& certificate)
    {
        return {1, certificate->subjectBlob(), certificate->publicKeyInfoBlob()};
    }

    // The length query, then the signing call with a buffer of that length.
    Signed sign(std::uint32_t keySpec, const CertContextPtr& certificate)
    {
        const CertRequestInfo info = requestInfo(certificate);
        const CryptAlgorithmIdentifier algorithm{szOID_RSA_SHA1RSA, {}};
        std::uint32_t length = 0;
        Signed result;
        // With a null buffer the call signs nothing and only stores the needed size in `length`.
        if (!CryptSignAndEncodeCertificate(provider, keySpec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                           X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm, nullptr, nullptr, &length)) {
            result.error = GetLastError();
            return result;
        }
        // Taken between the two calls, so a test can tell a prompt raised by the length query from
        // one raised by the signing. It counts all prompts since the script was last cleared, so
        // it is 0 only for a first signature.
        promptsBeforeSigning = prompt.asked.size();
        result.der.assign(length, 0);
        result.ok = CryptSignAndEncodeCertificate(provider, keySpec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm, nullptr,
                                                  result.der.data(), &length);
        // Read at once, before another call can replace the last error.
        result.error = GetLastError();
        // `length` goes in as the buffer's size and comes back as the size written. A failed
        // signing is left out, since its length says nothing about the query.
        EXPECT_TRUE(!result.ok || length == result.der.size()) << "the length query must give the exact length";
        return result;
    }

    // True when no token is left logged in.
    bool everyTokenLoggedOut()
    {
        // In PKCS#11 a login belongs to the application and the token, not to one session. A fresh
        // read-only session therefore shows whether the provider's own sessions are logged in: its
        // state is CKS_RO_PUBLIC_SESSION only when nobody is. The library must be initialised, as
        // a session that can't be opened also gives false.
        for (unsigned long slot : card->tokenSlots()) {
            CK_SESSION_HANDLE session = 0;
            CK_SESSION_INFO info{};
            if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
                return false;
            C_GetSessionInfo(session, &info);
            // Closed before the state is judged, so neither outcome leaves the probing session
            // open.
            C_CloseSession(session);
            if (info.state != CKS_RO_PUBLIC_SESSION)
                return false;
        }
        return true;
    }

    // Installs itself when the fixture is constructed and is removed when it is destroyed, so it
    // still answers during SetUp() and TearDown().
    ScriptedPrompt prompt;
    HCRYPTPROV provider = 0;
    CertContextPtr dsig, nrep;
    std::size_t promptsBeforeSigning = 0;
};

TEST_F(ProviderTest, SignsBothRequestsOnTheCardWithTheKeyOfEachCertificate)
{
    open();
    // Two PINs, because the two keys lie on separate tokens and a login on one doesn't cover the
    // other.
    prompt.answers = {"1234", "1234"};

    const Signed signature = sign(AT_KEYEXCHANGE, dsig);
    ASSERT_TRUE(signature.ok) << std::hex << signature.error;
    EXPECT_EQ(promptsBeforeSigning, 0u) << "the length query asked for the PIN";
    const Signed nonRepudiation = sign(AT_SIGNATURE, nrep);
    ASSERT_TRUE(nonRepudiation.ok) << std::hex << nonRepudiation.error;

    EXPECT_TRUE(isRequestFor(signature.der, dsig));
    EXPECT_TRUE(isRequestFor(nonRepudiation.der, nrep));
    // The crossed checks would catch a provider that signs both requests with one key.
    EXPECT_FALSE(signedBy(signature.der, nrep));
    EXPECT_FALSE(signedBy(nonRepudiation.der, dsig));

    ASSERT_EQ(prompt.asked.size(), 2u);
    EXPECT_EQ(prompt.asked[0].key, PinKey::DigitalSignature);
    EXPECT_EQ(prompt.asked[0].tokenLabel, "KESTROVA CARD DS");
    EXPECT_EQ(prompt.asked[1].key, PinKey::NonRepudiation);
    EXPECT_EQ(prompt.asked[1].tokenLabel, "KESTROVA CARD NR");
    for (const PinRequest& asked : prompt.asked) {
        EXPECT_FALSE(asked.retry);
        EXPECT_EQ(asked.tries, PinTries::Normal);
        EXPECT_FALSE(asked.protectedPath);
        EXPECT_EQ(asked.minLength, 4u); // SoftHSM2's limits
    }
    // The login lasts as long as the provider: the renewal writes under it.
    EXPECT_FALSE(everyTokenLoggedOut());
    // Releasing the provider is what ends the logins on both tokens.
    ASSERT_TRUE(CryptReleaseContext(provider, 0));
    provider = 0;
    EXPECT_TRUE(everyTokenLoggedOut());
}

TEST_F(ProviderTest, ShortBufferOrForeignKeyFailsWithoutAskingForThePin)
{
    open();
    const CertRequestInfo info = requestInfo(dsig);
    const CryptAlgorithmIdentifier algorithm{szOID_RSA_SHA1RSA, {}};
    std::uint32_t length = 0;
    ASSERT_TRUE(CryptSignAndEncodeCertificate(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED,
                                              &info, &algorithm, nullptr, nullptr, &length));
    Bytes buffer(length);
    // One byte too few: if the query gave 600, the call gets 599, fails and writes 600 back, so
    // the caller can retry with the right size.
    std::uint32_t shorter = length - 1;
    EXPECT_FALSE(CryptSignAndEncodeCertificate(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                               X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm, nullptr,
                                               buffer.data(), &shorter));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(shorter, length);

    // The digital-signature key cannot sign a request for the non-repudiation key.
    const Signed foreign = sign(AT_KEYEXCHANGE, nrep);
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.error, NTE_BAD_PUBLIC_KEY);

    // SHA-256 with RSA. The buffer is null here, so the algorithm is already refused at the length
    // query.
    const CryptAlgorithmIdentifier sha256{"1.2.840.113549.1.1.11", {}};
    EXPECT_FALSE(CryptSignAndEncodeCertificate(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                               X509_CERT_REQUEST_TO_BE_SIGNED, &info, &sha256, nullptr, nullptr, &length));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    // Covers every call above: all of them are settled before a PIN is needed. No answers were
    // scripted either.
    EXPECT_TRUE(prompt.asked.empty());
}

TEST_F(ProviderTest, WrongPinAsksAgainThenSigns)
{
    open();
    // Both answers are used up within one sign(): the provider repeats the prompt itself and the
    // caller sees only the final success.
    prompt.answers = {"0000", "1234"};
    const Signed result = sign(AT_SIGNATURE, nrep);
    ASSERT_TRUE(result.ok) << std::hex << result.error;
    EXPECT_TRUE(isRequestFor(result.der, nrep));
    ASSERT_EQ(prompt.asked.size(), 2u);
    EXPECT_FALSE(prompt.asked[0].retry);
    EXPECT_TRUE(prompt.asked[1].retry);
    EXPECT_EQ(prompt.asked[1].tries, PinTries::CountLow); // SoftHSM2 reports a low count after a wrong PIN
    EXPECT_EQ(prompt.asked[1].key, PinKey::NonRepudiation);
    ASSERT_TRUE(CryptReleaseContext(provider, 0));
    provider = 0;
    EXPECT_TRUE(everyTokenLoggedOut());
}

TEST_F(ProviderTest, CancelAtThePromptIsErrorCancelledAndLeavesNothingLoggedIn)
{
    open();
    // An empty optional stands for Cancel.
    prompt.answers = {std::nullopt};
    const Signed result = sign(AT_KEYEXCHANGE, dsig);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ERROR_CANCELLED);
    // Checked with the provider still open, so it is the cancel and not a release that left the
    // tokens logged out.
    EXPECT_TRUE(everyTokenLoggedOut());

    // The provider stays usable.
    prompt.answers = {"1234"};
    EXPECT_TRUE(sign(AT_KEYEXCHANGE, dsig).ok);
}

TEST_F(ProviderTest, KeyHiddenUntilTheLoginIsFoundAfterIt)
{
    // Leave only the private key, which SoftHSM2 shows after the login alone.
    card->initLibrary();
    int removed = 0;
    for (unsigned long slot : card->tokenSlots()) {
        CK_SESSION_HANDLE session = 0;
        // Destroying objects stored on the token needs a read-write session.
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
        CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE search{CKA_CLASS, &publicKey, sizeof publicKey};
        CK_OBJECT_HANDLE objects[8];
        CK_ULONG found = 0;
        C_FindObjectsInit(session, &search, 1);
        C_FindObjects(session, objects, 8, &found);
        C_FindObjectsFinal(session);
        for (CK_ULONG i = 0; i < found; ++i)
            removed += C_DestroyObject(session, objects[i]) == CKR_OK;
        // Without the logout the private key would already be visible when the provider looks for
        // it, and the test would prove nothing.
        C_Logout(session);
        C_CloseSession(session);
    }
    // One public key on each of the two tokens. A lower count would leave a key that can be found
    // without a login.
    ASSERT_EQ(removed, 2);

    open();
    prompt.answers = {"1234"};
    // The length query in sign() comes first and has to succeed although the key can't be found
    // yet; the signing call finds it once the PIN is accepted.
    const Signed result = sign(AT_KEYEXCHANGE, dsig);
    ASSERT_TRUE(result.ok) << std::hex << result.error;
    EXPECT_TRUE(isRequestFor(result.der, dsig));
}

TEST_F(ProviderTest, LockedPinIsShownAndReported)
{
    // 0xa4 is CKR_PIN_LOCKED, returned for the login even though the scripted PIN is the right
    // one.
    card->useInjectingModule("fail=C_Login:0xa4");
    open();
    prompt.answers = {"1234"};
    const Signed result = sign(AT_KEYEXCHANGE, dsig);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(lastCardResult(), CKR_PIN_LOCKED);
    ASSERT_EQ(prompt.lockedShown.size(), 1u);
    EXPECT_EQ(prompt.lockedShown[0].key, PinKey::DigitalSignature);
}

// In the locked case the lock is shown without a PIN prompt, so `tries` is not compared there. In
// the other case the PIN is asked once, with the last try announced, and the signing succeeds.
TEST_F(ProviderTest, TokenFlagsDecideTheTriesShownAndALockedPinIsNotTried)
{
    const struct {
        const char* flags;
        bool locked;
        PinTries tries;
    } cases[] = {
        {"tokenflags=0x40000", true, PinTries::Normal},   // CKF_USER_PIN_LOCKED
        {"tokenflags=0x20000", false, PinTries::FinalTry}, // CKF_USER_PIN_FINAL_TRY
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        card->useInjectingModule(c.flags);
        open();
        // Set anew each round, because the locked case leaves its answer unused.
        prompt.answers = {"1234"};
        prompt.asked.clear();
        prompt.lockedShown.clear();
        const Signed result = sign(AT_KEYEXCHANGE, dsig);
        EXPECT_EQ(result.ok, !c.locked) << std::hex << result.error;
        EXPECT_EQ(prompt.lockedShown.size(), c.locked ? 1u : 0u);
        if (c.locked) {
            EXPECT_EQ(result.error, SCARD_W_CHV_BLOCKED);
            EXPECT_TRUE(prompt.asked.empty());
        } else {
            ASSERT_EQ(prompt.asked.size(), 1u);
            EXPECT_EQ(prompt.asked[0].tries, c.tries);
        }
        CryptReleaseContext(provider, 0);
        provider = 0;
        // Finalised so that the next round initialises the library afresh with its own injection.
        card->finalizeLibrary();
    }
}

TEST_F(ProviderTest, FailingCardCallKeepsItsResult)
{
    // A card that fails, and one that went away under the call (also through the reader).
    const struct {
        const char* injection;
        std::uint32_t error;
        // The raw PKCS#11 code, kept beside the error the caller sees. Several codes share one
        // error: 0x32, 0x30 and 0xe0 all become SCARD_W_REMOVED_CARD, and only lastCardResult()
        // still tells them apart.
        CK_RV cardResult;
    } cases[] = {
        {"fail=C_Sign:0x6", NTE_FAIL, CKR_FUNCTION_FAILED},
        {"fail=C_Sign:0x32", SCARD_W_REMOVED_CARD, CKR_DEVICE_REMOVED},
        {"fail=C_Sign:0x30", SCARD_W_REMOVED_CARD, CKR_DEVICE_ERROR},
        {"fail=C_OpenSession:0xe0", SCARD_W_REMOVED_CARD, CKR_TOKEN_NOT_PRESENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.injection);
        card->useInjectingModule(c.injection);
        open();
        prompt.answers = {"1234"};
        const Signed result = sign(AT_SIGNATURE, nrep);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(lastCardResult(), c.cardResult);
        CryptReleaseContext(provider, 0);
        provider = 0;
        card->finalizeLibrary();
    }
}

TEST_F(ProviderTest, ASessionLeftFromBeforeTheCardWasPulledIsOpenedAgain)
{
    // The sessions of the first signature are gone, as when the card was pulled and put back;
    // the second signature on the token logs in again in a new session.
    open();
    prompt.answers = {"1234", "1234"};
    ASSERT_TRUE(sign(AT_KEYEXCHANGE, dsig).ok);
    // Closing a token's last session also logs it out, so the provider is left with a dead session
    // handle and no login.
    for (unsigned long slot : card->tokenSlots())
        ASSERT_EQ(C_CloseAllSessions(slot), CKR_OK);
    const Signed again = sign(AT_KEYEXCHANGE, dsig);
    ASSERT_TRUE(again.ok) << std::hex << again.error;
    EXPECT_TRUE(isRequestFor(again.der, dsig));
    // The second prompt shows that a new login took place.
    EXPECT_EQ(prompt.asked.size(), 2u);
}

// A token that signs only with CKM_RSA_PKCS (SoftHSM2 configured so): the provider makes the
// DigestInfo itself, and the request comes out byte for byte as from a token that hashes.
TEST_F(ProviderTest, ATokenWithoutSha1SigningGivesTheSameRequest)
{
    open();
    // One PIN for each of the two providers opened below; the second open() does not refill the
    // script.
    prompt.answers = {"1234", "1234"};
    const Signed hashedByTheCard = sign(AT_SIGNATURE, nrep);
    ASSERT_TRUE(hashedByTheCard.ok) << std::hex << hashedByTheCard.error;
    ASSERT_TRUE(CryptReleaseContext(provider, 0));
    provider = 0;
    // SoftHSM2 reads its configuration when it is initialised, so the library has to be finalised
    // for the line added below to count.
    card->finalizeLibrary();

    // Appended, so the existing settings stay. The temporary stream closes at the end of the
    // statement, which puts the line on disk before open().
    std::ofstream(card->softhsmConf(), std::ios::app) << "slots.mechanisms = CKM_RSA_PKCS\n";
    open();
    const Signed hashedHere = sign(AT_SIGNATURE, nrep);
    ASSERT_TRUE(hashedHere.ok) << std::hex << hashedHere.error;
    // PKCS#1 v1.5 signatures have no random part, so the same key and the same content must give
    // equal bytes.
    EXPECT_EQ(hashedHere.der, hashedByTheCard.der);
    EXPECT_TRUE(isRequestFor(hashedHere.der, nrep));
    EXPECT_TRUE(testutil::messagesFollow(card->traceMessages(),
                                         {"The card signs with CKM_RSA_PKCS only: the SHA-1 DigestInfo is made here"}));
}

// A key with CKA_ALWAYS_AUTHENTICATE: its PIN is asked again for the signature itself
// (CKU_CONTEXT_SPECIFIC after C_SignInit), saying so; a cancel there cancels the signing.
TEST_F(ProviderTest, AKeyThatAsksForItsPinForEachSignatureIsGivenIt)
{
    // A card made so: its non-repudiation key asks, as such cards' keys do. The shared one goes
    // first, with what it set in the environment.
    card.reset();
    card = std::make_unique<testutil::PrivateCard>(std::vector<std::string>{"--always-auth", "nrep"});
    ASSERT_TRUE(card->ready()) << card->error();
    // Registration and certificate are made anew for this card. `dsig` still comes from the
    // earlier card and doesn't belong to this one.
    card->registerProvider("Personal CSP");
    nrep = card->certificate("nrep");

    open();
    prompt.answers = {"1234", "1234"};
    const Signed signature = sign(AT_SIGNATURE, nrep);
    ASSERT_TRUE(signature.ok) << std::hex << signature.error;
    EXPECT_TRUE(isRequestFor(signature.der, nrep));
    ASSERT_EQ(prompt.asked.size(), 2u);
    // The first prompt is the token's login, the second the key's own.
    EXPECT_FALSE(prompt.asked[0].everySignature);
    EXPECT_TRUE(prompt.asked[1].everySignature);
    EXPECT_EQ(prompt.asked[1].key, PinKey::NonRepudiation);

    // Signed again within the same login: only the key's own PIN is asked.
    prompt.answers = {std::nullopt};
    // The login from the first signature still holds, so the single answer, a cancel, reaches the
    // key's prompt. That makes three prompts in all.
    const Signed cancelled = sign(AT_SIGNATURE, nrep);
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.error, ERROR_CANCELLED);
    EXPECT_EQ(prompt.asked.size(), 3u);
    EXPECT_TRUE(prompt.asked[2].everySignature);
}

TEST_F(ProviderTest, OpensOnlyRegisteredProvidersOfTheirTypeAndKnownContainers)
{
    // Registered as type 24 but opened below as PROV_RSA_FULL, so the name is found and the type
    // doesn't match.
    card->registerProvider("Wrong Type CSP", "card", 24);
    card->registerProvider("Unknown Kind CSP", "hsm");
    card->initLibrary();
    const std::vector<unsigned long> slotIds = card->tokenSlots();
    ASSERT_GE(slotIds.size(), 2u);
    CK_SLOT_INFO info{};
    ASSERT_EQ(C_GetSlotInfo(slotIds[1], &info), CKR_OK);
    // slotDescription is a 64-byte field padded with blanks and has no terminating null, so its
    // size has to be given.
    const std::string field(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
    // Three spellings of one slot. For "SoftHSM slot ID 0x1a2b", `field` has all 64 characters,
    // `listed` the first 63 and `trimmed` just 22. The first two open the provider, the trimmed
    // one gives NTE_BAD_KEYSET.
    const std::string listed = field.substr(0, 63);
    const std::string trimmed = field.substr(0, field.find_last_not_of(' ') + 1);
    ASSERT_NE(trimmed, listed) << "the slot description should carry trailing blanks";

    const struct {
        const char* name;
        std::string container;
        // Keeps a null container apart from an empty one, which a std::string can't do. Both open.
        bool nullContainer;
        std::uint32_t type;
        std::uint32_t flags;
        std::uint32_t error; // 0: opens
    } cases[] = {
        {"Personal CSP", "", true, PROV_RSA_FULL, 0, 0},
        {"Personal CSP", "", false, PROV_RSA_FULL, 0, 0},
        {"Personal CSP", listed, false, PROV_RSA_FULL, 0, 0},
        {"Personal CSP", field, false, PROV_RSA_FULL, 0, 0},
        {"personal csp", "", true, PROV_RSA_FULL, 0, 0},
        {"Personal CSP", trimmed, false, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
        {"Personal CSP", "Kestrova Reader 0", false, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
        {"Personal CSP", "", true, 24, 0, NTE_PROV_TYPE_NO_MATCH},
        {"Personal CSP", "", true, PROV_RSA_FULL, 0x40, NTE_BAD_FLAGS},
        {"SmartTrust Cryptographic Service Provider", listed, false, PROV_RSA_FULL, 0, NTE_KEYSET_NOT_DEF},
        {"Wrong Type CSP", "", true, PROV_RSA_FULL, 0, NTE_PROV_TYPE_NO_MATCH},
        {"Unknown Kind CSP", "", true, PROV_RSA_FULL, 0, NTE_PROV_DLL_NOT_FOUND},
    };
    for (const auto& c : cases) {
        HCRYPTPROV handle = 0;
        // Cleared so that a successful row can expect exactly 0 afterwards.
        SetLastError(0);
        const bool opened = CryptAcquireContextA(&handle, c.nullContainer ? nullptr : c.container.c_str(), c.name,
                                                 c.type, c.flags);
        EXPECT_EQ(opened, c.error == 0) << c.name << " [" << c.container << "]";
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.name << " [" << c.container << "]";
        // A failed open must leave the handle at 0.
        EXPECT_EQ(handle != 0, opened);
        if (opened) {
            EXPECT_TRUE(CryptReleaseContext(handle, 0));
            // A handle is good for one release; the second finds it unknown.
            EXPECT_FALSE(CryptReleaseContext(handle, 0));
            EXPECT_EQ(GetLastError(), NTE_BAD_UID);
        }
    }
}

} // namespace
