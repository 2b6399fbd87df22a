// One OpenProcess and CloseHandle of a root-owned process, side by side: as
// root, where the kernel lets the window open the files itself, and as an
// unprivileged member of the access service's group, where the kernel
// refuses and the window asks the service. Needs root to set the scene.
//
// Both sides take turns in rounds of KOVA_BENCH_OPENS opens (default 500);
// the table gives the median of all opens of a side and the spread of the
// rounds' medians.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"

namespace {

namespace fs = std::filesystem;
using namespace kova;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 54320;
constexpr int kRounds = 7;

int Opens() {
    const char* text = std::getenv("KOVA_BENCH_OPENS");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 500;
    return static_cast<int>(std::clamp(value, 10L, 100000L));
}

// The time of each open and close, in microseconds; empty when an open
// failed.
std::vector<double> TimeOpens(target::LinuxProcessApi& api, std::uint32_t pid, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const target::HANDLE handle =
            api.OpenProcess(target::kAccessRead, pid, target::ViewSpace(api, ViewWidth::Bits32));
        if (handle == target::kNoHandle) {
            return {};
        }
        api.CloseHandle(handle);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return times;
}

// The same as the unprivileged member, in a child of that identity.
std::vector<double> TimeOpensAsMember(const std::string& socket, std::uint32_t pid, int count) {
    int output[2];
    if (::pipe(output) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(output[0]);
        if (::setgroups(1, &kGroup) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
            ::_exit(1);
        }
        target::LinuxProcessApi api("/proc", socket);
        const std::vector<double> times = TimeOpens(api, pid, count);
        const auto bytes = static_cast<ssize_t>(times.size() * sizeof(double));
        ::_exit(::write(output[1], times.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1);
    }
    ::close(output[1]);
    std::vector<double> times(static_cast<std::size_t>(count));
    std::size_t got = 0;
    for (ssize_t n; got < times.size() * sizeof(double) &&
                    (n = ::read(output[0], reinterpret_cast<char*>(times.data()) + got,
                                times.size() * sizeof(double) - got)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    ::close(output[0]);
    ::waitpid(child, nullptr, 0);
    times.resize(got / sizeof(double));
    return times;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("access_bench: run as root; it sets up a user and a root-owned target\n");
        return 0;
    }
    test::TempDir dir("kova-access-bench-");
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string socket = (dir / "access.socket").string();
    test::ServiceProcess service(socket, kGroup);
    test::DemoProcess demo;
    if (!service.error().empty() || demo.pid() == 0) {
        std::fprintf(stderr, "access_bench: %s%s\n", service.error().c_str(), demo.error().c_str());
        return 1;
    }
    const auto pid = static_cast<std::uint32_t>(demo.pid());
    target::LinuxProcessApi direct("/proc", "");
    const int opens = Opens();

    std::vector<double> directAll, serviceAll, directRounds, serviceRounds;
    for (int round = 0; round <= kRounds; ++round) {
        const std::vector<double> d = TimeOpens(direct, pid, opens);
        const std::vector<double> s = TimeOpensAsMember(socket, pid, opens);
        if (d.size() != static_cast<std::size_t>(opens) ||
            s.size() != static_cast<std::size_t>(opens)) {
            std::fprintf(stderr, "access_bench: an open failed (direct %zu, service %zu of %d)\n",
                         d.size(), s.size(), opens);
            return 1;
        }
        if (round == 0) {
            continue;  // warming up
        }
        directAll.insert(directAll.end(), d.begin(), d.end());
        serviceAll.insert(serviceAll.end(), s.begin(), s.end());
        directRounds.push_back(Median(d));
        serviceRounds.push_back(Median(s));
    }
    const auto spread = [](const std::vector<double>& rounds) {
        const auto [low, high] = std::minmax_element(rounds.begin(), rounds.end());
        return std::make_pair(*low, *high);
    };
    const auto [dLow, dHigh] = spread(directRounds);
    const auto [sLow, sHigh] = spread(serviceRounds);
    std::printf("OpenProcess + CloseHandle of root's demo target, %d rounds of %d, taking turns\n",
                kRounds, opens);
    std::printf("                                     median us   rounds' medians us   ratio\n");
    std::printf("direct (root)                        %9.1f   %7.1f .. %-7.1f     %5.2f\n",
                Median(directAll), dLow, dHigh, 1.0);
    std::printf("through the service (group member)  %9.1f   %7.1f .. %-7.1f     %5.2f\n",
                Median(serviceAll), sLow, sHigh, Median(serviceAll) / Median(directAll));
    return 0;
}
