// base64Decode on any text, with every kind of output room; what it decodes must encode back
// to the same bytes.
#include "app/renewal/base64.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the output room: none, short of what is needed, or plenty.
    const std::size_t room = data[0] == 0 ? 0 : data[0] < 128 ? data[0] % 64 : size;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    // One byte more than the room, so that even no room is a real buffer.
    std::vector<unsigned char> out(room + 1);
    std::size_t written = 12345;
    const int status = base64Decode(text, length, out.data(), room, &written);
    if (status != 0 && status != 1 && status != 2)
        std::abort();
    if (status == 2)
        return 0;
    if (written > room)
        std::abort();
    if (status != 0)
        return 0;

    // Decoded bytes encode to a text that decodes to them again.
    std::vector<char> encoded(2 * written + 8);
    std::size_t encodedLength = 0;
    if (base64Encode(out.data(), written, encoded.data(), encoded.size(), &encodedLength) != 0)
        std::abort();
    std::vector<unsigned char> again(written + 1);
    std::size_t againLength = 0;
    if (base64Decode(encoded.data(), encodedLength, again.data(), again.size(), &againLength) != 0
        || againLength != written || !std::equal(out.begin(), out.begin() + long(written), again.begin()))
        std::abort();
    return 0;
}
