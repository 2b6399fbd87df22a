// A process-access interface that passes every call on to another one and
// runs a test's hook after each read and write of target memory, so a test
// can change the world part-way through a transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "target/process_api.h"

namespace kova::edit {

class HookedProcessApi : public target::ProcessApi {
  public:
    explicit HookedProcessApi(target::ProcessApi& inner) : inner_(inner) {}

    std::function<void()> afterRead;
    std::function<void()> afterWrite;

    target::HANDLE OpenProcess(std::uint32_t desiredAccess, bool inheritHandle,
                               std::uint32_t processId) override {
        return inner_.OpenProcess(desiredAccess, inheritHandle, processId);
    }
    std::uint32_t ReadProcessMemory(target::HANDLE process, std::uint32_t address,
                                    std::span<std::uint8_t> destination) override {
        const std::uint32_t n = inner_.ReadProcessMemory(process, address, destination);
        if (afterRead) {
            afterRead();
        }
        return n;
    }
    std::uint32_t WriteProcessMemory(target::HANDLE process, std::uint32_t address,
                                     std::span<const std::uint8_t> source) override {
        const std::uint32_t n = inner_.WriteProcessMemory(process, address, source);
        if (afterWrite) {
            afterWrite();
        }
        return n;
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

}  // namespace kova::edit
