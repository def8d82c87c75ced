// Cost of one trace entry: the file is opened, appended to and closed for every entry, so
// that an entry is on disk when the call returns.
#include "diag/trace.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Writes entries from a fresh working directory, with or without its "log" directory.
void traceFrom(benchmark::State& state, bool withLogDirectory)
{
    std::string dir = (std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    if (withLogDirectory)
        std::filesystem::create_directory("log");
    for (auto _ : state)
        traceLog("Closing session 0x%x", 7u);
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

void BM_TraceLogEntry(benchmark::State& state)
{
    traceFrom(state, true);
}
BENCHMARK(BM_TraceLogEntry);

void BM_TraceLogWithoutLogDirectory(benchmark::State& state)
{
    traceFrom(state, false);
}
BENCHMARK(BM_TraceLogWithoutLogDirectory);

void BM_BytesToHexCertificate(benchmark::State& state)
{
    const std::string certificate(1200, '\x5a');
    for (auto _ : state)
        benchmark::DoNotOptimize(
            bytesToHex(reinterpret_cast<const unsigned char*>(certificate.data()), certificate.size()));
    state.SetBytesProcessed(state.iterations() * certificate.size());
}
BENCHMARK(BM_BytesToHexCertificate);

} // namespace
