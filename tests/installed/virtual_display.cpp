#include "tests/installed/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace kova::test {

namespace {

// How long the server may take to come up.
constexpr int kStartPatienceMs = 30000;

void PutCounted(std::ofstream& out, const std::string& bytes) {
    out.put(static_cast<char>(bytes.size() >> 8)).put(static_cast<char>(bytes.size() & 0xFF));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An authority file with one MIT-MAGIC-COOKIE-1 entry of a fresh random
// cookie, for any address and display number (family FamilyWild, both
// empty): the server picks its display when it starts. Whether it was made.
bool WriteAuthority(const std::filesystem::path& path) {
    std::array<char, 16> cookie{};
    if (::getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size())) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(0xFF)).put(static_cast<char>(0xFF));
    PutCounted(out, "");  // address
    PutCounted(out, "");  // display number
    PutCounted(out, "MIT-MAGIC-COOKIE-1");
    PutCounted(out, std::string(cookie.data(), cookie.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

VirtualDisplay::VirtualDisplay(const std::filesystem::path& folder, Access access) {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) {
        error_ = "no Xvfb here";
        return;
    }
    std::vector<std::string> argv{xvfb, "-displayfd", "3"};
    if (access == Access::kCookieHolders) {
        authority_ = folder / "display.xauth";
        if (!WriteAuthority(authority_)) {
            error_ = "cannot write the display's cookie to " + authority_.string();
            return;
        }
        argv.insert(argv.end(), {"-auth", authority_.string()});
    }
    // -noreset: a server resets when its last client leaves, and a client
    // that connects meanwhile (the next program, as the one before it
    // quits) is turned away.
    argv.insert(argv.end(), {"-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});

    // The server writes its display's number, and a newline, to descriptor 3
    // once it takes connections.
    int number[2];
    if (::pipe2(number, O_CLOEXEC) != 0) {
        error_ = "pipe for the display's number";
        return;
    }
    const std::string log = (folder / "xvfb.log").string();
    server_ = std::make_unique<Program>(Launch{.argv = argv,
                                               .environment = {"PATH=/usr/bin:/bin"},
                                               .output = log,
                                               .descriptors = {number[1]}});
    ::close(number[1]);
    std::string text;
    while (server_->pid() != 0 && text.find('\n') == std::string::npos) {
        pollfd ready{number[0], POLLIN, 0};
        char buffer[16];
        if (::poll(&ready, 1, kStartPatienceMs) <= 0) {
            break;
        }
        const ssize_t n = ::read(number[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(number[0]);
    const std::string digits = text.substr(0, text.find('\n'));
    if (text.find('\n') == std::string::npos || digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        std::ifstream in(log);
        const std::string said((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        error_ = "Xvfb did not start: " + server_->error() + " " + said;
        server_.reset();
        return;
    }
    name_ = ":" + digits;
}

VirtualDisplay::~VirtualDisplay() = default;

std::vector<std::string> VirtualDisplay::ClientEnvironment() const {
    std::vector<std::string> environment{"DISPLAY=" + name_};
    if (!authority_.empty()) {
        environment.push_back("XAUTHORITY=" + authority_.string());
    }
    return environment;
}

}  // namespace kova::test
