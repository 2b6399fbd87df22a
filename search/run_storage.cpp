#include "search/run_storage.h"

#include <algorithm>
#include <array>
#include <utility>

#include "search/store_file.h"

namespace kova::search {

RunStorage::RunStorage(std::filesystem::path folder, std::size_t memoryLimit)
    : folder_(std::move(folder)), memoryLimit_(memoryLimit) {}

bool RunStorage::EnsureFile(Segment& segment) {
    // Created at the first write, so a segment that has stayed in memory has no file, which is how
    // Take knows it may join its tail to another.
    if (!segment.file) {
        segment.file = CreateUnlinkedFile(folder_);
    }
    return static_cast<bool>(segment.file);
}

bool RunStorage::WriteOut(std::size_t index) {
    Segment& segment = segments_[index];
    if (segment.tail.empty()) {
        return true;
    }
    const std::array<Bytes, 1> pieces{segment.tail};
    // The counters and the tail change only after the write succeeds. After a failure the runs are
    // still read from memory, and a later try writes to the same place.
    if (!EnsureFile(segment) || !WriteAt(segment.file.get(), pieces, segment.fileBytes)) {
        return false;
    }
    segment.fileBytes += segment.tail.size();
    memoryBytes_ -= segment.tail.size();
    segment.tail.clear();
    // Only the last segment takes runs again.
    if (index + 1 < segments_.size()) {
        segment.tail.shrink_to_fit();
    }
    return true;
}

bool RunStorage::WriteOutMemory() {
    for (std::size_t index = 0; index < segments_.size(); ++index) {
        if (!WriteOut(index)) {
            return false;
        }
    }
    return true;
}

bool RunStorage::Put(const EncodedRun& run, Address first, std::uint64_t count) {
    const std::uint64_t size = run.PayloadSize();
    // Must come before the offset is worked out, as it moves the ends of the segments. With a
    // limit of 100 and 80 held, a run of 30 first sends the 80 to the file, then is kept in memory
    // itself.
    if (memoryBytes_ + size > memoryLimit_ && !WriteOutMemory()) {
        return false;
    }
    if (segments_.empty()) {
        segments_.emplace_back();
    }
    Segment& segment = segments_.back();
    // With 1000 bytes in the file and 200 in the tail the run starts at 1200, and it is still at
    // 1200 once the tail has been written behind the 1000.
    const std::uint64_t offset = segment.fileBytes + segment.tail.size();
    const std::array<Bytes, 2> pieces{run.first, run.second};
    // Once a store has spilled, a large run goes on to the file from where
    // it is, while its bytes are still in the cache: copied to memory first,
    // they would be written from there cold.
    const bool direct = size >= kDirectRunBytes && segment.file && segment.tail.empty();
    if (size <= memoryLimit_ && !direct) {
        for (const Bytes piece : pieces) {
            segment.tail.insert(segment.tail.end(), piece.begin(), piece.end());
        }
        memoryBytes_ += size;
    } else {
        // Memory was written out, so the file's end is the run's place.
        if (!EnsureFile(segment) || !WriteAt(segment.file.get(), pieces, segment.fileBytes)) {
            return false;
        }
        segment.fileBytes += size;
    }
    // Entered only once the payload is stored, so a failed Put leaves no entry pointing at missing
    // bytes.
    runs_.push_back({.header = run.header,
                     .offset = offset,
                     .size = size,
                     .first = first,
                     .count = static_cast<std::uint32_t>(count),
                     .segment = static_cast<std::uint32_t>(segments_.size() - 1)});
    results_ += count;
    storedBytes_ += run.Size();
    return true;
}

bool RunStorage::Take(RunStorage&& later) {
    // Where each of later's segments went: one of these, and how far in.
    struct Place {
        std::uint32_t segment = 0;
        std::uint64_t shift = 0;
    };
    std::vector<Place> places;
    for (Segment& segment : later.segments_) {
        // A segment without a file lies wholly in its tail, so it can be appended to the last tail
        // here. One with a file is taken over as it is, and its offsets need no shift.
        if (!segment.file && !segments_.empty()) {
            Segment& back = segments_.back();
            places.push_back({static_cast<std::uint32_t>(segments_.size() - 1),
                              back.fileBytes + back.tail.size()});
            back.tail.insert(back.tail.end(), segment.tail.begin(), segment.tail.end());
        } else {
            places.push_back({static_cast<std::uint32_t>(segments_.size()), 0});
            segments_.push_back(std::move(segment));
        }
    }
    // If the last segment here had 1000 bytes in its file and 200 in its tail, a joined run at 50
    // moves to 1250. The entries keep their order and follow those already here.
    for (Entry entry : later.runs_) {
        entry.offset += places[entry.segment].shift;
        entry.segment = places[entry.segment].segment;
        runs_.push_back(entry);
    }
    memoryBytes_ += later.memoryBytes_;
    results_ += later.results_;
    storedBytes_ += later.storedBytes_;
    // The segments have been moved from and the counters added, so later is reset to an empty
    // storage with the same folder and limit.
    later = RunStorage(later.folder_, later.memoryLimit_);

    // Writes the largest tail first, to get below the limit in few writes. If one fails the runs
    // have all been joined already and can still be read, only with more memory held than the
    // limit.
    while (memoryBytes_ > memoryLimit_) {
        const auto largest = std::max_element(
            segments_.begin(), segments_.end(),
            [](const Segment& a, const Segment& b) { return a.tail.size() < b.tail.size(); });
        if (!WriteOut(static_cast<std::size_t>(largest - segments_.begin()))) {
            return false;
        }
    }
    return true;
}

RunReader RunStorage::ReaderOf(std::size_t index) const {
    return [this, index](std::uint64_t at, MutableBytes bytes) {
        const Entry& entry = runs_[index];
        const Segment& segment = segments_[entry.segment];
        const std::uint64_t from = entry.offset + at;
        if (from < segment.fileBytes) {
            return ReadAt(segment.file.get(), bytes, from);
        }
        const std::uint64_t inTail = from - segment.fileBytes;
        if (inTail > segment.tail.size() || bytes.size() > segment.tail.size() - inTail) {
            return false;
        }
        std::copy_n(segment.tail.begin() + static_cast<std::ptrdiff_t>(inTail), bytes.size(),
                    bytes.begin());
        return true;
    };
}

bool RunStorage::Read(std::size_t index, std::size_t width, ResultRun& run) const {
    if (index >= runs_.size()) {
        return false;
    }
    return DecodeRun(width, runs_[index].header, runs_[index].size, ReaderOf(index), run);
}

bool RunStorage::ReadSlice(std::size_t index, std::size_t width, std::uint32_t from,
                           std::uint32_t count, DenseRun& slice) const {
    if (index >= runs_.size()) {
        return false;
    }
    return DecodeDenseSlice(width, runs_[index].header, runs_[index].size, ReaderOf(index), from,
                            count, slice);
}

}  // namespace kova::search
