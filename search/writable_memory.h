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
#include "target/forwarding_process_api.h"
#include "target/process_api.h"

namespace kova::search {

class WritableMemory final : public target::ForwardingProcessApi {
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

  private:
    struct Stretch {
        Address start = 0;
        Address end = 0;
    };
    // The stretch holding address, or null.
    const Stretch* StretchAt(Address address) const;

    std::vector<Stretch> stretches_;  // ascending, apart
    std::uint64_t bytes_ = 0;
};

}  // namespace kova::search
