/*
 * Assembles the XML of a renewal answer by joining strings, without escaping: certificate bytes
 * become base64 and pass through the text overload, and the envelope wraps the properties joined
 * by the caller.
 */
#include "support/serviceanswer.h"

#include "app/renewal/base64.h"

namespace servicetest {

std::string answerProperty(const std::string& name, const std::string& value)
{
    // The ns2 prefix is bound by answerEnvelope, so a property alone is no complete document.
    return "<ns2:property name=\"" + name + "\">" + value + "</ns2:property>";
}

std::string answerProperty(const std::string& name, const platform::Bytes& der)
{
    return answerProperty(name, base64Text(der.data(), der.size()));
}

std::string answerEnvelope(const std::string& properties)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:ns1=\"http://ca.traven.example/cserver-20060729/\" "
           "xmlns:ns2=\"http://ca.traven.example/cserver-20060729/types/\"><SOAP-ENV:Body>"
           "<ns1:renewCertificateResponse><ns2:version>1</ns2:version>"
           + properties + "</ns1:renewCertificateResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

} // namespace servicetest
