#include "search/run_codec.h"

#include <cstring>
#include <optional>

namespace kova::search {

namespace {

// The form is the header's first byte; kWithBitmap is a bit in the flags byte and is tested only
// for dense runs.
enum : std::uint8_t { kDense = 0, kSparse = 1 };
constexpr std::uint8_t kWithBitmap = 1;

// form, flags, two zero bytes, stride, positions or count, four zero
// bytes, base; in this machine's byte order, as the file lives no longer
// than the process.
struct Header {
    std::uint8_t form = kDense;
    std::uint8_t flags = 0;
    std::uint32_t stride = 0;
    std::uint32_t count = 0;
    Address base = 0;
};

RunHeader Pack(const Header& header) {
    // Zeroed first, so the gaps at bytes 2 to 3 and 12 to 15 are the same in every header. Fields
    // are copied one by one, which keeps the compiler's padding of Header out of the layout.
    RunHeader bytes{};
    bytes[0] = header.form;
    bytes[1] = header.flags;
    std::memcpy(&bytes[4], &header.stride, 4);
    std::memcpy(&bytes[8], &header.count, 4);
    std::memcpy(&bytes[16], &header.base, 8);
    return bytes;
}

Header Unpack(const RunHeader& bytes) {
    Header header;
    header.form = bytes[0];
    header.flags = bytes[1];
    std::memcpy(&header.stride, &bytes[4], 4);
    std::memcpy(&header.count, &bytes[8], 4);
    std::memcpy(&header.base, &bytes[16], 8);
    return header;
}

bool KeepsEvery(const DenseRun& run) {
    return RunLayout::Kept(run).empty() || run.Count() == run.positions();
}

Bytes AsBytes(const auto& words) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(words.data()),
                 words.size() * sizeof(words[0]));
}

MutableBytes AsMutableBytes(auto& words) {
    return MutableBytes(reinterpret_cast<std::uint8_t*>(words.data()),
                        words.size() * sizeof(words[0]));
}

}  // namespace

EncodedRun EncodeDense(const DenseRun& run) {
    if (KeepsEvery(run)) {
        return EncodeEvery(run.base(), run.stride(), run.positions(), RunLayout::Bytes(run));
    }
    EncodedRun encoded;
    encoded.header = Pack({.form = kDense,
                           .flags = kWithBitmap,
                           .stride = run.stride(),
                           .count = run.positions(),
                           .base = run.base()});
    encoded.first = AsBytes(RunLayout::Kept(run));
    encoded.second = RunLayout::Bytes(run);
    return encoded;
}

EncodedRun EncodeEvery(Address base, std::uint32_t stride, std::uint32_t positions, Bytes bytes) {
    EncodedRun encoded;
    encoded.header =
        Pack({.form = kDense, .flags = 0, .stride = stride, .count = positions, .base = base});
    encoded.second = bytes;
    return encoded;
}

std::uint64_t DenseRunSize(const DenseRun& run) {
    const std::uint64_t bitmap = KeepsEvery(run) ? 0 : RunLayout::Kept(run).size() * 8;
    return kRunHeaderSize + bitmap + RunLayout::Bytes(run).size();
}

std::uint64_t SparseRunSize(std::uint64_t count, std::size_t width) {
    return kRunHeaderSize + count * (4 + width);
}

void SparseGather::Add(Address address, Bytes value) {
    // The first address becomes the base, so its own offset is 0. Clear leaves the old base in
    // place, and the next Add replaces it.
    if (offsets_.empty()) {
        base_ = address;
    }
    // The cast loses nothing only because the caller has checked Reaches. With base 0x1000,
    // address 0x1010 is stored as 16.
    offsets_.push_back(static_cast<std::uint32_t>(address - base_));
    values_.insert(values_.end(), value.begin(), value.begin() + width_);
}

void SparseGather::Clear() {
    offsets_.clear();
    values_.clear();
}

EncodedRun SparseGather::Encode() const {
    EncodedRun encoded;
    // The stride is left 0, since decoding a sparse run does not look at it.
    encoded.header = Pack({.form = kSparse,
                           .flags = 0,
                           .stride = 0,
                           .count = static_cast<std::uint32_t>(offsets_.size()),
                           .base = base_});
    encoded.first = AsBytes(offsets_);
    encoded.second = values_;
    return encoded;
}

void SparseGather::CopyTo(SparseRun& run) const {
    std::vector<Address>& addresses = RunLayout::Addresses(run);
    addresses.resize(offsets_.size());
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
        addresses[i] = base_ + offsets_[i];
    }
    RunLayout::Values(run).assign(values_.begin(), values_.end());
}

namespace {

// The alternative of run, made when it holds the other one, so a run read
// into again reuses its memory.
template <typename Form>
Form& Hold(ResultRun& run) {
    if (!std::holds_alternative<Form>(run)) {
        run.emplace<Form>();
    }
    return std::get<Form>(run);
}

// Of a dense header: its positions' bitmap words in the payload, and the
// bytes after them.
struct DenseExtent {
    std::uint64_t words = 0;
    std::uint64_t bytes = 0;
};

std::optional<DenseExtent> DenseExtentOf(std::size_t width, const Header& header,
                                         std::uint64_t payload) {
    if (header.form != kDense || header.count == 0 || header.stride == 0) {
        return std::nullopt;
    }
    const DenseExtent extent{
        .words = (header.flags & kWithBitmap) != 0 ? BitmapWords(header.count) : 0,
        .bytes = std::uint64_t{header.count - 1} * header.stride + width};
    if (payload != extent.words * 8 + extent.bytes) {
        return std::nullopt;
    }
    return extent;
}

}  // namespace

bool DecodeRun(std::size_t width, const RunHeader& packed, std::uint64_t payload,
               const RunReader& read, ResultRun& run) {
    const Header header = Unpack(packed);
    if (header.form == kSparse) {
        if (payload != std::uint64_t{header.count} * (4 + width)) {
            return false;
        }
        std::vector<std::uint32_t> offsets(header.count);
        SparseRun& sparse = Hold<SparseRun>(run);
        std::vector<std::uint8_t>& values = RunLayout::Values(sparse);
        values.resize(std::uint64_t{header.count} * width);
        if (!read(0, AsMutableBytes(offsets)) || !read(offsets.size() * 4, values)) {
            return false;
        }
        std::vector<Address>& addresses = RunLayout::Addresses(sparse);
        addresses.resize(header.count);
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            addresses[i] = header.base + offsets[i];
        }
        return true;
    }
    return ShapeOf(packed).dense &&
           DecodeDenseSlice(width, packed, payload, read, 0, header.count, Hold<DenseRun>(run));
}

RunShape ShapeOf(const RunHeader& packed) {
    const Header header = Unpack(packed);
    if (header.form != kDense) {
        return {};
    }
    return {.dense = true, .positions = header.count, .stride = header.stride};
}

bool DecodeDenseSlice(std::size_t width, const RunHeader& packed, std::uint64_t payload,
                      const RunReader& read, std::uint32_t from, std::uint32_t count,
                      DenseRun& slice) {
    const Header header = Unpack(packed);
    const std::optional<DenseExtent> extent = DenseExtentOf(width, header, payload);
    if (!extent || from % 64 != 0 || count == 0 || from >= header.count ||
        count > header.count - from) {
        return false;
    }
    std::vector<std::uint64_t>& kept = RunLayout::Kept(slice);
    std::vector<std::uint8_t>& bytes = RunLayout::Bytes(slice);
    kept.resize(extent->words == 0 ? 0 : BitmapWords(count));
    bytes.resize(std::uint64_t{count - 1} * header.stride + width);
    if (!read(std::uint64_t{from} / 64 * 8, AsMutableBytes(kept)) ||
        !read(extent->words * 8 + std::uint64_t{from} * header.stride, bytes)) {
        return false;
    }
    RunLayout::Shape(slice, header.base + std::uint64_t{from} * header.stride, header.stride,
                     count);
    // Bits past the last position were written as the caller left them.
    if (!kept.empty() && count % 64 != 0) {
        kept.back() &= (std::uint64_t{1} << (count % 64)) - 1;
    }
    return true;
}

}  // namespace kova::search
