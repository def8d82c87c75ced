#include "diag/trace.h"
#include "smartcard/pkcs11loader.h"
#include "smartcard/pkcs11token.h"
#include "smartcard/profilestring.h"
#include "support/program.h"
#include "support/test_util.h"
#include "support/tracelog.h"
#include "support/virtualcard.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using platform::Bytes;

namespace {


// The comparisons with pkcs11-tool's output, matched as [0-9a-f]+, depend on this giving
// lower-case digits without separators.
std::string hex(const Bytes& bytes)
{
    return bytesToHex(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// A regular expression (ECMAScript or POSIX) matching `text` literally.
using testutil::regexLiteral;

// The certificate file of the virtual card, as DER and with its key identifier.
struct CardCertificate {
    Bytes der;
    // The subject key identifier extension of the certificate; the tests expect the same bytes as
    // CKA_ID of the object on the card.
    Bytes keyId;
};

// A certificate of the card as the script issued it.
CardCertificate cardCertificate(const testutil::PrivateCard& card, const std::string& role)
{
    // Failure shows as empty fields, not as an assertion: both stay empty without a certificate
    // context, keyId alone if the DER does not parse or has no key identifier. TokenTest::SetUp
    // turns either into a fatal failure.
    CardCertificate certificate;
    const platform::CertContextPtr context = card.certificate(role);
    if (!context)
        return certificate;
    certificate.der = context->encoded();
    // d2i_X509 moves the pointer it is given past the bytes it parsed, so it needs a variable of
    // its own.
    const unsigned char* p = certificate.der.data();
    std::unique_ptr<X509, void (*)(X509*)> x509(d2i_X509(nullptr, &p, static_cast<long>(certificate.der.size())),
                                               &X509_free);
    // The identifier still belongs to the X509 object, so its bytes are copied before x509 is
    // freed on return.
    if (const ASN1_OCTET_STRING* keyId = x509 ? X509_get0_subject_key_id(x509.get()) : nullptr)
        certificate.keyId.assign(ASN1_STRING_get0_data(keyId), ASN1_STRING_get0_data(keyId) + ASN1_STRING_length(keyId));
    return certificate;
}

// Reads attributes straight from the module, without any of our code in between.
class DirectReader {
public:
    // The token under test must be finalized before a reader is made in the same process: a module
    // that is already initialised answers C_Initialize with an error, and ready() then stays
    // false.
    explicit DirectReader(const std::string& module) : handle_(dlopen(module.c_str(), pkcs11ModuleOpenFlags()))
    {
        CK_C_GetFunctionList getList = handle_ ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList")) : nullptr;
        // The order matters: getList fills f_, and C_Initialize is called through it. If a step
        // fails, ready_ stays false and certificates() must not be called, as f_ may still be
        // null.
        if (getList && getList(&f_) == CKR_OK && f_->C_Initialize(nullptr) == CKR_OK)
            ready_ = true;
    }
    ~DirectReader()
    {
        // Finalizes only what the constructor initialised, and before dlclose, because f_ points
        // into the loaded module.
        if (ready_)
            f_->C_Finalize(nullptr);
        if (handle_)
            dlclose(handle_);
    }
    bool ready() const { return ready_; }

    // All certificate objects of a slot index, each as attribute type -> value.
    std::vector<std::map<CK_ATTRIBUTE_TYPE, Bytes>> certificates(CK_ULONG slotIndex,
                                                                 const std::vector<CK_ATTRIBUTE_TYPE>& types)
    {
        std::vector<std::map<CK_ATTRIBUTE_TYPE, Bytes>> objects;
        CK_ULONG count = 0;
        // The first call, with a null list, yields the count and the second fills the buffer.
        // CK_TRUE leaves out slots without a token, so slotIndex counts slots with a token
        // present.
        f_->C_GetSlotList(CK_TRUE, nullptr, &count);
        std::vector<CK_SLOT_ID> slotIds(count);
        f_->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
        CK_SESSION_HANDLE session = 0;
        // slotIndex is a position in the list and has to be turned into a slot ID. A bad index or
        // a failed open gives an empty result, the same as a token without certificates. There is
        // no login, so what is found is readable by anyone.
        if (slotIndex >= count || f_->C_OpenSession(slotIds[slotIndex], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return objects;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE search{CKA_CLASS, &certificateClass, sizeof certificateClass};
        f_->C_FindObjectsInit(session, &search, 1);
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        // Fetches one handle per call; a successful call with found at 0 marks the end of the
        // search.
        while (f_->C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1) {
            std::map<CK_ATTRIBUTE_TYPE, Bytes> values;
            for (CK_ATTRIBUTE_TYPE type : types) {
                // With a null pValue the module puts the needed length into ulValueLen; the second
                // call then fills a buffer of that size. An attribute the object does not give is
                // left out of the map, so its absence can be told from an empty value.
                CK_ATTRIBUTE attribute{type, nullptr, 0};
                if (f_->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK)
                    continue;
                Bytes value(attribute.ulValueLen);
                attribute.pValue = value.data();
                if (f_->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK)
                    values[type] = value;
            }
            objects.push_back(values);
        }
        f_->C_FindObjectsFinal(session);
        f_->C_CloseSession(session);
        return objects;
    }

private:
    void* handle_;
    // Belongs to the module and is valid while handle_ is open.
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    bool ready_ = false;
};

// Gives the bytes of a value as they lie in memory, in the platform's size and byte order. A
// string literal would also land here and bring its terminating zero along, so callers wrap text
// in std::string to reach the overload below.
template <typename T>
Bytes bytesOf(const T& value)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    return Bytes(p, p + sizeof value);
}

// Chosen over the template for a std::string, since a plain function wins when both match equally
// well. It gives the characters without a terminating zero, as PKCS#11 labels are stored.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace

// The token layer on a private copy of the virtual card.
class TokenTest : public testutil::PrivateCardTest {
protected:
    void SetUp() override
    {
        PrivateCardTest::SetUp();
        if (HasFatalFailure())
            return;
        dsig = cardCertificate(*card, "dsig");
        nrep = cardCertificate(*card, "nrep");
        ASSERT_FALSE(dsig.der.empty() || nrep.der.empty() || dsig.keyId.empty() || nrep.keyId.empty())
            << "the virtual card's certificate files cannot be read";
    }

    void TearDown() override
    {
        // Catches tests that end early or never call stop(). The token is finalized before the
        // handle it may be bound to is closed.
        if (started)
            token.finalize();
        if (bound)
            dlclose(bound);
        PrivateCardTest::TearDown();
    }

    // Through the exported forwarders, as the application does, or bound to the module.
    void start(bool bindDirectly = false)
    {
        // A test may start the same token several times, so each start begins with a reset. On the
        // bound road the handle and its function list must be in place before initCryptoki() makes
        // the first call through them.
        token.reset();
        if (bindDirectly) {
            bound = dlopen(card->module().c_str(), pkcs11ModuleOpenFlags());
            // On failure this leaves start() with started still false, so TearDown does not
            // finalize a token that never ran.
            ASSERT_NE(bound, nullptr) << dlerror();
            token.bindModule(bound);
            token.setFunctionList();
        }
        token.initCryptoki();
        started = true;
    }

    // Needed before DirectReader opens the module in this process and before the token is started
    // again within one test.
    void stop()
    {
        token.finalize();
        started = false;
    }

    // Every pattern matches a whole trace message, in this order (others may lie between).
    ::testing::AssertionResult traceFollows(const std::vector<std::string>& patterns) const
    {
        return testutil::messagesFollow(card->traceMessages(), patterns);
    }

    // What a SoftHSM2 tool says (standard output and error) about the card's copy.
    static std::string softhsm(const QString& program, const QStringList& arguments)
    {
        // If the program could not be run, the reason is returned as its output, so that the
        // comparison that follows fails with the reason in sight. The exit code is not looked at.
        testutil::ProgramOptions options;
        options.channels = QProcess::MergedChannels;
        const testutil::ProgramRun run = testutil::runProgram(program, arguments, options);
        return run.problem.empty() ? run.out : run.problem;
    }

    // Reference values from the card's files: dsig is expected in slot 0 and nrep in slot 1.
    CardCertificate dsig;
    CardCertificate nrep;
    CPkcs11Token token;
    // Set when start() binds directly; owned by the fixture and closed in TearDown.
    void* bound = nullptr;
    // True from a completed start() until stop(); tells TearDown whether finalize() is still due.
    bool started = false;
};

// The ways to reach the module: through the exported C_ functions of the program, or through the
// function list of a handle the test opens itself.
enum class Road { Forwarders, BoundModule };

// Each test of this suite runs once per road, so results and trace must be the same on both.
class MainPath : public TokenTest, public ::testing::WithParamInterface<Road> {
protected:
    void startOnRoad() { start(GetParam() == Road::BoundModule); }
};

TEST_P(MainPath, CertificatesComeInSlotOrderWithTheirKeyIds)
{
    startOnRoad();
    // Two tokens, then SoftHSM2's uninitialised free slot.
    EXPECT_EQ(token.slotCount().value, 3u);
    const auto certificates = token.getCertificates().value;
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(certificates[0].certificate->encoded(), dsig.der);
    EXPECT_EQ(certificates[1].certificate->encoded(), nrep.der);
    EXPECT_EQ(certificates[0].slot, 0);
    EXPECT_EQ(certificates[1].slot, 1);
    EXPECT_EQ(hex(certificates[0].keyId.bytes), hex(dsig.keyId));
    EXPECT_EQ(hex(certificates[1].keyId.bytes), hex(nrep.keyId));

    EXPECT_EQ(token.getTokenName(0).value, "KESTROVA CARD DS");
    EXPECT_EQ(token.getTokenName(1).value, "KESTROVA CARD NR");
    const auto descriptions = token.getSlotDescriptions();
    ASSERT_EQ(descriptions.size(), 3u);
    for (const std::string& description : descriptions) {
        EXPECT_EQ(description.size(), 63u) << "trailing blanks are kept";
        EXPECT_EQ(description.rfind("SoftHSM slot ID 0x", 0), 0u) << description;
    }
}

TEST_P(MainPath, TracesEveryStep)
{
    startOnRoad();
    token.slotCount();
    token.getCertificates().value;
    token.getTokenName(1);
    token.getCardID(1);

    const std::string slotInfo = R"(Retrieving slot (\d) \(ID \d+\) information with C_GetSlotInfo\.\.\.)";
    const auto certificateSteps = [&](const CardCertificate& certificate) {
        return std::vector<std::string>{
            R"(Opening session to slot \d \(ID \d+\) with flags 0x0000\.\.\.)",
            R"(Session: 0x[0-9a-f]+)",
            regexLiteral("Initializing certificate search with C_FindObjectInit..."),
            regexLiteral("Finding next certificate with C_FindObjects..."),
            "Objects found: 1",
            regexLiteral("Getting certificate value and key identifier lengths with C_GetAttributeValue..."),
            regexLiteral("Getting certificate value and key identifier with C_GetAttributeValue..."),
            "Certificate: 0x" + hex(certificate.der),
            "Key ID: 0x" + hex(certificate.keyId),
            "Creating CryptoAPI certificate context for the certificate",
            "Certificate context: 0x[0-9a-f]+",
            regexLiteral("Finding next certificate with C_FindObjects..."),
            "Objects found: 0",
            regexLiteral("Closing certificate search with C_FindObjectFinal..."),
            "Closing session 0x[0-9a-f]+",
        };
    };
    std::vector<std::string> expected = {
        regexLiteral("Initializing PKCS#11 library with C_Initialize..."),
        regexLiteral("Retrieving count of PKCS#11 library slots with C_GetSlotList..."),
        regexLiteral("3 slot(s) available"),
        regexLiteral("Retrieving list of PKCS#11 library slots with C_GetSlotList..."),
        regexLiteral("3 slot(s) retrieved"),
        regexLiteral("Searching for certificates on slot 0..."),
        slotInfo,
        "Slot 0 description: SoftHSM slot ID 0x[0-9a-f]+ +",
        "Slot 0 manufacturer: SoftHSM project {17}",
        "Slot 0 flags: 0x0001",
        R"(Slot 0 hardware version: \d+\.\d+)",
        R"(Slot 0 firmware version: \d+\.\d+)",
    };
    for (const auto& step : certificateSteps(dsig))
        expected.push_back(step);
    expected.push_back(regexLiteral("Searching for certificates on slot 1..."));
    for (const auto& step : certificateSteps(nrep))
        expected.push_back(step);
    for (const std::string& line : std::vector<std::string>{
             regexLiteral("Searching for certificates on slot 2..."), regexLiteral("Opening session to slot 2 (ID 2) with flags 0x0000..."),
          std::string("Slot 2 holds no recognized token, skipped"), regexLiteral("2 certificate(s) found"),
          R"(Retriving token info for slot 1 \(ID \d+\) with C_GetTokenInfo\.\.\.)",
          std::string("Token name: KESTROVA CARD NR"),
          R"(Retriving token info for slot 1 \(ID \d+\) with C_GetTokenInfo\.\.\.)",
          std::string("Card id: [0-9a-f]{16}")})
        expected.push_back(line);
    EXPECT_TRUE(traceFollows(expected));

    // Every entry carries the local time stamp.
    std::istringstream in(card->trace());
    std::string line;
    while (std::getline(in, line))
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )"))) << line;
}

TEST_P(MainPath, WrittenCertificatesLieBesideTheirKeysReadableWithoutLogin)
{
    startOnRoad();
    const auto certificates = token.getCertificates().value;
    ASSERT_EQ(certificates.size(), 2u);
    for (int kind : {CPkcs11Token::DigitalSignature, CPkcs11Token::NonRepudiation}) {
        const TokenCertificate& found = certificates[kind == CPkcs11Token::DigitalSignature ? 0 : 1];
        const platform::CertificateContext& c = *found.certificate;
        token.writeCertificate(found.slot, found.keyId, c.subjectBlob().size(), c.subjectBlob().data(),
                               c.issuerBlob().size(), c.issuerBlob().data(), c.serialNumberDer().size(),
                               c.serialNumberDer().data(), c.encoded().data(), c.encoded().size(), kind);
    }
    stop();
    const platform::CertificateContext& first = *certificates[0].certificate;
    EXPECT_TRUE(traceFollows({R"(Opening session to slot 0 \(ID \d+\) with flags 0x0002\.\.\.)",
                              regexLiteral("Writing certificate to slot..."),
                              "Subject \\(len = \\d+\\): " + hex(first.subjectBlob()),
                              "Issuer \\(len = \\d+\\): " + hex(first.issuerBlob()),
                              "Serial \\(len = \\d+\\): " + hex(first.serialNumberDer()),
                              "Certificate \\(len = \\d+\\): " + hex(first.encoded()),
                              regexLiteral("Writing digital signature certificate to slot 0..."),
                              "Key ID: " + hex(dsig.keyId),
                              regexLiteral("Creating certificate object with C_CreateObject call..."),
                              "Certificate handle: 0x[0-9a-f]+", "Closing session 0x[0-9a-f]+",
                              regexLiteral("Writing non repudiation certificate to slot 1..."),
                              "Key ID: " + hex(nrep.keyId)}));

    // Another process, without login, sees each new object on its key's token beside the old one.
    const auto idsByLabel = [&](int slotIndex) {
        const std::string listing =
            softhsm(QStringLiteral("pkcs11-tool"), {QStringLiteral("--module"), QString::fromStdString(card->module()),
                                                    QStringLiteral("--slot-index"), QString::number(slotIndex),
                                                    QStringLiteral("--list-objects"), QStringLiteral("--type"),
                                                    QStringLiteral("cert")});
        std::map<std::string, std::string> idByLabel;
        std::string label;
        std::istringstream in(listing);
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (std::regex_search(line, match, std::regex(R"(^\s*label:\s*(.*?)\s*$)")))
                label = match[1];
            else if (std::regex_search(line, match, std::regex(R"(^\s*ID:\s*([0-9a-f]+))")))
                idByLabel[label] = match[1];
        }
        return idByLabel;
    };
    const auto signatureToken = idsByLabel(0);
    const auto nonRepudiationToken = idsByLabel(1);
    EXPECT_EQ(signatureToken, (std::map<std::string, std::string>{{"Digital Signature - 1", hex(dsig.keyId)},
                                                                   {"Digital Signature - 2", hex(dsig.keyId)}}));
    EXPECT_EQ(nonRepudiationToken, (std::map<std::string, std::string>{{"Non Repudiation - 1", hex(nrep.keyId)},
                                                                        {"Non Repudiation - 2", hex(nrep.keyId)}}));

    // The nine attributes, byte for byte, and the object is public.
    DirectReader reader(card->module());
    ASSERT_TRUE(reader.ready());
    const auto objects = reader.certificates(0, {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_SUBJECT, CKA_ID, CKA_ISSUER,
                                                 CKA_SERIAL_NUMBER, CKA_VALUE, CKA_LABEL, CKA_TOKEN, CKA_PRIVATE});
    const auto written = std::find_if(objects.begin(), objects.end(), [](const auto& object) {
        return object.count(CKA_LABEL) && object.at(CKA_LABEL) == bytesOf(std::string("Digital Signature - 2"));
    });
    ASSERT_NE(written, objects.end());
    const platform::CertificateContext& c = first;
    EXPECT_EQ(written->at(CKA_CLASS), bytesOf(CK_OBJECT_CLASS(CKO_CERTIFICATE)));
    EXPECT_EQ(written->at(CKA_CERTIFICATE_TYPE), bytesOf(CK_CERTIFICATE_TYPE(CKC_X_509)));
    EXPECT_EQ(written->at(CKA_SUBJECT), c.subjectBlob());
    EXPECT_EQ(written->at(CKA_ID), dsig.keyId);
    EXPECT_EQ(written->at(CKA_ISSUER), c.issuerBlob());
    EXPECT_EQ(written->at(CKA_SERIAL_NUMBER), c.serialNumberDer());
    EXPECT_EQ(written->at(CKA_VALUE), c.encoded());
    EXPECT_EQ(written->at(CKA_TOKEN), Bytes{CK_TRUE});
    EXPECT_EQ(written->at(CKA_PRIVATE), Bytes{CK_FALSE});
}

// The generator puts readable names in place of numbers, for example
// Roads/MainPath.TracesEveryStep/BoundModule.
INSTANTIATE_TEST_SUITE_P(Roads, MainPath, ::testing::Values(Road::Forwarders, Road::BoundModule),
                         [](const auto& info) {
                             return info.param == Road::Forwarders ? std::string("Forwarders")
                                                                   : std::string("BoundModule");
                         });

TEST_F(TokenTest, TokenWithoutCertificatesEndsItsSearchAndSession)
{
    softhsm(QStringLiteral("softhsm2-util"), {QStringLiteral("--init-token"), QStringLiteral("--free"),
                                              QStringLiteral("--label"), QStringLiteral("EMPTY"), QStringLiteral("--pin"),
                                              QStringLiteral("1234"), QStringLiteral("--so-pin"), QStringLiteral("12345678")});
    start();
    ASSERT_EQ(token.slotCount().value, 4u);
    const auto certificates = token.getCertificates().value;
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(certificates[0].certificate->encoded(), dsig.der);
    EXPECT_EQ(certificates[1].certificate->encoded(), nrep.der);
    int empty = -1;
    for (int slot = 0; slot < 3; ++slot)
        if (token.getTokenName(slot).value == "EMPTY")
            empty = slot;
    ASSERT_GE(empty, 0);
    // That slot's lines, from its search to the next slot's, and nothing else between.
    const std::vector<std::string> messages = card->traceMessages();
    const std::string searching = "Searching for certificates on slot " + std::to_string(empty) + "...";
    const auto begin = std::find(messages.begin(), messages.end(), searching);
    ASSERT_NE(begin, messages.end());
    const auto end = std::find_if(begin + 1, messages.end(), [](const std::string& message) {
        return message.rfind("Searching for certificates on slot ", 0) == 0
            || message.find("certificate(s) found") != std::string::npos;
    });
    const std::string n = std::to_string(empty);
    const std::vector<std::string> expected = {
        regexLiteral(searching),
        "Retrieving slot " + n + R"( \(ID \d+\) information with C_GetSlotInfo\.\.\.)",
        "Slot " + n + " description: SoftHSM slot ID 0x[0-9a-f]+ +",
        "Slot " + n + " manufacturer: SoftHSM project {17}",
        "Slot " + n + " flags: 0x0001",
        "Slot " + n + R"( hardware version: \d+\.\d+)",
        "Slot " + n + R"( firmware version: \d+\.\d+)",
        "Opening session to slot " + n + R"( \(ID \d+\) with flags 0x0000\.\.\.)",
        "Session: 0x[0-9a-f]+",
        regexLiteral("Initializing certificate search with C_FindObjectInit..."),
        regexLiteral("Finding next certificate with C_FindObjects..."),
        "Objects found: 0",
        regexLiteral("Closing certificate search with C_FindObjectFinal..."),
        "Closing session 0x[0-9a-f]+",
    };
    const std::vector<std::string> slotLines(begin, end);
    ASSERT_EQ(slotLines.size(), expected.size()) << ::testing::PrintToString(slotLines);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(std::regex_match(slotLines[i], std::regex(expected[i]))) << slotLines[i] << " ~ " << expected[i];
}

TEST_F(TokenTest, InitializeIgnoresArgumentsAndFinalizeUnloads)
{
    // Arguments the module itself refuses: a mutex creator without the other three.
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    {
        // The module is asked directly first, to show that it really refuses these arguments. The
        // CKR_OK from the forwarder below then proves that they were not passed on.
        void* module = dlopen(card->module().c_str(), pkcs11ModuleOpenFlags());
        ASSERT_NE(module, nullptr);
        auto initialize = reinterpret_cast<CK_C_Initialize>(dlsym(module, "C_Initialize"));
        EXPECT_EQ(initialize(&args), CKR_ARGUMENTS_BAD);
        dlclose(module);
    }
    // From here on the program's own exported functions are called: C_Initialize loads the module
    // and C_Finalize unloads it.
    EXPECT_EQ(C_Initialize(&args), CKR_OK);
    EXPECT_TRUE(isPKCS11Initialized());
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_FALSE(isPKCS11Initialized());
    EXPECT_EQ(loadedPkcs11Module(), nullptr);
    // No module is loaded any more that could answer, so this code comes from the forwarder
    // itself.
    EXPECT_EQ(C_Finalize(nullptr), CKR_GENERAL_ERROR);
}

TEST_F(TokenTest, ForwardersAreReachableByNameAndModuleKeepsItsOwnTable)
{
#ifdef KESTROVA_SANITIZE
    GTEST_SKIP() << "the sanitizer build neither exports the forwarders from tests nor uses RTLD_DEEPBIND";
#endif
    // A lookup by name across the whole process finds the forwarders only if the test program
    // exports them.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "C_GetSlotList"), reinterpret_cast<void*>(&C_GetSlotList));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "isPKCS11Initialized"), reinterpret_cast<void*>(&isPKCS11Initialized));
    start();
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    // Program and module define functions of the same names. If the module's own references were
    // bound to the program's exports, its table would lead back to the forwarders instead of into
    // the module.
    EXPECT_NE(reinterpret_cast<void*>(list->C_GetSlotList), reinterpret_cast<void*>(&C_GetSlotList));
    EXPECT_EQ(reinterpret_cast<void*>(list->C_GetSlotList), dlsym(loadedPkcs11Module(), "C_GetSlotList"));
}

TEST_F(TokenTest, ValueThatIsNoCertificateIsReportedWithItsErrorCode)
{
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x07};
    int code = 0;
    ASSERT_EQ(platform::createCertificateContext(garbage.data(), garbage.size(), &code), nullptr);
    ASSERT_LT(code, 0) << "certificate errors have the top bit set";
    char report[200];
    std::snprintf(report, sizeof report, "writeCertificate: CertCreateCertificateContext error: 0x%08x (%d)",
                  static_cast<unsigned>(code), code);

    start();
    ASSERT_TRUE(token.getCertificates().ok());
    // SoftHSM2 takes any value; reading it back is what fails.
    ASSERT_TRUE(token.writeCertificate(0, KeyIdEntry{}, 0, nullptr, 0, nullptr, 0, nullptr, garbage.data(),
                                       garbage.size(), CPkcs11Token::DigitalSignature)
                    .ok());
    const auto read = token.getCertificates();
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.status.text(), report);
}

// The same card behind our injecting module.
class InjectedCard : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        if (HasFatalFailure())
            return;
        // The switch comes after the base SetUp has read the reference certificates and before a
        // test calls start().
        card->useInjectingModule("");
    }
    // What the injecting module does from now on, until the test ends.
    void inject(const std::string& what) { card->setEnv("KESTROVA_INJECT", what); }
};

TEST_F(InjectedCard, LabelsAndSerialsAreCutAtThreeBlanks)
{
    start();
    token.getCertificates().value;
    const struct {
        const char* label;
        const char* name;
    } labels[] = {
        {"TOKEN A", "TOKEN A"},
        {"A  B C", "A  B C"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
    };
    for (const auto& c : labels) {
        inject(std::string("label=") + c.label);
        EXPECT_EQ(token.getTokenName(1).value, c.name) << c.label;
    }
    const struct {
        const char* serial;
        std::int64_t id;
    } serials[] = {
        {"0000000000000042", 42}, {"12AB", 12}, {"ABCD", 0}, {"1234567890123456", 1234567890123456}, {"-17", -17},
    };
    for (const auto& c : serials) {
        inject(std::string("serial=") + c.serial);
        EXPECT_EQ(token.getCardID(1).value, c.id) << c.serial;
    }
    EXPECT_TRUE(traceFollows({"Token name: TOKEN A", "Card id: 12AB", "Card id: ABCD"}));
}

TEST_F(InjectedCard, NoSlotsGiveNoCertificates)
{
    inject("slots=0");
    start();
    EXPECT_EQ(token.slotCount().value, 0u);
    EXPECT_TRUE(token.getCertificates().value.empty());
    EXPECT_TRUE(token.getSlotDescriptions().empty());
    EXPECT_EQ(token.getTokenName(1).value, "");
    EXPECT_EQ(token.getCardID(1).value, 0);
    EXPECT_TRUE(traceFollows({regexLiteral("0 slot(s) retrieved"), regexLiteral("0 certificate(s) found"),
                              "Slot 1 is not in the slot list"}));
    for (const std::string& message : card->traceMessages())
        EXPECT_EQ(message.find("Searching for certificates"), std::string::npos) << message;
}

TEST_F(InjectedCard, MoreThanAHundredSlotsAndCertificatesAllFit)
{
    inject("slots=150");
    start();
    ASSERT_EQ(token.slotCount().value, 150u);
    const auto certificates = token.getCertificates().value;
    ASSERT_EQ(certificates.size(), 150u);
    EXPECT_EQ(certificates[148].certificate->encoded(), dsig.der);
    EXPECT_EQ(certificates[149].keyId.bytes, nrep.keyId);
    EXPECT_EQ(certificates[149].slot, 149);
    EXPECT_EQ(token.getSlotDescriptions().size(), 150u);
    EXPECT_EQ(token.getTokenName(149).value, "KESTROVA CARD NR");
    EXPECT_EQ(token.getTokenName(150).value, "");
    EXPECT_EQ(token.getCardID(-1).value, 0);
}

// One attribute of a template as the module received it: type, length and the bytes
// (none for a null pointer).
struct ReceivedAttribute {
    CK_ATTRIBUTE_TYPE type = 0;
    // The length as the template stated it, kept apart from the bytes so that a mismatch between
    // them shows in a comparison.
    CK_ULONG length = 0;
    // No value stands for a null pointer, which is different from a present but empty value.
    std::optional<Bytes> value;
    bool operator==(const ReceivedAttribute&) const = default;
};

// GoogleTest finds this through the namespace of its argument, so it must stay in the same
// namespace as the type. The type is printed in hex; std::dec switches back before the length.
void PrintTo(const ReceivedAttribute& attribute, std::ostream* out)
{
    *out << "{type 0x" << std::hex << attribute.type << std::dec << ", length " << attribute.length << ", "
         << (attribute.value ? hex(*attribute.value) : std::string("null")) << "}";
}

// Sets the length from the bytes, so a received attribute that states another length does not
// compare equal.
ReceivedAttribute sent(CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    return {type, static_cast<CK_ULONG>(value.size()), value};
}

// The templates the injecting module's C_CreateObject recorded, in call order.
std::vector<std::vector<ReceivedAttribute>> receivedTemplates(const fs::path& record)
{
    // The record is text: a line "object" opens a template, and each line after it holds a type in
    // hex, a length in decimal and the value in hex. The line "1 1 01" is type 0x1, CKA_TOKEN,
    // with length 1 and the byte 01.
    std::vector<std::vector<ReceivedAttribute>> templates;
    std::istringstream in(testutil::readFile(record));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "object") {
            templates.emplace_back();
            continue;
        }
        ReceivedAttribute attribute;
        std::string value;
        attribute.type = std::stoul(first, nullptr, 16);
        fields >> attribute.length >> value;
        // A dash stands for a null pointer. If the third field is missing, value is empty and the
        // attribute gets an empty value, not a null one.
        if (value != "-") {
            attribute.value.emplace();
            // Takes two digits per byte. Written as i + 1 < size(), the condition also holds up
            // for an empty value, where size() - 1 would wrap round to a huge number.
            for (std::size_t i = 0; i + 1 < value.size(); i += 2)
                attribute.value->push_back(static_cast<unsigned char>(std::stoul(value.substr(i, 2), nullptr, 16)));
        }
        // An attribute ahead of the first "object" line belongs to no template and is dropped;
        // back() must not be called on an empty vector.
        if (!templates.empty())
            templates.back().push_back(attribute);
    }
    return templates;
}

struct TemplateCase {
    const char* name;
    // Put in front of the record item that the test adds, with a semicolon between them.
    const char* injection;
    bool swapped; // the first certificate found is the non-repudiation certificate
};

void PrintTo(const TemplateCase& c, std::ostream* out)
{
    *out << c.name;
}

class CertificateTemplate : public InjectedCard, public ::testing::WithParamInterface<TemplateCase> {};

// The nine attributes in their order, each byte for byte; CK_ULONG values in the platform's
// own layout. The key identifier is the one the write is given, whatever certificate it
// writes; the label follows the kind.
TEST_P(CertificateTemplate, ReachesTheModuleByteForByte)
{
    const TemplateCase& c = GetParam();
    const fs::path record = card->dir() / "created";
    inject(std::string(c.injection) + ";record=" + record.string());
    start();
    const auto certificates = token.getCertificates().value;
    ASSERT_GE(certificates.size(), 2u);
    const Bytes& entry0 = (c.swapped ? nrep : dsig).keyId;
    const Bytes& entry1 = (c.swapped ? dsig : nrep).keyId;
    ASSERT_EQ(certificates[0].keyId.bytes, entry0);
    ASSERT_EQ(certificates[1].keyId.bytes, entry1);

    // Both writes with the key identifier of one certificate and the bytes of the other.
    const platform::CertificateContext& forSignature = *certificates[1].certificate;
    const platform::CertificateContext& forNonRepudiation = *certificates[0].certificate;
    for (const auto& [kind, given, beside] :
         {std::tuple{CPkcs11Token::DigitalSignature, &forSignature, &certificates[0]},
          std::tuple{CPkcs11Token::NonRepudiation, &forNonRepudiation, &certificates[1]}})
        token.writeCertificate(beside->slot, beside->keyId, given->subjectBlob().size(), given->subjectBlob().data(), given->issuerBlob().size(),
                               given->issuerBlob().data(), given->serialNumberDer().size(), given->serialNumberDer().data(),
                               given->encoded().data(), given->encoded().size(), kind);
    stop();

    const auto expected = [](const platform::CertificateContext& certificate, const Bytes& keyId,
                             const std::string& label) {
        return std::vector<ReceivedAttribute>{
            sent(CKA_CLASS, bytesOf(CK_OBJECT_CLASS(CKO_CERTIFICATE))),
            sent(CKA_CERTIFICATE_TYPE, bytesOf(CK_CERTIFICATE_TYPE(CKC_X_509))),
            sent(CKA_SUBJECT, certificate.subjectBlob()),
            sent(CKA_ID, keyId),
            sent(CKA_ISSUER, certificate.issuerBlob()),
            sent(CKA_SERIAL_NUMBER, certificate.serialNumberDer()),
            sent(CKA_VALUE, certificate.encoded()),
            sent(CKA_LABEL, bytesOf(label)),
            sent(CKA_TOKEN, Bytes{CK_TRUE}),
        };
    };
    const auto received = receivedTemplates(record);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], expected(forSignature, entry0, "Digital Signature - 2"));
    EXPECT_EQ(received[1], expected(forNonRepudiation, entry1, "Non Repudiation - 2"));
    // The lengths the layer must give, independent of the helpers above.
    EXPECT_EQ(received[0][0].length, sizeof(CK_ULONG));
    EXPECT_EQ(received[0][7].length, 21u);
    EXPECT_EQ(received[1][7].length, 19u);
    EXPECT_EQ(received[1][8].length, 1u);
}

// The last case begins the list at slot 1, so the non-repudiation certificate is found first and
// swapped is true.
INSTANTIATE_TEST_SUITE_P(
    KeyIdEntries, CertificateTemplate,
    ::testing::Values(TemplateCase{"AsRead", "", false}, TemplateCase{"MoreCertificatesBehind", "slots=3", false},
                      TemplateCase{"FromTheOtherSlots", "slots=3;firstslot=1", true}),
    [](const auto& info) { return std::string(info.param.name); });

// How far runUpTo() goes. UncountedCertificates reads the certificates without calling slotCount()
// first; the other steps from Certificates on count the slots before.
enum class Step { Initialize, Count, UncountedCertificates, Certificates, TokenName, CardId, WriteDsig, WriteNrep, WriteOutsideSlots };

struct FatalCase {
    const char* name;
    const char* injection;
    Step step;
    const char* report;
};

class FatalReport : public InjectedCard, public ::testing::WithParamInterface<FatalCase> {
protected:
    // What the first failing step returned.
    CardStatus runUpTo(Step step)
    {
        token.reset();
        if (CardStatus status = token.initCryptoki(); !status.ok() || step == Step::Initialize)
            return status;
        started = true;
        if (step == Step::UncountedCertificates)
            return token.getCertificates().status;
        if (CardStatus status = token.slotCount().status; !status.ok() || step == Step::Count)
            return status;
        const auto certificates = token.getCertificates();
        if (!certificates.ok())
            return certificates.status;
        if (step == Step::TokenName)
            return token.getTokenName(1).status;
        if (step == Step::CardId)
            return token.getCardID(1).status;
        const auto& c = *certificates.value.at(0).certificate;
        return token.writeCertificate(step == Step::WriteOutsideSlots ? 7 : 1, certificates.value.at(0).keyId,
                                      c.subjectBlob().size(), c.subjectBlob().data(), c.issuerBlob().size(),
                                      c.issuerBlob().data(), c.serialNumberDer().size(), c.serialNumberDer().data(),
                                      c.encoded().data(), c.encoded().size(),
                                      step == Step::WriteNrep ? CPkcs11Token::NonRepudiation
                                                              : CPkcs11Token::DigitalSignature);
    }
};

TEST_P(FatalReport, ReturnsTheCallAndCode)
{
    const FatalCase& c = GetParam();
    inject(c.injection);
    const CardStatus status = runUpTo(c.step);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.text(), c.report);
}

// Codes are reported in hex with at least four digits and again as a signed 32-bit number: 0xb3 is
// 11 * 16 + 3 = 179, and 0x80000123 is 291 - 2147483648 = -2147483357. The WriteOutsideTheSlotList
// case needs no injected failure; 0x0003 is CKR_SLOT_ID_INVALID.
INSTANTIATE_TEST_SUITE_P(
    Calls, FatalReport,
    ::testing::Values(
        FatalCase{"Initialize", "fail=C_Initialize:0x6", Step::Initialize, "initCryptoki: C_Initialize error: 0x0006 (6)"},
        FatalCase{"SlotCount", "fail=C_GetSlotList:0x5", Step::Count, "slotCount: C_GetSlotList error: 0x0005 (5)"},
        FatalCase{"SlotListLongerThanRoomFor", "slots=150", Step::UncountedCertificates,
                  "getSlotList: C_GetSlotList error: 0x0150 (336)"},
        FatalCase{"SlotInfo", "fail=C_GetSlotInfo:0x3", Step::Certificates, "getSlotInfo: C_GetSlotInfo error: 0x0003 (3)"},
        FatalCase{"OpenSession", "fail=C_OpenSession:0xb3", Step::Certificates,
                  "openSession: C_OpenSession error: 0x00b3 (179)"},
        FatalCase{"FindObjectsInit", "fail=C_FindObjectsInit:0x91", Step::Certificates,
                  "getCertificates: C_FindObjectsInit error: 0x0091 (145)"},
        FatalCase{"FindObjectsVendorCode", "fail=C_FindObjects:0x80000123", Step::Certificates,
                  "getCertificates: C_FindObjects error: 0x80000123 (-2147483357)"},
        FatalCase{"GetAttributeValue", "fail=C_GetAttributeValue:0x12", Step::Certificates,
                  "getCertificates: C_GetAttributeValue error: 0x0012 (18)"},
        FatalCase{"TokenName", "fail=C_GetTokenInfo:0x32", Step::TokenName, "getTokenName: C_GetTokenInfo error: 0x0032 (50)"},
        FatalCase{"CardId", "fail=C_GetTokenInfo:0x32", Step::CardId, "getCardID: C_GetTokenInfo error: 0x0032 (50)"},
        FatalCase{"WriteDigitalSignature", "fail=C_CreateObject:0xe2", Step::WriteDsig,
                  "writeCertificate(Digital Signature): C_CreateObject() error: 0x00e2 (226)"},
        FatalCase{"WriteNonRepudiation", "fail=C_CreateObject:0xe2", Step::WriteNrep,
                  "writeCertificate(Non Repudiation): C_CreateObject() error: 0x00e2 (226)"},
        FatalCase{"WriteOutsideTheSlotList", "", Step::WriteOutsideSlots,
                  "openSession: C_OpenSession error: 0x0003 (3)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualCardScript, RefusesToReplaceACardUnlessForced)
{
    std::string why;
    // If the shared card cannot be made, the test ends here with the reason, before the script is
    // tried on a directory of its own.
    ASSERT_TRUE(testutil::VirtualCard::shared(&why)) << why;
    testutil::TempDir dir;
    const auto script = [&](const QStringList& arguments) {
        return testutil::runProgram(QStringLiteral(KESTROVA_MAKE_VIRTUAL_CARD),
                                    QStringList{QStringLiteral("--registry-tool"), QStringLiteral(KESTROVA_REGISTRY_TOOL)}
                                        + arguments);
    };
    // Logs in with the PIN and lists the private keys of the second token. The test relies on
    // these keys being hidden without a login, so finding one in the output means that the PIN was
    // accepted.
    const auto userPinWorks = [&](const std::string& pin) {
        // The module's path is read from the ini file in the card's own directory, so the tool
        // loads the module this card is set up for.
        const std::string module = getPrivateProfileString("SmartCardDynLoad", "Library1", "",
                                                           (dir.path() / "libp11.ini").string(), 260);
        testutil::ProgramOptions options;
        // Begins with the current environment, so that the tool keeps its search path, and then
        // points SoftHSM2 at the configuration of this card instead of another one.
        options.environment = QProcessEnvironment::systemEnvironment();
        options.environment->insert(QStringLiteral("SOFTHSM2_CONF"), QString::fromStdString((dir.path() / "softhsm2.conf").string()));
        options.channels = QProcess::MergedChannels;
        const testutil::ProgramRun listing = testutil::runProgram(
            QStringLiteral("pkcs11-tool"),
            {QStringLiteral("--module"), QString::fromStdString(module), QStringLiteral("--slot-index"), QStringLiteral("1"),
             QStringLiteral("--login"), QStringLiteral("--pin"), QString::fromStdString(pin), QStringLiteral("--list-objects"),
             QStringLiteral("--type"), QStringLiteral("privkey")},
            options);
        return listing.out.find("Private Key Object") != std::string::npos;
    };
    const QString target = QString::fromStdString(dir.str());

    ASSERT_TRUE(script({target, QStringLiteral("4321"), QStringLiteral("87654321")}).succeeded());
    // Stands for the identity of the card: the file must be unchanged after the refusal and
    // different once the card was replaced by force.
    const std::string first = testutil::readFile(dir.path() / "dsig.pem");
    EXPECT_TRUE(userPinWorks("4321"));

    // An empty problem shows that the script ran, so the exit code other than 0 is its own refusal
    // and not a failure to start it.
    const testutil::ProgramRun again = script({target});
    EXPECT_TRUE(again.problem.empty() && again.exitCode != 0) << again.report();
    EXPECT_EQ(testutil::readFile(dir.path() / "dsig.pem"), first);

    ASSERT_TRUE(script({QStringLiteral("--force"), target}).succeeded());
    EXPECT_NE(testutil::readFile(dir.path() / "dsig.pem"), first);
    // No PIN was given with --force, so the new card answers to 1234, and the PIN of the card it
    // replaced must no longer work.
    EXPECT_TRUE(userPinWorks("1234"));
    EXPECT_FALSE(userPinWorks("4321"));
}
