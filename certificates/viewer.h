#pragma once

#include <cstddef>

// Shows one DER certificate in the desktop's certificate viewer: writes it to a new private
// temporary file (removed when the program ends) and hands that to the desktop's opener,
// waiting a few seconds at most for its verdict (platform::openWithDesktop). Returns 0 when
// the desktop took it, 1 when a step failed, the opener's included (nothing opens a
// certificate here, or no desktop session runs), -1 for no bytes.
int viewCertificate(const unsigned char* encoded, std::size_t length);
