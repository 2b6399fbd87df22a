/*
 * Holds the text form of requests and refusals, and the client's side of the exchange.
 * AskAccessService connects, sends one formatted line, lets ReceiveAnswer gather the reply with
 * its descriptors, and turns that into files, a refusal or neither. Received descriptors are owned
 * from the start, so every early return closes them.
 */
#include "target/access_protocol.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kova::target {

namespace {

struct RefusalName {
    AccessRefusal refusal;
    std::string_view word;
};

// Read in both directions, by RefusalWord and RefusalOfWord, so the word sent and the word
// understood cannot differ. A new refusal needs a row here and a larger array size.
constexpr std::array<RefusalName, 8> kRefusalNames{{
    {AccessRefusal::Malformed, "malformed"},
    {AccessRefusal::TooLong, "too-long"},
    {AccessRefusal::BadProcessId, "bad-process-id"},
    {AccessRefusal::NoProcess, "no-process"},
    {AccessRefusal::KernelThread, "kernel-thread"},
    {AccessRefusal::Denied, "denied"},
    {AccessRefusal::NotMember, "not-member"},
    {AccessRefusal::Timeout, "timeout"},
}};

// How long a client waits for each step of the exchange.
constexpr timeval kClientPatience{3, 0};

// The answer line and descriptors of one exchange, as received.
struct Received {
    std::string line;
    std::vector<FileDescriptor> files;
    bool complete = false;  // a whole line, and no descriptor lost
};

// Reads until a line end, since a stream may deliver the line in pieces. The answer counts as
// incomplete after a receive error or timeout, lost descriptors, a close before the line end, or
// more than 64 characters without one.
Received ReceiveAnswer(int socket) {
    Received received;
    received.complete = true;
    for (;;) {
        char buffer[64];
        iovec part{buffer, sizeof buffer};
        // Room for four descriptors where a good answer has two, so a surplus shows in the count.
        // Aligned because the headers are read in place.
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n =
            RetryInterrupted([&] { return ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC); });
        if (n < 0) {
            received.complete = false;
            return received;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // CMSG_LEN(0) is the header alone; what remains is descriptors, so 8 bytes of
                // payload with 4-byte ints make two.
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    // Copied out bytewise, as the payload need not be aligned for an int.
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    received.files.emplace_back(fd);
                }
            }
        }
        // The kernel dropped descriptors that did not fit. Reading goes on to the line end, but
        // the answer stays incomplete.
        if ((message.msg_flags & MSG_CTRUNC) != 0) {
            received.complete = false;
        }
        received.line.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = received.line.find('\n');
        if (end != std::string::npos) {
            // Cuts the line end and whatever follows it, so the caller compares the bare word.
            received.line.resize(end);
            return received;
        }
        if (n == 0 || received.line.size() > 64) {
            received.complete = false;
            return received;
        }
    }
}

}  // namespace

const char* BuiltInAccessSocket() {
    return KOVA_ACCESS_SOCKET;
}

// Reading process 42 gives "r 42\n"; ParseAccessRequest expects the same line with its end already
// removed.
std::string FormatAccessRequest(const AccessRequest& request) {
    return std::string(request.wanted == AccessWanted::ReadWrite ? "w " : "r ") +
           std::to_string(request.pid) + "\n";
}

std::variant<AccessRequest, AccessRefusal> ParseAccessRequest(std::string_view line,
                                                              ProcessId pidMax) {
    // A lone "r" is malformed, while "r " passes here and is refused below for its missing id.
    if (line.size() < 2 || (line[0] != 'r' && line[0] != 'w') || line[1] != ' ') {
        return AccessRefusal::Malformed;
    }
    const std::string_view digits = line.substr(2);
    // Plain decimal: digits only, no sign, blank or leading zero, and few
    // enough that the value cannot overflow.
    if (digits.empty() || digits.size() > 10 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return AccessRefusal::BadProcessId;
    }
    // Ten digits can exceed 32 bits, so the sum is kept in 64 and narrowed only after the pidMax
    // check; in 32 bits 4294967297 would wrap to 1 and pass as a real id.
    std::uint64_t pid = 0;
    for (const char c : digits) {
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (pid >= pidMax) {
        return AccessRefusal::BadProcessId;
    }
    return AccessRequest{line[0] == 'w' ? AccessWanted::ReadWrite : AccessWanted::Read,
                         static_cast<std::uint32_t>(pid)};
}

std::string_view RefusalWord(AccessRefusal refusal) {
    for (const RefusalName& name : kRefusalNames) {
        if (name.refusal == refusal) {
            return name.word;
        }
    }
    // Reached only by a value without a row in the table.
    return "malformed";
}

std::optional<AccessRefusal> RefusalOfWord(std::string_view word) {
    for (const RefusalName& name : kRefusalNames) {
        if (name.word == word) {
            return name.refusal;
        }
    }
    return std::nullopt;
}

ServiceAnswer AskAccessService(const std::string& socketPath, const AccessRequest& request) {
    ServiceAnswer answer;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a closing zero, which the zeroed address supplies after the
    // copy. An empty path gets the same error.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        answer.connectError = ENAMETOOLONG;
        return answer;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        answer.connectError = errno;
        return answer;
    }
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &kClientPatience, sizeof kClientPatience);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &kClientPatience, sizeof kClientPatience);
    // The timeouts are set before this because the send timeout also bounds a connect that has to
    // wait. They hold for each step, not for the exchange as a whole.
    if (RetryInterrupted([&] {
            return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                             sizeof address);
        }) != 0) {
        answer.connectError = errno;
        return answer;
    }
    const std::string line = FormatAccessRequest(request);
    // MSG_NOSIGNAL turns a connection closed by the service into an error instead of a SIGPIPE
    // that would end the program. connectError stays 0, as the connection itself was made.
    if (TransferAll(line.size(), [&](std::size_t done) {
            return ::send(socket.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
        }) != line.size()) {
        return answer;
    }
    Received received = ReceiveAnswer(socket.get());
    if (!received.complete) {
        return answer;  // the descriptors received close here
    }
    if (received.line == "ok") {
        // The order is the protocol's: memory file first, then map file. With any other count the
        // answer stays empty and the descriptors close.
        if (received.files.size() == 2) {
            answer.files = ProcessFiles{std::move(received.files[0]), std::move(received.files[1])};
        }
        return answer;
    }
    // An unknown word gives no refusal, which leaves the answer with neither files nor reason.
    answer.refusal = RefusalOfWord(received.line);
    return answer;
}

}  // namespace kova::target
