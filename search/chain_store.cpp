#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/free_space.h"
#include "search/pointer_scan.h"
#include "search/store_file.h"

namespace kova::search {

namespace {

// A chain of depth d takes 12 + 3d bytes: the module's number (4), the
// offset of the base in it (8) and each offset in 3 bytes, as none exceeds
// kMaxPointerOffset.
constexpr std::size_t kHeadBytes = 12;
constexpr std::size_t kOffsetBytes = 3;
static_assert(kMaxPointerOffset < (1u << (8 * kOffsetBytes)));

constexpr std::size_t RecordBytes(unsigned depth) {
    return kHeadBytes + kOffsetBytes * depth;
}

// Chains added in memory gather in blocks of about this size, so that a
// move to the file writes few large pieces.
constexpr std::size_t kBlockBytes = 64 * 1024;

// Chains read from a file at once.
constexpr std::size_t kReadChains = 4096;

void PutRecord(std::uint8_t* at, std::uint32_t module, std::uint64_t baseOffset,
               std::span<const std::uint32_t> offsets) {
    std::memcpy(at, &module, 4);
    std::memcpy(at + 4, &baseOffset, 8);
    at += kHeadBytes;
    for (const std::uint32_t offset : offsets) {
        at[0] = static_cast<std::uint8_t>(offset);
        at[1] = static_cast<std::uint8_t>(offset >> 8);
        at[2] = static_cast<std::uint8_t>(offset >> 16);
        at += kOffsetBytes;
    }
}

std::uint32_t RecordModule(const std::uint8_t* at) {
    std::uint32_t module = 0;
    std::memcpy(&module, at, 4);
    return module;
}

void SetRecordModule(std::uint8_t* at, std::uint32_t module) {
    std::memcpy(at, &module, 4);
}

}  // namespace

struct ChainStore::Impl {
    // A stretch of one depth's chains, in order: in memory, or in one of the
    // files from an offset on.
    struct Segment {
        static constexpr std::size_t kInMemory = SIZE_MAX;
        std::size_t file = kInMemory;
        std::uint64_t offset = 0;
        std::uint64_t count = 0;
        std::vector<std::uint8_t> bytes;  // in memory only
    };

    explicit Impl(const StoreSettings& s) : settings(s) {}

    StoreSettings settings;
    std::vector<std::string> modules;
    std::unordered_map<std::string, std::uint32_t> moduleNumbers;
    std::uint32_t lastModule = 0;  // the number found last, tried first
    std::array<std::vector<Segment>, kMaxPointerDepth + 1> depths;
    std::array<std::uint64_t, kMaxPointerDepth + 1> counts{};
    std::uint64_t total = 0;
    // This store's own file is the one it writes; others came with Append.
    std::vector<FileDescriptor> files;
    std::size_t ownFile = Segment::kInMemory;
    std::uint64_t ownEnd = 0;
    std::size_t memoryBytes = 0;
    bool whole = true;

    std::uint32_t ModuleNumber(const std::string& name) {
        if (lastModule < modules.size() && modules[lastModule] == name) {
            return lastModule;
        }
        const auto [found, added] =
            moduleNumbers.try_emplace(name, static_cast<std::uint32_t>(modules.size()));
        if (added) {
            modules.push_back(name);
        }
        lastModule = found->second;
        return found->second;
    }

    // Room for one more record of the depth at the end of its chains.
    std::uint8_t* Place(unsigned depth) {
        const std::size_t size = RecordBytes(depth);
        std::vector<Segment>& segments = depths[depth];
        if (segments.empty() || segments.back().file != Segment::kInMemory ||
            segments.back().bytes.size() + size > kBlockBytes) {
            segments.emplace_back();
            segments.back().bytes.reserve(kBlockBytes);
        }
        Segment& last = segments.back();
        last.bytes.resize(last.bytes.size() + size);
        ++last.count;
        ++counts[depth];
        ++total;
        memoryBytes += size;
        return last.bytes.data() + last.bytes.size() - size;
    }

    // Moves every block in memory to the file once memory holds more than
    // the limit.
    bool Settle() {
        if (memoryBytes <= settings.memoryLimit) {
            return true;
        }
        if (ownFile == Segment::kInMemory) {
            FileDescriptor fd = CreateUnlinkedFile(settings.folder);
            if (!fd) {
                return Fail();
            }
            files.push_back(std::move(fd));
            ownFile = files.size() - 1;
        }
        const std::optional<std::uint64_t> free = FreeSpace(settings.folder);
        if (free && *free < memoryBytes) {
            return Fail();
        }
        for (unsigned depth = 1; depth <= kMaxPointerDepth; ++depth) {
            std::vector<Segment>& segments = depths[depth];
            std::vector<Segment> kept;
            kept.reserve(segments.size());
            for (Segment& segment : segments) {
                if (segment.file == Segment::kInMemory) {
                    const Bytes piece(segment.bytes);
                    if (!WriteAt(files[ownFile].get(), std::span(&piece, 1), ownEnd)) {
                        return Fail();
                    }
                    memoryBytes -= segment.bytes.size();
                    const std::uint64_t offset = ownEnd;
                    ownEnd += segment.bytes.size();
                    segment.bytes = {};
                    // A block written right after the one before joins it.
                    if (!kept.empty() && kept.back().file == ownFile &&
                        SegmentEnd(kept.back(), depth) == offset) {
                        kept.back().count += segment.count;
                        continue;
                    }
                    segment.file = ownFile;
                    segment.offset = offset;
                }
                kept.push_back(std::move(segment));
            }
            segments = std::move(kept);
        }
        return true;
    }

    static std::uint64_t SegmentEnd(const Segment& segment, unsigned depth) {
        return segment.offset + segment.count * RecordBytes(depth);
    }

    bool Fail() {
        whole = false;
        return false;
    }

    // count records of the depth from index from on, into out; false when a
    // file read fails.
    bool Read(unsigned depth, std::uint64_t from, std::size_t count,
              std::vector<std::uint8_t>& out) const {
        const std::size_t size = RecordBytes(depth);
        out.resize(count * size);
        std::size_t done = 0;
        std::uint64_t before = 0;
        for (const Segment& segment : depths[depth]) {
            if (done == count) {
                break;
            }
            if (from >= before + segment.count) {
                before += segment.count;
                continue;
            }
            const std::uint64_t first = from + done - before;
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>(segment.count - first, count - done));
            const MutableBytes to(out.data() + done * size, take * size);
            if (segment.file == Segment::kInMemory) {
                std::memcpy(to.data(), segment.bytes.data() + first * size, to.size());
            } else if (!ReadAt(files[segment.file].get(), to, segment.offset + first * size)) {
                return false;
            }
            done += take;
            before += segment.count;
        }
        out.resize(done * size);
        return true;
    }
};

ChainStore::ChainStore(const StoreSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}
ChainStore::~ChainStore() = default;
ChainStore::ChainStore(ChainStore&&) noexcept = default;
ChainStore& ChainStore::operator=(ChainStore&&) noexcept = default;

void ChainStore::NameModules(std::span<const std::string> names) {
    for (const std::string& name : names) {
        impl_->ModuleNumber(name);
    }
}

bool ChainStore::Add(const AddressExpression& base, std::span<const std::uint32_t> offsets) {
    if (base.module.empty() || !base.levels.empty() || offsets.empty() ||
        offsets.size() > kMaxPointerDepth ||
        std::any_of(offsets.begin(), offsets.end(),
                    [](std::uint32_t offset) { return offset > kMaxPointerOffset; })) {
        throw std::invalid_argument("not a chain from a module's place");
    }
    if (!impl_->whole) {
        return false;
    }
    const auto depth = static_cast<unsigned>(offsets.size());
    PutRecord(impl_->Place(depth), impl_->ModuleNumber(base.module),
              static_cast<std::uint64_t>(base.offset), offsets);
    return impl_->Settle();
}

bool ChainStore::Append(ChainStore&& later) {
    const std::unique_ptr<Impl> taken = std::move(later.impl_);
    later.impl_ = std::make_unique<Impl>(taken->settings);
    if (!taken->whole) {
        return impl_->Fail();
    }
    if (!impl_->whole) {
        return false;
    }
    std::vector<std::uint32_t> numbers;
    bool same = true;
    for (std::size_t k = 0; k < taken->modules.size(); ++k) {
        numbers.push_back(impl_->ModuleNumber(taken->modules[k]));
        same = same && numbers.back() == k;
    }
    const std::size_t firstFile = impl_->files.size();
    for (FileDescriptor& fd : taken->files) {
        impl_->files.push_back(std::move(fd));
    }
    std::vector<std::uint8_t> records;
    for (unsigned depth = 1; depth <= kMaxPointerDepth; ++depth) {
        const std::size_t size = RecordBytes(depth);
        for (Impl::Segment& segment : taken->depths[depth]) {
            if (same) {
                // Taken over as it is: a file's chains stay where they lie.
                if (segment.file == Impl::Segment::kInMemory) {
                    impl_->memoryBytes += segment.bytes.size();
                } else {
                    segment.file += firstFile;
                }
                impl_->counts[depth] += segment.count;
                impl_->total += segment.count;
                impl_->depths[depth].push_back(std::move(segment));
                if (!impl_->Settle()) {
                    return false;
                }
                continue;
            }
            // The modules are numbered otherwise here: each chain again.
            for (std::uint64_t from = 0; from < segment.count; from += kReadChains) {
                const auto count = static_cast<std::size_t>(
                    std::min<std::uint64_t>(kReadChains, segment.count - from));
                const MutableBytes to = [&]() -> MutableBytes {
                    if (segment.file == Impl::Segment::kInMemory) {
                        return MutableBytes(segment.bytes.data() + from * size, count * size);
                    }
                    records.resize(count * size);
                    return MutableBytes(records);
                }();
                if (segment.file != Impl::Segment::kInMemory &&
                    !ReadAt(impl_->files[firstFile + segment.file].get(), to,
                            segment.offset + from * size)) {
                    return impl_->Fail();
                }
                for (std::size_t k = 0; k < count; ++k) {
                    std::uint8_t* record = impl_->Place(depth);
                    std::memcpy(record, to.data() + k * size, size);
                    SetRecordModule(record, numbers[RecordModule(record)]);
                }
                if (!impl_->Settle()) {
                    return false;
                }
            }
        }
    }
    return true;
}

std::uint32_t ChainStore::NumberModule(const std::string& name) {
    return impl_->ModuleNumber(name);
}

const std::vector<std::string>& ChainStore::ModuleNames() const {
    return impl_->modules;
}

bool ChainStore::AddStored(unsigned depth, const Stored& chain) {
    if (depth < 1 || depth > kMaxPointerDepth || chain.module >= impl_->modules.size() ||
        std::any_of(chain.offsets.begin(), chain.offsets.begin() + depth,
                    [](std::uint32_t offset) { return offset > kMaxPointerOffset; })) {
        throw std::invalid_argument("not a chain of this store's modules");
    }
    if (!impl_->whole) {
        return false;
    }
    PutRecord(impl_->Place(depth), chain.module, chain.offset,
              std::span(chain.offsets).first(depth));
    return impl_->Settle();
}

bool ChainStore::ReadStored(unsigned depth, std::uint64_t from, std::size_t count,
                            std::vector<Stored>& out) const {
    out.clear();
    if (depth < 1 || depth > kMaxPointerDepth || from >= impl_->counts[depth]) {
        return true;
    }
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, impl_->counts[depth] - from));
    out.reserve(count);
    std::vector<std::uint8_t> records;
    const std::size_t size = RecordBytes(depth);
    for (std::size_t done = 0; done < count;) {
        const std::size_t take = std::min(kReadChains, count - done);
        if (!impl_->Read(depth, from + done, take, records) || records.size() != take * size) {
            return false;
        }
        for (std::size_t k = 0; k < take; ++k) {
            const std::uint8_t* at = records.data() + k * size;
            Stored& chain = out.emplace_back();
            chain.module = RecordModule(at);
            std::memcpy(&chain.offset, at + 4, 8);
            for (unsigned level = 0; level < depth; ++level) {
                const std::uint8_t* o = at + kHeadBytes + level * kOffsetBytes;
                chain.offsets[level] = o[0] | (o[1] << 8) | (o[2] << 16);
            }
        }
        done += take;
    }
    return true;
}

std::uint64_t ChainStore::size() const {
    return impl_->total;
}

bool ChainStore::whole() const {
    return impl_->whole;
}

std::uint64_t ChainStore::CountOfDepth(unsigned depth) const {
    return depth >= 1 && depth <= kMaxPointerDepth ? impl_->counts[depth] : 0;
}

std::vector<AddressExpression> ChainStore::First(std::size_t count) const {
    std::vector<AddressExpression> chains;
    std::vector<AddressExpression> some;
    for (unsigned depth = 1; depth <= kMaxPointerDepth && chains.size() < count; ++depth) {
        for (std::uint64_t from = 0; from < impl_->counts[depth] && chains.size() < count;
             from += some.size()) {
            if (!ReadDepth(depth, from, std::min(kReadChains, count - chains.size()), some) ||
                some.empty()) {
                return chains;
            }
            std::move(some.begin(), some.end(), std::back_inserter(chains));
        }
    }
    return chains;
}

bool ChainStore::ReadDepth(unsigned depth, std::uint64_t from, std::size_t count,
                           std::vector<AddressExpression>& out) const {
    out.clear();
    std::vector<Stored> stored;
    if (!ReadStored(depth, from, count, stored)) {
        return false;
    }
    out.reserve(stored.size());
    for (const Stored& chain : stored) {
        AddressExpression& expression = out.emplace_back();
        expression.module = impl_->modules.at(chain.module);
        expression.offset = static_cast<std::int64_t>(chain.offset);
        expression.levels.assign(chain.offsets.begin(), chain.offsets.begin() + depth);
    }
    return true;
}

}  // namespace kova::search
