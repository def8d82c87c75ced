#pragma once

#include "service/serviceclient.h"

#include <cstddef>
#include <string>

class CConfiguration;

// The certificate service's TLS client credentials. They are settings, never part of the
// program: two file locations under the settings key (the machine's hive, which a packager or
// administrator installs, overridden by the user's) and the client key's password in the
// desktop's secret store.
inline constexpr const char* kClientKeyFileValue = "ClientKeyFile";         // key and certificate, PEM
inline constexpr const char* kCaCertificateFileValue = "CaCertificateFile"; // CAs the server must chain to, PEM
inline constexpr const char* kClientKeyPasswordName = "ClientKeyPassword";  // secret below the settings key

// The most of the client key's password that is used.
inline constexpr std::size_t kMaxKeyPasswordBytes = 255;

// The configured client key file (the client's private key and certificate); empty when
// not configured. The TLS layer reads it where it is: no copy is made.
std::string writeClientKeyFile();
// The configured CA certificate file; empty when not configured.
std::string writeCaCertificateFile();

// The client key's password from the secret store, its first kMaxKeyPasswordBytes bytes, in
// secret memory that is wiped when the text goes; empty when none is stored or the store does
// not answer. The one way the password is had, for a call and for the checks.
platform::SecretText readKeyPasswordText();

// Whether the credentials can be used for a call: both files readable PEM, the key file
// holding a private key and the certificate it belongs to, the key decrypting with
// `password` when it is encrypted, the CA file holding at least one certificate. Returns an
// English description of the first problem, naming the setting; empty when all is well.
std::string checkServiceCredentials(const std::string& keyFile, const std::string& caFile, const char* password);

// The transport that the settings name: the client key and CA files, and with the proxy on its
// host and port, and its user and password when the host is not empty. The key password is
// left to the caller, who wipes it after the call.
ServiceTransport transportFromSettings(const CConfiguration& settings);
