#pragma once

#include <string>

struct soap;

// Describes the failed exchange of `soap` in `text` as three lines: SOAP version (or error
// code), fault code and subcode; the reason in double quotes; the detail. A context without
// an error leaves `text` as it is; a missing or uninitialised context gives
// "Error: soap struct not initialized".
void formatSoapFault(struct soap* soap, std::string& text);
