// Writes through the memory file the open made would be forced into
// read-only pages; a write must still be refused by a page that lost its
// write permission after the handle was opened and read through, as an edit
// reads, waits for its prompt and only then writes.
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "target/linux_process_api.h"
#include "target/scoped_handle.h"
#include "tests/faults/fault_child_layout.h"
#include "tests/faults/fault_support.h"

namespace kova::faults {
namespace {

using namespace kova::target;
using ByteVector = std::vector<std::uint8_t>;

// The permissions of the mapping at address as the maps file gives them.
std::string PermissionsAt(pid_t pid, std::uint64_t address) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 &&
            start <= address && address < end) {
            return perms;
        }
    }
    return {};
}

// Turns the child's page to the given permissions and waits, a bounded
// time, until its maps file shows them.
bool Flip(pid_t pid, const std::string& wanted) {
    ::kill(pid, SIGUSR1);
    for (int tries = 0; tries < 2000; ++tries) {
        if (PermissionsAt(pid, kFlipPage) == wanted) {
            return true;
        }
        ::usleep(5000);
    }
    return false;
}

TEST(WriteProtection, APageMadeReadOnlyAfterTheOpenRefusesTheWrite) {
    ChildProcess child(FaultChildProgram(), {"flip"});
    ASSERT_NE(child.pid(), 0) << child.error();
    ASSERT_EQ(PermissionsAt(child.pid(), kFlipPage), "rw-p");
    const CodePage codePage("CP1252");
    LinuxProcessApi api;
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const auto address = static_cast<std::uint32_t>(kFlipPage);

    const ScopedHandle handle(api, api.OpenProcess(kAccessAll, pid, Space32(api)));
    ASSERT_TRUE(handle);
    ByteVector bytes(4);
    ASSERT_EQ(api.ReadProcessMemory(handle.get(), address, bytes), 4u);
    const std::optional<RegionInfo> info = api.VirtualQueryEx(handle.get(), address);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->Protect, PAGE_READWRITE);

    ASSERT_TRUE(Flip(child.pid(), "r--p"));
    EXPECT_EQ(api.WriteProcessMemory(handle.get(), address, ByteVector{1, 2, 3, 4}), 0u);
    EXPECT_EQ(PeekMemory(child.pid(), kFlipPage, 4), ByteVector(4, 0));

    // Writable again: a new operation writes.
    ASSERT_TRUE(Flip(child.pid(), "rw-p"));
    const ScopedHandle next(api, api.OpenProcess(kAccessAll, pid, Space32(api)));
    ASSERT_TRUE(next);
    EXPECT_EQ(api.WriteProcessMemory(next.get(), address, ByteVector{1, 2, 3, 4}), 4u);
    EXPECT_EQ(PeekMemory(child.pid(), kFlipPage, 4), (ByteVector{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kova::faults
