#include "platform/signing/pinprompt.h"

#include "platform/signing/pindialog.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

namespace platform {

namespace {

std::atomic<PinPrompt*> g_installed{nullptr};

} // namespace

SecretBuffer::~SecretBuffer()
{
    clear();
}

void SecretBuffer::assign(const char* data, std::size_t size)
{
    clear();
    if (size == 0)
        return;
    data_ = std::make_unique<unsigned char[]>(size);
    std::memcpy(data_.get(), data, size);
    size_ = size;
}

void SecretBuffer::clear()
{
    if (data_)
        OPENSSL_cleanse(data_.get(), size_);
    data_.reset();
    size_ = 0;
}

PinPrompt& pinPrompt()
{
    PinPrompt* installed = g_installed.load();
    return installed ? *installed : dialogPinPrompt();
}

void setPinPrompt(PinPrompt* prompt)
{
    g_installed.store(prompt);
}

} // namespace platform
