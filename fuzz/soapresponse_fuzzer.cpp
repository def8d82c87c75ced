// The service's answer as it comes off the wire: any bytes as the HTTP response to a
// renewCertificate call, read by the generated deserialisation (answer or SOAP fault) through
// the runtime's HTTP layer, then handled as the exchange handles it: the fault described, or
// the properties read into the renewal's answer.
#include "app/renewal/renewalanswer.h"
#include "service/serviceclient.h"
#include "service/soapfault.h"

#include "soapH.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Wire {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
    std::size_t piece; // the most one read hands out, as a network does
};

std::size_t wireRecv(struct soap* soap, char* buffer, std::size_t length)
{
    Wire& wire = *static_cast<Wire*>(soap->user);
    const std::size_t n = std::min({length, wire.size - wire.at, wire.piece});
    std::memcpy(buffer, wire.data + wire.at, n);
    wire.at += n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte cuts the answer into pieces of 1 to 255 bytes, or 0 for whole reads.
    Wire wire{data + 1, size - 1, 0, data[0] ? data[0] : size};

    // As the exchange makes its context: the runtime's defaults, and answers read as trees.
    struct soap* soap = soap_new();
    setServiceInputMode(soap);
    soap->user = &wire;
    soap->frecv = wireRecv;
    soap_begin(soap);
    ns2__RenewCertificateResponseType response;
    soap_recv___ns1__renewCertificate(soap, response);
    if (soap->error != SOAP_OK) {
        std::string fault;
        formatSoapFault(soap, fault);
    } else {
        PropertyValues properties;
        for (const ns2__PropertyType* item : response.property)
            if (item)
                properties.emplace_back(item->name, item->__item);
        readRenewalAnswer(properties);
    }
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return 0;
}
