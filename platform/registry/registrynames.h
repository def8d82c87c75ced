#pragma once

// Registry key and value names, one table for the code that reads them (in every layer from
// platform/ up, hence here) and for the tools that write them (kestrova-registry checks names
// against them).
namespace registrynames {

// Below kSettingsKeyPath (config/configuration.cpp).
inline constexpr const char* kHttpsServerValue = "HTTPSServer";
inline constexpr const char* kEnableProxyValue = "EnableProxy";
inline constexpr const char* kProxyNameValue = "ProxyName";
inline constexpr const char* kProxyPortValue = "ProxyPort";
inline constexpr const char* kProxyUsernameValue = "ProxyUsername";
inline constexpr const char* kProxyPasswordValue = "ProxyPassword";
// Set when the user's latest password could not be stored: whatever the secret store or an
// old plain-text value still holds is outdated and must not be used.
inline constexpr const char* kProxyPasswordOutdatedValue = "ProxyPasswordOutdated";

// Below kCertificateRecordKeyPath and its kinds' keys (app/expiry/expiryrecord.cpp).
inline constexpr const char* kRecordHolderValue = "Holder";
inline constexpr const char* kDigitalSignatureKind = "DigitalSignature";
inline constexpr const char* kNonRepudiationKind = "NonRepudiation";
inline constexpr const char* kRecordSerialNumberValue = "SerialNumber";
inline constexpr const char* kRecordKeyUsageValue = "KeyUsage";
inline constexpr const char* kRecordNotAfterValue = "NotAfter";

// Below a provider's key, platform::providerKeyPath (platform/signing/signing.cpp), which the
// tool cannot call without linking the card provider.
inline constexpr const char* kProvidersKeyPath = "SOFTWARE\\Kestrova\\Providers";
inline constexpr const char* kProviderKindValue = "Kind";
inline constexpr const char* kProviderTypeValue = "Type";
inline constexpr const char* kProviderCardKind = "card";

// The card middleware's keys (smartcard/middleware.cpp).
inline constexpr const char* kPersonalKeyPath = "SOFTWARE\\Personal";
inline constexpr const char* kCurrentVersionValue = "CurrentVersion";
inline constexpr const char* kPersonalInstallValue = "PersonalInstall";
inline constexpr const char* kPersonalVersionsKeyPath = "SOFTWARE\\SmartTrust\\SmartTrust Personal";

} // namespace registrynames
