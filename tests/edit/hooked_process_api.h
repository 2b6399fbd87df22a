// A process-access interface that passes every call on to another one and
// runs a test's hook after each read and write of target memory, so a test
// can change the world part-way through a transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "target/forwarding_process_api.h"

namespace kova::edit {

class HookedProcessApi : public target::ForwardingProcessApi {
  public:
    using ForwardingProcessApi::ForwardingProcessApi;

    std::function<void()> afterRead;
    std::function<void()> afterWrite;

    std::uint32_t ReadProcessMemory(target::HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        const std::uint32_t n =
            ForwardingProcessApi::ReadProcessMemory(process, address, destination);
        if (afterRead) {
            afterRead();
        }
        return n;
    }
    std::uint32_t WriteProcessMemory(target::HANDLE process, Address address,
                                     std::span<const std::uint8_t> source) override {
        const std::uint32_t n = ForwardingProcessApi::WriteProcessMemory(process, address, source);
        if (afterWrite) {
            afterWrite();
        }
        return n;
    }
};

}  // namespace kova::edit
