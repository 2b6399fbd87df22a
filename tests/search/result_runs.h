// Runs of results made up for the store's tests, what they hold by a plain
// reading of their fields, and the files a store keeps open.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/number_format.h"
#include "search/number_store.h"
#include "search/result_run.h"

namespace kova::search::testing {

inline constexpr NumberFormat kInt8{NumberType::Byte1};
inline constexpr NumberFormat kInt16{NumberType::Byte2};
inline constexpr NumberFormat kInt32{NumberType::Byte4};
inline constexpr NumberFormat kInt64{NumberType::Byte8};
inline constexpr NumberFormat kDouble{NumberType::Double};
inline constexpr NumberFormat kFloatBig{NumberType::Float, false, true};

// Byte i of what a run holds: differs from its neighbours, and from run to
// run by seed.
inline std::uint8_t Filler(std::size_t i, unsigned seed) {
    return static_cast<std::uint8_t>(i * 37 + seed * 101 + (i >> 8));
}

// The bytes of a dense run of positions every stride bytes, values of
// width bytes.
inline std::vector<std::uint8_t> DenseBytes(std::uint32_t stride, std::uint32_t positions,
                                            std::size_t width, unsigned seed = 0) {
    std::vector<std::uint8_t> bytes(positions == 0 ? 0
                                                   : std::size_t{positions - 1} * stride + width);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = Filler(i, seed);
    }
    return bytes;
}

// A dense run of positions every stride bytes from base, keeping those
// whose bit is set in kept (bit k % 64 of word k / 64; none: every
// position kept).
inline DenseRun Dense(Address base, std::uint32_t stride, std::uint32_t positions,
                      std::size_t width, const std::vector<std::uint64_t>& kept = {},
                      unsigned seed = 0) {
    DenseRun run(base, stride, positions, DenseBytes(stride, positions, width, seed));
    if (!kept.empty()) {
        for (std::uint64_t k = 0; k < positions; ++k) {
            if (((kept[k / 64] >> (k % 64)) & 1) == 0) {
                run.Drop(k);
            }
        }
    }
    return run;
}

// A bitmap of positions bits, each word pattern.
inline std::vector<std::uint64_t> Bitmap(std::uint32_t positions, std::uint64_t pattern) {
    std::vector<std::uint64_t> words(BitmapWords(positions), pattern);
    if (positions % 64 != 0) {
        words.back() &= (std::uint64_t{1} << (positions % 64)) - 1;
    }
    return words;
}

inline SparseRun Sparse(std::vector<Address> addresses, std::size_t width, unsigned seed = 0) {
    std::vector<std::uint8_t> values(addresses.size() * width);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = Filler(i, seed);
    }
    return SparseRun(std::move(addresses), std::move(values));
}

// The results of a run, read position by position without the store's
// walk.
inline std::vector<NumberResult> ResultsOf(const DenseRun& run, const NumberFormat& format) {
    const std::size_t width = format.Width();
    std::vector<NumberResult> results;
    for (std::uint64_t k = 0; k < run.positions(); ++k) {
        if (run.Keeps(k)) {
            results.push_back(
                {run.base() + k * run.stride(), LoadNumber(format, run.Value(k, width))});
        }
    }
    return results;
}

inline std::vector<NumberResult> ResultsOf(const SparseRun& run, const NumberFormat& format) {
    const std::size_t width = format.Width();
    std::vector<NumberResult> results;
    for (std::size_t i = 0; i < run.size(); ++i) {
        results.push_back({run.address(i), LoadNumber(format, run.Value(i, width))});
    }
    return results;
}

inline std::vector<NumberResult> ResultsOf(const ResultRun& run, const NumberFormat& format) {
    return std::visit([&](const auto& form) { return ResultsOf(form, format); }, run);
}

inline void AppendTo(std::vector<NumberResult>& to, const std::vector<NumberResult>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Every result of the store through its runs; false when a read fails.
inline bool ReadAll(const NumberStore& store, std::vector<NumberResult>& results) {
    results.clear();
    ResultRun run;
    for (std::size_t i = 0; i < store.RunCount(); ++i) {
        if (!store.ReadRun(i, run)) {
            return false;
        }
        AppendTo(results, ResultsOf(run, store.format()));
    }
    return true;
}

// The descriptors of this process open on files of folder that no name
// reaches: the files of the stores made there.
inline std::vector<int> UnlinkedFilesIn(const std::filesystem::path& folder) {
    const std::string prefix = std::filesystem::canonical(folder).string() + "/";
    const std::string deleted = " (deleted)";
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with(prefix) && target.ends_with(deleted)) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

}  // namespace kova::search::testing
