#include "target/access_protocol.h"

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kova::target {

namespace {

struct RefusalName {
    AccessRefusal refusal;
    std::string_view word;
};

constexpr std::array<RefusalName, 15> kRefusalNames{{
    {AccessRefusal::Malformed, "malformed"},
    {AccessRefusal::TooLong, "too-long"},
    {AccessRefusal::BadProcessId, "bad-process-id"},
    {AccessRefusal::NoProcess, "no-process"},
    {AccessRefusal::KernelThread, "kernel-thread"},
    {AccessRefusal::Denied, "denied"},
    {AccessRefusal::NotMember, "not-member"},
    {AccessRefusal::Timeout, "timeout"},
    {AccessRefusal::NotBreakpoint, "not-breakpoint"},
    {AccessRefusal::NotUserScope, "not-user-scope"},
    {AccessRefusal::NotWatchKind, "not-watch-kind"},
    {AccessRefusal::BadPiece, "bad-piece"},
    {AccessRefusal::BadPieceCount, "bad-piece-count"},
    {AccessRefusal::NotUserAddress, "not-user-address"},
    {AccessRefusal::OpenFailed, "open-failed"},
}};

// The highest CPU number a watch answer may name.
constexpr int kMaxCpu = 65535;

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

// A number as the protocol writes it: digits only, no sign or leading zero
// (0 alone excepted), at most maxDigits of them in base (10 or 16,
// lower-case).
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::size_t maxDigits,
                                         unsigned base) {
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

// The fields of a line, one blank apart; none when a field is empty (two
// blanks, or one at either end).
std::optional<std::vector<std::string_view>> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t blank = line.find(' ');
        const std::string_view field = line.substr(0, blank);
        if (field.empty()) {
            return std::nullopt;
        }
        fields.push_back(field);
        if (blank == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(blank + 1);
    }
}

std::variant<ProcessId, AccessRefusal> ParseProcessId(std::string_view digits, ProcessId pidMax) {
    const std::optional<std::uint64_t> pid = ParseNumber(digits, 10, 10);
    if (!pid || *pid == 0 || *pid >= pidMax) {
        return AccessRefusal::BadProcessId;
    }
    return static_cast<ProcessId>(*pid);
}

// A watch answer as it comes in: its text, and what has been read of it.
struct WatchAnswerText {
    std::string text;
    std::optional<std::size_t> count;  // once "ok COUNT" has come
    std::vector<int> cpus;
    std::size_t parsed = 0;  // where the lines not yet read begin
};

enum class Progress { More, Done, Nonsense };

// Whether the text holds all the answer will: its first line when that is
// a refusal, or every CPU after "ok COUNT".
Progress ReadWatchAnswer(WatchAnswerText& answer) {
    if (!answer.count) {
        const std::size_t end = answer.text.find('\n');
        if (end == std::string::npos) {
            return answer.text.size() > 64 ? Progress::Nonsense : Progress::More;
        }
        const std::string_view first = std::string_view(answer.text).substr(0, end);
        if (!first.starts_with("ok ")) {
            return Progress::Done;
        }
        const std::optional<std::uint64_t> count = ParseNumber(first.substr(3), 10, 10);
        if (!count || *count == 0 || *count > kMaxWatchEvents) {
            return Progress::Nonsense;
        }
        answer.count = static_cast<std::size_t>(*count);
        answer.parsed = end + 1;
    }
    for (std::size_t end; (end = answer.text.find('\n', answer.parsed)) != std::string::npos;) {
        const auto fields =
            Fields(std::string_view(answer.text).substr(answer.parsed, end - answer.parsed));
        if (!fields) {
            return Progress::Nonsense;
        }
        for (const std::string_view field : *fields) {
            const std::optional<std::uint64_t> cpu = ParseNumber(field, 5, 10);
            if (!cpu || *cpu > kMaxCpu || answer.cpus.size() == *answer.count) {
                return Progress::Nonsense;
            }
            answer.cpus.push_back(static_cast<int>(*cpu));
        }
        answer.parsed = end + 1;
    }
    if (answer.cpus.size() == *answer.count) {
        return Progress::Done;
    }
    // A message's line is no longer than its CPUs.
    return answer.text.size() - answer.parsed > 6 * kMaxDescriptorsPerMessage ? Progress::Nonsense
                                                                              : Progress::More;
}

// A connection to the service with the client's patience, or the errno of
// why there is none.
std::variant<FileDescriptor, int> ConnectToService(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return errno;
    }
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &kClientPatience, sizeof kClientPatience);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &kClientPatience, sizeof kClientPatience);
    if (RetryInterrupted([&] {
            return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                             sizeof address);
        }) != 0) {
        return errno;
    }
    return socket;
}

bool SendLine(int socket, const std::string& line) {
    return TransferAll(line.size(), [&](std::size_t done) {
               return ::send(socket, line.data() + done, line.size() - done, MSG_NOSIGNAL);
           }) == line.size();
}

// A connection that has sent the request line; none when the service could
// not be reached (connectError then says why) or took no line.
FileDescriptor SendRequest(const std::string& socketPath, const std::string& line,
                           int& connectError) {
    auto connected = ConnectToService(socketPath);
    if (const int* error = std::get_if<int>(&connected)) {
        connectError = *error;
        return FileDescriptor();
    }
    FileDescriptor socket = std::move(std::get<FileDescriptor>(connected));
    if (!SendLine(socket.get(), line)) {
        return FileDescriptor();
    }
    return socket;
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
    if (line.size() < 2 || (line[0] != 'r' && line[0] != 'w') || line[1] != ' ') {
        return AccessRefusal::Malformed;
    }
    const auto pid = ParseProcessId(line.substr(2), pidMax);
    if (const auto* refusal = std::get_if<AccessRefusal>(&pid)) {
        return *refusal;
    }
    return AccessRequest{line[0] == 'w' ? AccessWanted::ReadWrite : AccessWanted::Read,
                         std::get<ProcessId>(pid)};
}

std::string FormatWatchRequest(const WatchEventRequest& request) {
    std::string line =
        "e " + std::to_string(request.pid) + " " + std::to_string(PERF_TYPE_BREAKPOINT) + " u " +
        std::to_string(request.kind == WatchKind::Writes ? HW_BREAKPOINT_W : HW_BREAKPOINT_RW);
    for (const WatchPiece& piece : request.pieces) {
        char text[40];
        std::snprintf(text, sizeof text, " %llx:%u", static_cast<unsigned long long>(piece.address),
                      piece.length);
        line += text;
    }
    line += '\n';
    return line;
}

std::variant<WatchEventRequest, AccessRefusal> ParseWatchRequest(std::string_view line,
                                                                 ProcessId pidMax,
                                                                 Address highestUserAddress) {
    const auto fields = Fields(line);
    if (!fields || fields->size() < 5 || (*fields)[0] != "e") {
        return AccessRefusal::Malformed;
    }
    WatchEventRequest request;
    const auto pid = ParseProcessId((*fields)[1], pidMax);
    if (const auto* refusal = std::get_if<AccessRefusal>(&pid)) {
        return *refusal;
    }
    request.pid = std::get<ProcessId>(pid);

    const std::optional<std::uint64_t> type = ParseNumber((*fields)[2], 10, 10);
    if (!type) {
        return AccessRefusal::Malformed;
    }
    if (*type != PERF_TYPE_BREAKPOINT) {
        return AccessRefusal::NotBreakpoint;
    }

    const std::string_view scope = (*fields)[3];
    bool user = false, kernel = false, hypervisor = false;
    for (const char c : scope) {
        bool& seen = c == 'u' ? user : c == 'k' ? kernel : hypervisor;
        if ((c != 'u' && c != 'k' && c != 'h') || seen) {
            return AccessRefusal::Malformed;
        }
        seen = true;
    }
    if (kernel || hypervisor) {
        return AccessRefusal::NotUserScope;
    }

    const std::optional<std::uint64_t> kind = ParseNumber((*fields)[4], 10, 10);
    if (!kind) {
        return AccessRefusal::Malformed;
    }
    if (*kind == HW_BREAKPOINT_W) {
        request.kind = WatchKind::Writes;
    } else if (*kind == HW_BREAKPOINT_RW) {
        request.kind = WatchKind::Accesses;
    } else {
        return AccessRefusal::NotWatchKind;
    }

    // Every piece is read before any is judged, so that a line's shape is
    // refused as malformed wherever it goes wrong.
    for (std::size_t i = 5; i < fields->size(); ++i) {
        const std::string_view piece = (*fields)[i];
        const std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) {
            return AccessRefusal::Malformed;
        }
        const std::optional<std::uint64_t> address = ParseNumber(piece.substr(0, colon), 16, 16);
        const std::optional<std::uint64_t> length = ParseNumber(piece.substr(colon + 1), 2, 10);
        if (!address || !length) {
            return AccessRefusal::Malformed;
        }
        request.pieces.push_back({*address, static_cast<unsigned>(*length)});
    }
    if (request.pieces.empty() || request.pieces.size() > kMaxWatchPieces) {
        return AccessRefusal::BadPieceCount;
    }
    for (const WatchPiece& piece : request.pieces) {
        if ((piece.length != 1 && piece.length != 2 && piece.length != 4 && piece.length != 8) ||
            piece.address % piece.length != 0) {
            return AccessRefusal::BadPiece;
        }
        // Aligned, so the piece cannot wrap past the end of the addresses.
        if (piece.address > highestUserAddress ||
            highestUserAddress - piece.address < piece.length - 1) {
            return AccessRefusal::NotUserAddress;
        }
    }
    return request;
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
    const FileDescriptor socket =
        SendRequest(socketPath, FormatAccessRequest(request), answer.connectError);
    if (!socket) {
        return answer;
    }
    Received received = ReceiveAnswer(socket.get());
    if (!received.complete) {
        return answer;  // the descriptors received close here
    }
    if (received.line == "ok") {
        if (received.files.size() == 2) {
            answer.files = ProcessFiles{std::move(received.files[0]), std::move(received.files[1])};
        }
        return answer;
    }
    answer.refusal = RefusalOfWord(received.line);
    return answer;
}

WatchServiceAnswer AskWatchService(const std::string& socketPath,
                                   const WatchEventRequest& request) {
    WatchServiceAnswer answer;
    const FileDescriptor socket =
        SendRequest(socketPath, FormatWatchRequest(request), answer.connectError);
    if (!socket) {
        return answer;
    }
    WatchAnswerText text;
    std::vector<FileDescriptor> files;  // those received close here unless handed on
    Progress progress = Progress::More;
    while ((progress = ReadWatchAnswer(text)) == Progress::More) {
        char buffer[4096];
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE((kMaxDescriptorsPerMessage + 3) * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n =
            RetryInterrupted([&] { return ::recvmsg(socket.get(), &message, MSG_CMSG_CLOEXEC); });
        if (n <= 0) {
            return answer;  // gone, or no answer in time
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    files.emplace_back(fd);
                }
            }
        }
        // Descriptors this process had no room for, or too many for a
        // message: some of the watch would be missing.
        if ((message.msg_flags & MSG_CTRUNC) != 0) {
            return answer;
        }
        text.text.append(buffer, static_cast<std::size_t>(n));
    }
    if (progress == Progress::Nonsense) {
        return answer;
    }
    const std::string_view first = std::string_view(text.text).substr(0, text.text.find('\n'));
    if (text.count) {
        if (files.size() != *text.count) {
            return answer;
        }
        answer.events.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            answer.events.push_back({std::move(files[i]), text.cpus[i]});
        }
        return answer;
    }
    const std::size_t blank = first.find(' ');
    const std::optional<AccessRefusal> refusal = RefusalOfWord(first.substr(0, blank));
    if (!refusal || !files.empty()) {
        return answer;
    }
    if (*refusal == AccessRefusal::OpenFailed) {
        const std::optional<std::uint64_t> error =
            blank == std::string_view::npos ? std::nullopt
                                            : ParseNumber(first.substr(blank + 1), 4, 10);
        if (!error || *error == 0) {
            return answer;
        }
        answer.openError = static_cast<int>(*error);
    } else if (blank != std::string_view::npos) {
        return answer;
    }
    answer.refusal = refusal;
    return answer;
}

}  // namespace kova::target
