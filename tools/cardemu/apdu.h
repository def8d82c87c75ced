#pragma once
// Command and response APDUs, short and extended length.
#include "cardemu/bytes.h"

#include <cstddef>
#include <optional>

namespace cardemu {

struct Command {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    std::size_t ne = 0; // expected response length; Le 00 means the maximum (256 or 65536)
    bool extended = false;
};

// Nothing when the bytes are no well-formed APDU (the card answers 6700).
std::optional<Command> parseCommand(const Bytes &raw);

struct Response {
    Bytes data;
    std::uint16_t sw = 0x9000;
};

// Status words the card answers with.
namespace sw {
constexpr std::uint16_t ok = 0x9000;
constexpr std::uint16_t endOfFile = 0x6282;
constexpr std::uint16_t wrongLength = 0x6700;
constexpr std::uint16_t fileStructure = 0x6981;
constexpr std::uint16_t securityStatus = 0x6982;
constexpr std::uint16_t blocked = 0x6983;
constexpr std::uint16_t conditions = 0x6985;
constexpr std::uint16_t noCurrentEf = 0x6986;
constexpr std::uint16_t wrongData = 0x6A80;
constexpr std::uint16_t notSupported = 0x6A81;
constexpr std::uint16_t fileNotFound = 0x6A82;
constexpr std::uint16_t noSpace = 0x6A84;
constexpr std::uint16_t wrongP1P2 = 0x6A86;
constexpr std::uint16_t refNotFound = 0x6A88;
constexpr std::uint16_t fileExists = 0x6A89;
constexpr std::uint16_t wrongOffset = 0x6B00;
constexpr std::uint16_t insNotSupported = 0x6D00;
constexpr std::uint16_t claNotSupported = 0x6E00;
constexpr std::uint16_t noDiagnosis = 0x6F00;
constexpr std::uint16_t triesLeft(int n) { return static_cast<std::uint16_t>(0x63C0 | (n & 0x0F)); }
} // namespace sw

// The instruction's name for the log, e.g. "SELECT".
const char *instructionName(std::uint8_t ins);

} // namespace cardemu
