/*
 * Keeps PIN bytes in memory from allocateSecret and picks who asks for a PIN: the installed
 * prompt, or the dialog when none is set.
 */
#include "platform/signing/pinprompt.h"

#include "platform/memory.h"
#include "platform/signing/pindialog.h"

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
    // The old block goes first, so `data` must not point into this buffer.
    clear();
    if (size == 0)
        return;
    data_ = static_cast<unsigned char*>(allocateSecret(size));
    std::memcpy(data_, data, size);
    size_ = size;
}

void SecretBuffer::clear()
{
    releaseSecret(data_, size_);
    data_ = nullptr;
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
