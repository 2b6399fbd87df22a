// The candidate filter must neither miss a match nor invent one, whatever
// the pattern's anchors, the window of positions or the vector tails.
#include "search/pattern_finder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kova::search {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Method = PatternFinder::Method;

constexpr Method kMethods[] = {Method::Best, Method::Avx2, Method::Sse2, Method::Portable};

std::vector<std::size_t> AllByFinder(const PatternFinder& finder,
                                     std::span<const std::uint8_t> data, std::size_t from,
                                     std::size_t end) {
    std::vector<std::size_t> found;
    for (std::size_t at = finder.Find(data, from, end); at != PatternFinder::npos;
         at = finder.Find(data, at + 1, end)) {
        found.push_back(at);
    }
    return found;
}

std::vector<std::size_t> AllByHand(const Bytes& pattern, std::span<const std::uint8_t> data,
                                   std::size_t from, std::size_t end) {
    std::vector<std::size_t> found;
    for (std::size_t at = from; at < end && at + pattern.size() <= data.size(); ++at) {
        if (std::equal(pattern.begin(), pattern.end(), data.begin() + static_cast<long>(at))) {
            found.push_back(at);
        }
    }
    return found;
}

// Random data over a small alphabet, so that anchors and partial matches are
// common, with the pattern planted at random places, overlapping ones too.
TEST(PatternFinder, FindsExactlyTheMatchesOfAPlainComparison) {
    std::mt19937 random(20240611);
    const std::vector<std::vector<std::uint8_t>> alphabets = {
        {0x00}, {0x00, 0x01}, {0x41, 0x42, 0x00}, {0x00, 0xFF, 0x10, 0x7A}};
    for (int round = 0; round < 3000; ++round) {
        const auto& alphabet = alphabets[random() % alphabets.size()];
        const auto pick = [&] {
            return round % 5 == 4 ? static_cast<std::uint8_t>(random())
                                  : alphabet[random() % alphabet.size()];
        };
        // Some windows long enough for many rounds of the widest loop, some
        // patterns whose anchors lie more than a vector apart.
        const std::size_t size = random() % (round % 3 == 0 ? 2000 : 300);
        const std::size_t length = round % 7 == 0    ? random() % 3
                                   : round % 11 == 0 ? 1 + random() % 200
                                                     : 1 + random() % 70;
        Bytes data(size + PatternFinder::kSlack);
        for (auto& byte : data) {
            byte = pick();
        }
        Bytes pattern(length);
        for (auto& byte : pattern) {
            byte = pick();
        }
        for (int plant = 0; plant < 3 && length <= size; ++plant) {
            std::copy(pattern.begin(), pattern.end(),
                      data.begin() + static_cast<long>(random() % (size - length + 1)));
        }
        const std::span<const std::uint8_t> view(data.data(), size);
        const std::size_t from = random() % (size + 2);
        const std::size_t end = from + random() % (size + 2);
        const auto expected = AllByHand(pattern, view, from, end);
        for (const Method method : kMethods) {
            ASSERT_EQ(AllByFinder(PatternFinder(pattern, method), view, from, end), expected)
                << "method " << static_cast<int>(method) << ", round " << round << ", size " << size
                << ", length " << length << ", from " << from << ", end " << end;
        }
    }
}

TEST(PatternFinder, RunsOfOneByteGiveEveryOverlappingPosition) {
    const Bytes data(7 + PatternFinder::kSlack, 'A');
    const std::span<const std::uint8_t> view(data.data(), 7);
    EXPECT_EQ(AllByFinder(PatternFinder(Bytes(4, 'A')), view, 0, 7),
              (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(AllByFinder(PatternFinder(Bytes{}), view, 2, 5), (std::vector<std::size_t>{2, 3, 4}));
}

// One page of 'x' beside a page that cannot be read, before or after it.
class GuardedPage {
  public:
    enum Side { Before, After };

    explicit GuardedPage(Side side) : size_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        void* mapping =
            ::mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            return;
        }
        mapping_ = static_cast<std::uint8_t*>(mapping);
        readable_ = side == Before ? mapping_ + size_ : mapping_;
        std::uint8_t* const guard = side == Before ? mapping_ : mapping_ + size_;
        if (::mprotect(guard, size_, PROT_NONE) != 0) {
            readable_ = nullptr;
            return;
        }
        std::memset(readable_, 'x', size_);
    }
    ~GuardedPage() {
        if (mapping_ != nullptr) {
            ::munmap(mapping_, 2 * size_);
        }
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    bool ok() const { return readable_ != nullptr; }
    std::uint8_t* begin() const { return readable_; }
    std::uint8_t* end() const { return readable_ + size_; }

  private:
    std::size_t size_;
    std::uint8_t* mapping_ = nullptr;
    std::uint8_t* readable_ = nullptr;
};

// Every pattern length and position window with the data's last byte right
// before the slack, and the slack right before a page that cannot be read:
// the vector loads must stay within what the contract allows.
TEST(PatternFinder, ReadsNoFurtherThanTheSlackBehindTheData) {
    const GuardedPage guarded(GuardedPage::After);
    ASSERT_TRUE(guarded.ok());

    for (std::size_t size : {0u, 1u, 15u, 16u, 31u, 33u, 64u, 100u, 200u}) {
        std::uint8_t* const data = guarded.end() - PatternFinder::kSlack - size;
        for (std::size_t length = 1; length <= size + 1; ++length) {
            Bytes pattern(length, 'x');
            pattern.front() = 'y';  // no match: every position is scanned
            for (const Method method : kMethods) {
                EXPECT_EQ(PatternFinder(pattern, method).Find(std::span(data, size), 0, size),
                          PatternFinder::npos);
            }
        }
    }
}

// The same with an unreadable page right before the data, at every
// alignment of its start: no load may reach back before it.
TEST(PatternFinder, ReadsNothingBeforeTheData) {
    const GuardedPage guarded(GuardedPage::Before);
    ASSERT_TRUE(guarded.ok());

    constexpr std::size_t kSize = 1000;
    for (std::size_t offset = 0; offset < 64; ++offset) {
        std::uint8_t* const data = guarded.begin() + offset;
        for (const std::size_t length : {2u, 9u, 63u, 64u, 65u, 130u}) {
            Bytes pattern(length, 'x');
            // The anchors lie length - 1 apart, and the later one matches
            // everywhere: no load of the earlier one is masked off.
            pattern.front() = 'y';
            for (const Method method : kMethods) {
                EXPECT_EQ(PatternFinder(pattern, method).Find(std::span(data, kSize), 0, kSize),
                          PatternFinder::npos);
            }
        }
    }
}

}  // namespace
}  // namespace kova::search
