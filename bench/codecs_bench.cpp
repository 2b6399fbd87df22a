// Codec costs for one screen of the hex view: 60 rows of 16 bytes, and the
// code-page conversions at the toolkit boundary.
#include "core/codecs.h"

#include <benchmark/benchmark.h>

#include "core/code_page.h"
#include "core/hex_view.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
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

// The text of one screen of the dump, converted for display as each redraw
// does it.
void CodePageToUtf8(benchmark::State& state, const char* name) {
    const kova::CodePage page(name);
    const auto bytes = ViewBytes();
    const std::string text = kova::JoinRows(kova::BuildViewRows(
        [&](kova::Address address, std::span<std::uint8_t> destination) {
            const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(address);
            std::copy(at, at + static_cast<std::ptrdiff_t>(destination.size()),
                      destination.begin());
            return static_cast<std::uint32_t>(destination.size());
        },
        kova::AddressSpace(kova::ViewWidth::Bits32, {}), 0, static_cast<std::int32_t>(kViewBytes)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(page.ToUtf8(text, "\xC2\xB7"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(CodePageToUtf8, CP1252, "CP1252");
BENCHMARK_CAPTURE(CodePageToUtf8, CP932, "CP932");

// A process name, as the snapshot converts each one.
void CodePageFromUtf8(benchmark::State& state, const char* name) {
    const kova::CodePage page(name);
    const std::string processName = "gnome-shell-calendar-server";
    for (auto _ : state) {
        benchmark::DoNotOptimize(page.FromUtf8(processName));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(CodePageFromUtf8, CP1252, "CP1252");
BENCHMARK_CAPTURE(CodePageFromUtf8, CP932, "CP932");

}  // namespace
