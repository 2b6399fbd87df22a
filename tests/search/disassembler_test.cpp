// The disassembler on instructions of known bytes, in both code widths,
// including those whose memory access Capstone 4 reports wrong; the
// instruction that ends at a reported address, on sequences of compiled
// code where decoding from one start goes astray; and the code of a
// function of this test program, decoded to its last byte.
#include "search/disassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kova::search {
namespace {

using target::CodeWidth;
using target::WatchKind;
using Bytes = std::vector<std::uint8_t>;

struct DecodeCase {
    const char* name;
    CodeWidth width;
    Bytes bytes;
    const char* text;
    bool reads;
    bool writes;
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

const DecodeCase kDecodeCases[] = {
    // Stores through the addressing forms.
    {"BaseDisplacement",
     CodeWidth::Bits64,
     {0x89, 0x48, 0x18},
     "mov dword ptr [rax + 0x18], ecx",
     false,
     true},
    {"ScaledIndex",
     CodeWidth::Bits64,
     {0x48, 0x89, 0x54, 0xcb, 0xf0},
     "mov qword ptr [rbx + rcx*8 - 0x10], rdx",
     false,
     true},
    {"RipRelativeStore",
     CodeWidth::Bits64,
     {0xc6, 0x05, 0x34, 0x12, 0x00, 0x00, 0x07},
     "mov byte ptr [rip + 0x1234], 7",
     false,
     true},
    {"RipRelativeLoad",
     CodeWidth::Bits64,
     {0x8b, 0x05, 0x20, 0x00, 0x00, 0x00},
     "mov eax, dword ptr [rip + 0x20]",
     true,
     false},
    {"StackWord",
     CodeWidth::Bits64,
     {0x66, 0x89, 0x04, 0x24},
     "mov word ptr [rsp], ax",
     false,
     true},
    // The stack, touched without an operand naming it.
    {"Push", CodeWidth::Bits64, {0x53}, "push rbx", false, true},
    {"Pop", CodeWidth::Bits64, {0x41, 0x5c}, "pop r12", true, false},
    {"CallRegister", CodeWidth::Bits64, {0xff, 0xd0}, "call rax", false, true},
    {"Return", CodeWidth::Bits64, {0xc3}, "ret", true, false},
    {"PushMemory", CodeWidth::Bits64, {0xff, 0x30}, "push qword ptr [rax]", true, true},
    // Strings, vectors, read-modify-write.
    {"RepMovs",
     CodeWidth::Bits64,
     {0xf3, 0xa4},
     "rep movsb byte ptr [rdi], byte ptr [rsi]",
     true,
     true},
    {"Stos", CodeWidth::Bits64, {0xab}, "stosd dword ptr [rdi], eax", false, true},
    {"CompareStrings",
     CodeWidth::Bits64,
     {0xa6},
     "cmpsb byte ptr [rsi], byte ptr [rdi]",
     true,
     false},
    {"SseStore",
     CodeWidth::Bits64,
     {0x0f, 0x29, 0x0f},
     "movaps xmmword ptr [rdi], xmm1",
     false,
     true},
    {"SseLoad",
     CodeWidth::Bits64,
     {0x0f, 0x10, 0x46, 0x40},
     "movups xmm0, xmmword ptr [rsi + 0x40]",
     true,
     false},
    {"AddToMemory", CodeWidth::Bits64, {0x83, 0x02, 0x05}, "add dword ptr [rdx], 5", true, true},
    {"RegisterAdd", CodeWidth::Bits64, {0x01, 0xc8}, "add eax, ecx", false, false},
    {"Lea", CodeWidth::Bits64, {0x48, 0x8d, 0x43, 0x08}, "lea rax, [rbx + 8]", false, false},
    {"LongNop", CodeWidth::Bits64, {0x0f, 0x1f, 0x00}, "nop dword ptr [rax]", false, false},
    // Capstone 4 reports these stores as reads, and test as a write.
    {"LockedCompareExchange",
     CodeWidth::Bits64,
     {0xf0, 0x0f, 0xb1, 0x37},
     "lock cmpxchg dword ptr [rdi], esi",
     true,
     true},
    {"NonTemporalStore",
     CodeWidth::Bits64,
     {0x0f, 0xc3, 0x08},
     "movnti dword ptr [rax], ecx",
     true,
     true},
    {"AvxStore",
     CodeWidth::Bits64,
     {0xc5, 0xfe, 0x7f, 0x08},
     "vmovdqu ymmword ptr [rax], ymm1",
     true,
     true},
    {"X87Store", CodeWidth::Bits64, {0xdd, 0x18}, "fstp qword ptr [rax]", true, true},
    {"StoreControlWord",
     CodeWidth::Bits64,
     {0x0f, 0xae, 0x18},
     "stmxcsr dword ptr [rax]",
     true,
     true},
    {"Test",
     CodeWidth::Bits64,
     {0xf7, 0x00, 0x01, 0x00, 0x00, 0x00},
     "test dword ptr [rax], 1",
     true,
     false},
    {"Compare", CodeWidth::Bits64, {0x83, 0x38, 0x01}, "cmp dword ptr [rax], 1", true, false},
    {"X87Load", CodeWidth::Bits64, {0xd9, 0x00}, "fld dword ptr [rax]", true, false},
    // 32-bit code: other registers, absolute addresses, one-byte inc.
    {"Narrow",
     CodeWidth::Bits32,
     {0x89, 0x48, 0x18},
     "mov dword ptr [eax + 0x18], ecx",
     false,
     true},
    {"NarrowScaled",
     CodeWidth::Bits32,
     {0x89, 0x94, 0x8b, 0x00, 0x01, 0x00, 0x00},
     "mov dword ptr [ebx + ecx*4 + 0x100], edx",
     false,
     true},
    {"NarrowAbsolute",
     CodeWidth::Bits32,
     {0xc6, 0x05, 0x00, 0x90, 0x04, 0x08, 0x01},
     "mov byte ptr [0x8049000], 1",
     false,
     true},
    {"NarrowPush", CodeWidth::Bits32, {0x55}, "push ebp", false, true},
    {"NarrowPop", CodeWidth::Bits32, {0x5b}, "pop ebx", true, false},
    {"NarrowRepMovs",
     CodeWidth::Bits32,
     {0xf3, 0xa5},
     "rep movsd dword ptr es:[edi], dword ptr [esi]",
     true,
     true},
    {"NarrowSseStore",
     CodeWidth::Bits32,
     {0x0f, 0x29, 0x0f},
     "movaps xmmword ptr [edi], xmm1",
     false,
     true},
    {"NarrowAddToMemory",
     CodeWidth::Bits32,
     {0x83, 0x02, 0x05},
     "add dword ptr [edx], 5",
     true,
     true},
    {"NarrowIncrement", CodeWidth::Bits32, {0x40}, "inc eax", false, false},
    {"NarrowPushSegment", CodeWidth::Bits32, {0x06}, "push es", false, true},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesLengthTextAndAccess) {
    const DecodeCase& c = GetParam();
    const Disassembler disassembler(c.width);
    constexpr Address kAt = 0x401000;
    // Bytes of a following instruction must not become part of this one.
    Bytes bytes = c.bytes;
    bytes.push_back(0x90);
    const std::optional<Instruction> decoded = disassembler.DecodeAt(bytes, kAt);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->address, kAt);
    EXPECT_EQ(decoded->length, c.bytes.size());
    EXPECT_EQ(decoded->text, c.text);
    EXPECT_EQ(decoded->readsMemory, c.reads);
    EXPECT_EQ(decoded->writesMemory, c.writes);
}

INSTANTIATE_TEST_SUITE_P(Instructions, DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DecodeInvalidTest, GivesNone) {
    const Disassembler wide(CodeWidth::Bits64);
    const Disassembler narrow(CodeWidth::Bits32);
    EXPECT_FALSE(wide.DecodeAt({}, 0x1000));
    // push es is no instruction of 64-bit code.
    const Bytes pushEs = {0x06};
    EXPECT_FALSE(wide.DecodeAt(pushEs, 0x1000));
    EXPECT_TRUE(narrow.DecodeAt(pushEs, 0x1000));
    // A lone prefix, and an opcode missing its operand bytes.
    EXPECT_FALSE(wide.DecodeAt(Bytes{0x48}, 0x1000));
    EXPECT_FALSE(narrow.DecodeAt(Bytes{0x89}, 0x1000));
}

// The instruction the run of decodings from the first of the bytes ends
// on, when that run reaches their end exactly: what a decoder that starts
// at one place would name.
std::optional<Instruction> FromFirstByte(const Disassembler& disassembler, const Bytes& bytes,
                                         Address end) {
    const Address first = end - bytes.size();
    std::size_t at = 0;
    std::optional<Instruction> last;
    while (at < bytes.size()) {
        last = disassembler.DecodeAt(std::span(bytes).subspan(at), first + at);
        if (!last) {
            return std::nullopt;
        }
        at += last->length;
    }
    return at == bytes.size() ? last : std::nullopt;
}

struct EndingCase {
    const char* name;
    CodeWidth width;
    WatchKind kind;
    Bytes before;
    const char* text;  // empty: none
    unsigned length;
    // Whether a run from the first byte lands on end with another
    // instruction: what makes the case.
    bool astrayFromFirst;
};

void PrintTo(const EndingCase& c, std::ostream* out) {
    *out << c.name;
}

// Sequences of compiled code (libc of Debian 12, and the 32-bit zlib1.dll
// of its Wine), each ending right after a store; shorter than the
// look-behind, as at the start of a mapping, but for the first.
const EndingCase kEndingCases[] = {
    // More runs land on the `add byte ptr [rax], al` the displacement's
    // last zeros decode to than on the store; the run from the farthest
    // start is right.
    {"ZerosOutvoteTheStore",
     CodeWidth::Bits64,
     WatchKind::Writes,
     {0x04, 0xf8, 0xff, 0xff, 0x44, 0x8b, 0x64, 0x24, 0x7c, 0x0f, 0xb6, 0xac, 0x24,
      0x8b, 0x00, 0x00, 0x00, 0x4c, 0x8b, 0xb4, 0x24, 0x80, 0x00, 0x00, 0x00, 0x44,
      0x8b, 0x84, 0x24, 0x8c, 0x00, 0x00, 0x00, 0xc7, 0x84, 0x24, 0xcc, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0xe9, 0xa7, 0xf7, 0xff, 0xff, 0x4c, 0x8b, 0x94,
      0x24, 0x38, 0x02, 0x00, 0x00, 0x89, 0x84, 0x24, 0xcc, 0x00, 0x00, 0x00},
     "mov dword ptr [rsp + 0xcc], eax",
     7,
     false},
    // The SIB byte 0x24 read as `and al, imm8`.
    {"SibTakenForAnd",
     CodeWidth::Bits64,
     WatchKind::Writes,
     {0x00, 0x41, 0x83, 0x44, 0x24, 0x14, 0x01, 0x41, 0xf6, 0x44, 0x24, 0x10,
      0x01, 0x0f, 0x85, 0xe5, 0x00, 0x00, 0x00, 0x4c, 0x89, 0x5c, 0x24, 0x30},
     "mov qword ptr [rsp + 0x30], r11",
     5,
     true},
    {"OpcodeTakenForJump",
     CodeWidth::Bits64,
     WatchKind::Writes,
     {0x20, 0x48, 0x8b, 0x50, 0x18, 0x48, 0x8b, 0x40, 0x28, 0x48, 0xc7, 0x43,
      0x30, 0x00, 0x00, 0x00, 0x00, 0x49, 0x89, 0xfe, 0x48, 0x89, 0x7b, 0x38},
     "mov qword ptr [rbx + 0x38], rdi",
     4,
     true},
    {"NarrowSibTakenForAnd",
     CodeWidth::Bits32,
     WatchKind::Writes,
     {0xff, 0x00, 0x00, 0x29, 0xc5, 0x8b, 0x44, 0x24, 0x2c, 0xf7, 0xe1, 0xc1,
      0xea, 0x0f, 0x69, 0xc2, 0xf1, 0xff, 0x00, 0x00, 0x29, 0x44, 0x24, 0x2c},
     "sub dword ptr [esp + 0x2c], eax",
     4,
     true},
    {"NarrowModRmTakenForPop",
     CodeWidth::Bits32,
     WatchKind::Writes,
     {0x1c, 0x8b, 0x40, 0x18, 0x83, 0xf8, 0x01, 0x0f, 0x84, 0x26, 0x02, 0x00,
      0x00, 0x83, 0xf8, 0x02, 0x0f, 0x84, 0xad, 0x02, 0x00, 0x00, 0x01, 0x17},
     "add dword ptr [edi], edx",
     2,
     true},
    // The run from the farthest start lands on `mov ebp, imm32`, which
    // touches no memory; the store a nearer run lands on does.
    {"TouchingBeforeFarthest",
     CodeWidth::Bits64,
     WatchKind::Accesses,
     {0xf6, 0x48, 0x0f, 0x45, 0xfe, 0x48, 0x89, 0xbd, 0x58, 0xff, 0xff, 0xff},
     "mov qword ptr [rbp - 0xa8], rdi",
     7,
     true},
    // The stack guard's load: under a watch of reads it is the load; a
    // watch of writes cannot have been hit by it, and names the store its
    // zeros decode to.
    {"LoadWhenAccesses",
     CodeWidth::Bits64,
     WatchKind::Accesses,
     {0x48, 0x81, 0xec, 0xa8, 0x00, 0x00, 0x00, 0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0x00, 0x00,
      0x00},
     "mov rax, qword ptr fs:[0x28]",
     9,
     false},
    {"StoreWhenWrites",
     CodeWidth::Bits64,
     WatchKind::Writes,
     {0x48, 0x81, 0xec, 0xa8, 0x00, 0x00, 0x00, 0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0x00, 0x00,
      0x00},
     "add byte ptr [rax], al",
     2,
     false},
    // At the start of a mapping: only the instruction's own bytes.
    {"OwnBytesOnly",
     CodeWidth::Bits64,
     WatchKind::Writes,
     {0x89, 0x48, 0x18},
     "mov dword ptr [rax + 0x18], ecx",
     3,
     false},
    {"NarrowOwnBytesOnly", CodeWidth::Bits32, WatchKind::Writes, {0x55}, "push ebp", 1, false},
    // Without a store among them, the landing of the farthest run.
    {"NoStoreFarthest",
     CodeWidth::Bits64,
     WatchKind::Writes,
     {0x90, 0x48, 0x01, 0xc8},
     "add rax, rcx",
     3,
     false},
    {"Nothing", CodeWidth::Bits64, WatchKind::Writes, {}, "", 0, false},
    {"LonePrefix", CodeWidth::Bits64, WatchKind::Writes, {0x48}, "", 0, false},
};

class EndingAtTest : public testing::TestWithParam<EndingCase> {};

TEST_P(EndingAtTest, NamesTheInstructionEndingThere) {
    const EndingCase& c = GetParam();
    const Disassembler disassembler(c.width);
    constexpr Address kEnd = 0x7f3a1c2046d1;
    const Address end = c.width == CodeWidth::Bits32 ? 0x63081a9f : kEnd;

    const std::optional<Instruction> found = disassembler.EndingAt(c.before, end, c.kind);
    if (c.text[0] == '\0') {
        EXPECT_FALSE(found);
        return;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text, c.text);
    EXPECT_EQ(found->length, c.length);
    EXPECT_EQ(found->address, end - c.length);

    const std::optional<Instruction> first = FromFirstByte(disassembler, c.before, end);
    if (c.astrayFromFirst) {
        ASSERT_TRUE(first);
        EXPECT_NE(first->address, found->address);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, EndingAtTest, testing::ValuesIn(kEndingCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(EndingAtMoreBytesTest, LooksBehindNoFartherThanItsLimit) {
    const Disassembler disassembler(CodeWidth::Bits64);
    Bytes before(3 * Disassembler::kLookBehind, 0x90);
    const Bytes store = {0x89, 0x48, 0x18};
    before.insert(before.end(), store.begin(), store.end());
    const std::optional<Instruction> found =
        disassembler.EndingAt(before, 0x401000, WatchKind::Writes);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->address, 0x401000 - 3u);
    EXPECT_EQ(found->text, "mov dword ptr [rax + 0x18], ecx");
}

// Code of this program, alone in a section of its own so that the linker's
// bounds of the section are the bounds of its code.
volatile std::uint32_t gSink[16];

__attribute__((noinline, section("kova_decode_probe"))) std::uint32_t ProbeFunction(
    const std::uint32_t* values, int count) {
    std::uint32_t sum = 0;
    for (int k = 0; k < count; ++k) {
        sum += values[k] * 3u;
        gSink[k & 15] = sum;
    }
    return sum ^ 0x5a5a5a5au;
}

}  // namespace
}  // namespace kova::search

extern "C" const std::uint8_t __start_kova_decode_probe[];
extern "C" const std::uint8_t __stop_kova_decode_probe[];

namespace kova::search {
namespace {

TEST(CompiledCodeTest, InstructionsOfAFunctionChainToItsEnd) {
    // Called through a pointer the compiler cannot see through, so that
    // no copy of it specialised to the call is made.
    std::uint32_t (*volatile probe)(const std::uint32_t*, int) = &ProbeFunction;
    const std::uint32_t values[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(probe(values, 5), 45u ^ 0x5a5a5a5au);

    const Address start = reinterpret_cast<Address>(__start_kova_decode_probe);
    const Address end = reinterpret_cast<Address>(__stop_kova_decode_probe);
    ASSERT_EQ(reinterpret_cast<Address>(&ProbeFunction), start);
    ASSERT_LT(start, end);
    Bytes code(end - start);
    std::memcpy(code.data(), __start_kova_decode_probe, code.size());

    const Disassembler disassembler(CodeWidth::Bits64);
    std::size_t at = 0;
    std::optional<Instruction> last;
    bool stores = false;
    while (at < code.size()) {
        last = disassembler.DecodeAt(std::span(code).subspan(at), start + at);
        ASSERT_TRUE(last) << "no instruction at +" << at;
        EXPECT_EQ(last->address, start + at);
        stores = stores || last->writesMemory;
        at += last->length;
    }
    EXPECT_EQ(at, code.size());
    EXPECT_TRUE(stores) << "the store to gSink";

    // Read back from its end, the last instruction is the same.
    const std::size_t behind = std::min<std::size_t>(code.size(), Disassembler::kLookBehind);
    const std::span<const std::uint8_t> before(code.data() + code.size() - behind, behind);
    EXPECT_EQ(disassembler.EndingAt(before, end, WatchKind::Accesses), last);
}

}  // namespace
}  // namespace kova::search
