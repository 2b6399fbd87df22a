// Which breakpoints a value's bytes take, and what a refusal of them means.
#include "target/process_watch.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "target/watch_events.h"

namespace kova::target {
namespace {

// The pieces' lengths in address order, joined by '+'.
std::string Lengths(const std::vector<WatchPiece>& pieces) {
    std::string text;
    for (const WatchPiece& piece : pieces) {
        if (!text.empty()) {
            text += '+';
        }
        text += std::to_string(piece.length);
    }
    return text;
}

TEST(CoverBytesTest, EachAlignmentAndWidthTakesTheFewestAlignedPieces) {
    struct Case {
        unsigned offset;  // from an address aligned to 8
        unsigned width;
        const char* lengths;
    };
    const Case cases[] = {
        {0, 1, "1"},       {0, 2, "2"},       {0, 4, "4"},       {0, 8, "8"},       {1, 1, "1"},
        {1, 2, "1+1"},     {1, 4, "1+2+1"},   {1, 8, "1+2+4+1"}, {2, 1, "1"},       {2, 2, "2"},
        {2, 4, "2+2"},     {2, 8, "2+4+2"},   {3, 1, "1"},       {3, 2, "1+1"},     {3, 4, "1+2+1"},
        {3, 8, "1+4+2+1"}, {4, 1, "1"},       {4, 2, "2"},       {4, 4, "4"},       {4, 8, "4+4"},
        {5, 1, "1"},       {5, 2, "1+1"},     {5, 4, "1+2+1"},   {5, 8, "1+2+4+1"}, {6, 1, "1"},
        {6, 2, "2"},       {6, 4, "2+2"},     {6, 8, "2+4+2"},   {7, 1, "1"},       {7, 2, "1+1"},
        {7, 4, "1+2+1"},   {7, 8, "1+4+2+1"},
    };
    for (const Address base : {Address{0x10000}, Address{0x7FFD'1234'5670}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << std::hex << base << "+" << c.offset << ", width " << c.width);
            const std::vector<WatchPiece> pieces = CoverBytes(base + c.offset, c.width);
            EXPECT_EQ(Lengths(pieces), c.lengths);
            // Back to back over exactly the value's bytes, each aligned to
            // its length as a debug register needs.
            Address next = base + c.offset;
            for (const WatchPiece& piece : pieces) {
                EXPECT_EQ(piece.address, next);
                EXPECT_EQ(piece.address % piece.length, 0u);
                next += piece.length;
            }
            EXPECT_EQ(next, base + c.offset + c.width);
        }
    }
}

TEST(FailureOfTest, EachRefusalOfTheEventsHasItsNotice) {
    const std::pair<int, WatchFailure> cases[] = {
        {EACCES, WatchFailure::Denied},       {EPERM, WatchFailure::Denied},
        {ESRCH, WatchFailure::NoProcess},     {ENOSPC, WatchFailure::NotSupported},
        {ENOENT, WatchFailure::NotSupported}, {EOPNOTSUPP, WatchFailure::NotSupported},
        {ENODEV, WatchFailure::NotSupported}, {EINVAL, WatchFailure::NotSupported},
        {EMFILE, WatchFailure::NotSupported},
    };
    for (const auto& [error, failure] : cases) {
        EXPECT_EQ(FailureOf(WatchEventError{error}), failure) << "errno " << error;
    }
}

}  // namespace
}  // namespace kova::target
