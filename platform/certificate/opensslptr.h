#pragma once

#include <memory>

namespace platform {

// One deleter for every OpenSSL type: the type's own free function as template argument,
// e.g. OpenSslPtr<X509, X509_free> or makeOpenSslPtr<X509_free>(d2i_X509(...)).
template <auto freeFunction>
struct OpenSslFree {
    template <class T>
    void operator()(T* p) const { freeFunction(p); }
};

template <class T, auto freeFunction>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<freeFunction>>;

template <auto freeFunction, class T>
OpenSslPtr<T, freeFunction> makeOpenSslPtr(T* p)
{
    return OpenSslPtr<T, freeFunction>(p);
}

} // namespace platform
