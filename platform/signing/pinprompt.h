#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A PIN for as long as one login needs it. The bytes live in pages of their own, locked in
// memory where the system allows, and are wiped when it is cleared or goes; it cannot be
// copied.
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    void assign(const char* data, std::size_t size);
    void clear();
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    unsigned char* data_ = nullptr; // from allocateSecret (platform/memory.h)
    std::size_t size_ = 0;
};

// Which of the card's two keys a PIN unlocks.
enum class PinKey { DigitalSignature, NonRepudiation };

// What the token says about the tries left.
enum class PinTries { Normal, CountLow, FinalTry };

// What the PIN is asked for.
enum class PinPurpose { Signing, Writing };

struct PinRequest {
    PinKey key = PinKey::DigitalSignature;
    PinPurpose purpose = PinPurpose::Signing;
    bool everySignature = false;  // the key asks for its PIN for each signature
    std::string tokenLabel;       // the token's label, trailing blanks removed
    PinTries tries = PinTries::Normal;
    bool retry = false;           // the PIN given before was wrong
    bool protectedPath = false;   // the reader takes the PIN on its own keypad
    std::size_t minLength = 0;    // 0: no limit
    std::size_t maxLength = 0;    // 0: no limit
};

// The signing provider's conversation with the user about the PIN.
class PinPrompt {
public:
    virtual ~PinPrompt() = default;
    // Asks for the PIN; false when the user cancelled. For a protected path nothing is typed:
    // true means the user is ready to enter the PIN on the reader, and `pin` stays empty.
    virtual bool askPin(const PinRequest& request, SecretBuffer& pin) = 0;
    // Tells the user that the PIN is locked and the key cannot be used.
    virtual void showLocked(const PinRequest& request) = 0;
};

// The prompt the card provider uses: the PIN dialog, unless another one was installed.
PinPrompt& pinPrompt();

// Installs `prompt` (not owned) in place of the PIN dialog; null brings the dialog back.
void setPinPrompt(PinPrompt* prompt);

} // namespace platform
