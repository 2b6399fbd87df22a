// The disassembler on any bytes: every decoding lies within the bytes it
// was given, and the instruction EndingAt names ends exactly at the end,
// decodes so from where it starts, and touches memory as watched whenever
// any instruction ending there does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz/fuzz_check.h"
#include "search/disassembler.h"

namespace {

using kova::Address;
using kova::search::Disassembler;
using kova::search::Instruction;
using kova::target::CodeWidth;
using kova::target::WatchKind;

const Disassembler& For(CodeWidth width) {
    static const Disassembler wide(CodeWidth::Bits64);
    static const Disassembler narrow(CodeWidth::Bits32);
    return width == CodeWidth::Bits64 ? wide : narrow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the code width and what is watched.
    const CodeWidth width = (data[0] & 1) != 0 ? CodeWidth::Bits32 : CodeWidth::Bits64;
    const WatchKind kind = (data[0] & 2) != 0 ? WatchKind::Accesses : WatchKind::Writes;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const Disassembler& disassembler = For(width);
    constexpr Address kEnd = 0x7f0000001000;

    bool anyTouching = false;
    const std::span<const std::uint8_t> window =
        bytes.size() > Disassembler::kLookBehind ? bytes.last(Disassembler::kLookBehind) : bytes;
    for (std::size_t k = 0; k < window.size(); ++k) {
        const Address at = kEnd - window.size() + k;
        const std::optional<Instruction> decoded = disassembler.DecodeAt(window.subspan(k), at);
        if (!decoded) {
            continue;
        }
        KOVA_FUZZ_CHECK(decoded->address == at);
        KOVA_FUZZ_CHECK(decoded->length > 0 && decoded->length <= 15);
        KOVA_FUZZ_CHECK(decoded->length <= window.size() - k);
        KOVA_FUZZ_CHECK(!decoded->text.empty());
        if (decoded->length == window.size() - k) {
            const bool touches = kind == WatchKind::Writes
                                     ? decoded->writesMemory
                                     : decoded->readsMemory || decoded->writesMemory;
            anyTouching = anyTouching || touches;
        }
    }

    const std::optional<Instruction> ending = disassembler.EndingAt(bytes, kEnd, kind);
    if (!ending) {
        return 0;
    }
    KOVA_FUZZ_CHECK(ending->address + ending->length == kEnd);
    KOVA_FUZZ_CHECK(kEnd - ending->address <= window.size());
    const std::optional<Instruction> again =
        disassembler.DecodeAt(window.last(ending->length), ending->address);
    KOVA_FUZZ_CHECK(again && *again == *ending);
    // Each instruction that ends at end is the landing of the run from its
    // own start, so where one touches memory as watched, the one named does.
    const bool touches = kind == WatchKind::Writes ? ending->writesMemory
                                                   : ending->readsMemory || ending->writesMemory;
    KOVA_FUZZ_CHECK(touches || !anyTouching);
    return 0;
}
