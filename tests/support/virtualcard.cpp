/*
 * Makes SoftHSM2 cards by running the make-virtual-card script and gives a test a disposable
 * workplace on one. A VirtualCard is the card as issued; a PrivateCard copies its tokens and
 * libp11.ini into a temporary directory, then points the environment and the current directory
 * there, so that changes to the copy do not reach the original. On a CardStack no tokens are
 * copied and the stack's environment is used instead. Without a card nothing is set up, so ready()
 * has to be checked before the card is used. The destructor undoes the set-up, and PrivateCardTest
 * ties that lifetime to one test.
 */
#include "support/virtualcard.h"

#include "support/cardstack.h"

#include "platform/certificate/der.h"
#include "platform/certificate/opensslptr.h"
#include "smartcard/pkcs11loader.h"
#include "smartcard/profilestring.h"
#include "support/tracelog.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace testutil {

std::unique_ptr<VirtualCard> VirtualCard::make(const std::vector<std::string>& options, std::string* error,
                                               const std::string& pin)
{
    std::unique_ptr<VirtualCard> card(new VirtualCard);
    QStringList args;
    for (const auto& option : options)
        args << QString::fromStdString(option);
    // The directory and the optional PIN come last, in this order, after the options of the
    // caller.
    args << "--registry-tool" << QStringLiteral(KESTROVA_REGISTRY_TOOL) << "--force"
         << QString::fromStdString(card->dir().string());
    if (!pin.empty()) {
        args << QString::fromStdString(pin);
        card->pin_ = pin;
    }
    const ProgramRun run = runProgram(QStringLiteral(KESTROVA_SOURCE_DIR "/tools/virtualcard/make-virtual-card"), args);
    // Exit status 0 is not enough: module() must also find a Library1 in the new libp11.ini.
    if (!run.succeeded() || card->module().empty()) {
        if (error)
            *error = "make-virtual-card failed: " + run.report() + run.out;
        return nullptr;
    }
    return card;
}

const VirtualCard* VirtualCard::shared(std::string* error)
{
    static std::string failure;
    // The initialiser runs once, even when it fails: later calls get the same null and, through
    // the static `failure`, the same reason.
    static const std::unique_ptr<VirtualCard> card = [] {
        constexpr const char* inherited = "KESTROVA_TEST_SHARED_CARD";
        // An inherited card is borrowed only while its libp11.ini exists; otherwise a new one is
        // made and its directory replaces the stale value. The default pin_ holds for both, as the
        // shared card is made without a PIN argument.
        if (const char* dir = std::getenv(inherited); dir && fs::exists(fs::path(dir) / "libp11.ini")) {
            std::unique_ptr<VirtualCard> borrowed(new VirtualCard);
            borrowed->borrowed_ = dir;
            return borrowed;
        }
        std::unique_ptr<VirtualCard> made = make({}, &failure);
        if (made)
            setenv(inherited, made->dir().c_str(), 1);
        return made;
    }();
    if (error)
        *error = failure;
    return card.get();
}

std::string VirtualCard::module() const
{
    return getPrivateProfileString("SmartCardDynLoad", "Library1", "", libp11Ini(), 260);
}

PrivateCard::PrivateCard() : card_(VirtualCard::shared(&error_))
{
    setUp();
}

// Members are initialised in the order of their declaration: error_, then owned_, then card_,
// which reads owned_. Reordering them in the class would break this.
PrivateCard::PrivateCard(const std::vector<std::string>& options, const std::string& pin)
    : owned_(VirtualCard::make(options, &error_, pin)), card_(owned_.get())
{
    setUp();
}

PrivateCard::PrivateCard(const VirtualCard& card) : card_(&card)
{
    setUp();
}

// stack_ stays null unless both checks pass; setUpOnStack() then returns at once and ready() is
// false.
PrivateCard::PrivateCard(const CardStack& stack)
{
    if (!stack.ready())
        error_ = "the card stack is not running: " + stack.error();
    else if (!stack.card())
        error_ = "the card stack holds no personalised card";
    else
        stack_ = &stack;
    setUpOnStack();
}

void PrivateCard::setUpOnStack()
{
    if (!stack_)
        return;
    fs::create_directories(work() / "log");
    fs::create_directories(userHive());
    fs::create_directories(machineHive());
    fs::copy_file(stack_->card()->libp11Ini(), work() / "libp11.ini");
    // The stack's variables go first, so that the settings below win if both name the same one.
    for (const auto& [name, value] : stack_->environment())
        setEnv(name.c_str(), value);
    setEnv("SOFTHSM2_CONF", std::nullopt);
    setEnv("XDG_CONFIG_HOME", userHive().string());
    setEnv("XDG_CONFIG_DIRS", machineHive().string());
    setEnv("XDG_DATA_HOME", data().string());
    setEnv("KESTROVA_INJECT", std::nullopt);
    cwd_ = std::make_unique<ScopedCwd>(work());
}

std::string PrivateCard::module() const
{
    return stack_ ? stack_->module() : card_->module();
}

const std::string& PrivateCard::pin() const
{
    return stack_ ? stack_->card()->pin() : card_->pin();
}

fs::path PrivateCard::cardDir() const
{
    return stack_ ? stack_->card()->dir() : card_->dir();
}

// The log folder has to exist before a run for its trace to be written, and the directories before
// ScopedCwd enters one of them.
void PrivateCard::setUp()
{
    if (!card_)
        return;
    const fs::path copy = dir() / "card";
    fs::create_directories(copy);
    fs::copy(card_->dir() / "tokens", copy / "tokens", fs::copy_options::recursive);
    // The configuration names the copied tokens by full path, so it holds whatever the current
    // directory is.
    std::ofstream(copy / "softhsm2.conf") << "directories.tokendir = " << (copy / "tokens").string()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    fs::create_directories(work() / "log");
    fs::create_directories(userHive());
    fs::create_directories(machineHive());
    fs::copy_file(card_->libp11Ini(), work() / "libp11.ini");
    setEnv("SOFTHSM2_CONF", softhsmConf());
    setEnv("XDG_CONFIG_HOME", userHive().string());
    setEnv("XDG_CONFIG_DIRS", machineHive().string());
    // Renewed certificates are saved below the data directory.
    setEnv("XDG_DATA_HOME", data().string());
    setEnv("KESTROVA_INJECT", std::nullopt);
    cwd_ = std::make_unique<ScopedCwd>(work());
}

// The library is finalised while the environment and directory it ran with are still in place. The
// current directory is left before dir_, a member, is destroyed.
PrivateCard::~PrivateCard()
{
    finalizeLibrary();
    cwd_.reset();
    // Last set, first restored.
    while (!env_.empty())
        env_.pop_back();
}

std::string PrivateCard::trace() const
{
    return readFile(work() / "log/trace.log");
}

std::vector<std::string> PrivateCard::traceMessages() const
{
    return testutil::traceMessages(trace());
}

// Each call adds an entry, also for a name set before. KESTROVA_INJECT unset by setUp(), set by
// useInjectingModule() and unset by useCardModule() makes three, undone in reverse down to the
// value before the object.
void PrivateCard::setEnv(const char* name, const std::optional<std::string>& value)
{
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

void PrivateCard::useInjectingModule(const std::string& items)
{
    std::ofstream(work() / "libp11.ini", std::ios::trunc) << "[SmartCardDynLoad]\nLibrary1=" KESTROVA_INJECT_P11 "\n";
    // module() reads the card's own libp11.ini, not the working copy just overwritten, so the
    // target is still the real module.
    setEnv("KESTROVA_INJECT_TARGET", module());
    setEnv("KESTROVA_INJECT", items);
}

void PrivateCard::useCardModule()
{
    const std::string own = stack_ ? stack_->card()->libp11Ini() : card_->libp11Ini();
    fs::copy_file(own, work() / "libp11.ini", fs::copy_options::overwrite_existing);
    setEnv("KESTROVA_INJECT", std::nullopt);
}

// The tool needs an existing directory, which the set-up has made. A failed ASSERT leaves only
// this method; the caller goes on.
void PrivateCard::registerProvider(const std::string& name, const std::string& kind, int type)
{
    const ProgramRun run = runProgram(
        QStringLiteral(KESTROVA_REGISTRY_TOOL),
        {QStringLiteral("provider"), QStringLiteral("--name"), QString::fromStdString(name), QStringLiteral("--kind"),
         QString::fromStdString(kind), QStringLiteral("--type"), QString::number(type),
         QString::fromStdString(machineHive().string())});
    ASSERT_TRUE(run.succeeded()) << run.report() << run.out;
}

// Reads from the original card's directory, so the result is the certificate as issued even after
// replaceCertificate(). An empty DER gives null.
platform::CertContextPtr PrivateCard::certificate(const std::string& name) const
{
    using BioPtr = platform::OpenSslPtr<BIO, BIO_free>;
    using X509Ptr = platform::OpenSslPtr<X509, X509_free>;
    BioPtr bio(BIO_new_file((cardDir() / (name + ".pem")).c_str(), "r"));
    X509Ptr x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    const platform::Bytes der = platform::toDer(x509.get(), i2d_X509);
    return der.empty() ? nullptr : platform::createCertificateContext(der.data(), der.size());
}

// Fails the test if the library is already initialised, since PKCS#11 answers that with an error
// and not CKR_OK.
void PrivateCard::initLibrary()
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
}

void PrivateCard::finalizeLibrary()
{
    if (isPKCS11Initialized())
        C_Finalize(nullptr);
}

// The first call asks for the number of slots, the second fills the list. SoftHSM2 also shows a
// slot with an uninitialised token, which the flag leaves out.
std::vector<unsigned long> PrivateCard::tokenSlots() const
{
    CK_ULONG count = 0;
    C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> all(count);
    C_GetSlotList(CK_TRUE, all.data(), &count);
    std::vector<unsigned long> slotIds;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (C_GetTokenInfo(all[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED))
            slotIds.push_back(all[i]);
    }
    return slotIds;
}

void PrivateCard::replaceCertificate(const platform::CertContextPtr& old, const platform::Bytes& der)
{
    ASSERT_TRUE(old);
    // The library is left as it was found: running for a caller that had initialised it, finalised
    // otherwise.
    const bool wasInitialised = isPKCS11Initialized();
    if (!wasInitialised)
        initLibrary();
    std::string pin = this->pin();
    bool replaced = false;
    for (CK_SLOT_ID slot : tokenSlots()) {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        // Login state is shared by all sessions of a process on a token, so a caller already
        // logged in fails here, and C_Logout below ends the login for all of them.
        ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        // Matching the whole DER finds exactly this certificate, not another with the same subject
        // or label.
        CK_ATTRIBUTE search[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_VALUE, const_cast<unsigned char*>(old->encoded().data()), old->encoded().size()},
        };
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        C_FindObjectsInit(session, search, 2);
        C_FindObjects(session, &object, 1, &found);
        C_FindObjectsFinal(session);
        if (found == 1) {
            // The ID is read before the object goes, because its handle is invalid afterwards. The
            // call sets ulValueLen to the real length, reused below; an ID over 64 bytes fails the
            // test.
            unsigned char id[64];
            CK_ATTRIBUTE idAttribute{CKA_ID, id, sizeof id};
            ASSERT_EQ(C_GetAttributeValue(session, object, &idAttribute, 1), CKR_OK);
            ASSERT_EQ(C_DestroyObject(session, object), CKR_OK);
            replaced = true;
            if (der.empty()) {
                C_Logout(session);
                C_CloseSession(session);
                continue;
            }
            const platform::CertContextPtr fresh = platform::createCertificateContext(der.data(), der.size());
            ASSERT_TRUE(fresh);
            CK_CERTIFICATE_TYPE type = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            char label[] = "Replaced";
            // CKA_TOKEN keeps the object on the card after the session closes, and the old CKA_ID
            // keeps it matched with its key. The label is passed without its terminating zero: 9 -
            // 1 = 8 bytes. C_CreateObject below takes the number of rows, 7.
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
    // There is no early exit from the loop, so a certificate held by two tokens is replaced on
    // both; one found on neither fails here.
    ASSERT_TRUE(replaced) << "the certificate to replace is not on the card";
}

void PrivateCard::removeCertificate(const platform::CertContextPtr& certificate)
{
    replaceCertificate(certificate, {});
}

// A fatal failure in SetUp keeps the test body from running, so tests need not check the card
// again.
void PrivateCardTest::SetUp()
{
    card = makeCard();
    ASSERT_TRUE(card && card->ready()) << (card ? card->error() : std::string("no card"));
}

// Destroyed here and not with the fixture, because members of a derived fixture, such as a
// VirtualCard the card refers to, are destroyed before this base class's members.
void PrivateCardTest::TearDown()
{
    card.reset();
}

// Called from SetUp() and not from a constructor, where an override in a derived fixture would not
// be reached.
std::unique_ptr<PrivateCard> PrivateCardTest::makeCard()
{
    return std::make_unique<PrivateCard>();
}

} // namespace testutil
