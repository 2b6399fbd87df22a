#include "tests/support/simulated_process_api.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace kova::target {

namespace {

constexpr std::uint64_t kAddressSpaceEnd = 0x1'0000'0000;
constexpr std::uint32_t kReadableProtections = 0x02 | 0x04 | 0x08 | 0x20 | 0x40 | 0x80;
constexpr std::uint32_t kWritableProtections = 0x04 | 0x08 | 0x40 | 0x80;
constexpr std::size_t kMaxNameBytes = MAX_PATH - 1;

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

std::size_t ClipCount(std::uint32_t address, std::size_t count) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, kAddressSpaceEnd - address));
}

}  // namespace

bool SimulatedProcess::Region::Readable() const {
    return state == MEM_COMMIT && (protect & kReadableProtections) != 0 &&
           (protect & PAGE_GUARD) == 0;
}

bool SimulatedProcess::Region::Writable() const {
    return state == MEM_COMMIT && (protect & kWritableProtections) != 0 &&
           (protect & PAGE_GUARD) == 0;
}

SimulatedProcess::Region& SimulatedProcess::AddEmptyRegion(std::uint32_t base, std::uint32_t size,
                                                           std::uint32_t protect,
                                                           std::uint32_t state) {
    if (base % kPageSize != 0 || size == 0) {
        throw std::invalid_argument("region must start on a page and not be empty");
    }
    const std::uint64_t pages = (std::uint64_t{size} + kPageSize - 1) / kPageSize;
    const std::uint64_t end = base + pages * kPageSize;
    if (end > kAddressSpaceEnd) {
        throw std::invalid_argument("region runs past 4 GiB");
    }
    const auto next = std::lower_bound(regions_.begin(), regions_.end(), base,
                                       [](const Region& r, std::uint32_t b) { return r.base < b; });
    const bool overlapsNext = next != regions_.end() && next->base < end;
    const bool overlapsPrevious = next != regions_.begin() && std::prev(next)->end > base;
    if (overlapsNext || overlapsPrevious) {
        throw std::invalid_argument("region overlaps another");
    }
    Region region;
    region.base = base;
    region.end = end;
    region.protect = protect;
    region.state = state;
    region.bytes.resize(static_cast<std::size_t>(end - base));
    return *regions_.insert(next, std::move(region));
}

SimulatedProcess& SimulatedProcess::AddRegion(std::uint32_t base, std::uint32_t size,
                                              std::uint32_t protect, std::uint32_t state,
                                              std::uint8_t fill) {
    Region& region = AddEmptyRegion(base, size, protect, state);
    std::fill(region.bytes.begin(), region.bytes.end(), fill);
    return *this;
}

SimulatedProcess& SimulatedProcess::AddRegion(std::uint32_t base, std::uint32_t size,
                                              std::uint32_t protect, std::uint32_t state,
                                              std::span<const std::uint8_t> contents) {
    Region& region = AddEmptyRegion(base, size, protect, state);
    if (contents.size() > region.bytes.size()) {
        throw std::invalid_argument("contents longer than the region");
    }
    std::copy(contents.begin(), contents.end(), region.bytes.begin());
    return *this;
}

const SimulatedProcess::Region* SimulatedProcess::RegionAt(std::uint64_t address) const {
    const auto after = std::upper_bound(
        regions_.begin(), regions_.end(), address,
        [](std::uint64_t a, const Region& r) { return a < std::uint64_t{r.base}; });
    if (after == regions_.begin()) {
        return nullptr;
    }
    const Region& region = *std::prev(after);
    return address < region.end ? &region : nullptr;
}

SimulatedProcess::Region* SimulatedProcess::RegionAt(std::uint64_t address) {
    return const_cast<Region*>(std::as_const(*this).RegionAt(address));
}

std::vector<std::uint8_t> SimulatedProcess::Peek(std::uint32_t address, std::uint32_t count) const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count);
    for (std::uint64_t at = address; at < std::uint64_t{address} + count; ++at) {
        const Region* region = RegionAt(at);
        if (region == nullptr) {
            throw std::out_of_range("no simulated region at " + Hex(at));
        }
        bytes.push_back(region->bytes[static_cast<std::size_t>(at - region->base)]);
    }
    return bytes;
}

void SimulatedProcess::Poke(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::uint64_t at = address;
    for (const std::uint8_t byte : bytes) {
        Region* region = RegionAt(at);
        if (region == nullptr) {
            throw std::out_of_range("no simulated region at " + Hex(at));
        }
        region->bytes[static_cast<std::size_t>(at - region->base)] = byte;
        ++at;
    }
}

SimulatedProcessApi::SimulatedProcessApi() = default;
SimulatedProcessApi::~SimulatedProcessApi() = default;

SimulatedProcess& SimulatedProcessApi::AddProcess(std::uint32_t pid, std::string name) {
    const std::lock_guard lock(mutex_);
    if (processes_.contains(pid)) {
        throw std::invalid_argument("process id taken");
    }
    // Not make_shared: the constructor is private to the friend.
    std::shared_ptr<SimulatedProcess> process(new SimulatedProcess(pid, std::move(name)));
    SimulatedProcess& added = *process;
    processes_.emplace(pid, std::move(process));
    return added;
}

void SimulatedProcessApi::RemoveProcess(std::uint32_t pid) {
    const std::lock_guard lock(mutex_);
    processes_.erase(pid);
}

SimulatedProcess* SimulatedProcessApi::FindProcess(std::uint32_t pid) {
    const std::lock_guard lock(mutex_);
    const auto found = processes_.find(pid);
    return found == processes_.end() ? nullptr : found->second.get();
}

void SimulatedProcessApi::SetSystemBounds(std::uint32_t minAppAddress,
                                          std::uint32_t maxAppAddress) {
    if (minAppAddress > maxAppAddress) {
        throw std::invalid_argument("lowest application address above the highest");
    }
    const std::lock_guard lock(mutex_);
    minAppAddress_ = minAppAddress;
    maxAppAddress_ = maxAppAddress;
}

std::size_t SimulatedProcessApi::OpenHandleCount() const {
    const std::lock_guard lock(mutex_);
    return processHandles_.size() + snapshots_.size();
}

void SimulatedProcessApi::Log(std::string line) {
    callLog_.push_back(std::move(line));
}

std::shared_ptr<SimulatedProcess> SimulatedProcessApi::Target(HANDLE handle, std::uint32_t access) {
    const auto found = processHandles_.find(handle);
    if (found == processHandles_.end() || (found->second.access & access) != access) {
        return nullptr;
    }
    return found->second.process.lock();
}

HANDLE SimulatedProcessApi::OpenProcess(std::uint32_t desiredAccess, bool /*inheritHandle*/,
                                        std::uint32_t processId) {
    const std::lock_guard lock(mutex_);
    HANDLE handle = NULL_HANDLE;
    const auto found = processes_.find(processId);
    if (processId != 0 && found != processes_.end() && !found->second->refuseOpen_) {
        handle = nextHandle_;
        nextHandle_ += 4;
        processHandles_.emplace(handle, ProcessHandle{found->second, desiredAccess});
        ++totalOpens_;
    }
    Log("OpenProcess(" + Hex(desiredAccess) + ", " + std::to_string(processId) +
        ") = " + Hex(static_cast<std::uint64_t>(handle)));
    return handle;
}

std::uint32_t SimulatedProcessApi::ReadProcessMemory(HANDLE process, std::uint32_t address,
                                                     std::span<std::uint8_t> destination) {
    const std::lock_guard lock(mutex_);
    std::uint32_t delivered = 0;
    if (const auto target = Target(process, PROCESS_VM_READ)) {
        const std::size_t count = ClipCount(address, destination.size());
        while (delivered < count) {
            const std::uint64_t at = std::uint64_t{address} + delivered;
            const SimulatedProcess::Region* region = target->RegionAt(at);
            if (region == nullptr || !region->Readable()) {
                break;
            }
            const auto n = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(count - delivered, region->end - at));
            const auto from =
                region->bytes.begin() + static_cast<std::ptrdiff_t>(at - region->base);
            std::copy(from, from + n, destination.begin() + delivered);
            delivered += n;
        }
    }
    Log("ReadProcessMemory(" + Hex(static_cast<std::uint64_t>(process)) + ", " + Hex(address) +
        ", " + std::to_string(destination.size()) + ") = " + std::to_string(delivered));
    return delivered;
}

std::uint32_t SimulatedProcessApi::WriteProcessMemory(HANDLE process, std::uint32_t address,
                                                      std::span<const std::uint8_t> source) {
    const std::lock_guard lock(mutex_);
    std::uint32_t written = 0;
    if (const auto target = Target(process, PROCESS_VM_WRITE)) {
        const std::size_t count = ClipCount(address, source.size());
        while (written < count) {
            const std::uint64_t at = std::uint64_t{address} + written;
            SimulatedProcess::Region* region = target->RegionAt(at);
            if (region == nullptr || !region->Writable()) {
                break;
            }
            const auto n = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(count - written, region->end - at));
            const auto from = source.begin() + written;
            std::copy(from, from + n,
                      region->bytes.begin() + static_cast<std::ptrdiff_t>(at - region->base));
            written += n;
        }
    }
    Log("WriteProcessMemory(" + Hex(static_cast<std::uint64_t>(process)) + ", " + Hex(address) +
        ", " + std::to_string(source.size()) + ") = " + std::to_string(written));
    return written;
}

std::uint32_t SimulatedProcessApi::VirtualQueryEx(HANDLE process, std::uint32_t address,
                                                  MEMORY_BASIC_INFORMATION& info) {
    const std::lock_guard lock(mutex_);
    const auto target = Target(process, PROCESS_QUERY_INFORMATION);
    if (!target || address > maxAppAddress_) {
        return 0;
    }
    const std::uint64_t limit = std::uint64_t{maxAppAddress_} + 1;
    const std::uint32_t base = address & ~(SimulatedProcess::kPageSize - 1);
    info = {};
    info.BaseAddress = base;
    if (const SimulatedProcess::Region* region = target->RegionAt(base)) {
        info.AllocationBase = region->base;
        info.AllocationProtect = region->protect;
        info.Protect = region->state == MEM_COMMIT ? region->protect : 0;
        info.RegionSize = static_cast<std::uint32_t>(std::min(region->end, limit) - base);
        info.State = region->state;
        info.Type = MEM_PRIVATE;
        return sizeof info;
    }
    const auto& regions = target->regions_;
    const auto next = std::upper_bound(
        regions.begin(), regions.end(), base,
        [](std::uint32_t a, const SimulatedProcess::Region& r) { return a < r.base; });
    const std::uint64_t gapEnd =
        next != regions.end() ? std::min<std::uint64_t>(next->base, limit) : limit;
    info.RegionSize = static_cast<std::uint32_t>(gapEnd - base);
    info.State = MEM_FREE;
    info.Protect = PAGE_NOACCESS;
    return sizeof info;
}

bool SimulatedProcessApi::CloseHandle(HANDLE handle) {
    const std::lock_guard lock(mutex_);
    const bool closed = processHandles_.erase(handle) + snapshots_.erase(handle) > 0;
    Log("CloseHandle(" + Hex(static_cast<std::uint64_t>(handle)) +
        ") = " + std::to_string(closed ? 1 : 0));
    return closed;
}

void SimulatedProcessApi::GetSystemInfo(SYSTEM_INFO& info) {
    const std::lock_guard lock(mutex_);
    info = {};
    info.dwPageSize = SimulatedProcess::kPageSize;
    info.lpMinimumApplicationAddress = minAppAddress_;
    info.lpMaximumApplicationAddress = maxAppAddress_;
    info.dwActiveProcessorMask = 0x1;
    info.dwNumberOfProcessors = 1;
    info.dwProcessorType = 586;
    info.dwAllocationGranularity = 0x10000;
    info.wProcessorLevel = 6;
}

HANDLE SimulatedProcessApi::GetCurrentProcess() {
    return kCurrentProcess;
}

bool SimulatedProcessApi::SetPriorityClass(HANDLE process, std::uint32_t priorityClass) {
    const std::lock_guard lock(mutex_);
    const bool known =
        priorityClass == NORMAL_PRIORITY_CLASS || priorityClass == IDLE_PRIORITY_CLASS ||
        priorityClass == HIGH_PRIORITY_CLASS || priorityClass == REALTIME_PRIORITY_CLASS;
    if (process != kCurrentProcess || !known || refusePriority_) {
        return false;
    }
    lastPriorityClass_ = priorityClass;
    return true;
}

HMODULE SimulatedProcessApi::LoadLibraryA(std::string_view fileName) {
    constexpr std::string_view kName = "KERNEL32.DLL";
    const bool same = std::equal(
        fileName.begin(), fileName.end(), kName.begin(), kName.end(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
        });
    return same ? kKernel32 : 0;
}

FARPROC SimulatedProcessApi::GetProcAddress(HMODULE module, std::string_view procName) {
    if (module != kKernel32 || !snapshotFunctions_) {
        return {};
    }
    if (procName == "CreateToolhelp32Snapshot") {
        return CreateToolhelp32SnapshotProc([this](std::uint32_t flags, std::uint32_t processId) {
            return CreateToolhelp32Snapshot(flags, processId);
        });
    }
    if (procName == "Process32First") {
        return Process32Proc([this](HANDLE snapshot, PROCESSENTRY32& entry) {
            return Process32First(snapshot, entry);
        });
    }
    if (procName == "Process32Next") {
        return Process32Proc([this](HANDLE snapshot, PROCESSENTRY32& entry) {
            return Process32Next(snapshot, entry);
        });
    }
    return {};
}

HANDLE SimulatedProcessApi::CreateToolhelp32Snapshot(std::uint32_t flags,
                                                     std::uint32_t /*processId*/) {
    const std::lock_guard lock(mutex_);
    if (flags != TH32CS_SNAPPROCESS) {
        return INVALID_HANDLE_VALUE;
    }
    Snapshot snapshot;
    for (const auto& [pid, process] : processes_) {
        snapshot.entries.emplace_back(pid, process->Name().substr(0, kMaxNameBytes));
    }
    const HANDLE handle = nextHandle_;
    nextHandle_ += 4;
    snapshots_.emplace(handle, std::move(snapshot));
    return handle;
}

bool SimulatedProcessApi::NextEntry(HANDLE handle, PROCESSENTRY32& entry, bool restart) {
    const std::lock_guard lock(mutex_);
    const auto found = snapshots_.find(handle);
    if (entry.dwSize < sizeof(PROCESSENTRY32) || found == snapshots_.end()) {
        return false;
    }
    Snapshot& snapshot = found->second;
    if (restart) {
        snapshot.cursor = 0;
    }
    if (snapshot.cursor >= snapshot.entries.size()) {
        return false;
    }
    const auto& [pid, name] = snapshot.entries[snapshot.cursor++];
    const std::uint32_t size = entry.dwSize;
    entry = {};
    entry.dwSize = size;
    entry.th32ProcessID = pid;
    entry.cntThreads = 1;
    std::copy(name.begin(), name.end(), entry.szExeFile.begin());
    return true;
}

bool SimulatedProcessApi::Process32First(HANDLE snapshot, PROCESSENTRY32& entry) {
    return NextEntry(snapshot, entry, true);
}

bool SimulatedProcessApi::Process32Next(HANDLE snapshot, PROCESSENTRY32& entry) {
    return NextEntry(snapshot, entry, false);
}

}  // namespace kova::target
