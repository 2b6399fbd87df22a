// A handle reaches the process its open checked and no other: not one that
// holds the process id by the time a read or write runs, within one
// operation as well as across operations.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "edit/range_transfer.h"
#include "search/scan_engine.h"
#include "target/linux_process_api.h"
#include "target/scoped_handle.h"
#include "tests/faults/fault_child_layout.h"
#include "tests/faults/fault_support.h"
#include "tools/demo_layout.h"

namespace kova::faults {
namespace {

namespace fs = std::filesystem;
using namespace kova::target;
using ByteVector = std::vector<std::uint8_t>;

ByteVector BytesOf(std::string_view text) {
    return ByteVector(text.begin(), text.end());
}

bool Poke(pid_t pid, std::uint64_t address, const ByteVector& bytes) {
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(address));
    ::close(fd);
    return n == static_cast<ssize_t>(bytes.size());
}

std::unique_ptr<ChildProcess> StartDemo(pid_t wantedPid = 0) {
    return std::make_unique<ChildProcess>(DemoTargetProgram(),
                                          std::vector<std::string>{"--exit-on-stdin-eof"},
                                          std::string(), wantedPid);
}

constexpr std::uint32_t kMarked = demo::kReadWritePage + 0x100;
constexpr std::uint32_t kWritten = demo::kReadWritePage + 0x200;

// Nothing through the handle once its process has ended, while the id names
// another that has the same pages.
void ExpectReachesNothing(ProcessApi& api, HANDLE handle, pid_t newOwner) {
    const ByteVector before = PeekMemory(newOwner, kWritten, 8);
    ByteVector buffer(8);
    EXPECT_EQ(api.ReadProcessMemory(handle, kMarked, buffer), 0u);
    // Pieces enough to go by process id, which now names the new owner.
    const ReadPiece pieces[] = {{kMarked, 4}, {kMarked + 4, 4}};
    std::uint8_t whole[2] = {};
    EXPECT_EQ(api.ReadScattered(handle, pieces, buffer, whole), 0u);
    EXPECT_EQ(api.WriteProcessMemory(handle, kWritten, BytesOf("WRITTEN!")), 0u);
    EXPECT_EQ(api.VirtualQueryEx(handle, kWritten), std::nullopt);
    EXPECT_EQ(PeekMemory(newOwner, kWritten, 8), before);
}

// A stand-in for /proc whose entry under the id leads to the files of the
// process that was opened, as /proc/ID did at the open, while the kernel
// gives that id to another process: the moment between a check of the
// opened process and a transfer by id, held still. Once the opened process
// has ended, the entry leads to the new owner's files, as /proc/ID would.
TEST(PidReuse, TransfersReachTheOpenedProcessWhicheverProcessTheIdNames) {
    const auto opened = StartDemo();
    const auto owner = StartDemo();
    ASSERT_NE(opened->pid(), 0) << opened->error();
    ASSERT_NE(owner->pid(), 0) << owner->error();
    ASSERT_TRUE(Poke(opened->pid(), kMarked, BytesOf("OPENED!!")));
    ASSERT_TRUE(Poke(owner->pid(), kMarked, BytesOf("OWNER!!!")));

    TempDir proc;
    const fs::path entry = proc / std::to_string(owner->pid());
    fs::create_directory(entry);
    const auto lead = [&](pid_t to) {
        for (const char* file : {"mem", "maps"}) {
            fs::remove(entry / file);
            fs::create_symlink("/proc/" + std::to_string(to) + "/" + file, entry / file);
        }
    };
    lead(opened->pid());
    const CodePage codePage("CP1252");
    LinuxProcessApi api(proc.path().string());
    const ScopedHandle handle(api, api.OpenProcess(kAccessAll, owner->pid(), Space32(api)));
    ASSERT_TRUE(handle);

    ByteVector read(8);
    EXPECT_EQ(api.ReadProcessMemory(handle.get(), kMarked, read), 8u);
    EXPECT_EQ(read, BytesOf("OPENED!!"));
    const ByteVector ownerBefore = PeekMemory(owner->pid(), kWritten, 8);
    EXPECT_EQ(api.WriteProcessMemory(handle.get(), kWritten, BytesOf("WRITTEN!")), 8u);
    EXPECT_EQ(PeekMemory(opened->pid(), kWritten, 8), BytesOf("WRITTEN!"));
    EXPECT_EQ(PeekMemory(owner->pid(), kWritten, 8), ownerBefore);
    // Read-only and no-access pages keep their protection.
    EXPECT_EQ(api.WriteProcessMemory(handle.get(), demo::kReadOnlyPage, BytesOf("X")), 0u);
    EXPECT_EQ(api.ReadProcessMemory(handle.get(), demo::kNoAccessPage, read), 0u);

    opened->Kill();
    lead(owner->pid());
    ExpectReachesNothing(api, handle.get(), owner->pid());

    const ScopedHandle fresh(api, api.OpenProcess(kAccessRead, owner->pid(), Space32(api)));
    ASSERT_TRUE(fresh) << "a new open reaches the id's owner";
    EXPECT_EQ(api.ReadProcessMemory(fresh.get(), kMarked, read), 8u);
    EXPECT_EQ(read, BytesOf("OWNER!!!"));
}

// The real thing, where the system lets a test choose the id of a new
// process (clone3 with set_tid needs CAP_CHECKPOINT_RESTORE or
// CAP_SYS_ADMIN).
class RealPidReuse : public ::testing::Test {
  protected:
    void SetUp() override {
        first_ = StartDemo();
        ASSERT_NE(first_->pid(), 0) << first_->error();
        pid_ = first_->pid();
    }

    // Ends the first process and starts another under its id.
    void Reuse() {
        first_->Kill();
        second_ = StartDemo(pid_);
        reused_ = second_->pid() == pid_;
        if (reused_) {
            ASSERT_TRUE(Poke(pid_, kMarked, BytesOf("SECOND!!")));
        }
    }

    const CodePage codePage_{"CP1252"};
    LinuxProcessApi api_;
    std::unique_ptr<ChildProcess> first_;
    std::unique_ptr<ChildProcess> second_;
    pid_t pid_ = 0;
    bool reused_ = false;
    TempDir dir_;
};

TEST_F(RealPidReuse, AHandleReachesNothingOfTheNextProcessWithItsId) {
    const ScopedHandle handle(api_, api_.OpenProcess(kAccessAll, pid_, Space32(api_)));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(api_.VirtualQueryEx(handle.get(), kMarked).has_value());
    Reuse();
    if (!reused_) {
        GTEST_SKIP() << "cannot give a new process a chosen id here: " << second_->error();
    }
    ExpectReachesNothing(api_, handle.get(), pid_);
}

// A choice of the same id tells the new process from the old by when each
// started, counted in the kernel's ticks.
TEST_F(RealPidReuse, TheNextProcessWithItsIdStartedLater) {
    const std::optional<std::uint64_t> first = api_.ProcessStartTime(pid_);
    ASSERT_TRUE(first.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a few ticks
    Reuse();
    if (!reused_) {
        GTEST_SKIP() << "cannot give a new process a chosen id here: " << second_->error();
    }
    const std::optional<std::uint64_t> second = api_.ProcessStartTime(pid_);
    ASSERT_TRUE(second.has_value());
    EXPECT_GT(*second, *first);
}

TEST_F(RealPidReuse, ALoadGoesOnIntoNothingWhenItsTargetIsReplacedPartWay) {
    FaultApi api(api_);
    edit::LoadSession load(api, static_cast<std::uint32_t>(pid_), Space32(api));
    ASSERT_TRUE(load);
    const fs::path file = dir_ / "load.bin";
    std::ofstream(file, std::ios::binary) << std::string(0x3000, '\x5A');
    ByteVector firstPiece;
    api.After(FaultApi::Write, 1, [&] {
        firstPiece = PeekMemory(pid_, demo::kTopMapping, 0x1000);
        Reuse();
    });
    EXPECT_EQ(load.LoadFrom(file, {demo::kTopMapping, 0xFFFFFFFF}), edit::LoadOutcome::Loaded);
    if (!reused_) {
        GTEST_SKIP() << "cannot give a new process a chosen id here: " << second_->error();
    }
    EXPECT_EQ(firstPiece, ByteVector(0x1000, 0x5A));
    EXPECT_EQ(api.Count(FaultApi::Write), 3);
    const ByteVector rest = PeekMemory(pid_, demo::kTopMapping, 0x3000);
    ASSERT_EQ(rest.size(), 0x3000u);
    std::size_t wrong = 0;
    for (std::uint32_t offset = 0; offset < rest.size(); ++offset) {
        wrong += rest[offset] != demo::TopByte(offset) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << "the new process with the id was written";
}

TEST_F(RealPidReuse, ASaveGoesOnWithZerosWhenItsTargetIsReplacedPartWay) {
    FaultApi api(api_);
    edit::SaveSession save(api, static_cast<std::uint32_t>(pid_), Space32(api));
    ASSERT_TRUE(save);
    api.After(FaultApi::Read, 1, [&] { Reuse(); });
    const fs::path file = dir_ / "saved.bin";
    save.SaveTo(file, {demo::kReadOnlyPage, demo::kReadWritePage + 0xFFF});
    if (!reused_) {
        GTEST_SKIP() << "cannot give a new process a chosen id here: " << second_->error();
    }
    std::ifstream in(file, std::ios::binary);
    const ByteVector saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(saved.size(), 0x2000u);
    EXPECT_EQ(saved[0], demo::ReadOnlyByte(0)) << "read before the end";
    EXPECT_EQ(ByteVector(saved.begin() + 0x1000, saved.end()), ByteVector(0x1000, 0))
        << "the new process with the id was read";
}

// A scan reads in bulk by process id: after its first read the target ends
// and another process takes its id, with the same 32 back-to-back pages
// and bytes of its own in them. The reads after that reach the id's new
// owner, and none of them may count.
TEST_F(RealPidReuse, AScanRacingTheTargetsEndFindsNothingOfTheNextProcess) {
    constexpr int kPages = 32;
    const auto start = [](pid_t wanted) {
        return std::make_unique<ChildProcess>(
            FaultChildProgram(), std::vector<std::string>{"mappings", std::to_string(kPages)},
            std::string(), wanted);
    };
    auto first = start(0);
    ASSERT_NE(first->pid(), 0) << first->error();
    const pid_t pid = first->pid();
    std::unique_ptr<ChildProcess> second;
    const Address marked = kManyBase + 20 * kPage + 0x123;
    FaultApi api(api_);
    api.After(FaultApi::Read, 1, [&] {
        first->Kill();
        second = start(pid);
        if (second->pid() == pid) {
            Poke(pid, marked, BytesOf("SECOND!!"));
        }
    });
    // Reads of 16 pages, well above what goes through the memory file.
    const search::RangeSearchResult found = search::RangeSearchFirstPass(
        api, static_cast<std::uint32_t>(pid), Space32(api),
        {kManyBase, kManyBase + kPages * kPage - 1}, BytesOf("SECOND!!"), nullptr, 16 * kPage, 1);
    if (!second || second->pid() != pid) {
        GTEST_SKIP() << "cannot give a new process a chosen id here: "
                     << (second ? second->error() : "no second process");
    }
    EXPECT_GE(api.Count(FaultApi::Read), 2);
    EXPECT_TRUE(found.opened);
    EXPECT_TRUE(found.results.empty()) << "found the new process's bytes";
    ASSERT_EQ(PeekMemory(pid, marked, 8), BytesOf("SECOND!!")) << "they were there to find";
}

}  // namespace
}  // namespace kova::faults
