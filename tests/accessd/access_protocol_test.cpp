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

TEST(AccessProtocol, EveryRefusalHasAWordOfItsOwn) {
    // Covers the refusals only while their values run from 0 without gaps and Timeout stays last;
    // one added after it would go untested.
    for (int i = 0; i <= static_cast<int>(AccessRefusal::Timeout); ++i) {
        const auto refusal = static_cast<AccessRefusal>(i);
        EXPECT_EQ(RefusalOfWord(RefusalWord(refusal)), refusal) << RefusalWord(refusal);
    }
    EXPECT_EQ(RefusalOfWord("ok"), std::nullopt);
}

}  // namespace
}  // namespace kova::target
