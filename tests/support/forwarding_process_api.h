// A process-access interface that passes every call on to another one. Test
// decorators derive from it and override only the calls they step into,
// calling the forwarding version for the work itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "target/process_api.h"

namespace kova::test {

// Keeps no state besides the reference, so inner sees the calls in the order they are made, and
// its answers come back unaltered.
class ForwardingProcessApi : public target::ProcessApi {
  public:
    explicit ForwardingProcessApi(target::ProcessApi& inner) : inner_(inner) {}

    // The handle is inner's own. A decorator that hands out a different one has to step into the
    // calls that take a handle as well, or inner receives one it did not give.
    target::HANDLE OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                               const AddressSpace& space) override {
        return inner_.OpenProcess(desiredAccess, processId, space);
    }
    // The count can be less than destination.size(); it is passed on as it is, since callers
    // compare the two to notice a short read.
    std::uint32_t ReadProcessMemory(target::HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        return inner_.ReadProcessMemory(process, address, destination);
    }
    std::uint32_t WriteProcessMemory(target::HANDLE process, Address address,
                                     std::span<const std::uint8_t> source) override {
        return inner_.WriteProcessMemory(process, address, source);
    }
    std::optional<target::RegionInfo> VirtualQueryEx(target::HANDLE process,
                                                     Address address) override {
        return inner_.VirtualQueryEx(process, address);
    }
    bool CloseHandle(target::HANDLE handle) override { return inner_.CloseHandle(handle); }
    AddressBounds ApplicationAddressBounds(ViewWidth width) override {
        return inner_.ApplicationAddressBounds(width);
    }
    bool SetPriorityClass(std::uint32_t priorityClass) override {
        return inner_.SetPriorityClass(priorityClass);
    }
    // Forwarded apart from ProcessSnapshot(): overriding one leaves the other answering for inner.
    bool HasProcessSnapshot() override { return inner_.HasProcessSnapshot(); }
    std::optional<std::vector<target::ProcessEntry>> ProcessSnapshot() override {
        return inner_.ProcessSnapshot();
    }

  private:
    // Borrowed, not owned: inner has to outlive this object.
    target::ProcessApi& inner_;
};

}  // namespace kova::test
