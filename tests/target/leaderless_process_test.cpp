// A process whose main thread has ended while its other threads run: its
// /proc/PID files read as nothing (maps empty, mem refused), those of a live
// thread describe the whole process. The Linux backend shows it as any
// other; the conformance suite runs against it too.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "target/linux_proc_text.h"
#include "target/linux_process_api.h"
#include "target/scoped_handle.h"
#include "tests/target/leaderless_layout.h"
#include "tests/target/leaderless_process.h"
#include "tools/demo_layout.h"

namespace kova::target {
namespace {

using namespace kova::demo;
using leaderless::BulkByte;
using leaderless::kBulkArea;
using leaderless::kBulkSize;
using ByteVector = std::vector<std::uint8_t>;

ByteVector BulkBytes() {
    ByteVector bytes(kBulkSize);
    for (std::uint64_t offset = 0; offset < kBulkSize; ++offset) {
        bytes[offset] = BulkByte(offset);
    }
    return bytes;
}

// What the own process's descriptors name under folder ("/proc/PID/").
std::vector<std::string> OwnFilesUnder(const std::string& folder) {
    std::vector<std::string> files;
    DIR* fds = ::opendir("/proc/self/fd");
    while (const dirent* entry = fds != nullptr ? ::readdir(fds) : nullptr) {
        const std::optional<std::string> target =
            ReadLink(std::string("/proc/self/fd/") + entry->d_name);
        if (target && target->starts_with(folder)) {
            files.push_back(target->substr(folder.size()));
        }
    }
    if (fds != nullptr) {
        ::closedir(fds);
    }
    std::sort(files.begin(), files.end());
    return files;
}

class MainThreadEnded : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(target_.pid(), 0) << target_.error();
        // What makes this process different: its own folder shows nothing.
        ASSERT_EQ(ReadWholeFile(Folder() + "maps"), "");
    }

    ProcessId Pid() const { return static_cast<ProcessId>(target_.pid()); }
    std::string Folder() const { return "/proc/" + std::to_string(target_.pid()) + "/"; }
    HANDLE Open(std::uint32_t access) { return api_.OpenProcess(access, Pid(), space_); }

    test::LeaderlessProcess target_;
    LinuxProcessApi api_;
    const AddressSpace space_ = ViewSpace(api_, ViewWidth::Bits32);
};

TEST_F(MainThreadEnded, ReadsWritesAndRegionsReachTheProcessItself) {
    const ScopedHandle handle(api_, Open(kAccessAll));
    ASSERT_TRUE(handle);
    // Large enough to go by process id.
    ByteVector bulk(kBulkSize);
    EXPECT_EQ(api_.ReadProcessMemory(handle.get(), kBulkArea, bulk), kBulkSize);
    EXPECT_EQ(bulk, BulkBytes());

    const std::string text = "WRITTEN BY KOVA!";
    const ByteVector written(text.begin(), text.end());
    EXPECT_EQ(api_.WriteProcessMemory(handle.get(), kReadWritePage + 0x40, written), 16u);
    const ByteVector seen = target_.ReadWritePage();
    ASSERT_EQ(seen.size(), kPageSize);
    EXPECT_EQ(ByteVector(seen.begin() + 0x40, seen.begin() + 0x50), written);
    EXPECT_EQ(seen[0x3F], ReadWriteByte(0x3F));

    const std::optional<RegionInfo> region = api_.VirtualQueryEx(handle.get(), kBulkArea + 0x234);
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->BaseAddress, kBulkArea);
    EXPECT_EQ(region->RegionSize, kBulkSize);
    EXPECT_EQ(region->Protect, PAGE_READWRITE);

    const ScopedHandle reader(api_, Open(kAccessRead));
    ASSERT_TRUE(reader);
    EXPECT_EQ(api_.WriteProcessMemory(reader.get(), kReadWritePage + 0x40, ByteVector(4)), 0u);
}

// The thread whose files a handle holds ends; another still runs. A handle
// that had read the mappings and one that had not go on reaching the
// process: its memory file stays bound to the address space, the mappings
// are read through the other thread, and reads by id, whose id is now free
// for any process, go through the memory file instead.
TEST_F(MainThreadEnded, TheThreadWhoseFilesAHandleHoldsMayEnd) {
    const ScopedHandle used(api_, Open(kAccessAll));
    const ScopedHandle unused(api_, Open(kAccessAll));
    ASSERT_TRUE(used);
    ASSERT_TRUE(unused);
    // Both hold the first thread's files: the thread that is to end.
    const std::string thread = "task/" + std::to_string(target_.firstThread());
    const std::vector<std::string> held = OwnFilesUnder(Folder());
    ASSERT_EQ(std::count(held.begin(), held.end(), thread + "/mem"), 2)
        << ::testing::PrintToString(held);
    ASSERT_EQ(std::count(held.begin(), held.end(), thread + "/maps"), 2);
    ByteVector bulk(kBulkSize);
    ASSERT_EQ(api_.ReadProcessMemory(used.get(), kBulkArea, bulk), kBulkSize);

    ASSERT_TRUE(target_.EndFirstThread());

    const struct {
        const char* what;
        HANDLE handle;
        std::uint8_t byte;
    } cases[] = {{"used", used.get(), 0xA1}, {"unused", unused.get(), 0xB2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A scattered read first, whose call by id finds the thread gone.
        const ReadPiece pieces[] = {{kBulkArea + 0x10, 4}, {kBulkArea + 0x1FFE, 4}, {kBulkArea, 8}};
        ByteVector scattered(16);
        std::uint8_t whole[3] = {};
        EXPECT_EQ(api_.ReadScattered(c.handle, pieces, scattered, whole), 3u);
        std::size_t at = 0;
        for (const ReadPiece& piece : pieces) {
            for (std::uint32_t i = 0; i < piece.count; ++i, ++at) {
                EXPECT_EQ(scattered[at], BulkByte(piece.address - kBulkArea + i));
            }
        }
        const std::optional<RegionInfo> region = api_.VirtualQueryEx(c.handle, kReadWritePage);
        ASSERT_TRUE(region.has_value());
        EXPECT_EQ(region->BaseAddress, kReadWritePage);
        EXPECT_EQ(region->Protect, PAGE_READWRITE);
        std::fill(bulk.begin(), bulk.end(), 0);
        EXPECT_EQ(api_.ReadProcessMemory(c.handle, kBulkArea, bulk), kBulkSize);
        EXPECT_EQ(bulk, BulkBytes());
        const std::uint8_t byte[1] = {c.byte};
        EXPECT_EQ(api_.WriteProcessMemory(c.handle, kReadWritePage + 0x80, byte), 1u);
        const ByteVector seen = target_.ReadWritePage();
        ASSERT_EQ(seen.size(), kPageSize);
        EXPECT_EQ(seen[0x80], c.byte);
    }
}

// Once its last thread has ended, it is a zombie like any other.
TEST_F(MainThreadEnded, OnceNoThreadRunsItOpensAsNothing) {
    const ScopedHandle before(api_, Open(kAccessAll));
    ASSERT_TRUE(before);
    target_.CloseStdin();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(target_.pid()), &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(std::filesystem::exists(Folder()));

    EXPECT_EQ(Open(kAccessRead), kNoHandle);
    EXPECT_EQ(Open(kAccessAll), kNoHandle);
    ByteVector buffer(kBulkSize);
    EXPECT_EQ(api_.ReadProcessMemory(before.get(), kBulkArea, buffer), 0u);
    EXPECT_EQ(api_.WriteProcessMemory(before.get(), kReadWritePage, ByteVector(4)), 0u);
    EXPECT_EQ(api_.VirtualQueryEx(before.get(), kReadWritePage), std::nullopt);
}

}  // namespace
}  // namespace kova::target
