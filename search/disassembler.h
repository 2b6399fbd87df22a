// Instructions from their bytes, for the finds of what writes or reads a
// value: an x86 instruction's length and its text in Intel syntax, and the
// instruction that ends at an address the hardware reported. The decoding
// is a library's (Capstone); nothing of it shows here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/address_space.h"
#include "target/process_watch.h"

namespace kova::search {

struct Instruction {
    Address address = 0;
    unsigned length = 0;
    std::string text;  // "mov dword ptr [rax + 0x18], ecx"
    bool readsMemory = false;
    bool writesMemory = false;

    bool operator==(const Instruction&) const = default;
};

class Disassembler {
  public:
    explicit Disassembler(target::CodeWidth width);
    ~Disassembler();
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;

    // The instruction at the start of bytes, which lie at address; none
    // when they do not begin with a whole valid one.
    std::optional<Instruction> DecodeAt(std::span<const std::uint8_t> bytes, Address address) const;

    // The instruction that ends exactly at end, given the bytes just before
    // it (before.back() is the byte at end - 1; up to kLookBehind of them,
    // fewer where memory before them cannot be read). x86 code cannot be
    // read backwards for certain: of the decodings from each start that
    // reach end, the one from the farthest start wins (decoding falls into
    // step with the code within a few instructions), an instruction that
    // touches memory the way the find watches for (writes, or any access)
    // before one that does not.
    std::optional<Instruction> EndingAt(std::span<const std::uint8_t> before, Address end,
                                        target::WatchKind kind) const;

    static constexpr unsigned kLookBehind = 64;

  private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace kova::search
