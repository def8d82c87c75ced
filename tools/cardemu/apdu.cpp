/*
 * Splits a raw command into header, data and expected length, and names instructions for the log.
 * The fifth byte selects the form: nonzero is a short data length, zero in a longer command
 * introduces two-byte lengths.
 */
#include "cardemu/apdu.h"

namespace cardemu {

std::optional<Command> parseCommand(const Bytes &raw)
{
    if (raw.size() < 4)
        return std::nullopt;
    Command c;
    c.cla = raw[0];
    c.ins = raw[1];
    c.p1 = raw[2];
    c.p2 = raw[3];
    const std::size_t n = raw.size();
    if (n == 4)
        return c;
    if (n == 5) { // case 2 short
        c.hasLe = true;
        // Le 00 asks for the maximum, so ne is never 0 when hasLe is set.
        c.ne = raw[4] ? raw[4] : 256;
        return c;
    }
    if (raw[4] != 0) { // case 3 or 4 short
        std::size_t lc = raw[4];
        // The total must match exactly: with Lc 4, nine bytes carry no Le and ten carry one.
        if (n != 5 + lc && n != 6 + lc)
            return std::nullopt;
        c.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<long>(lc));
        if (n == 6 + lc) {
            c.hasLe = true;
            c.ne = raw[5 + lc] ? raw[5 + lc] : 256;
        }
        return c;
    }
    // Extended length: a zero byte, then two-byte lengths.
    c.extended = true;
    if (n == 7) {
        c.hasLe = true;
        // Big-endian: bytes 01 00 give 256, while 00 00 stands for 65536.
        std::size_t le = std::size_t(raw[5]) << 8 | raw[6];
        c.ne = le ? le : 65536;
        return c;
    }
    std::size_t lc = std::size_t(raw[5]) << 8 | raw[6];
    if (lc == 0 || (n != 7 + lc && n != 9 + lc))
        return std::nullopt;
    c.data.assign(raw.begin() + 7, raw.begin() + 7 + static_cast<long>(lc));
    // Two bytes beyond the data are Le, here without a leading zero byte.
    if (n == 9 + lc) {
        c.hasLe = true;
        std::size_t le = std::size_t(raw[7 + lc]) << 8 | raw[8 + lc];
        c.ne = le ? le : 65536;
    }
    return c;
}

const char *instructionName(std::uint8_t ins)
{
    switch (ins) {
    case 0xA4: return "SELECT";
    case 0xB0: return "READ BINARY";
    case 0xD6: return "UPDATE BINARY";
    case 0xE0: return "CREATE FILE";
    case 0xE4: return "DELETE FILE";
    case 0x20: return "VERIFY";
    case 0x24: return "CHANGE REFERENCE DATA";
    case 0x2C: return "RESET RETRY COUNTER";
    case 0x22: return "MSE";
    case 0x2A: return "PSO";
    case 0x46: return "GENERATE KEY PAIR";
    case 0x84: return "GET CHALLENGE";
    case 0xC0: return "GET RESPONSE";
    default: return "UNKNOWN";
    }
}

} // namespace cardemu
