/*
 * Turns bytes into base64 lines of 76 characters and back, in buffers the caller provides;
 * base64Text wraps the encoder for a std::string. Both directions return 0 when done, 1 when the
 * output is full and -1 for a null pointer, and the decoder returns 2 for a foreign character.
 */
#include "app/renewal/base64.h"

#include <array>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t bytesPerLine = 57;

// Inverts the alphabet at compile time. With 256 entries each unsigned char is a valid index, and
// -1 marks characters outside the alphabet.
constexpr std::array<signed char, 256> makeDecodeTable()
{
    std::array<signed char, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}

constexpr auto decodeTable = makeDecodeTable();

bool isSkipped(unsigned char c)
{
    // Padding is skipped like white space, wherever it stands; the decoder goes by the bits it has
    // gathered.
    return c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

int base64Encode(const unsigned char* data, std::size_t length, char* out, std::size_t capacity,
                 std::size_t* written)
{
    if (!data || !out || !written)
        return -1;
    std::size_t n = 0;
    auto put = [&](char c) {
        if (n == capacity)
            return false;
        out[n++] = c;
        return true;
    };

    int status = 0;
    for (std::size_t i = 0; i < length && status == 0; i += 3) {
        const std::size_t left = length - i;
        // Missing bytes count as zero and their characters become '='. The single byte 'M' (77)
        // gives "TQ==".
        const unsigned v = (unsigned(data[i]) << 16) | (left > 1 ? unsigned(data[i + 1]) << 8 : 0u)
                           | (left > 2 ? unsigned(data[i + 2]) : 0u);
        const char group[4] = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63],
                               left > 1 ? alphabet[(v >> 6) & 63] : '=', left > 2 ? alphabet[v & 63] : '='};
        for (char c : group)
            if (!put(c)) {
                status = 1;
                break;
            }
        const std::size_t consumed = i + (left > 3 ? 3 : left);
        // 57 bytes are 19 whole groups, so a line ends between groups. 57 bytes give 77 characters
        // with the line feed; 60 give 81, with none after the last group.
        if (status == 0 && consumed % bytesPerLine == 0 && !put('\n'))
            status = 1;
    }
    *written = n;
    return status;
}

int base64Decode(const char* text, std::size_t length, unsigned char* out, std::size_t capacity,
                 std::size_t* written)
{
    if (!text || !out || !written)
        return -1;
    std::size_t n = 0;
    unsigned accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (isSkipped(c))
            continue;
        const int value = decodeTable[c];
        // `*written` is not set on this return, though bytes may already be in `out`.
        if (value < 0)
            return 2;
        accumulator = (accumulator << 6) | unsigned(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n == capacity) {
                *written = n;
                return 1;
            }
            out[n++] = static_cast<unsigned char>(accumulator >> bits);
            // Keeps just the bits not yet written. For "TQ==", T (19) and Q (16) make 1232 in 12
            // bits; shifted by 4 that is 77, and the 4 bits left over are dropped at the end.
            accumulator &= (1u << bits) - 1;
        }
    }
    *written = n;
    return 0;
}

std::string base64Text(const unsigned char* data, std::size_t length)
{
    // Four characters for each three bytes and a line feed for each 57: always less than twice
    // the length, plus a group for the last bytes.
    std::string text(2 * length + 4, '\0');
    // Stays 0 when the encoder turns down a null `data`, so the text comes out empty.
    std::size_t written = 0;
    base64Encode(data, length, text.data(), text.size(), &written);
    text.resize(written);
    return text;
}
