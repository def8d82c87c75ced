#pragma once

#include <cstdint>
#include <span>
#include <string>

// Signing providers: named services that hold private keys in key containers and sign
// certification requests with them, standing for the system's cryptographic service
// providers and CryptSignAndEncodeCertificate.
//
// A provider is registered in the local-machine registry (platform/registry) under
//   SOFTWARE\Kestrova\Providers\<provider name>
// with the values
//   "Kind"  text    the implementation: "card" (the smart card through PKCS#11, below)
//   "Type"  number  the provider type it answers to, PROV_RSA_FULL (1)
// A name without such a key does not open.
//
// Kind "card": the key container is the card in the reader, that is every slot with an
// initialised token, reached through the program's own exported C_* functions. The two key
// pairs are found through the certificates on the card: AT_KEYEXCHANGE is the private key
// paired (same CKA_ID, same slot) with the first certificate in slot order whose key usage
// has the digital-signature bit, AT_SIGNATURE the one whose certificate has the
// non-repudiation bit. Signing logs in to that key's slot, asking for the PIN in the
// provider's own prompt (platform/signing/pinprompt.h), signs SHA-1 with RSA PKCS#1 v1.5 on
// the card and logs out again.
//
// Every function sets the calling thread's last error (GetLastError) on failure; when a card
// call failed, its PKCS#11 result also goes to the trace ("PKCS#11 error: CKR_...").

namespace platform {

// An open provider; 0 is none.
using HCRYPTPROV = std::uintptr_t;

inline constexpr std::uint32_t PROV_RSA_FULL = 1;

// Key pairs of a key container.
inline constexpr std::uint32_t AT_KEYEXCHANGE = 1;
inline constexpr std::uint32_t AT_SIGNATURE = 2;

// Encoding types; requests are always DER.
inline constexpr std::uint32_t X509_ASN_ENCODING = 0x1;
inline constexpr std::uint32_t PKCS_7_ASN_ENCODING = 0x10000;

// What CryptSignAndEncodeCertificate encodes.
enum CryptStructType { X509_CERT_REQUEST_TO_BE_SIGNED = 4 };

// sha1WithRSAEncryption, the one signature algorithm the card provider makes.
inline constexpr const char* szOID_RSA_SHA1RSA = "1.2.840.113549.1.1.5";

// Last-error codes, with the values of the system the calling code was written for.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_MORE_DATA = 234;          // output buffer too small
inline constexpr std::uint32_t ERROR_CANCELLED = 1223;         // the user cancelled the PIN prompt
inline constexpr std::uint32_t NTE_BAD_UID = 0x80090001;       // not an open provider handle
inline constexpr std::uint32_t NTE_BAD_KEY = 0x80090003;       // the request's key is not an RSA key
inline constexpr std::uint32_t NTE_BAD_SIGNATURE = 0x80090006; // the card's signature does not verify
inline constexpr std::uint32_t NTE_BAD_ALGID = 0x80090008;     // unsupported signature algorithm
inline constexpr std::uint32_t NTE_BAD_FLAGS = 0x80090009;
inline constexpr std::uint32_t NTE_BAD_TYPE = 0x8009000A;      // unsupported encoding or structure type
inline constexpr std::uint32_t NTE_NO_KEY = 0x8009000D;        // no key pair for the key spec
inline constexpr std::uint32_t NTE_BAD_PUBLIC_KEY = 0x80090015;// the request's key is not the card key
inline constexpr std::uint32_t NTE_BAD_KEYSET = 0x80090016;    // no such key container (no card, wrong name)
inline constexpr std::uint32_t NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr std::uint32_t NTE_KEYSET_NOT_DEF = 0x80090019; // provider name not registered
inline constexpr std::uint32_t NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
inline constexpr std::uint32_t NTE_PROV_DLL_NOT_FOUND = 0x8009001E; // unknown provider kind
inline constexpr std::uint32_t NTE_FAIL = 0x80090020;          // a card call failed; see lastCardResult
inline constexpr std::uint32_t CRYPT_E_ASN1_CORRUPT = 0x80093103; // subject or public key not DER
inline constexpr std::uint32_t SCARD_W_REMOVED_CARD = 0x80100069;
inline constexpr std::uint32_t SCARD_W_CHV_BLOCKED = 0x8010006C; // the PIN is locked

// The parts of a PKCS#10 CertificationRequestInfo; the request carries no attributes.
// The byte spans are copied into the request unchanged.
struct CertRequestInfo {
    std::uint32_t version = 0;
    std::span<const unsigned char> subject;              // DER Name
    std::span<const unsigned char> subjectPublicKeyInfo; // DER SubjectPublicKeyInfo
};

struct CryptAlgorithmIdentifier {
    const char* objectId = nullptr;
    std::span<const unsigned char> parameters; // DER; empty: NULL for an RSA algorithm, none otherwise
};

// Opens the provider registered as `providerName` on a key container (CryptAcquireContextA).
// `container` null or empty: the provider's default container. `providerType` must be the
// registered type; `flags` must be 0.
bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          std::uint32_t providerType, std::uint32_t flags);

// Closes a provider handle (CryptReleaseContext); `flags` must be 0.
bool CryptReleaseContext(HCRYPTPROV provider, std::uint32_t flags);

// Encodes a certification request and signs it with the key pair `keySpec`
// (CryptSignAndEncodeCertificate). With `encoded` null only `*encodedLength` is set, to the
// exact length of the signed request; this neither logs in nor asks for a PIN. With a buffer
// shorter than that, fails with ERROR_MORE_DATA and sets the length. Otherwise signs on the
// card (asking for the PIN), writes the DER request and sets its length. The public key of
// the request must be that of the key pair. `hashAuxInfo` must be null.
bool CryptSignAndEncodeCertificate(HCRYPTPROV provider, std::uint32_t keySpec, std::uint32_t encodingType,
                                   CryptStructType structType, const CertRequestInfo* requestInfo,
                                   const CryptAlgorithmIdentifier* signatureAlgorithm,
                                   const void* hashAuxInfo, unsigned char* encoded,
                                   std::uint32_t* encodedLength);

// The calling thread's last error.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// The CK_RV of the card call behind the calling thread's last NTE_FAIL (0 when none).
unsigned long lastCardResult();

// The registry key path of a provider name.
std::string providerKeyPath(const std::string& providerName);

} // namespace platform
