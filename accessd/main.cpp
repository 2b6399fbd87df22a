// kova-accessd [--socket PATH] [--group NAME|GID]
//
// Serves the socket systemd passes it, or else creates PATH (by default the
// one the programs were built with), owned by the group (by default
// "kova") with mode 0660. Runs until SIGTERM or SIGINT.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "accessd/access_service.h"
#include "accessd/capabilities.h"

namespace {

std::atomic<bool> stopRequested{false};

void RequestStop(int) {
    stopRequested = true;
}

std::optional<gid_t> GroupId(const std::string& name) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
        name.size() <= 9) {
        return static_cast<gid_t>(std::stoul(name));
    }
    const group* found = ::getgrnam(name.c_str());
    if (found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

int Usage() {
    std::fprintf(stderr, "usage: kova-accessd [--socket PATH] [--group NAME|GID]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string path = kova::target::BuiltInAccessSocket();
    std::string groupName = "kova";
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        if (option == "--socket") {
            path = argv[++i];
        } else if (option == "--group") {
            groupName = argv[++i];
        } else {
            return Usage();
        }
    }
    const std::optional<gid_t> group = GroupId(groupName);
    if (!group) {
        std::fprintf(stderr, "kova-accessd: no group %s\n", groupName.c_str());
        return 1;
    }

    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int listener = kova::accessd::ActivatedSocket();
    kova::FileDescriptor created;
    if (listener < 0) {
        std::string error;
        created = kova::accessd::ListenAt(path, *group, error);
        if (!created) {
            std::fprintf(stderr, "kova-accessd: %s\n", error.c_str());
            return 1;
        }
        listener = created.get();
    }
    // A watch is one event a piece, thread and CPU, all open at once: as
    // many descriptors as the hard limit allows. Where it cannot be raised
    // the service serves what fits.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::string error;
    if (!kova::accessd::KeepOnlyAccessCapabilities(error)) {
        std::fprintf(stderr, "kova-accessd: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "kova-accessd: serving group %u\n", static_cast<unsigned>(*group));
    kova::accessd::ServeClients(listener, {*group}, stopRequested);
    if (created) {
        ::unlink(path.c_str());
    }
    return 0;
}
