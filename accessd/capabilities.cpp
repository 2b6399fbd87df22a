#include "accessd/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kova::accessd {

namespace {

constexpr std::uint64_t Bit(int capability) {
    return std::uint64_t{1} << capability;
}

constexpr std::uint64_t kKept = Bit(CAP_SYS_PTRACE) | Bit(CAP_DAC_OVERRIDE) | Bit(CAP_PERFMON);

bool Fail(std::string& error, const char* what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool KeepOnlyAccessCapabilities(std::string& error) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return Fail(error, "capget");
    }
    const auto set = [&](auto member) {
        return std::uint64_t{data[0].*member} | (std::uint64_t{data[1].*member} << 32);
    };
    const std::uint64_t permitted = set(&__user_cap_data_struct::permitted);

    // The bounding set first, while CAP_SETPCAP may still be held: without
    // it, nothing dropped there could come back through an exec anyway, as
    // no new privileges follows.
    if ((permitted & Bit(CAP_SETPCAP)) != 0) {
        for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
            if ((kKept & Bit(capability)) == 0 &&
                ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) {
                return Fail(error, "dropping from the bounding set");
            }
        }
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return Fail(error, "clearing the ambient set");
    }
    const std::uint64_t keep = permitted & kKept;
    for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; ++word) {
        const auto part = static_cast<std::uint32_t>(keep >> (32 * word));
        data[word].permitted = part;
        data[word].effective = part;
        data[word].inheritable = 0;
    }
    if (::syscall(SYS_capset, &header, data) != 0) {
        return Fail(error, "capset");
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return Fail(error, "no new privileges");
    }
    return true;
}

}  // namespace kova::accessd
