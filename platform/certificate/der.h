#pragma once

#include <cstddef>
#include <vector>

namespace platform {

// The DER of `value` through an OpenSSL i2d function, e.g. toDer(name, i2d_X509_NAME); empty
// when either the sizing or the writing pass fails or the two disagree.
template <class T, class Encode>
std::vector<unsigned char> toDer(const T* value, Encode encode)
{
    if (!value)
        return {};
    const int length = encode(value, nullptr);
    if (length <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    if (encode(value, &p) != length)
        return {};
    return der;
}

} // namespace platform
