// A process whose main thread has ended is read by the id of one of its
// other threads. A search finds what it holds; and when that thread ends
// part-way through a search and another process takes its id, nothing of
// that process counts.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/scan_engine.h"
#include "target/linux_process_api.h"
#include "target/scoped_handle.h"
#include "tests/faults/fault_support.h"
#include "tests/target/leaderless_layout.h"
#include "tests/target/leaderless_process.h"

namespace kova::faults {
namespace {

using namespace kova::target;
using leaderless::kBulkArea;
using leaderless::kBulkSize;
using test::LeaderlessProcess;
using ByteVector = std::vector<std::uint8_t>;

const ByteVector kMarker = {'M', 'A', 'R', 'K', 'E', 'D', '!', '!'};
// Reads of eight pages: large enough to go by id, four to the bulk area.
constexpr std::uint32_t kReadSpan = 8 * kPageSize;

bool Mark(ProcessApi& api, pid_t pid, Address address) {
    const ScopedHandle handle(
        api, api.OpenProcess(kAccessAll, static_cast<ProcessId>(pid), Space32(api)));
    return handle && api.WriteProcessMemory(handle.get(), address, kMarker) == kMarker.size();
}

search::RangeSearchResult SearchBulkArea(ProcessApi& api, pid_t pid) {
    return search::RangeSearchFirstPass(api, static_cast<ProcessId>(pid), Space32(api),
                                        {kBulkArea, kBulkArea + kBulkSize - 1}, kMarker, nullptr,
                                        kReadSpan, 1);
}

TEST(MainThreadEnded, ASearchFindsWhatTheProcessHolds) {
    LeaderlessProcess target;
    ASSERT_NE(target.pid(), 0) << target.error();
    LinuxProcessApi api;
    const std::vector<Address> marked = {kBulkArea + 0x10, kBulkArea + 9 * kPageSize - 4,
                                         kBulkArea + kBulkSize - kMarker.size()};
    for (const Address address : marked) {
        ASSERT_TRUE(Mark(api, target.pid(), address));
    }
    const search::RangeSearchResult found = SearchBulkArea(api, target.pid());
    EXPECT_TRUE(found.opened);
    EXPECT_EQ(found.results, marked);
}

// The search reads by the id of the thread whose files serve the process.
// After its first read that thread ends, and a process that holds the same
// pages takes its id, marked where the opened one is not.
TEST(MainThreadEnded, ASearchRacingTheEndOfItsThreadFindsNothingOfTheIdsNextOwner) {
    LeaderlessProcess target;
    ASSERT_NE(target.pid(), 0) << target.error();
    LinuxProcessApi linuxApi;
    const Address ours = kBulkArea + 3 * kReadSpan + 0x100;
    const Address theirs = kBulkArea + kReadSpan + 0x100;
    ASSERT_TRUE(Mark(linuxApi, target.pid(), ours));
    std::unique_ptr<LeaderlessProcess> next;
    FaultApi api(linuxApi);
    api.After(FaultApi::Read, 1, [&] {
        ASSERT_TRUE(target.EndFirstThread());
        // The kernel lets go of the id a moment after the thread is gone.
        for (int tries = 0; tries < 1000; ++tries) {
            next = std::make_unique<LeaderlessProcess>(LeaderlessProcess::MainThread::Stays,
                                                       target.firstThread());
            if (next->pid() != 0 ||
                next->error().find(std::strerror(EEXIST)) == std::string::npos) {
                break;
            }
            ::usleep(1000);
        }
        if (next->pid() == target.firstThread()) {
            ASSERT_TRUE(Mark(linuxApi, next->pid(), theirs));
        }
    });
    const search::RangeSearchResult found = SearchBulkArea(api, target.pid());
    if (!next || next->pid() != target.firstThread()) {
        GTEST_SKIP() << "cannot give a new process a chosen id here: "
                     << (next ? next->error() : "no second process");
    }
    EXPECT_EQ(api.Count(FaultApi::Read), 4);
    EXPECT_TRUE(found.opened);
    EXPECT_EQ(found.results, std::vector<Address>{ours}) << "read the next owner of the id";
}

}  // namespace
}  // namespace kova::faults
