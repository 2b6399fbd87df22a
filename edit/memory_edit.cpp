/*
 * Moves small runs of bytes between the target's memory and the text of a prompt, over the one
 * process handle that the constructor opens. Reads go from the target through buffer_ to text,
 * writes the other way. Since every call reuses buffer_, bytes of an earlier call may remain
 * behind the current ones.
 */
#include "edit/memory_edit.h"

#include <algorithm>
#include <span>

#include "core/codecs.h"

namespace kova::edit {

EditSession::EditSession(target::ProcessApi& api, ProcessId processId, const AddressSpace& space)
    : api_(api), handle_(target::OpenTarget(api, target::kAccessAll, processId, space)) {}

std::string EditSession::ReadText(Address address, std::uint32_t count, TextForm form) {
    if (!*this) {
        return {};
    }
    const std::size_t wanted = std::min<std::size_t>(count, buffer_.size());
    const std::uint32_t delivered = api_.ReadProcessMemory(
        handle_.get(), address, std::span<std::uint8_t>(buffer_).first(wanted));
    // A short read shows only what arrived: 5 of 8 wanted bytes give 5, without stale ones. The
    // min keeps first() within the buffer.
    const auto bytes =
        std::span<const std::uint8_t>(buffer_).first(std::min<std::size_t>(delivered, wanted));
    return form == TextForm::Hex ? BytesToHex(bytes) : BytesToText(bytes);
}

std::int32_t EditSession::WriteText(Address address, std::string_view text, TextForm form) {
    if (!*this) {
        return 0;
    }
    const std::int32_t length =
        form == TextForm::Hex ? HexToBytes(text, buffer_) : TextToBytes(text, buffer_);
    if (length > 0) {
        api_.WriteProcessMemory(
            handle_.get(), address,
            std::span<const std::uint8_t>(buffer_).first(static_cast<std::size_t>(length)));
    }
    return length;
}

std::string EditSession::ReadNumber(Address address, const NumberFormat& format) {
    if (!*this) {
        return {};
    }
    // Width() must not exceed kBufferSize, as first() requires.
    const auto bytes = std::span<std::uint8_t>(buffer_).first(format.Width());
    // Unlike ReadText, a partial read gives nothing, since stale bytes would falsify the number.
    if (api_.ReadProcessMemory(handle_.get(), address, bytes) < bytes.size()) {
        return {};
    }
    return FormatNumber(format, LoadNumber(format, bytes));
}

bool EditSession::WriteNumber(Address address, std::string_view text, const NumberFormat& format) {
    const auto value = ParseNumber(format, text);
    if (!value) {
        return false;
    }
    // On a closed session a valid number still returns true.
    if (*this) {
        const auto bytes = std::span<std::uint8_t>(buffer_).first(format.Width());
        StoreNumber(format, *value, bytes);
        api_.WriteProcessMemory(handle_.get(), address, bytes);
    }
    return true;
}

}  // namespace kova::edit
