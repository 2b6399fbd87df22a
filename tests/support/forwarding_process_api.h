// A process-access interface that passes every call on to another one. Test
// decorators derive from it and override only the calls they step into,
// calling the forwarding version for the work itself.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "target/process_api.h"

namespace kova::test {

class ForwardingProcessApi : public target::ProcessApi {
  public:
    explicit ForwardingProcessApi(target::ProcessApi& inner) : inner_(inner) {}

    target::HANDLE OpenProcess(std::uint32_t desiredAccess, bool inheritHandle,
                               std::uint32_t processId) override {
        return inner_.OpenProcess(desiredAccess, inheritHandle, processId);
    }
    std::uint32_t ReadProcessMemory(target::HANDLE process, std::uint32_t address,
                                    std::span<std::uint8_t> destination) override {
        return inner_.ReadProcessMemory(process, address, destination);
    }
    std::uint32_t WriteProcessMemory(target::HANDLE process, std::uint32_t address,
                                     std::span<const std::uint8_t> source) override {
        return inner_.WriteProcessMemory(process, address, source);
    }
    std::uint32_t VirtualQueryEx(target::HANDLE process, std::uint32_t address,
                                 target::MEMORY_BASIC_INFORMATION& info) override {
        return inner_.VirtualQueryEx(process, address, info);
    }
    bool CloseHandle(target::HANDLE handle) override { return inner_.CloseHandle(handle); }
    void GetSystemInfo(target::SYSTEM_INFO& info) override { inner_.GetSystemInfo(info); }
    target::HANDLE GetCurrentProcess() override { return inner_.GetCurrentProcess(); }
    bool SetPriorityClass(target::HANDLE process, std::uint32_t priorityClass) override {
        return inner_.SetPriorityClass(process, priorityClass);
    }
    target::HMODULE LoadLibraryA(std::string_view fileName) override {
        return inner_.LoadLibraryA(fileName);
    }
    target::FARPROC GetProcAddress(target::HMODULE module, std::string_view procName) override {
        return inner_.GetProcAddress(module, procName);
    }

  private:
    target::ProcessApi& inner_;
};

}  // namespace kova::test
