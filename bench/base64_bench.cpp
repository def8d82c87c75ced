// base64 of a typical DER request (about 700 bytes) and back.
#include "app/renewal/base64.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Fills the input with a fixed pattern, so every run encodes the same bytes. The step 131 is odd,
// so all 256 byte values occur before the pattern repeats: 7, 138, 13 and so on.
std::vector<unsigned char> request(std::size_t n)
{
    std::vector<unsigned char> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    return bytes;
}

void BM_Base64Encode(benchmark::State& state)
{
    const auto der = request(static_cast<std::size_t>(state.range(0)));
    // Padded base64 of 700 bytes takes 4 * 234 = 936 characters; this buffer has 1401.
    std::vector<char> text(2 * der.size() + 1);
    std::size_t written = 0;
    for (auto _ : state) {
        base64Encode(der.data(), der.size(), text.data(), text.size(), &written);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(state.iterations() * der.size());
}
BENCHMARK(BM_Base64Encode)->Arg(700)->Arg(64 * 1024);

void BM_Base64Decode(benchmark::State& state)
{
    const auto der = request(static_cast<std::size_t>(state.range(0)));
    std::vector<char> text(2 * der.size() + 1);
    std::size_t length = 0;
    // Encoded once before the loop, so that only decoding is timed.
    base64Encode(der.data(), der.size(), text.data(), text.size(), &length);
    std::vector<unsigned char> back(der.size());
    std::size_t written = 0;
    for (auto _ : state) {
        base64Decode(text.data(), length, back.data(), back.size(), &written);
        benchmark::DoNotOptimize(written);
    }
    // Counts decoded bytes, not characters of text, so the rate compares directly with the
    // encoder's.
    state.SetBytesProcessed(state.iterations() * der.size());
}
BENCHMARK(BM_Base64Decode)->Arg(700)->Arg(64 * 1024);

} // namespace
