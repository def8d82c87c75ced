/*
 * Turns a registered provider name into a numbered handle and signs certification requests on a
 * card through it. Opening checks the registry entry, opens the card and stores it in a
 * process-wide table; signing finds it there, prepares the request, checks it against the card's
 * key and then signs; releasing removes the entry. One mutex guards the table and the handle
 * counter, while the error state is kept per thread.
 */
#include "platform/signing/signing.h"

#include "diag/trace.h"
#include "platform/pkcs11/errorname.h"
#include "platform/registry/registry.h"
#include "platform/registry/registrynames.h"
#include "platform/signing/cardprovider.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

namespace {

thread_local std::uint32_t t_lastError = ERROR_SUCCESS;
thread_local unsigned long t_lastCardResult = 0;

std::mutex g_providersMutex;
// Never destroyed: a provider still open when the process ends (a fatal report) must not call
// into a module that may already be torn down.
std::map<HCRYPTPROV, std::shared_ptr<const CardProvider>>& g_providers =
    *new std::map<HCRYPTPROV, std::shared_ptr<const CardProvider>>;
HCRYPTPROV g_nextHandle = 1;

// Returns false so that a caller can report and leave in one statement. Without a card result it
// stores 0, so the result of an earlier card failure does not stay beside a new error.
bool fail(std::uint32_t error, unsigned long cardResult = 0)
{
    t_lastError = error;
    t_lastCardResult = cardResult;
    return false;
}

// A failed card call leaves its PKCS#11 name in the trace, ahead of the caller's report of
// the last error, which alone cannot tell a card fault from a refused PIN.
bool fail(const ProviderResult& result)
{
    if (result.cardResult != CKR_OK) {
        const char* name = pkcs11ErrorName(result.cardResult);
        traceLog("PKCS#11 error: %s", name ? name : "vendor-defined or unknown code");
    }
    return fail(result.error, result.cardResult);
}

// An open provider, kept alive for the caller even if the handle is released meanwhile.
std::shared_ptr<const CardProvider> findProvider(HCRYPTPROV handle)
{
    // The lock covers only the lookup and the copy of the pointer, so a signature waiting for a
    // PIN does not hold up work on other handles.
    std::lock_guard lock(g_providersMutex);
    const auto it = g_providers.find(handle);
    return it == g_providers.end() ? nullptr : it->second;
}

} // namespace

std::string providerKeyPath(const std::string& providerName)
{
    return std::string(registrynames::kProvidersKeyPath) + '\\' + providerName;
}

bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          std::uint32_t providerType, std::uint32_t flags)
{
    if (!provider || !providerName || !*providerName)
        return fail(ERROR_INVALID_PARAMETER);
    *provider = 0;
    if (flags != 0)
        return fail(NTE_BAD_FLAGS);

    RegistryKey key;
    if (key.open(RegistryRoot::LocalMachine, providerKeyPath(providerName)) != RegistrySuccess)
        return fail(NTE_KEYSET_NOT_DEF);
    RegistryValue kind, type;
    // A missing or non-number type is told apart from a wrong one: with 1 registered, a caller
    // passing 2 gets NTE_PROV_TYPE_NO_MATCH from the next check.
    if (key.queryValue(registrynames::kProviderTypeValue, type) != RegistrySuccess
        || type.type != RegistryValue::Number)
        return fail(NTE_PROV_TYPE_NOT_DEF);
    if (type.number != providerType)
        return fail(NTE_PROV_TYPE_NO_MATCH);
    if (key.queryValue(registrynames::kProviderKindValue, kind) != RegistrySuccess
        || kind.type != RegistryValue::Text || kind.text != registrynames::kProviderCardKind)
        return fail(NTE_PROV_DLL_NOT_FOUND);

    std::unique_ptr<CardProvider> opened;
    if (const ProviderResult result = CardProvider::open(container, opened); !result.ok())
        return fail(result);

    std::lock_guard lock(g_providersMutex);
    // Numbers count up from 1 and are not taken back on release, so 0 stays free for none and a
    // released handle does not reach the next provider opened.
    const HCRYPTPROV handle = g_nextHandle++;
    g_providers.emplace(handle, std::move(opened));
    *provider = handle;
    t_lastError = ERROR_SUCCESS;
    return true;
}

bool CryptReleaseContext(HCRYPTPROV provider, std::uint32_t flags)
{
    if (flags != 0)
        return fail(NTE_BAD_FLAGS);
    std::lock_guard lock(g_providersMutex);
    if (g_providers.erase(provider) == 0)
        return fail(NTE_BAD_UID);
    return true;
}

bool CryptSignAndEncodeCertificate(HCRYPTPROV provider, std::uint32_t keySpec, std::uint32_t encodingType,
                                   CryptStructType structType, const CertRequestInfo* requestInfo,
                                   const CryptAlgorithmIdentifier* signatureAlgorithm,
                                   const void* hashAuxInfo, unsigned char* encoded,
                                   std::uint32_t* encodedLength)
{
    const std::shared_ptr<const CardProvider> card = findProvider(provider);
    if (!card)
        return fail(NTE_BAD_UID);
    if (!requestInfo || !signatureAlgorithm || !encodedLength || hashAuxInfo)
        return fail(ERROR_INVALID_PARAMETER);
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)
        return fail(NTE_BAD_KEY);
    // The encoding is tested by its bit, so X509_ASN_ENCODING | PKCS_7_ASN_ENCODING (0x10001)
    // passes and PKCS_7_ASN_ENCODING alone does not.
    if (!(encodingType & X509_ASN_ENCODING) || structType != X509_CERT_REQUEST_TO_BE_SIGNED)
        return fail(NTE_BAD_TYPE);

    CertRequestEncoder request;
    if (const std::uint32_t error = request.prepare(*requestInfo, *signatureAlgorithm); error != ERROR_SUCCESS)
        return fail(error);
    // The length goes out through a 32-bit parameter, so a larger one is refused before the cast
    // could cut it.
    if (request.encodedLength() > UINT32_MAX)
        return fail(NTE_BAD_TYPE);
    const auto length = static_cast<std::uint32_t>(request.encodedLength());

    // Comes before the length query is answered, so an unusable key already fails there.
    if (const ProviderResult result = card->checkKey(keySpec, request); !result.ok())
        return fail(result);
    if (!encoded) {
        *encodedLength = length;
        t_lastError = ERROR_SUCCESS;
        return true;
    }
    // With a 700-byte request and a 512-byte buffer the caller gets 700 and ERROR_MORE_DATA, and
    // nothing has been signed.
    if (*encodedLength < length) {
        *encodedLength = length;
        return fail(ERROR_MORE_DATA);
    }

    // The signed request is built in a local buffer first, so a failed signature leaves the
    // caller's buffer and length unchanged.
    Bytes der;
    if (const ProviderResult result = card->sign(keySpec, request, der); !result.ok())
        return fail(result);
    std::copy(der.begin(), der.end(), encoded);
    *encodedLength = static_cast<std::uint32_t>(der.size());
    t_lastError = ERROR_SUCCESS;
    return true;
}

std::uint32_t GetLastError()
{
    return t_lastError;
}

void SetLastError(std::uint32_t code)
{
    t_lastError = code;
}

unsigned long lastCardResult()
{
    return t_lastCardResult;
}

} // namespace platform
