#pragma once

#include <string>

// Secrets of this program in the system secret store (the Secret Service, through
// QtKeychain), named by `name` under the service "Kestrova". Each call blocks until the
// store answers; a locked or missing store answers at once with Unavailable. Needs a
// QCoreApplication; without one every call is Unavailable.
enum class SecretStatus { Ok, NotFound, Unavailable };

SecretStatus readSecret(const std::string& name, std::string& secret);
SecretStatus writeSecret(const std::string& name, const std::string& secret);
// NotFound when there was nothing to remove.
SecretStatus deleteSecret(const std::string& name);
