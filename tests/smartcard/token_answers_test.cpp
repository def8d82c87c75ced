// Answers a real module does not give, from a scripted module (the fuzzer's, fuzz/token_module):
// lengths and counts that are absurd or change between calls. The token layer must give the
// module the real room of its buffers and end an unbelievable answer in the fatal report, not
// in a crash. Found by fuzzing the token layer.
#include "fuzz/token_module.h"

#include "smartcard/pkcs11token.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <regex>

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <ostream>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The module's answers, in the order the token layer asks for them (token_module.cpp).
class Script {
public:
    Script& ok() { return byte(0); }
    Script& fail() { return byte(0xf0); } // CKR_GENERAL_ERROR
    Script& byte(unsigned char b)
    {
        bytes.push_back(b);
        return *this;
    }
    // A count or length: small ones in one byte, any other as eight.
    Script& amount(CK_ULONG n)
    {
        if (n < 32)
            return byte(static_cast<unsigned char>(n));
        byte(0x60);
        return fill(&n, sizeof n);
    }
    // A slot count: a few in one byte, any other after 0xff.
    Script& slotCount(CK_ULONG n) { return n < 8 ? byte(static_cast<unsigned char>(n)) : byte(0xff).amount(n); }
    Script& fill(const void* data, std::size_t size)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return *this;
    }
    Script& zeros(std::size_t size)
    {
        bytes.insert(bytes.end(), size, 0);
        return *this;
    }
    // Start-up up to the first certificate's attributes: one slot, one object found.
    Script& upToFirstObject()
    {
        const CK_ULONG slot = 7, session = 9, object = 5;
        ok().ok().slotCount(1);               // C_Initialize, C_GetSlotList(count)
        ok().slotCount(1).fill(&slot, 8);     // C_GetSlotList(list)
        zeros(sizeof(CK_SLOT_INFO)).ok();     // C_GetSlotInfo
        fill(&session, 8).ok();               // C_OpenSession
        ok();                                 // C_FindObjectsInit
        return ok().byte(1).fill(&object, 8); // C_FindObjects: one
    }
    Bytes bytes;
};

// A holder certificate of the fuzzer's seeds.
Bytes testCertificate()
{
    const std::string der = testutil::readFile(KESTROVA_SOURCE_DIR "/fuzz/corpus/certificate/dsig.der");
    return Bytes(der.begin(), der.end());
}

class TokenAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = dlopen(KESTROVA_SCRIPTED_P11, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        feed_ = reinterpret_cast<FuzzModuleFeed>(dlsym(module_, kFuzzModuleFeed));
        room_ = reinterpret_cast<FuzzModuleRoom>(dlsym(module_, kFuzzModuleRoom));
        ASSERT_TRUE(feed_ && room_);
    }

    // Binds a fresh token to the module, which answers from `script`.
    void start(const Script& script)
    {
        script_ = script.bytes;
        feed_(script_.data(), script_.size());
        token.bindModule(module_);
        token.initCryptoki();
        token.slotCount();
    }

    CPkcs11Token token;
    FuzzModuleRoom room_ = nullptr;

private:
    void* module_ = nullptr;
    FuzzModuleFeed feed_ = nullptr;
    Bytes script_;
};

TEST_F(TokenAnswers, EveryCallGivesTheModuleTheRealRoomOfTheFixedBuffers)
{
    const Bytes certificate = testCertificate();
    ASSERT_FALSE(certificate.empty());
    const unsigned char keyId[] = {0xa1, 0xb2, 0xc3};
    const CK_ULONG objectClass = CKO_CERTIFICATE, x509 = CKC_X_509;
    Script script;
    script.upToFirstObject();
    // The lengths: the module claims the class and type to be 1573 bytes long.
    script.ok().amount(1573).fill(&objectClass, 8).amount(1573).fill(&x509, 8).amount(certificate.size()).amount(3);
    // The values, class and type now of their proper size.
    script.ok().amount(8).fill(&objectClass, 8).amount(8).fill(&x509, 8);
    script.amount(certificate.size()).fill(certificate.data(), certificate.size()).amount(3).fill(keyId, 3);
    script.ok().byte(0).ok().ok(); // no more objects, C_FindObjectsFinal, C_CloseSession
    start(script);

    const std::vector<TokenCertificate> found = token.getCertificates().value;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].certificate->encoded(), certificate);
    EXPECT_EQ(found[0].keyId.bytes, Bytes(keyId, keyId + 3));
    // The second call, like the first, offered the room the variables have, not the 1573 the
    // module had claimed.
    EXPECT_EQ(room_(CKA_CLASS), sizeof(CK_OBJECT_CLASS));
    EXPECT_EQ(room_(CKA_CERTIFICATE_TYPE), sizeof(CK_CERTIFICATE_TYPE));
    EXPECT_EQ(room_(CKA_VALUE), certificate.size());
}

struct Unbelievable {
    const char* what;
    Script script;
    const char* report;
};

void PrintTo(const Unbelievable& answer, std::ostream* out)
{
    *out << answer.what;
}

class UnbelievableAnswer : public TokenAnswers, public ::testing::WithParamInterface<Unbelievable> {};

TEST_P(UnbelievableAnswer, IsAFailureWithTheCallAndCode)
{
    start(GetParam().script);
    const auto found = token.getCertificates();
    EXPECT_FALSE(found.ok());
    EXPECT_TRUE(found.value.empty());
    EXPECT_TRUE(std::regex_match(found.status.text(), std::regex(GetParam().report))) << found.status.text();
}

std::vector<Unbelievable> unbelievable()
{
    const CK_ULONG objectClass = CKO_CERTIFICATE, x509 = CKC_X_509;
    const auto lengths = [&](CK_ULONG value, CK_ULONG keyId) {
        Script script;
        script.upToFirstObject();
        script.ok().amount(8).fill(&objectClass, 8).amount(8).fill(&x509, 8).amount(value).amount(keyId);
        return script;
    };
    Script manySlots;
    // Asked for the count, the module claims more slots than memory holds; asked with room for
    // the table's 100, it says that is too small.
    manySlots.ok().ok().slotCount(CK_ULONG(1) << 62).byte(0xf2).slotCount(CK_ULONG(1) << 62);
    return {
        {"UnavailableValueLength", lengths(CK_UNAVAILABLE_INFORMATION, 3),
         "getCertificates: C_GetAttributeValue error: 0x0005 \\(5\\)"},
        {"ValueOfAnExabyte", lengths(CK_ULONG(1) << 60, 3), "getCertificates: C_GetAttributeValue error: 0x0005 \\(5\\)"},
        {"KeyIdentifierOfFourGigabytes", lengths(600, 0xffffffffUL),
         "getCertificates: C_GetAttributeValue error: 0x0005 \\(5\\)"},
        {"MoreSlotsThanMemory", manySlots, "getSlotList: C_GetSlotList error: 0x0150 \\(336\\)"},
    };
}

INSTANTIATE_TEST_SUITE_P(Token, UnbelievableAnswer, ::testing::ValuesIn(unbelievable()),
                         [](const ::testing::TestParamInfo<Unbelievable>& info) { return std::string(info.param.what); });

} // namespace
