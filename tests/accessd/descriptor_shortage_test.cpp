// The service when accept finds no descriptor free for a client: it waits
// without spinning, says so once, serves the client left waiting once it
// has descriptors again, and still stops when asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/service_process.h"

namespace kova::test {
namespace {

namespace fs = std::filesystem;

// The CPU time the process has used, user and system, in clock ticks: the
// twelfth and thirteenth fields after the command name's closing
// parenthesis in /proc/PID/stat.
std::optional<unsigned long long> CpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string skipped;
    for (int i = 0; i < 11; ++i) {
        fields >> skipped;
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system)) {
        return std::nullopt;
    }
    return user + system;
}

// The descriptor the process's next accept would take: its lowest free one.
int LowestFreeDescriptor(pid_t pid) {
    std::set<int> used;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        used.insert(std::stoi(entry.path().filename().string()));
    }
    int free = 0;
    while (used.contains(free)) {
        ++free;
    }
    return free;
}

std::string ReadText(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A service whose limit leaves it no descriptor for a client, and a client
// waiting for it, with the service's word that accept failed.
class DescriptorShortage : public ::testing::Test {
  protected:
    void SetUp() override {
        service_.emplace(std::vector<std::string>{"--socket", socket_.string(), "--group",
                                                  std::to_string(::getegid())},
                         [this] {
                             const int fd =
                                 ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                             if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
                                 ::_exit(125);
                             }
                         });
        ASSERT_EQ(ExitText(service_->WaitForExit(socket_)), "still running");
        // Serving, so it holds what it holds while it waits for clients.
        ASSERT_TRUE(WaitForLog("kova-accessd: serving group")) << ReadText(log_);
        const pid_t pid = service_->pid();
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit_), 0) << std::strerror(errno);
        rlimit low = limit_;
        low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor(pid));
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

        client_.emplace(socket_.string());
        ASSERT_EQ(client_->connectError(), 0);
        ASSERT_TRUE(client_->Send("r " + std::to_string(::getpid()) + "\n"));
        ASSERT_TRUE(WaitForLog(kShortage)) << ReadText(log_);
    }

    // Whether the log holds text, within 20 s.
    bool WaitForLog(const std::string& text) const {
        for (int waited = 0; waited < 20000; waited += 10) {
            if (ReadText(log_).find(text) != std::string::npos) {
                return true;
            }
            ::usleep(10000);
        }
        return false;
    }

    const std::string kShortage =
        std::string("kova-accessd: cannot accept a client: ") + std::strerror(EMFILE);

    TempDir dir_{"kova-accessd-shortage-"};
    const fs::path socket_ = dir_ / "access.socket";
    const fs::path log_ = dir_ / "log";
    std::optional<StartedService> service_;
    std::optional<RawClient> client_;
    rlimit limit_{};
};

TEST_F(DescriptorShortage, WaitsWithoutSpinningAndThenServesTheClientLeftWaiting) {
    const pid_t pid = service_->pid();
    const auto start = std::chrono::steady_clock::now();
    const std::optional<unsigned long long> before = CpuTicks(pid);
    ASSERT_TRUE(before);
    // A second of the shortage, with no answer for the client.
    EXPECT_FALSE(client_->AnswersWithin(1000));
    const std::optional<unsigned long long> after = CpuTicks(pid);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(after);
    // A loop that tried again at once would use about the wall time (less
    // on a busy machine, but not a tenth of it); waiting, it uses next to
    // nothing.
    const double used =
        static_cast<double>(*after - *before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_LT(used, wall.count() / 10) << "of " << wall.count() << " s";

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit_, nullptr), 0) << std::strerror(errno);
    int descriptors = 0;
    EXPECT_EQ(client_->Answer(&descriptors), "ok");
    EXPECT_EQ(descriptors, 2);
    EXPECT_EQ(ExitText(service_->Stop()), "exit 0");
    // Once for the shortage, not once a try.
    const std::string log = ReadText(log_);
    EXPECT_EQ(log.find(kShortage), log.rfind(kShortage)) << log;
}

TEST_F(DescriptorShortage, StopsWhenAskedWhileItWaits) {
    EXPECT_EQ(ExitText(service_->Stop()), "exit 0");
    EXPECT_EQ(client_->Answer(), "");
}

}  // namespace
}  // namespace kova::test
