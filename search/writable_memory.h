// The target as a number search sees it: only the memory it can both read
// and write, where a program keeps the values it changes. Everything else
// reads as nothing and is described as no access, so the scan engine skips
// it and splits its work by the writable bytes alone, as it does by the
// readable ones for the searches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "target/process_api.h"

namespace kova::search {

class WritableMemory final : public target::ProcessApi {
  public:
    // Takes the target's regions that meet [start, end) once; each kept
    // whole, so a value may run on past end.
    WritableMemory(target::ProcessApi& api, target::HANDLE process, Address start, Address end);

    // The readable and writable bytes within [start, end).
    std::uint64_t Bytes() const { return bytes_; }

    std::uint32_t ReadProcessMemory(target::HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override;
    std::optional<target::RegionInfo> VirtualQueryEx(target::HANDLE process,
                                                     Address address) override;

    target::HANDLE OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                               const AddressSpace& space) override {
        return api_.OpenProcess(desiredAccess, processId, space);
    }
    std::uint32_t WriteProcessMemory(target::HANDLE process, Address address,
                                     std::span<const std::uint8_t> source) override {
        return api_.WriteProcessMemory(process, address, source);
    }
    bool CloseHandle(target::HANDLE handle) override { return api_.CloseHandle(handle); }
    AddressBounds ApplicationAddressBounds(ViewWidth width) override {
        return api_.ApplicationAddressBounds(width);
    }
    bool SetPriorityClass(std::uint32_t priorityClass) override {
        return api_.SetPriorityClass(priorityClass);
    }
    bool HasProcessSnapshot() override { return api_.HasProcessSnapshot(); }
    std::optional<std::vector<target::ProcessEntry>> ProcessSnapshot() override {
        return api_.ProcessSnapshot();
    }

  private:
    struct Stretch {
        Address start = 0;
        Address end = 0;
    };
    // The stretch holding address, or null.
    const Stretch* StretchAt(Address address) const;

    target::ProcessApi& api_;
    std::vector<Stretch> stretches_;  // ascending, apart
    std::uint64_t bytes_ = 0;
};

}  // namespace kova::search
