#include "search/disassembler.h"

#include <capstone/capstone.h>

#include <array>
#include <stdexcept>

namespace kova::search {

namespace {

// Capstone 4 marks many stores as reads (cmpxchg, movnti, fstp, stmxcsr,
// a vector store, pextrd) and test as a write. In Intel syntax the
// destination comes first, so a memory operand first is written, but for
// the instructions here, which only read what they name first (compares,
// loads of the x87 and of the processor's state, jumps and calls through
// memory, pushes, prefetches).
bool ReadsFirstOperandOnly(unsigned id) {
    switch (id) {
        case X86_INS_CMP:
        case X86_INS_TEST:
        case X86_INS_BT:
        case X86_INS_CMPSB:
        case X86_INS_CMPSW:
        case X86_INS_CMPSD:
        case X86_INS_CMPSQ:
        case X86_INS_BOUND:
        case X86_INS_PUSH:
        case X86_INS_CALL:
        case X86_INS_LCALL:
        case X86_INS_JMP:
        case X86_INS_LJMP:
        case X86_INS_MUL:
        case X86_INS_IMUL:
        case X86_INS_DIV:
        case X86_INS_IDIV:
        case X86_INS_FADD:
        case X86_INS_FIADD:
        case X86_INS_FSUB:
        case X86_INS_FSUBR:
        case X86_INS_FISUB:
        case X86_INS_FISUBR:
        case X86_INS_FMUL:
        case X86_INS_FIMUL:
        case X86_INS_FDIV:
        case X86_INS_FDIVR:
        case X86_INS_FIDIV:
        case X86_INS_FIDIVR:
        case X86_INS_FCOM:
        case X86_INS_FCOMP:
        case X86_INS_FICOM:
        case X86_INS_FICOMP:
        case X86_INS_FLD:
        case X86_INS_FILD:
        case X86_INS_FBLD:
        case X86_INS_FLDCW:
        case X86_INS_FLDENV:
        case X86_INS_FRSTOR:
        case X86_INS_LDMXCSR:
        case X86_INS_VLDMXCSR:
        case X86_INS_FXRSTOR:
        case X86_INS_FXRSTOR64:
        case X86_INS_XRSTOR:
        case X86_INS_XRSTOR64:
        case X86_INS_XRSTORS:
        case X86_INS_XRSTORS64:
        case X86_INS_PREFETCH:
        case X86_INS_PREFETCHNTA:
        case X86_INS_PREFETCHT0:
        case X86_INS_PREFETCHT1:
        case X86_INS_PREFETCHT2:
        case X86_INS_PREFETCHW:
        case X86_INS_CLFLUSH:
        case X86_INS_CLFLUSHOPT:
        case X86_INS_CLWB:
        case X86_INS_INVLPG:
        case X86_INS_LGDT:
        case X86_INS_LIDT:
        case X86_INS_LLDT:
        case X86_INS_LMSW:
        case X86_INS_LTR:
        case X86_INS_VERR:
        case X86_INS_VERW:
            return true;
        default:
            return false;
    }
}

// Instructions that move the stack pointer and touch the stack without
// naming it among their operands: Capstone lists only the explicit ones.
bool WritesStack(unsigned id) {
    switch (id) {
        case X86_INS_PUSH:
        case X86_INS_PUSHAL:
        case X86_INS_PUSHAW:
        case X86_INS_PUSHF:
        case X86_INS_PUSHFD:
        case X86_INS_PUSHFQ:
        case X86_INS_CALL:
        case X86_INS_LCALL:
        case X86_INS_ENTER:
            return true;
        default:
            return false;
    }
}

bool ReadsStack(unsigned id) {
    switch (id) {
        case X86_INS_POP:
        case X86_INS_POPAL:
        case X86_INS_POPAW:
        case X86_INS_POPF:
        case X86_INS_POPFD:
        case X86_INS_POPFQ:
        case X86_INS_RET:
        case X86_INS_RETF:
        case X86_INS_RETFQ:
        case X86_INS_IRET:
        case X86_INS_IRETD:
        case X86_INS_IRETQ:
        case X86_INS_LEAVE:
            return true;
        default:
            return false;
    }
}

bool Touches(const Instruction& instruction, target::WatchKind kind) {
    return kind == target::WatchKind::Writes ? instruction.writesMemory
                                             : instruction.readsMemory || instruction.writesMemory;
}

}  // namespace

struct Disassembler::Engine {
    csh handle = 0;
    cs_insn* scratch = nullptr;  // one decoded instruction, reused

    explicit Engine(target::CodeWidth width) {
        const cs_mode mode = width == target::CodeWidth::Bits64 ? CS_MODE_64 : CS_MODE_32;
        if (cs_open(CS_ARCH_X86, mode, &handle) != CS_ERR_OK) {
            throw std::runtime_error("the x86 disassembler could not be opened");
        }
        cs_option(handle, CS_OPT_SYNTAX, CS_OPT_SYNTAX_INTEL);
        // The operands' access flags say whether the instruction reads or
        // writes memory.
        cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
        scratch = cs_malloc(handle);
        if (scratch == nullptr) {
            cs_close(&handle);
            throw std::runtime_error("the x86 disassembler has no memory");
        }
    }
    ~Engine() {
        cs_free(scratch, 1);
        cs_close(&handle);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::optional<Instruction> Decode(std::span<const std::uint8_t> bytes, Address address) {
        const std::uint8_t* code = bytes.data();
        std::size_t size = bytes.size();
        std::uint64_t at = address;
        if (size == 0 || !cs_disasm_iter(handle, &code, &size, &at, scratch)) {
            return std::nullopt;
        }
        Instruction instruction;
        instruction.address = address;
        instruction.length = scratch->size;
        instruction.text = scratch->mnemonic;
        if (scratch->op_str[0] != '\0') {
            instruction.text += ' ';
            instruction.text += scratch->op_str;
        }
        const unsigned id = scratch->id;
        const cs_x86& x86 = scratch->detail->x86;
        for (std::uint8_t k = 0; k < x86.op_count; ++k) {
            const cs_x86_op& operand = x86.operands[k];
            // lea and nop name a memory operand without touching it.
            if (operand.type != X86_OP_MEM || id == X86_INS_LEA || id == X86_INS_NOP) {
                continue;
            }
            const bool readOnly = k == 0 && ReadsFirstOperandOnly(id);
            const bool written =
                !readOnly && (k == 0 || id == X86_INS_XCHG || (operand.access & CS_AC_WRITE));
            // A pure store Capstone takes for a read counts as both: only
            // the write decides anything.
            const bool read = !written || (operand.access & CS_AC_READ);
            instruction.readsMemory = instruction.readsMemory || read;
            instruction.writesMemory = instruction.writesMemory || written;
        }
        instruction.writesMemory = instruction.writesMemory || WritesStack(id);
        instruction.readsMemory = instruction.readsMemory || ReadsStack(id);
        return instruction;
    }
};

Disassembler::Disassembler(target::CodeWidth width) : engine_(std::make_unique<Engine>(width)) {}

Disassembler::~Disassembler() = default;

std::optional<Instruction> Disassembler::DecodeAt(std::span<const std::uint8_t> bytes,
                                                  Address address) const {
    return engine_->Decode(bytes, address);
}

std::optional<Instruction> Disassembler::EndingAt(std::span<const std::uint8_t> before, Address end,
                                                  target::WatchKind kind) const {
    if (before.size() > kLookBehind) {
        before = before.last(kLookBehind);
    }
    const std::size_t n = before.size();
    const Address first = end - n;

    // Every start decodes once; a run of instructions from any start is
    // then a walk over these. An instruction that would need bytes past
    // end does not decode here, so no run goes past it.
    std::array<std::optional<Instruction>, kLookBehind> at;
    for (std::size_t k = 0; k < n; ++k) {
        at[k] = engine_->Decode(before.subspan(k), first + k);
    }

    // last[k]: where the instruction that ends at end starts on the run
    // from k, when that run lands exactly on end. Runs that meet go on
    // together, so this goes backwards and each start takes the landing
    // of the run from its next instruction.
    constexpr std::size_t kNone = kLookBehind;
    std::array<std::size_t, kLookBehind> last{};
    for (std::size_t k = n; k-- > 0;) {
        last[k] = kNone;
        if (at[k]) {
            const std::size_t next = k + at[k]->length;
            last[k] = next == n ? k : last[next];
        }
    }

    // A run falls into step with the code within a few instructions, so
    // the one from the farthest start is likeliest right: on the code of
    // libc and Qt it picks the wrong store about half as often as the
    // landing most runs agree on, whose votes the short runs from inside
    // the last instruction's own bytes (a displacement's zeros) outweigh.
    // The hardware reported a hit, so an instruction that touches memory
    // as watched comes first.
    std::optional<std::size_t> fallback;
    for (std::size_t k = 0; k < n; ++k) {
        if (last[k] == kNone) {
            continue;
        }
        if (Touches(*at[last[k]], kind)) {
            return at[last[k]];
        }
        if (!fallback) {
            fallback = last[k];
        }
    }
    if (!fallback) {
        return std::nullopt;
    }
    return at[*fallback];
}

}  // namespace kova::search
