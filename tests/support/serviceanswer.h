#pragma once

// The renewal service's answer as the test CA's raw mode sends it, or as a test puts it on the
// wire itself.

#include "platform/certificate/certificate.h"

#include <string>

namespace servicetest {

// One property of the answer; `value` goes in as it stands.
std::string answerProperty(const std::string& name, const std::string& value);
// A property holding `der` in base64, as the service sends certificates.
std::string answerProperty(const std::string& name, const platform::Bytes& der);
// The SOAP envelope of renewCertificateResponse, version 1, around `properties` (elements as
// they stand).
std::string answerEnvelope(const std::string& properties);

} // namespace servicetest
