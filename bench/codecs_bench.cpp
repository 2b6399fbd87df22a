// Codec costs for one screen of the hex view: 60 rows of 16 bytes.
#include "core/codecs.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kViewBytes = 60 * 16;

std::vector<std::uint8_t> ViewBytes() {
    // Every byte value, including the ones BytesToText replaces.
    std::vector<std::uint8_t> bytes(kViewBytes);
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

void BM_BytesToHex(benchmark::State& state) {
    const auto bytes = ViewBytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kova::BytesToHex(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kViewBytes));
}
BENCHMARK(BM_BytesToHex);

void BM_HexToBytes(benchmark::State& state) {
    const std::string hex = kova::BytesToHex(ViewBytes());
    std::vector<std::uint8_t> out(kViewBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kova::HexToBytes(hex, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kViewBytes));
}
BENCHMARK(BM_HexToBytes);

void BM_BytesToText(benchmark::State& state) {
    const auto bytes = ViewBytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kova::BytesToText(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kViewBytes));
}
BENCHMARK(BM_BytesToText);

void BM_HexToValue(benchmark::State& state) {
    // Typical address and value fields, plus one the parser must reject.
    const std::string fields[] = {"0040A000", "FFFFFFFF", "1F", "0x1F"};
    for (auto _ : state) {
        for (const std::string& field : fields) {
            benchmark::DoNotOptimize(kova::HexToValue(field, 0));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(fields)));
}
BENCHMARK(BM_HexToValue);

}  // namespace
