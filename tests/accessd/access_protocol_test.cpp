// The request line and the answer words of the access service.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "target/access_protocol.h"

namespace kova::target {
namespace {

// One request line, without its newline, and what parsing must give: the request or the reason for
// refusing it.
struct RequestCase {
    const char* line;
    std::variant<AccessRequest, AccessRefusal> expected;
};

// Passed as pid_max for each case, which makes 32767 the highest id accepted.
constexpr std::uint32_t kPidMax = 32768;

// The cases separate form from id: without a lone r or w and a space after it, a line is
// Malformed; past that, a bad remainder is BadProcessId. So "r" is Malformed, but "r " is
// BadProcessId.
const RequestCase kRequests[] = {
    {"r 1", AccessRequest{AccessWanted::Read, 1}},
    {"w 32767", AccessRequest{AccessWanted::ReadWrite, 32767}},
    {"r 32768", AccessRefusal::BadProcessId},  // ids run below pid_max
    {"r 4294967296", AccessRefusal::BadProcessId},
    {"r 99999999999", AccessRefusal::BadProcessId},
    {"r 18446744073709551617", AccessRefusal::BadProcessId},  // 2^64 + 1: 1 in 64 bits
    {"r 0", AccessRefusal::BadProcessId},
    {"r 007", AccessRefusal::BadProcessId},
    {"r -1", AccessRefusal::BadProcessId},
    {"r +1", AccessRefusal::BadProcessId},
    {"r 1 ", AccessRefusal::BadProcessId},
    {"r \t1", AccessRefusal::BadProcessId},
    {"r 1a", AccessRefusal::BadProcessId},  // characters above '9' and below '0'
    {"r 1:", AccessRefusal::BadProcessId},
    {"r 1/", AccessRefusal::BadProcessId},
    {"r ", AccessRefusal::BadProcessId},
    {"r", AccessRefusal::Malformed},
    {"", AccessRefusal::Malformed},
    {"rw 1", AccessRefusal::Malformed},
    {"r1", AccessRefusal::Malformed},
    {"W 1", AccessRefusal::Malformed},
};

TEST(AccessProtocol, RequestLinesParseOrAreRefused) {
    for (const RequestCase& c : kRequests) {
        // The quotes in the message make trailing blanks and the empty line visible.
        EXPECT_EQ(ParseAccessRequest(c.line, kPidMax), c.expected) << '"' << c.line << '"';
    }
}

TEST(AccessProtocol, ARequestIsOneLineThatParsesBack) {
    for (const AccessRequest request :
         {AccessRequest{AccessWanted::Read, 1}, AccessRequest{AccessWanted::ReadWrite, 4194303}}) {
        const std::string line = FormatAccessRequest(request);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_LE(line.size(), kMaxRequestLength);
        // The parser takes a line without its newline, so that is cut off first. The limit of
        // 4194304 just admits 4194303.
        EXPECT_EQ(ParseAccessRequest(std::string_view(line).substr(0, line.size() - 1), 4194304),
                  (std::variant<AccessRequest, AccessRefusal>(request)));
    }
}

// The last byte of user space as x86-64 with four-level page tables has it.
constexpr Address kHighest = 0x7FFFFFFFEFFF;

struct WatchCase {
    const char* line;
    std::variant<WatchEventRequest, AccessRefusal> expected;
};

WatchEventRequest Watch(ProcessId pid, WatchKind kind, std::vector<WatchPiece> pieces) {
    return {pid, kind, std::move(pieces)};
}

const WatchCase kWatchRequests[] = {
    {"e 1 5 u 2 1000:4", Watch(1, WatchKind::Writes, {{0x1000, 4}})},
    {"e 32767 5 u 3 7fffffffeff8:8", Watch(32767, WatchKind::Accesses, {{0x7fffffffeff8, 8}})},
    {"e 12 5 u 2 0:1", Watch(12, WatchKind::Writes, {{0, 1}})},
    {"e 12 5 u 2 1001:1 1002:2 1004:4 1008:8",
     Watch(12, WatchKind::Writes, {{0x1001, 1}, {0x1002, 2}, {0x1004, 4}, {0x1008, 8}})},
    {"e 12 5 u 2 7fffffffefff:1", Watch(12, WatchKind::Writes, {{kHighest, 1}})},
    // The process, as a memory request's.
    {"e 0 5 u 2 1000:4", AccessRefusal::BadProcessId},
    {"e 32768 5 u 2 1000:4", AccessRefusal::BadProcessId},
    {"e 012 5 u 2 1000:4", AccessRefusal::BadProcessId},
    {"e -1 5 u 2 1000:4", AccessRefusal::BadProcessId},
    // Another perf event type: hardware, software, tracepoint, cache, raw,
    // and one the kernel does not have.
    {"e 12 0 u 2 1000:4", AccessRefusal::NotBreakpoint},
    {"e 12 1 u 2 1000:4", AccessRefusal::NotBreakpoint},
    {"e 12 2 u 2 1000:4", AccessRefusal::NotBreakpoint},
    {"e 12 3 u 2 1000:4", AccessRefusal::NotBreakpoint},
    {"e 12 4 u 2 1000:4", AccessRefusal::NotBreakpoint},
    {"e 12 4294967301 u 2 1000:4", AccessRefusal::NotBreakpoint},  // 5 in 32 bits
    {"e 12 05 u 2 1000:4", AccessRefusal::Malformed},
    {"e 12 0x5 u 2 1000:4", AccessRefusal::Malformed},
    // Counting in the kernel or the hypervisor, alone or besides user space.
    {"e 12 5 k 2 1000:4", AccessRefusal::NotUserScope},
    {"e 12 5 uk 2 1000:4", AccessRefusal::NotUserScope},
    {"e 12 5 ku 2 1000:4", AccessRefusal::NotUserScope},
    {"e 12 5 h 2 1000:4", AccessRefusal::NotUserScope},
    {"e 12 5 ukh 2 1000:4", AccessRefusal::NotUserScope},
    {"e 12 5 uu 2 1000:4", AccessRefusal::Malformed},
    {"e 12 5 U 2 1000:4", AccessRefusal::Malformed},
    {"e 12 5 user 2 1000:4", AccessRefusal::Malformed},
    // Breakpoints on reads alone, on execution, on nothing, and no kind.
    {"e 12 5 u 1 1000:4", AccessRefusal::NotWatchKind},
    {"e 12 5 u 4 1000:4", AccessRefusal::NotWatchKind},
    {"e 12 5 u 0 1000:4", AccessRefusal::NotWatchKind},
    {"e 12 5 u 7 1000:4", AccessRefusal::NotWatchKind},
    {"e 12 5 u 4294967298 1000:4", AccessRefusal::NotWatchKind},  // 2 in 32 bits
    {"e 12 5 u w 1000:4", AccessRefusal::Malformed},
    // Pieces a debug register cannot hold.
    {"e 12 5 u 2 1000:3", AccessRefusal::BadPiece},
    {"e 12 5 u 2 1000:16", AccessRefusal::BadPiece},
    {"e 12 5 u 2 1000:0", AccessRefusal::BadPiece},
    {"e 12 5 u 2 1002:4", AccessRefusal::BadPiece},
    {"e 12 5 u 2 1004:8", AccessRefusal::BadPiece},
    {"e 12 5 u 2 1001:2", AccessRefusal::BadPiece},
    {"e 12 5 u 2 1000:4 1001:2", AccessRefusal::BadPiece},
    {"e 12 5 u 2 1000:04", AccessRefusal::Malformed},
    {"e 12 5 u 2 1000:100", AccessRefusal::Malformed},
    {"e 12 5 u 2 1000", AccessRefusal::Malformed},
    {"e 12 5 u 2 1000:", AccessRefusal::Malformed},
    {"e 12 5 u 2 :4", AccessRefusal::Malformed},
    {"e 12 5 u 2 1000:4:4", AccessRefusal::Malformed},
    {"e 12 5 u 2 0x1000:4", AccessRefusal::Malformed},
    {"e 12 5 u 2 01000:4", AccessRefusal::Malformed},
    {"e 12 5 u 2 ABC0:4", AccessRefusal::Malformed},
    {"e 12 5 u 2 10000000000000000:4", AccessRefusal::Malformed},  // 17 digits
    // None, or more than the debug registers.
    {"e 12 5 u 2", AccessRefusal::BadPieceCount},
    {"e 12 5 u 2 1000:1 1001:1 1002:1 1003:1 1004:1", AccessRefusal::BadPieceCount},
    // Beyond user space: past its last byte, and kernel addresses.
    {"e 12 5 u 2 7ffffffff000:1", AccessRefusal::NotUserAddress},
    {"e 12 5 u 2 7ffffffff008:8", AccessRefusal::NotUserAddress},
    {"e 12 5 u 2 7fffffffeff8:8 7ffffffff000:8", AccessRefusal::NotUserAddress},
    {"e 12 5 u 2 ffffffff81000000:8", AccessRefusal::NotUserAddress},
    {"e 12 5 u 2 fffffffffffffff8:8", AccessRefusal::NotUserAddress},
    // Its shape.
    {"e 12 5 u 2 1000:4 ", AccessRefusal::Malformed},
    {"e 12 5 u 2  1000:4", AccessRefusal::Malformed},
    {" e 12 5 u 2 1000:4", AccessRefusal::Malformed},
    {"e 12 5 u 2 1000:4\t", AccessRefusal::Malformed},
    {"e 12 5 u", AccessRefusal::Malformed},
    {"E 12 5 u 2 1000:4", AccessRefusal::Malformed},
    {"r 12 5 u 2 1000:4", AccessRefusal::Malformed},
    {"", AccessRefusal::Malformed},
};

TEST(AccessProtocol, WatchRequestLinesParseOrAreRefused) {
    for (const WatchCase& c : kWatchRequests) {
        EXPECT_EQ(ParseWatchRequest(c.line, kPidMax, kHighest), c.expected) << '"' << c.line << '"';
    }
}

// The longest a watch can ask for, with the highest id and addresses, fits
// the line the service reads, and so does one piece more, which it is to
// refuse for that.
TEST(AccessProtocol, AWatchRequestIsOneLineThatParsesBack) {
    const Address top = 0xFFFFFFFFFFFFFFF8;
    for (const WatchEventRequest& request :
         {Watch(1, WatchKind::Writes, {{0x1000, 4}}),
          Watch(4194303, WatchKind::Accesses,
                {{top, 8}, {top - 8, 8}, {top - 16, 8}, {top - 24, 8}}),
          Watch(4194303, WatchKind::Writes,
                {{top, 8}, {top - 8, 8}, {top - 16, 8}, {top - 24, 8}, {top - 32, 8}})}) {
        const std::string line = FormatWatchRequest(request);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_LE(line.size(), kMaxRequestLength);
        const auto parsed = ParseWatchRequest(std::string_view(line).substr(0, line.size() - 1),
                                              4194304, ~Address{0});
        if (request.pieces.size() <= kMaxWatchPieces) {
            EXPECT_EQ(parsed, (std::variant<WatchEventRequest, AccessRefusal>(request))) << line;
        } else {
            EXPECT_EQ(
                parsed,
                (std::variant<WatchEventRequest, AccessRefusal>(AccessRefusal::BadPieceCount)))
                << line;
        }
    }
}

TEST(AccessProtocol, EveryRefusalHasAWordOfItsOwn) {
    for (int i = 0; i <= static_cast<int>(AccessRefusal::OpenFailed); ++i) {
        const auto refusal = static_cast<AccessRefusal>(i);
        EXPECT_EQ(RefusalOfWord(RefusalWord(refusal)), refusal) << RefusalWord(refusal);
    }
    EXPECT_EQ(RefusalOfWord("ok"), std::nullopt);
}

}  // namespace
}  // namespace kova::target
