#include "tests/support/simulated_process_api.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace kova::target {

namespace {

constexpr Address kAddressSpaceEnd = SpaceEnd(ViewWidth::Bits64);
// Page protection bits as Windows defines them. No-access (0x01) and execute-only (0x10) are
// absent, so such regions cannot be read.
constexpr std::uint32_t kReadableProtections = 0x02 | 0x04 | 0x08 | 0x20 | 0x40 | 0x80;
// Leaves out 0x02 and 0x20, the read-only and execute-read protections.
constexpr std::uint32_t kWritableProtections = 0x04 | 0x08 | 0x40 | 0x80;

std::string Hex(std::uint64_t value) {
    // The longest result is "0x", 16 digits and the terminator, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// Cuts a transfer at the end of the space. With an end of 0x100000000, 0x20 bytes at 0xFFFFFFF0
// become 0x10. The comparison comes first because the unsigned subtraction would wrap for an
// address past the end.
std::size_t ClipCount(const AddressSpace& space, Address address, std::size_t count) {
    return address >= space.End()
               ? 0
               : static_cast<std::size_t>(std::min<Address>(count, space.End() - address));
}

}  // namespace

// Reserved memory is never readable whatever its protection, and the guard bit overrides a
// readable one: 0x104 is refused although 0x04 alone would pass.
bool SimulatedProcess::Region::Readable() const {
    return state == MEM_COMMIT && (protect & kReadableProtections) != 0 &&
           (protect & PAGE_GUARD) == 0;
}

bool SimulatedProcess::Region::Writable() const {
    return state == MEM_COMMIT && (protect & kWritableProtections) != 0 &&
           (protect & PAGE_GUARD) == 0;
}

SimulatedProcess::Region& SimulatedProcess::AddEmptyRegion(Address base, std::uint32_t size,
                                                           std::uint32_t protect,
                                                           std::uint32_t state) {
    if (base % kPageSize != 0 || size == 0) {
        throw std::invalid_argument("region must start on a page and not be empty");
    }
    // Rounds up to whole pages; with 4096-byte pages a size of 4097 takes two. The sum is made in
    // 64 bits so that a size near 2^32 does not wrap.
    const std::uint64_t pages = (std::uint64_t{size} + kPageSize - 1) / kPageSize;
    const Address end = base + pages * kPageSize;
    // base is tested as well as end because a base near the top of 64 bits could make end wrap
    // round to a small number.
    if (base >= kAddressSpaceEnd || end > kAddressSpaceEnd) {
        throw std::invalid_argument("region runs past 2^48");
    }
    // The regions are sorted and disjoint, so only the two neighbours of the new one can overlap
    // it. With 0x1000 to 0x3000 present, a region at 0x2000 is caught because the previous end,
    // 0x3000, lies above it. Regions that merely touch are accepted, since end is exclusive.
    const auto next = std::lower_bound(regions_.begin(), regions_.end(), base,
                                       [](const Region& r, Address b) { return r.base < b; });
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
    // Backs the whole rounded range with zeros, so any address from base up to end has a byte.
    region.bytes.resize(static_cast<std::size_t>(end - base));
    // Inserting at next keeps regions_ sorted by base, which the binary searches here, in RegionAt
    // and in VirtualQueryEx depend on.
    return *regions_.insert(next, std::move(region));
}

SimulatedProcess& SimulatedProcess::AddRegion(Address base, std::uint32_t size,
                                              std::uint32_t protect, std::uint32_t state,
                                              std::uint8_t fill) {
    const std::lock_guard lock(*lock_);
    Region& region = AddEmptyRegion(base, size, protect, state);
    std::fill(region.bytes.begin(), region.bytes.end(), fill);
    return *this;
}

SimulatedProcess& SimulatedProcess::AddRegion(Address base, std::uint32_t size,
                                              std::uint32_t protect, std::uint32_t state,
                                              std::span<const std::uint8_t> contents) {
    const std::lock_guard lock(*lock_);
    Region& region = AddEmptyRegion(base, size, protect, state);
    if (contents.size() > region.bytes.size()) {
        throw std::invalid_argument("contents longer than the region");
    }
    std::copy(contents.begin(), contents.end(), region.bytes.begin());
    return *this;
}

SimulatedProcess& SimulatedProcess::NameRegion(Address base, std::string name) {
    const std::lock_guard lock(*lock_);
    Region* region = RegionAt(base);
    if (region == nullptr || region->base != base) {
        throw std::out_of_range("no simulated region starts at " + Hex(base));
    }
    region->name = std::move(name);
    return *this;
}

SimulatedProcess& SimulatedProcess::Protect(Address base, std::uint32_t protect) {
    const std::lock_guard lock(*lock_);
    Region* region = RegionAt(base);
    if (region == nullptr || region->base != base) {
        throw std::out_of_range("no simulated region starts at " + Hex(base));
    }
    region->protect = protect;
    return *this;
}

SimulatedProcess& SimulatedProcess::Unmap(Address base) {
    const std::lock_guard lock(*lock_);
    const Region* region = RegionAt(base);
    if (region == nullptr || region->base != base) {
        throw std::out_of_range("no simulated region starts at " + Hex(base));
    }
    regions_.erase(regions_.begin() + (region - regions_.data()));
    return *this;
}

const SimulatedProcess::Region* SimulatedProcess::RegionAt(std::uint64_t address) const {
    // Finds the first region that starts above address; the one before it is the only one that can
    // hold address. With regions 0x1000 to 0x3000 and 0x5000 to 0x6000, 0x2FFF lands in the first,
    // while 0x3000 picks the same candidate but fails the end test and gives null.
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
    // Casting const away is allowed because this overload runs on a non-const object, whose
    // regions are not const either.
    return const_cast<Region*>(std::as_const(*this).RegionAt(address));
}

std::vector<std::uint8_t> SimulatedProcess::Peek(Address address, std::uint32_t count) const {
    const std::lock_guard lock(*lock_);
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

void SimulatedProcess::Poke(Address address, std::span<const std::uint8_t> bytes) {
    const std::lock_guard lock(*lock_);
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

SimulatedProcess& SimulatedProcessApi::AddProcess(ProcessId pid, std::string name) {
    const std::lock_guard lock(mutex_);
    if (processes_.contains(pid)) {
        throw std::invalid_argument("process id taken");
    }
    // Not make_shared: the constructor is private to the friend.
    std::shared_ptr<SimulatedProcess> process(new SimulatedProcess(pid, std::move(name), mutex_));
    SimulatedProcess& added = *process;
    added.started_ = ++processesAdded_;
    processes_.emplace(pid, std::move(process));
    return added;
}

void SimulatedProcessApi::RemoveProcess(ProcessId pid) {
    const std::lock_guard lock(mutex_);
    // Handles to the process stay in the table and still count as open, but Target now gives null
    // for them, as for a process that has ended. References and pointers from AddProcess and
    // FindProcess end here.
    processes_.erase(pid);
}

SimulatedProcess* SimulatedProcessApi::FindProcess(ProcessId pid) {
    const std::lock_guard lock(mutex_);
    const auto found = processes_.find(pid);
    // The pointer does not keep the process alive; it is good until RemoveProcess.
    return found == processes_.end() ? nullptr : found->second.get();
}

void SimulatedProcessApi::SetSystemBounds(Address minAppAddress, Address maxAppAddress) {
    // Equal bounds are accepted. The test comes before any change, so a refused call leaves the
    // old bounds in place.
    if (minAppAddress > maxAppAddress) {
        throw std::invalid_argument("lowest application address above the highest");
    }
    const std::lock_guard lock(mutex_);
    minAppAddress_ = minAppAddress;
    maxAppAddress_ = maxAppAddress;
}

void SimulatedProcessApi::SetWideHighest(Address maxAppAddress) {
    const std::lock_guard lock(mutex_);
    // ApplicationAddressBounds reports this for any width but Bits32; the lowest address is shared
    // by both.
    wideMaxAppAddress_ = maxAppAddress;
}

std::size_t SimulatedProcessApi::OpenHandleCount() const {
    const std::lock_guard lock(mutex_);
    // Counts handles opened and not yet closed, so a test can check that its code closed them all.
    return processHandles_.size();
}

void SimulatedProcessApi::Log(std::string line) {
    // Takes no lock: the callers already hold mutex_, which also keeps the lines in the order of
    // the calls.
    callLog_.push_back(std::move(line));
}

std::pair<std::shared_ptr<SimulatedProcess>, AddressSpace> SimulatedProcessApi::Target(
    HANDLE handle, std::uint32_t access) {
    const auto found = processHandles_.find(handle);
    // Every requested bit must have been granted at the open. A handle opened with 0x410 and asked
    // for 0x20 gives 0 from the mask, not 0x20, and is turned down.
    if (found == processHandles_.end() || (found->second.access & access) != access) {
        // The space here only fills the pair, so callers test the pointer before they use it.
        return {nullptr, AddressSpace(ViewWidth::Bits32, {})};
    }
    // The handle does not own its process, so lock() gives null once RemoveProcess has dropped it.
    return {found->second.process.lock(), found->second.space};
}

HANDLE SimulatedProcessApi::OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                                        const AddressSpace& space) {
    const std::lock_guard lock(mutex_);
    HANDLE handle = kNoHandle;
    const auto found = processes_.find(processId);
    // Id 0 is refused even if a process was added under it. Each refusal returns kNoHandle and is
    // logged like a success.
    if (processId != 0 && found != processes_.end() && !found->second->refuseOpen_) {
        handle = nextHandle_;
        // Numbers only go up, so a closed handle is not mistaken for a newer one.
        nextHandle_ += 4;
        // The space belongs to the handle, so two handles to one process can be limited to
        // different address ranges.
        processHandles_.emplace(handle, ProcessHandle{found->second, desiredAccess, space});
        ++totalOpens_;
    }
    Log("OpenProcess(" + Hex(desiredAccess) + ", " + std::to_string(processId) +
        ") = " + Hex(static_cast<std::uint64_t>(handle)));
    return handle;
}

// The bytes from address up to the first unreadable one or the end of the
// space, copied to destination; gives their count.
std::uint32_t SimulatedProcessApi::Read(const SimulatedProcess& target, const AddressSpace& space,
                                        Address address, std::span<std::uint8_t> destination) {
    const std::size_t count = ClipCount(space, address, destination.size());
    std::uint32_t delivered = 0;
    // Each pass copies from one region, so a read can run on into an adjoining one. With regions
    // 0x1000 to 0x2000 and 0x2000 to 0x3000, 0x20 bytes at 0x1FF0 take two passes of 0x10; if the
    // second region is unreadable, the result is 0x10.
    while (delivered < count) {
        const Address at = address + delivered;
        const SimulatedProcess::Region* region = target.RegionAt(at);
        if (region == nullptr || !region->Readable()) {
            break;
        }
        const auto n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(count - delivered, region->end - at));
        const auto from = region->bytes.begin() + static_cast<std::ptrdiff_t>(at - region->base);
        std::copy(from, from + n, destination.begin() + delivered);
        delivered += n;
    }
    return delivered;
}

std::uint32_t SimulatedProcessApi::ReadProcessMemory(HANDLE process, Address address,
                                                     std::span<std::uint8_t> destination) {
    const std::lock_guard lock(mutex_);
    std::uint32_t delivered = 0;
    // A closed handle, a missing right and a removed process all end as a count of 0, which is
    // logged too.
    if (const auto [target, space] = Target(process, PROCESS_VM_READ); target) {
        delivered = Read(*target, space, address, destination);
    }
    Log("ReadProcessMemory(" + Hex(static_cast<std::uint64_t>(process)) + ", " + Hex(address) +
        ", " + std::to_string(destination.size()) + ") = " + std::to_string(delivered));
    return delivered;
}

std::size_t SimulatedProcessApi::ReadScattered(HANDLE process, std::span<const ReadPiece> pieces,
                                               std::span<std::uint8_t> destination,
                                               std::span<std::uint8_t> whole) {
    const std::lock_guard lock(mutex_);
    // The handle is resolved once and the lock held throughout, so no other API call can come
    // between two pieces.
    const auto [target, space] = Target(process, PROCESS_VM_READ);
    std::size_t read = 0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const ReadPiece& piece = pieces[k];
        // Pieces are packed end to end: counts of 4 and 8 go to offsets 0 and 4. destination must
        // hold the sum of the counts and whole one entry for each piece, since spans do not check
        // this.
        const std::span<std::uint8_t> slice = destination.subspan(at, piece.count);
        const std::uint32_t delivered = target ? Read(*target, space, piece.address, slice) : 0;
        // A piece cut short gets 0 even though its first bytes were delivered. A piece of count 0
        // always gets 1.
        whole[k] = delivered == piece.count ? 1 : 0;
        read += whole[k];
        // Moves on by the full count even after a short piece, so later pieces keep their places;
        // the undelivered part of destination is left untouched.
        at += piece.count;
    }
    Log("ReadScattered(" + Hex(static_cast<std::uint64_t>(process)) + ", " +
        std::to_string(pieces.size()) + " pieces, " + std::to_string(at) +
        " bytes) = " + std::to_string(read));
    return read;
}

std::uint32_t SimulatedProcessApi::WriteProcessMemory(HANDLE process, Address address,
                                                      std::span<const std::uint8_t> source) {
    const std::lock_guard lock(mutex_);
    std::uint32_t written = 0;
    if (const auto [target, space] = Target(process, PROCESS_VM_WRITE); target) {
        const std::size_t count = ClipCount(space, address, source.size());
        // Goes region by region as Read does, but asks for Writable. Bytes stored before a blocked
        // region stay written, and the count says how many there were.
        while (written < count) {
            const Address at = address + written;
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

void SimulatedProcessApi::RefreshRegions(HANDLE process) {
    const std::lock_guard lock(mutex_);
    // Queries look at the regions directly, so there is nothing to refresh; the log line lets a
    // test see that the call was made.
    Log("RefreshRegions(" + Hex(static_cast<std::uint64_t>(process)) + ")");
}

std::optional<RegionInfo> SimulatedProcessApi::VirtualQueryEx(HANDLE process, Address address) {
    const std::lock_guard lock(mutex_);
    const auto [target, space] = Target(process, PROCESS_QUERY_INFORMATION);
    // Needs the query right, not the read right. Highest() is itself a valid address, so only
    // those above it give none.
    if (!target || address > space.Highest()) {
        return std::nullopt;
    }
    // One past the highest address, to match the exclusive end of a region.
    const Address limit = space.Highest() + 1;
    const Address base = PageOf(address);
    RegionInfo info;
    info.BaseAddress = base;
    if (const SimulatedProcess::Region* region = target->RegionAt(base)) {
        info.Protect = region->state == MEM_COMMIT ? region->protect : 0;
        // The size runs from the queried page, not from the region's start. For a region 0x1000 to
        // 0x5000, a query at 0x3123 gives base 0x3000 and size 0x2000. The handle's limit cuts it
        // shorter if the region runs past it.
        info.RegionSize = std::min(region->end, limit) - base;
        info.State = region->state;
        info.Name = region->name;
        return info;
    }
    const auto& regions = target->regions_;
    // No region holds base, so this is the first one above the gap. If it starts at 0x5000, a
    // query at 0x2000 reports 0x3000 free bytes.
    const auto next =
        std::upper_bound(regions.begin(), regions.end(), base,
                         [](Address a, const SimulatedProcess::Region& r) { return a < r.base; });
    // The next region may start beyond what this handle's space can reach, and a gap above the
    // last region runs to the limit.
    const Address gapEnd = next != regions.end() ? std::min(next->base, limit) : limit;
    info.RegionSize = gapEnd - base;
    info.State = MEM_FREE;
    info.Protect = PAGE_NOACCESS;
    return info;
}

bool SimulatedProcessApi::CloseHandle(HANDLE handle) {
    const std::lock_guard lock(mutex_);
    // Erasing an unknown or already closed handle removes nothing, so the call returns false.
    const bool closed = processHandles_.erase(handle) > 0;
    Log("CloseHandle(" + Hex(static_cast<std::uint64_t>(handle)) +
        ") = " + std::to_string(closed ? 1 : 0));
    return closed;
}

AddressBounds SimulatedProcessApi::ApplicationAddressBounds(ViewWidth width) {
    const std::lock_guard lock(mutex_);
    return {minAppAddress_, width == ViewWidth::Bits32 ? maxAppAddress_ : wideMaxAppAddress_};
}

bool SimulatedProcessApi::SetPriorityClass(std::uint32_t priorityClass) {
    const std::lock_guard lock(mutex_);
    const bool known =
        priorityClass == NORMAL_PRIORITY_CLASS || priorityClass == IDLE_PRIORITY_CLASS ||
        priorityClass == HIGH_PRIORITY_CLASS || priorityClass == REALTIME_PRIORITY_CLASS;
    // A refused class leaves lastPriorityClass_ at the last one accepted.
    if (!known || refusePriority_) {
        return false;
    }
    lastPriorityClass_ = priorityClass;
    return true;
}

std::optional<std::uint64_t> SimulatedProcessApi::ProcessStartTime(ProcessId processId) {
    const std::lock_guard lock(mutex_);
    const auto found = processes_.find(processId);
    if (found == processes_.end()) {
        return std::nullopt;
    }
    return found->second->started_;
}

bool SimulatedProcessApi::HasProcessSnapshot() {
    const std::lock_guard lock(mutex_);
    // True whenever the state is not Missing, yet ProcessSnapshot answers only when it is
    // Available. A caller must therefore still handle an empty result after a true here.
    return snapshot_ != Snapshot::Missing;
}

std::optional<std::vector<ProcessEntry>> SimulatedProcessApi::ProcessSnapshot() {
    const std::lock_guard lock(mutex_);
    if (snapshot_ != Snapshot::Available) {
        return std::nullopt;
    }
    std::vector<ProcessEntry> entries;
    // Processes that refuse to be opened are listed too, so being in the snapshot does not mean
    // that OpenProcess will succeed.
    for (const auto& [pid, process] : processes_) {
        entries.push_back({pid, process->Name()});
    }
    return entries;
}

// The watch handed out: drains what its handle was fed, and tells the
// handle when it is destroyed.
class ScriptedWatch::Watch : public ProcessWatch {
  public:
    Watch(std::shared_ptr<ScriptedWatch> script, std::weak_ptr<SimulatedProcess> process)
        : script_(std::move(script)), process_(std::move(process)) {}
    ~Watch() override {
        const std::lock_guard lock(script_->mutex_);
        script_->alive_ = false;
    }

    WatchDrain Drain() override {
        const bool removed = process_.expired();
        const std::lock_guard lock(script_->mutex_);
        ++script_->drains_;
        if (removed) {
            script_->pending_.ended = true;
        }
        WatchDrain drain = std::move(script_->pending_);
        script_->pending_ = WatchDrain{};
        script_->pending_.ended = drain.ended;
        return drain;
    }

  private:
    std::shared_ptr<ScriptedWatch> script_;
    std::weak_ptr<SimulatedProcess> process_;
};

void ScriptedWatch::Hit(Address after, std::uint64_t count, CodeWidth width) {
    const std::lock_guard lock(mutex_);
    std::vector<WatchHits>& hits = pending_.hits;
    const auto found = std::find_if(hits.begin(), hits.end(), [&](const WatchHits& h) {
        return h.after == after && h.width == width;
    });
    if (found != hits.end()) {
        found->count += count;
    } else {
        hits.push_back({after, width, count});
    }
}

void ScriptedWatch::Lose(std::uint64_t count) {
    const std::lock_guard lock(mutex_);
    pending_.lost += count;
}

void ScriptedWatch::End() {
    const std::lock_guard lock(mutex_);
    pending_.ended = true;
}

std::optional<WatchRequest> ScriptedWatch::Request() const {
    const std::lock_guard lock(mutex_);
    return request_;
}

bool ScriptedWatch::Alive() const {
    const std::lock_guard lock(mutex_);
    return alive_;
}

std::size_t ScriptedWatch::Drains() const {
    const std::lock_guard lock(mutex_);
    return drains_;
}

std::shared_ptr<ScriptedWatch> SimulatedProcessApi::ScriptWatch() {
    const std::lock_guard lock(mutex_);
    return scriptedWatches_.emplace_back(std::make_shared<ScriptedWatch>());
}

void SimulatedProcessApi::SetWatchFailure(std::optional<WatchFailure> failure) {
    const std::lock_guard lock(mutex_);
    watchFailure_ = failure;
}

std::vector<WatchRequest> SimulatedProcessApi::WatchRequests() const {
    const std::lock_guard lock(mutex_);
    return watchRequests_;
}

WatchStart SimulatedProcessApi::WatchMemory(ProcessId processId, WatchKind kind, Address address,
                                            unsigned width) {
    const std::lock_guard lock(mutex_);
    const WatchRequest request{processId, kind, address, width};
    watchRequests_.push_back(request);
    if (watchFailure_) {
        return *watchFailure_;
    }
    const auto found = processes_.find(processId);
    if (found == processes_.end()) {
        return WatchFailure::NoProcess;
    }
    if (scriptedWatches_.empty()) {
        return WatchFailure::NotSupported;
    }
    std::shared_ptr<ScriptedWatch> script = std::move(scriptedWatches_.front());
    scriptedWatches_.pop_front();
    {
        const std::lock_guard scriptLock(script->mutex_);
        script->request_ = request;
        script->alive_ = true;
    }
    return std::make_unique<ScriptedWatch::Watch>(std::move(script), found->second);
}

}  // namespace kova::target
