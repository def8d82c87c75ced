// The token layer's handling of what a module answers: start-up as the main dialog runs it
// (slot list, slot and token information, every certificate with its key identifier), then the
// two writes of a renewal, against a module that makes its answers up from the fuzzer's bytes.
// A failing call must end in the fatal report, never in a crash.
#include "token_module.h"

#include "diag/report.h"
#include "smartcard/pkcs11token.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The fatal report ends the input here, not the process.
struct FatalReport {};

void* module()
{
    static void* handle = dlopen(KESTROVA_FUZZ_TOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        std::abort();
    return handle;
}

} // namespace

// Where the program shows the fatal report and ends, the fuzzer ends only the input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setUserReportHandler([](const UserReport& report) {
        if (report.kind == UserReport::Fatal)
            throw FatalReport{};
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto feed = reinterpret_cast<FuzzModuleFeed>(dlsym(module(), kFuzzModuleFeed));
    if (!feed)
        std::abort();
    feed(data, size);

    CPkcs11Token token;
    try {
        token.bindModule(module());
        token.initCryptoki();
        token.slotCount();
        const std::vector<TokenCertificate> certificates = token.getCertificates().value;
        for (const TokenCertificate& found : certificates)
            if (!found.certificate || found.slot < 0)
                std::abort();
        token.getTokenName(1);
        token.getCardID(1);
        for (const std::string& description : token.getSlotDescriptions())
            if (description.size() > 63)
                std::abort();
        // The renewal writes the first two certificates back as new objects beside their keys.
        for (std::size_t i = 0; i < certificates.size() && i < 2; ++i) {
            const platform::CertificateContext& c = *certificates[i].certificate;
            token.writeCertificate(certificates[i].slot, certificates[i].keyId, c.subjectBlob().size(),
                                   c.subjectBlob().data(), c.issuerBlob().size(), c.issuerBlob().data(),
                                   c.serialNumberDer().size(), c.serialNumberDer().data(), c.encoded().data(),
                                   c.encoded().size(),
                                   i == 0 ? CPkcs11Token::DigitalSignature : CPkcs11Token::NonRepudiation);
        }
    } catch (const FatalReport&) {
    }
    return 0;
}
