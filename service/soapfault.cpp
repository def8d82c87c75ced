/*
 * Turns the error state of a gSOAP context into a short text. The context is checked first, then
 * its fault record is filled if it is still empty, and the parts are taken from it with a fallback
 * for a missing one. As the length of the parts is not known beforehand, the text is formatted
 * twice, once to measure and once to write. The fault record is read from the context itself, so
 * the call belongs before the context is reset or freed.
 */
#include "service/soapfault.h"

#include "soapH.h"

#include <cstdio>
#include <vector>

void formatSoapFault(struct soap* soap, std::string& text)
{
    // The state is tested before the other fields, because the error, version and fault pointers
    // mean nothing until the context has been initialised or copied from one that was.
    if (!soap || (soap->state != SOAP_INIT && soap->state != SOAP_COPY)) {
        text = "Error: soap struct not initialized";
        return;
    }
    if (soap->error == SOAP_OK)
        return;

    // Transport failures filled the fault record where they happened; anything else gets the
    // runtime's code and standard text for the error now.
    if (!*soap_faultcode(soap))
        soap_set_fault(soap);

    const char* code = *soap_faultcode(soap);
    // Subcodes exist in SOAP 1.2, which the runtime marks as version 2; SOAP 1.1 faults fall
    // through to "no subcode".
    const char* subcode = soap->version == 2 ? soap_fault_subcode(soap) : nullptr;
    const char* reason = soap_fault_string(soap);
    const char* detail = soap_fault_detail(soap);

    const char* format = "%s%d fault: %s [%s]\n\"%s\"\nDetail: %s\n";
    // The number completes the lead: version 2 gives "SOAP 1.2 fault:", while version 0 with error
    // 404 gives "Error 404 fault:".
    const char* lead = soap->version ? "SOAP 1." : "Error ";
    const int number = soap->version ? soap->version : soap->error;
    // Null parts are replaced here because passing a null pointer to %s is undefined behaviour.
    const char* args[] = {code ? code : "", subcode ? subcode : "no subcode",
                          reason ? reason : "[no reason]", detail ? detail : "[no detail]"};

    // With a null buffer of size 0 snprintf writes nothing and returns the length needed, without
    // the closing zero. A negative result is a formatting error and leaves the caller's text as it
    // was.
    const int length = std::snprintf(nullptr, 0, format, lead, number, args[0], args[1], args[2], args[3]);
    if (length < 0)
        return;
    // One byte more than the measured length holds the closing zero: a text of 60 characters needs
    // 61 bytes, of which the assignment below copies 60.
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), format, lead, number, args[0], args[1], args[2], args[3]);
    text.assign(buffer.data(), static_cast<size_t>(length));
}
