// watch_client SOCKET PID ADDRESS: a watch on the 8 bytes at ADDRESS (hex)
// of a process, through the access service at SOCKET, as the user the test
// runs it as. Prints one of
//   events: COUNT          the events the service passed
//   refused: WORD [ERRNO]  its refusal, with the errno of a failed open
//   unanswered: ERRNO      no answer (the connect's errno, 0 when connected)
// With events it has them all counting, prints "enabled", waits for a byte on
// descriptor 3, which the test sends once the process has made its writes,
// and prints "count: SUM", the hits of all its events together.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "target/access_protocol.h"
#include "tests/accessd/watch_counts.h"

using namespace kova::target;

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: watch_client SOCKET PID ADDRESS\n");
        return 2;
    }
    // One event a thread and CPU: as many descriptors as this user may have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const WatchEventRequest request{
        static_cast<kova::ProcessId>(std::strtoul(argv[2], nullptr, 10)),
        WatchKind::Writes,
        {{std::strtoull(argv[3], nullptr, 16), 8}}};
    const WatchServiceAnswer answer = AskWatchService(argv[1], request);
    if (answer.refusal) {
        std::printf("refused: %s", std::string(RefusalWord(*answer.refusal)).c_str());
        if (answer.openError) {
            std::printf(" %d", *answer.openError);
        }
        std::printf("\n");
        return 0;
    }
    if (answer.events.empty()) {
        std::printf("unanswered: %d\n", answer.connectError);
        return 0;
    }
    std::printf("events: %zu\n", answer.events.size());
    if (!kova::test::EnableAll(answer.events)) {
        std::printf("enable failed\n");
        return 1;
    }
    std::printf("enabled\n");
    std::fflush(stdout);
    char go = 0;
    if (::read(3, &go, 1) != 1) {
        std::printf("no word from the test\n");
        return 1;
    }
    const auto count = kova::test::CountOf(answer.events);
    if (!count) {
        std::printf("count unread\n");
        return 1;
    }
    std::printf("count: %llu\n", static_cast<unsigned long long>(*count));
    return 0;
}
