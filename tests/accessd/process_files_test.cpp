// OpenProcessFiles over a process folder of the test's, in a folder that
// stands for /proc: a folder short of a file passes nothing, and the files
// come from the process folder it opened first, even when, by the time it
// opens them, that folder's path names another, as when the process ends
// and another one takes its id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <variant>

#include "accessd/access_service.h"
#include "tests/support/files.h"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using target::AccessRefusal;
using target::AccessWanted;
using target::ProcessFiles;

constexpr std::uint32_t kPid = 4242;
// An ordinary process's stat line: no kernel thread.
constexpr std::string_view kStat =
    "4242 (target) S 1 4242 4242 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0\n";
// Bounds each wait on the opener, so that a broken one fails the test
// instead of hanging it: polls of 10 ms, 20 s in all.
constexpr int kPolls = 2000;

void WriteText(const fs::path& path, std::string_view text) {
    std::ofstream(path) << text;
}

std::string ReadText(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n;
         (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A process folder whose mem and maps say which process they belong to. Its
// stat, when a pipe, holds whoever reads it until the test writes there.
void MakeProcessFolder(const fs::path& folder, const std::string& which, bool statIsPipe) {
    fs::create_directory(folder);
    if (statIsPipe) {
        ASSERT_EQ(::mkfifo((folder / "stat").c_str(), 0600), 0);
    } else {
        WriteText(folder / "stat", kStat);
    }
    WriteText(folder / "mem", which + " mem");
    WriteText(folder / "maps", which + " maps");
}

// Waits for the folder named name, in the watched one, to be opened.
bool WaitForFolderOpen(int watch, const std::string& name) {
    for (int poll = 0; poll < kPolls; ++poll) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) {
            continue;
        }
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_ISDIR) != 0 && event->len > 0 && name == event->name) {
                return true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// Writes the stat line into the pipe at path once a reader waits there;
// false when none came while the opener still ran.
bool ReleaseThroughPipe(const fs::path& path, const std::future<void>& opener) {
    for (int poll = 0; poll < kPolls; ++poll) {
        const FileDescriptor pipe(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (pipe) {
            return ::write(pipe.get(), kStat.data(), kStat.size()) ==
                   static_cast<ssize_t>(kStat.size());
        }
        if (opener.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
            return false;
        }
    }
    return false;
}

TEST(OpenProcessFiles, TheFilesComeFromTheFolderFirstOpened) {
    const TempDir proc("kova-proc-");
    const fs::path folder = proc / std::to_string(kPid);
    MakeProcessFolder(folder, "first", true);
    const FileDescriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), proc.path().c_str(), IN_OPEN), 0);

    std::variant<ProcessFiles, AccessRefusal> opened = AccessRefusal::Malformed;
    const std::future<void> opener = std::async(std::launch::async, [&] {
        opened = accessd::OpenProcessFiles({AccessWanted::Read, kPid}, proc.path().string());
    });
    // The opener has the process folder open and waits on its stat: the
    // process ends, and another one takes its id and so the folder's path.
    const bool folderOpened = WaitForFolderOpen(watch.get(), std::to_string(kPid));
    if (folderOpened) {
        fs::rename(folder, proc / "ended");
        MakeProcessFolder(folder, "second", false);
    }
    const bool released =
        ReleaseThroughPipe((folderOpened ? proc / "ended" : folder) / "stat", opener);
    opener.wait();
    ASSERT_TRUE(folderOpened);
    ASSERT_TRUE(released);
    const auto* files = std::get_if<ProcessFiles>(&opened);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(ReadText(files->mem.get()), "first mem");
    EXPECT_EQ(ReadText(files->maps.get()), "first maps");
}

// A process folder without one of the files (the process ended while they
// were opened) passes nothing: neither a grant without its memory file nor
// one without its maps.
TEST(OpenProcessFiles, AFolderWithoutOneOfItsFilesIsNoProcess) {
    for (const char* missing : {"stat", "mem", "maps"}) {
        SCOPED_TRACE(missing);
        const TempDir proc("kova-proc-");
        const fs::path folder = proc / std::to_string(kPid);
        MakeProcessFolder(folder, "only", false);
        fs::remove(folder / missing);
        for (const AccessWanted wanted : {AccessWanted::Read, AccessWanted::ReadWrite}) {
            const auto opened = accessd::OpenProcessFiles({wanted, kPid}, proc.path().string());
            const auto* refusal = std::get_if<AccessRefusal>(&opened);
            ASSERT_NE(refusal, nullptr);
            EXPECT_EQ(*refusal, AccessRefusal::NoProcess);
        }
    }
}

// What ServeClient answers a request line, the test at the other end of a
// socket pair (so the peer is this process, a member of its own group).
std::string AnswerOf(const std::string& line, const accessd::ServiceSettings& settings) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return "no socket pair";
    }
    const FileDescriptor ours(pair[0]);
    const FileDescriptor service(pair[1]);
    if (::write(ours.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return "not sent";
    }
    accessd::ServeClient(service.get(), settings);
    // Read without room for descriptors: the kernel closes any it passed.
    char buffer[64];
    const ssize_t n = ::recv(ours.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "no answer";
}

// Ids run below pid_max: the highest one is served, pid_max itself is no
// process id.
TEST(ServeClient, ServesIdsUpToTheOneBelowPidMax) {
    const TempDir proc("kova-proc-");
    fs::create_directories(proc / "sys" / "kernel");
    WriteText(proc / "sys" / "kernel" / "pid_max", "4243\n");
    MakeProcessFolder(proc / std::to_string(kPid), "highest", false);
    MakeProcessFolder(proc / std::to_string(kPid + 1), "beyond", false);
    const accessd::ServiceSettings settings{::getegid(), proc.path().string(), 2000};
    EXPECT_EQ(AnswerOf("r 4242\n", settings), "ok\n");
    EXPECT_EQ(AnswerOf("r 4243\n", settings), "bad-process-id\n");
}

}  // namespace
}  // namespace kova::test
