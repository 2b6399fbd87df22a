// What the tests check about the running service: its rights as the kernel
// reports them, and its socket.
#pragma once

#include <linux/capability.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kova::test {

// The three capabilities the service's whole job needs: the ptrace access
// check, the permission bits of another user's /proc/PID/mem, and perf
// events where kernel.perf_event_paranoid allows them to nobody else.
inline constexpr std::uint64_t kServiceCapabilities = (std::uint64_t{1} << CAP_SYS_PTRACE) |
                                                      (std::uint64_t{1} << CAP_DAC_OVERRIDE) |
                                                      (std::uint64_t{1} << CAP_PERFMON);

// A field of /proc/PID/status; empty when there is none.
std::string StatusField(pid_t pid, const std::string& key);
// A capability set as /proc/PID/status writes it.
std::string CapabilitySet(std::uint64_t set);

// A process's capability sets and no_new_privs as /proc/PID/status gives
// them, "CapInh:... CapPrm:... CapEff:... CapBnd:... CapAmb:... NoNewPrivs:N".
std::string ProcessRights(pid_t pid);
// Those of the service once serving: its three capabilities alone, in no set
// it could hand on, and no_new_privs.
std::string ServiceRights();
// The socket's type, owner, group and mode, and its folder's mode.
std::string SocketAttributes();

}  // namespace kova::test
