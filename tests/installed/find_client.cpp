// find_client SOCKET PID ADDRESS: Find What Writes on the 8 bytes at
// ADDRESS (hex) of a process, as the window finds them, through the access
// service at SOCKET where the kernel refuses the user the test runs it as.
// Prints "failed: WHY" when the find cannot start; else "started", then
// waits for a byte on descriptor 3, which the test sends once the process
// has made its writes, takes in the hits and prints one line an
// instruction found: "found: HITS PLACE | TEXT".
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "search/instruction_find.h"
#include "target/linux_process_api.h"

using namespace kova;

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: find_client SOCKET PID ADDRESS\n");
        return 2;
    }
    target::LinuxProcessApi api("/proc", argv[1]);
    const auto pid = static_cast<ProcessId>(std::strtoul(argv[2], nullptr, 10));
    const Address address = std::strtoull(argv[3], nullptr, 16);
    const AddressSpace space = target::ViewSpace(api, ViewWidth::Bits64);
    target::WatchStart started = api.WatchMemory(pid, target::WatchKind::Writes, address, 8);
    if (const auto* failure = std::get_if<target::WatchFailure>(&started)) {
        const char* why = *failure == target::WatchFailure::NotSupported ? "not supported"
                          : *failure == target::WatchFailure::Denied     ? "denied"
                                                                         : "no process";
        std::printf("failed: %s\n", why);
        return 0;
    }
    search::InstructionFind find(
        api, pid, space, target::WatchKind::Writes, address, 8,
        std::move(std::get<std::unique_ptr<target::ProcessWatch>>(started)));
    std::printf("started\n");
    std::fflush(stdout);
    char go = 0;
    if (::read(3, &go, 1) != 1) {
        std::printf("no word from the test\n");
        return 1;
    }
    find.Update();
    for (const search::FoundInstruction& found : find.Found()) {
        std::printf("found: %llu %s | %s\n", static_cast<unsigned long long>(found.hits),
                    found.place.c_str(), found.text.c_str());
    }
    std::printf("lost: %llu\n", static_cast<unsigned long long>(find.Lost()));
    return 0;
}
