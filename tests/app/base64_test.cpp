/*
 * Checks base64Encode and base64Decode at their edges: line breaks, full buffers, stray characters
 * and null pointers. Encoded text is compared with OpenSSL's output once its line feeds are taken
 * out, and a round trip ties the two functions together. The statuses expected are 0 for success,
 * 1 for a full output buffer, 2 for a character that is not accepted and -1 for a null pointer.
 */
#include "app/renewal/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Cuts the buffer to the count the encoder reports. The odd starting value of `written` makes a
// count that was never set show up as a text of 12345 characters.
std::string encode(const std::vector<unsigned char>& data, std::size_t capacity, int* status = nullptr)
{
    std::string out(capacity, '\0');
    std::size_t written = 12345;
    static const unsigned char none = 0; // an empty vector may have no data pointer
    const int s = base64Encode(data.empty() ? &none : data.data(), data.size(), out.data(), capacity, &written);
    if (status)
        *status = s;
    out.resize(written);
    return out;
}

// Starts 11, 48, 85 and, because 37 is odd, runs through all 256 byte values before it repeats.
std::vector<unsigned char> bytes(std::size_t n)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 37 + 11);
    return v;
}

// OpenSSL's encoder, without its line breaks, is the reference for the alphabet and padding.
std::string reference(const std::vector<unsigned char>& data)
{
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: 57 bytes need 76 + 1.
    // The resize drops it again.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
    out.resize(n);
    return out;
}

TEST(Base64Encode, BreaksAfterEvery76CharactersIncludingTheLast)
{
    // A line feed follows 57 whole input bytes, not merely 76 characters: 56 bytes also give 76
    // characters, with padding, but no line feed. After 57 the trailing part is empty, hence the
    // 0.
    const struct {
        std::size_t length;
        std::vector<std::size_t> lineLengths; // characters before each line feed; last: trailing part
    } cases[] = {
        {0, {0}},     {1, {4}},           {2, {4}},          {3, {4}},         {56, {76}},
        {57, {76, 0}}, {58, {76, 4}},      {114, {76, 76, 0}}, {115, {76, 76, 4}},
    };
    for (const auto& c : cases) {
        const auto data = bytes(c.length);
        int status = -9;
        const std::string text = encode(data, 4096, &status);
        EXPECT_EQ(status, 0) << c.length;

        std::vector<std::size_t> lines;
        std::string joined;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines.push_back(nl - start);
            joined += text.substr(start, nl - start);
        }
        lines.push_back(text.size() - start);
        joined += text.substr(start);
        EXPECT_EQ(lines, c.lineLengths) << c.length;
        EXPECT_EQ(joined, reference(data)) << c.length;
        EXPECT_EQ(text.find('\r'), std::string::npos);
    }
}

TEST(Base64Encode, StopsAtCapacityAndRejectsMissingPointers)
{
    const auto data = bytes(57);
    int status = 0;
    EXPECT_EQ(encode(data, 76, &status).size(), 76u); // no room for the final line feed
    EXPECT_EQ(status, 1);
    EXPECT_EQ(encode(data, 77, &status).size(), 77u);
    EXPECT_EQ(status, 0);
    // Three bytes encode to four characters; with room for two, those two are still delivered.
    EXPECT_EQ(encode(bytes(3), 2, &status), reference(bytes(3)).substr(0, 2));
    EXPECT_EQ(status, 1);

    char out[8];
    std::size_t written = 0;
    EXPECT_EQ(base64Encode(nullptr, 1, out, 8, &written), -1);
    EXPECT_EQ(base64Encode(data.data(), 1, nullptr, 8, &written), -1);
    EXPECT_EQ(base64Encode(data.data(), 1, out, 8, nullptr), -1);
}

TEST(Base64Decode, ReadsTolerantlyAndReportsStatuses)
{
    // A single `T` carries 6 bits, too few for a byte, so nothing comes out and the status is
    // still 0. Padding may be absent or stand between characters.
    const struct {
        const char* text;
        std::size_t capacity;
        int status;
        std::string result; // compared only when status != 2
    } cases[] = {
        {"", 16, 0, ""},
        {"TWFu", 16, 0, "Man"},
        {"TW\r\nF u\t\n", 16, 0, "Man"},
        {"TWE=", 16, 0, "Ma"},
        {"TQ==", 16, 0, "M"},
        {"TQ", 16, 0, "M"},
        {"T", 16, 0, ""},
        {"T=W=F=u", 16, 0, "Man"},
        {"TWFuTWFu", 4, 1, "ManM"},
        {"TWF*", 16, 2, ""},
        {"TWFu-", 16, 2, ""},
    };
    for (const auto& c : cases) {
        unsigned char out[16] = {};
        std::size_t written = 999;
        EXPECT_EQ(base64Decode(c.text, std::strlen(c.text), out, c.capacity, &written), c.status) << c.text;
        // Status 2 must leave `written` untouched, so it still holds the 999 set above.
        if (c.status == 2)
            EXPECT_EQ(written, 999u) << c.text;
        else
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), c.result) << c.text;
    }
    unsigned char out[4];
    std::size_t written = 0;
    EXPECT_EQ(base64Decode(nullptr, 0, out, 4, &written), -1);
    EXPECT_EQ(base64Decode("", 0, nullptr, 4, &written), -1);
    EXPECT_EQ(base64Decode("", 0, out, 4, nullptr), -1);
}

TEST(Base64, RoundTripsWhatItEncodes)
{
    // The sizes lie around the 57 bytes of one line, and 1000 spans several. The 8 spare bytes let
    // a decoder that yields too much be noticed by the size.
    for (std::size_t n : {1u, 56u, 57u, 58u, 1000u}) {
        const auto data = bytes(n);
        const std::string text = encode(data, 4096);
        std::vector<unsigned char> back(n + 8);
        std::size_t written = 0;
        ASSERT_EQ(base64Decode(text.data(), text.size(), back.data(), back.size(), &written), 0);
        back.resize(written);
        EXPECT_EQ(back, data) << n;
    }
}

} // namespace
