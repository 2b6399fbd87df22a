/*
 * Builds process lists in two ways: from the system's snapshot, or by opening ids in turn and
 * searching their memory for text with a drive-style ":\" in it. For each process that opens, the
 * scan fills one shared buffer through ReadBlock and hands it to FindProcessName, so the bytes of
 * the process before must be cleared first. The last two functions can supply the scan's list of
 * live ids and its upper bound.
 */
#include "target/process_list.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/address_space.h"
#include "core/codecs.h"
#include "target/scoped_handle.h"

namespace kova::target {

namespace {

constexpr std::uint32_t kPieceSize = 4096;
// The last position the name search examines; its ':' and '\' lie well
// inside the buffer.
constexpr std::size_t kLastNamePosition = 0x7FEF;
constexpr std::size_t kShortestName = 6;
// PID_MAX_LIMIT of a 64-bit kernel: no pid_max can be set above it.
constexpr std::uint32_t kLargestPidMax = 4194304;

}  // namespace

bool ReadBlock(ProcessApi& api, HANDLE process, Address address,
               std::span<std::uint8_t> destination, std::int32_t count, std::uint32_t& total) {
    total = 0;
    const std::uint32_t wanted = count > 0 ? static_cast<std::uint32_t>(count) : 0;
    std::uint32_t done = 0;
    while (done < wanted && done < destination.size()) {
        const std::uint32_t piece = std::min(kPieceSize, wanted - done);
        const std::size_t room = std::min<std::size_t>(piece, destination.size() - done);
        total += api.ReadProcessMemory(process, address + done, destination.subspan(done, room));
        // Advances by the whole piece even after a failed read: for a count of 8192 whose first
        // 4096 bytes are unreadable, the second piece still lands at offset 4096, total is 4096
        // and the result is false.
        done += piece;
    }
    return count >= 0 && total == static_cast<std::uint32_t>(count);
}

std::optional<std::string> FindProcessName(std::span<const std::uint8_t, kProbeSize> probe) {
    std::string candidate;
    for (std::size_t k = 0; k <= kLastNamePosition; ++k) {
        if (probe[k + 1] == ':' && probe[k + 2] == '\\') {
            const auto begin = probe.begin() + static_cast<std::ptrdiff_t>(k);
            // The byte at k itself is not checked. If it is zero, the candidate is empty and the
            // search still ends here, so the process gets no name.
            candidate.assign(begin, std::find(begin, probe.end(), std::uint8_t{0}));
            break;
        }
    }
    candidate = std::string(TrimBlanks(candidate));
    if (const std::size_t quote = candidate.find('"'); quote != std::string::npos) {
        candidate.resize(quote);
    }
    if (candidate.size() < kShortestName) {
        return std::nullopt;
    }
    return candidate;
}

std::vector<ProcessEntry> ListProcessesBySnapshot(ProcessApi& api) {
    if (!api.HasProcessSnapshot()) {
        return {};
    }
    // A failed snapshot becomes an empty list, which the caller cannot tell from a system that has
    // none.
    return api.ProcessSnapshot().value_or(std::vector<ProcessEntry>{});
}

std::vector<ScannedProcess> ListProcessesByScan(ProcessApi& api, const AddressSpace& space,
                                                ProcessId maxId, ProcessId highestId,
                                                const std::vector<ProcessId>* liveIds) {
    std::vector<ScannedProcess> found;
    const std::uint32_t lastId = std::min(maxId, highestId);
    // One buffer for the whole scan, cleared for each process that opens.
    const auto probe = std::make_unique<std::array<std::uint8_t, kProbeSize>>();
    auto live = liveIds != nullptr ? liveIds->begin() : std::vector<ProcessId>::const_iterator{};
    for (ProcessId id = 0;; ++id) {
        if (liveIds != nullptr) {
            // Relies on ascending order: with ids 1, 40 and 900 and a lastId of 500, 1 and 40 are
            // tried and 900 ends the scan.
            if (live == liveIds->end() || *live > lastId) {
                break;
            }
            id = *live++;
        }
        if (const ScopedHandle process = OpenTarget(api, kAccessRead, id, space)) {
            probe->fill(0);
            for (const ProbeBlock& block : ProbeBlocks) {
                // What cannot be read stays zero; the totals tell nothing more.
                std::uint32_t total = 0;
                ReadBlock(
                    api, process.get(), block.address,
                    std::span(*probe).subspan(block.offset, static_cast<std::size_t>(block.length)),
                    block.length, total);
            }
            found.push_back({id, FindProcessName(*probe)});
        }
        // Tested after the id, so a last id of FFFFFFFF ends instead of wrapping.
        if (id == lastId) {
            break;
        }
    }
    return found;
}

std::vector<ProcessId> LiveLinuxProcessIds(const std::string& procDir) {
    std::vector<ProcessId> ids;
    std::error_code error;
    // A folder that cannot be opened sets error and gives an empty loop, hence an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(procDir, error)) {
        const std::string name = entry.path().filename().string();
        ProcessId id = 0;
        const auto [end, status] = std::from_chars(name.data(), name.data() + name.size(), id);
        // The whole name must be a number that fits, so "12a" is skipped.
        if (status == std::errc() && end == name.data() + name.size()) {
            ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

ProcessId HighestLinuxProcessId(const std::string& pidMaxFile) {
    std::uint64_t pidMax = 0;
    std::ifstream file(pidMaxFile);
    // Zero is refused because the subtraction below would wrap it round.
    if (!(file >> pidMax) || pidMax == 0) {
        pidMax = kLargestPidMax;
    }
    // Capped at 2^32 so that one less still fits 32 bits; 32768 gives 32767.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pidMax, std::uint64_t{1} << 32) - 1);
}

}  // namespace kova::target
