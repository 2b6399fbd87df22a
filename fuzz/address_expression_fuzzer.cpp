// The address expression grammar on any text: what parses is well formed,
// writes back in either view's digits, and reads back to itself; the text
// taken as a module's name quotes to a name that reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/address_expression.h"
#include "core/address_space.h"
#include "fuzz/fuzz_check.h"

namespace {

using kova::AddressExpression;
using kova::AddressSpace;

constexpr AddressSpace kSpaces[] = {AddressSpace(kova::ViewWidth::Bits32, {}),
                                    AddressSpace(kova::ViewWidth::Bits64, {})};

bool Writable(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || byte < 0x20 || byte == 0x7F;
    });
}

void CheckParsed(const AddressExpression& expression) {
    KOVA_FUZZ_CHECK(expression.levels.size() <= kova::kMaxPointerLevels);
    KOVA_FUZZ_CHECK(Writable(expression.module));
    const bool alone =
        expression.module.empty() && expression.offset == 0 && expression.levels.empty();
    KOVA_FUZZ_CHECK(!expression.plain || alone);

    for (const AddressSpace& space : kSpaces) {
        const std::string text = kova::FormatAddressExpression(expression, space);
        KOVA_FUZZ_CHECK(!text.empty());
        const std::optional<AddressExpression> again = kova::ParseAddressExpression(text);
        KOVA_FUZZ_CHECK(again.has_value());
        // A number alone is written as one, and that reads as plain.
        AddressExpression expected = expression;
        expected.plain = alone;
        KOVA_FUZZ_CHECK(*again == expected);
        // Written once, the text is the expression's own: it writes the same.
        if (!alone) {
            KOVA_FUZZ_CHECK(kova::FormatAddressExpression(*again, space) == text);
        }
    }
}

void CheckName(std::string_view name) {
    const std::optional<std::string> quoted = kova::QuoteModuleName(name);
    KOVA_FUZZ_CHECK(quoted.has_value() == (!name.empty() && Writable(name)));
    if (!quoted) {
        return;
    }
    KOVA_FUZZ_CHECK(*quoted == name || *quoted == "\"" + std::string(name) + "\"");
    const std::optional<AddressExpression> parsed = kova::ParseAddressExpression(*quoted);
    KOVA_FUZZ_CHECK(parsed.has_value());
    KOVA_FUZZ_CHECK(parsed->module == name && parsed->offset == 0 && parsed->levels.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<AddressExpression> parsed = kova::ParseAddressExpression(text)) {
        CheckParsed(*parsed);
    }
    CheckName(text);
    return 0;
}
