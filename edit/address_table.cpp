#include "edit/address_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <cctype>
#include <optional>

#include "core/address_expression.h"
#include "core/file_descriptor.h"
#include "core/free_space.h"
#include "edit/hold_rule.h"
#include "edit/table_formats.h"

namespace kova::edit {

namespace {

// The file's bytes, up to its end or to one past limit, whichever comes
// first; none when it cannot be read or is no regular file.
std::optional<std::string> ReadAtMost(const std::filesystem::path& file, std::uint64_t limit) {
    // Opened non-blocking so that a FIFO without a writer cannot hang the
    // window; it is refused below as any file that is not a regular one.
    const FileDescriptor in(
        RetryInterrupted([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    struct stat info {};
    if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= limit) {
        const ssize_t n = RetryInterrupted([&] { return ::read(in.get(), buffer, sizeof buffer); });
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;  // grown past the limit since it was measured
}

bool EndsWithCt(const std::string& name) {
    return name.size() >= 3 && name[name.size() - 3] == '.' &&
           std::toupper(static_cast<unsigned char>(name[name.size() - 2])) == 'C' &&
           std::toupper(static_cast<unsigned char>(name[name.size() - 1])) == 'T';
}

}  // namespace

bool EntryFits(const TableEntry& entry) {
    return ParseAddressExpression(entry.address).has_value() &&
           (entry.hold.empty() || ParseHoldRule(entry.hold, entry.format).has_value());
}

NumberFormat Settled(NumberFormat format) {
    if (format.IsFloat()) {
        format.isUnsigned = false;
    }
    if (format.type == NumberType::Byte1) {
        format.bigEndian = false;
    }
    return format;
}

TableFormat TableFormatOf(const std::filesystem::path& file) {
    return EndsWithCt(file.filename().string()) ? TableFormat::CheatEngine : TableFormat::Kova;
}

TableRead ParseAddressTable(std::string_view bytes) {
    if (bytes.size() > kMaxTableBytes) {
        return {};
    }
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    switch (bytes[first]) {
        case '{':
            return ParseKovaTable(bytes);
        case '<':
            return ParseCheatTable(bytes);
        default:
            return {};
    }
}

TableRead ReadAddressTable(const std::filesystem::path& file) {
    const std::optional<std::string> bytes = ReadAtMost(file, kMaxTableBytes);
    return bytes ? ParseAddressTable(*bytes) : TableRead{};
}

TableWriteOutcome WriteAddressTable(const std::filesystem::path& file,
                                    std::span<const TableEntry> entries, TableFormat format) {
    if (!std::all_of(entries.begin(), entries.end(), EntryFits)) {
        return TableWriteOutcome::Failed;
    }
    const std::string bytes =
        format == TableFormat::Kova ? FormatKovaTable(entries) : FormatCheatTable(entries);
    // The new file is written beside the old one, which keeps its blocks
    // until the rename: the whole table must fit in what is free now.
    const std::filesystem::path folder =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (const std::optional<std::uint64_t> free = FreeSpace(folder); free && *free < bytes.size()) {
        return TableWriteOutcome::NotEnoughSpace;
    }
    QSaveFile out(QFile::decodeName(QByteArray::fromStdString(file.native())));
    // Unbuffered, so that a full disk shows in the write's count: a buffered
    // write fails only in the commit's flush, which does not always say so.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return TableWriteOutcome::Failed;
    }
    const auto size = static_cast<qint64>(bytes.size());
    const qint64 written = out.write(bytes.data(), size);
    if (written != size) {
        // A short write is a disk that filled up while it was written.
        const bool full = written >= 0 || out.error() == QFileDevice::ResourceError;
        out.cancelWriting();
        return full ? TableWriteOutcome::NotEnoughSpace : TableWriteOutcome::Failed;
    }
    if (!out.commit()) {
        return out.error() == QFileDevice::ResourceError ? TableWriteOutcome::NotEnoughSpace
                                                         : TableWriteOutcome::Failed;
    }
    return TableWriteOutcome::Done;
}

}  // namespace kova::edit
