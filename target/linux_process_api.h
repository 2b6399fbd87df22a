// The process-access interface over Linux: /proc for handles, region lists
// and process lists; memory through the /proc/PID/mem descriptor a handle
// holds, within the protections /proc/PID/maps gives. Addresses are those of
// the target's lowest 4 GiB.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/code_page.h"
#include "target/linux_maps.h"
#include "target/process_api.h"

namespace kova::target {

// A process name (UTF-8, as Linux keeps it) as the code-page bytes a
// PROCESSENTRY32 holds: at most MAX_PATH - 1 bytes, never ending in half of
// a double-byte character.
std::string ProcessNameForSnapshot(std::string_view utf8, const CodePage& codePage);

class LinuxProcessApi : public ProcessApi {
  public:
    // What GetCurrentProcess gives; OpenProcess never returns it.
    static constexpr HANDLE kCurrentProcess = -2;
    static constexpr HMODULE kKernel32 = 0x7C800000;

    // Names in the snapshot are converted to codePage, which must outlive
    // this object. procRoot stands for /proc where other processes and
    // system values are read; tests point it at a prepared tree. The own
    // process's threads are always found under /proc/self.
    explicit LinuxProcessApi(const CodePage& codePage, std::string procRoot = "/proc");
    ~LinuxProcessApi() override;
    LinuxProcessApi(const LinuxProcessApi&) = delete;
    LinuxProcessApi& operator=(const LinuxProcessApi&) = delete;

    HANDLE OpenProcess(std::uint32_t desiredAccess, bool inheritHandle,
                       std::uint32_t processId) override;
    std::uint32_t ReadProcessMemory(HANDLE process, std::uint32_t address,
                                    std::span<std::uint8_t> destination) override;
    std::uint32_t WriteProcessMemory(HANDLE process, std::uint32_t address,
                                     std::span<const std::uint8_t> source) override;
    std::uint32_t VirtualQueryEx(HANDLE process, std::uint32_t address,
                                 MEMORY_BASIC_INFORMATION& info) override;
    bool CloseHandle(HANDLE handle) override;
    void GetSystemInfo(SYSTEM_INFO& info) override;
    HANDLE GetCurrentProcess() override;
    bool SetPriorityClass(HANDLE process, std::uint32_t priorityClass) override;
    HMODULE LoadLibraryA(std::string_view fileName) override;
    FARPROC GetProcAddress(HMODULE module, std::string_view procName) override;

    // Each process is named by its executable's file name; a Windows
    // program under Wine, whose executable is Wine's loader, by the file
    // name of the program it runs.
    HANDLE CreateToolhelp32Snapshot(std::uint32_t flags, std::uint32_t processId);
    bool Process32First(HANDLE snapshot, PROCESSENTRY32& entry);
    bool Process32Next(HANDLE snapshot, PROCESSENTRY32& entry);

  private:
    struct ProcessHandle;
    struct Snapshot;
    struct Entry;

    std::shared_ptr<ProcessHandle> FindProcess(HANDLE handle);
    std::optional<std::vector<Mapping>> ReadMaps(const ProcessHandle& handle) const;
    const std::vector<Mapping>* KeptMaps(ProcessHandle& handle,
                                         std::optional<std::vector<Mapping>>& slot) const;
    std::size_t PermittedCount(ProcessHandle& handle, std::optional<std::vector<Mapping>>& slot,
                               bool Mapping::*permission, std::uint32_t address,
                               std::size_t size) const;
    HANDLE Insert(std::shared_ptr<Entry> entry);
    bool NextEntry(HANDLE snapshot, PROCESSENTRY32& entry, bool restart);

    const CodePage& codePage_;
    const std::string procRoot_;
    std::mutex mutex_;  // guards the handle table; calls may come from several threads
    std::map<HANDLE, std::shared_ptr<Entry>> handles_;
    HANDLE nextHandle_ = 0x100;
};

}  // namespace kova::target
