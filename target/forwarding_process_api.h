// A process-access interface that passes every call on to another one.
// Decorators (a view of a target's writable memory, the tests' fault
// injectors) derive from it and override only the calls they step into,
// calling the forwarding version for the work itself. A scattered read is
// not passed on: it goes piece by piece through this object's own
// ReadProcessMemory, so a decorator that steps into reads sees every piece.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "target/process_api.h"

namespace kova::target {

class ForwardingProcessApi : public ProcessApi {
  public:
    explicit ForwardingProcessApi(ProcessApi& inner) : inner_(inner) {}

    HANDLE OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                       const AddressSpace& space) override {
        return inner_.OpenProcess(desiredAccess, processId, space);
    }
    std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        return inner_.ReadProcessMemory(process, address, destination);
    }
    std::uint32_t WriteProcessMemory(HANDLE process, Address address,
                                     std::span<const std::uint8_t> source) override {
        return inner_.WriteProcessMemory(process, address, source);
    }
    void RefreshRegions(HANDLE process) override { inner_.RefreshRegions(process); }
    std::optional<std::uint64_t> ProcessStartTime(ProcessId processId) override {
        return inner_.ProcessStartTime(processId);
    }
    WatchStart WatchMemory(ProcessId processId, WatchKind kind, Address address,
                           unsigned width) override {
        return inner_.WatchMemory(processId, kind, address, width);
    }
    std::optional<RegionInfo> VirtualQueryEx(HANDLE process, Address address) override {
        return inner_.VirtualQueryEx(process, address);
    }
    bool CloseHandle(HANDLE handle) override { return inner_.CloseHandle(handle); }
    AddressBounds ApplicationAddressBounds(ViewWidth width) override {
        return inner_.ApplicationAddressBounds(width);
    }
    bool SetPriorityClass(std::uint32_t priorityClass) override {
        return inner_.SetPriorityClass(priorityClass);
    }
    bool HasProcessSnapshot() override { return inner_.HasProcessSnapshot(); }
    std::optional<std::vector<ProcessEntry>> ProcessSnapshot() override {
        return inner_.ProcessSnapshot();
    }

  private:
    ProcessApi& inner_;
};

}  // namespace kova::target
