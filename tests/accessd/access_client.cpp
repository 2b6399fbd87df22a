// access_client SOCKET PID BYTE [PROC]: what the programs' process access
// gets of a process when run by the user the test chose, with the process
// folders under PROC (by default /proc). Prints one line for each step:
//   connect: ERRNO          the service's socket as this user reaches it
//   answer: WORD COUNT      the service's own answer to a read request, and
//                           how many descriptors came with it
//   watch-answer: LINE      its answer line to a watch request for a byte of
//                           the read-write page
//   read-open: yes|no       OpenProcess for reading
//   marker: TEXT            the first bytes of the read-only page
//   read-mode: r|w|rw|none  how the memory file that open holds was opened
//   write-open: yes|no      OpenProcess for writing
//   written: COUNT          BYTE (hex) written into the read-write page
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "target/access_protocol.h"
#include "target/linux_process_api.h"
#include "target/scoped_handle.h"
#include "tests/support/service_process.h"
#include "tools/demo_layout.h"

using namespace kova::target;

// How this process holds the memory file of pid: "r", "w" or "rw" for the
// first descriptor it has open on it, "none" when it has none.
std::string MemoryFileMode(std::uint32_t pid) {
    const std::filesystem::path memory = "/proc/" + std::to_string(pid) + "/mem";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unread;
        if (std::filesystem::read_symlink(entry.path(), unread) != memory) {
            continue;
        }
        const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFL) & O_ACCMODE;
        return flags == O_RDWR ? "rw" : flags == O_WRONLY ? "w" : "r";
    }
    return "none";
}

int main(int argc, char* argv[]) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: access_client SOCKET PID BYTE [PROC]\n");
        return 2;
    }
    const std::string socket = argv[1];
    const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto byte = static_cast<std::uint8_t>(std::strtoul(argv[3], nullptr, 16));

    {
        // Its files close here: what is open later is the opens' own.
        const ServiceAnswer probe = AskAccessService(socket, {AccessWanted::Read, pid});
        std::printf("connect: %d\n", probe.connectError);
    }
    {
        kova::test::RawClient client(socket);
        if (client.connectError() == 0) {
            // A service that refuses the peer answers before it reads, and may
            // have closed before the request goes out: its answer is there
            // to read all the same.
            client.Send("r " + std::to_string(pid) + "\n");
            int descriptors = -1;
            const std::string word = client.Answer(&descriptors);
            std::printf("answer: %s %d\n", word.c_str(), descriptors);
        }
    }
    {
        kova::test::RawClient client(socket);
        if (client.connectError() == 0) {
            client.Send(FormatWatchRequest(
                {pid, WatchKind::Writes, {{kova::demo::kReadWritePage + 0x20, 1}}}));
            std::printf("watch-answer: %s\n", client.Answer().c_str());
        }
    }

    LinuxProcessApi api(argc == 5 ? argv[4] : "/proc", socket);
    const kova::AddressSpace space = ViewSpace(api, kova::ViewWidth::Bits32);
    {
        const ScopedHandle process(api, api.OpenProcess(kAccessRead, pid, space));
        std::printf("read-open: %s\n", process ? "yes" : "no");
        if (process) {
            std::uint8_t marker[16] = {};
            const std::uint32_t read =
                api.ReadProcessMemory(process.get(), kova::demo::kReadOnlyPage, marker);
            std::printf("marker: %.*s\n", static_cast<int>(read), reinterpret_cast<char*>(marker));
            std::printf("read-mode: %s\n", MemoryFileMode(pid).c_str());
        }
    }
    {
        const ScopedHandle process(api, api.OpenProcess(kAccessAll, pid, space));
        std::printf("write-open: %s\n", process ? "yes" : "no");
        if (process) {
            const std::uint8_t bytes[1] = {byte};
            std::printf(
                "written: %u\n",
                api.WriteProcessMemory(process.get(), kova::demo::kReadWritePage + 0x20, bytes));
        }
    }
    return 0;
}
