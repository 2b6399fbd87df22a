// Address-list tables of either format on any bytes: nothing crashes, a
// table refused gives nothing, and whatever is read is a table that writes
// in both formats and reads back to the same entries, as far as each
// format carries them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/address_expression.h"
#include "edit/address_table.h"
#include "edit/hold_rule.h"
#include "fuzz/fuzz_check.h"

namespace {

using kova::edit::TableEntry;
using kova::edit::TableRead;

constexpr kova::AddressSpace kSpace(kova::ViewWidth::Bits64, {});

// The address as a Cheat Engine table gives it back: the expression's own
// text, and that text's own, since a number alone reads back as plain.
std::string CheatAddress(const std::string& address) {
    std::string text = address;
    for (int pass = 0; pass < 2; ++pass) {
        const std::optional<kova::AddressExpression> expression =
            kova::ParseAddressExpression(text);
        KOVA_FUZZ_CHECK(expression.has_value());
        text = kova::FormatAddressExpression(*expression, kSpace);
    }
    return text;
}

// Whether XML 1.0 holds every character of the UTF-8 text.
bool XmlCarries(std::string_view text) {
    const bool controls = std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
    return !controls && text.find("\xEF\xBF\xBE") == std::string_view::npos &&
           text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

void CheckRead(const TableRead& read) {
    for (const TableEntry& entry : read.entries) {
        KOVA_FUZZ_CHECK(kova::ParseAddressExpression(entry.address).has_value());
        KOVA_FUZZ_CHECK(entry.hold.empty() ||
                        kova::edit::ParseHoldRule(entry.hold, entry.format).has_value());
    }

    const TableRead fromKova =
        kova::edit::ParseAddressTable(kova::edit::FormatKovaTable(read.entries));
    KOVA_FUZZ_CHECK(fromKova.valid && fromKova.skipped == 0);
    KOVA_FUZZ_CHECK(fromKova.entries == read.entries);

    const TableRead fromCheat =
        kova::edit::ParseAddressTable(kova::edit::FormatCheatTable(read.entries));
    KOVA_FUZZ_CHECK(fromCheat.valid && fromCheat.skipped == 0);
    KOVA_FUZZ_CHECK(fromCheat.entries.size() == read.entries.size());
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
        const TableEntry& written = read.entries[i];
        const TableEntry& back = fromCheat.entries[i];
        KOVA_FUZZ_CHECK(back.format == written.format);
        KOVA_FUZZ_CHECK(back.hold.empty());
        if (XmlCarries(written.description)) {
            KOVA_FUZZ_CHECK(back.description == written.description);
        }
        if (XmlCarries(written.address)) {
            KOVA_FUZZ_CHECK(back.address == CheatAddress(written.address));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const TableRead read = kova::edit::ParseAddressTable(bytes);
    if (!read.valid) {
        KOVA_FUZZ_CHECK(read.entries.empty() && read.skipped == 0);
        return 0;
    }
    CheckRead(read);
    return 0;
}
