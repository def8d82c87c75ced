#pragma once

#include <cstddef>

// Shows one DER certificate in the desktop's certificate viewer: writes it to a new private
// temporary file (removed when the program ends) and opens that without waiting.
// Returns 0 when the viewer was started, 1 when a step failed, -1 for no bytes.
int viewCertificate(const unsigned char* encoded, std::size_t length);
