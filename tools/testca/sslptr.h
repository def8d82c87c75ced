#pragma once

#include <memory>

// One deleter for every OpenSSL type: SslPtr<X509, X509_free> owns an X509.
template <auto Free>
struct SslFree {
    template <class T>
    void operator()(T* p) const noexcept { Free(p); }
};

template <class T, auto Free>
using SslPtr = std::unique_ptr<T, SslFree<Free>>;

template <auto Free, class T>
SslPtr<T, Free> makeSslPtr(T* p)
{
    return SslPtr<T, Free>(p);
}
