// Overwriting bytes of the target. One EditSession is one edit: it opens the
// target with every process right, stays open while the window asks for the
// address and the new bytes, and closes when the edit ends.
//
// The window's sequence for the menu edits:
//   EditSession session(api, state.TargetPid, state.Space);
//   if (!session) return;                 // ask nothing, redraw nothing
//   ... first prompt; on OK: address = state.Space.Parse(answer, MinAppAddress);
//   text = session.ReadText(address, kMenuReadCount, form);
//   ... second prompt; on OK: session.WriteText(address, text, form);
//   session.Close(); RefreshView();       // after OK and after Cancel
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/number_format.h"
#include "edit/text_form.h"
#include "target/process_api.h"
#include "target/scoped_handle.h"

namespace kova::edit {

// Bytes a menu edit offers, for Edit Hex and Edit String alike.
inline constexpr std::uint32_t kMenuReadCount = 8;

class EditSession {
  public:
    // Holds what a prompt of 255 characters converts to in either form.
    static constexpr std::size_t kBufferSize = 256;

    // Opens processId with access 0xFFF in the view's space; the session
    // tests false when that failed.
    EditSession(target::ProcessApi& api, ProcessId processId, const AddressSpace& space);
    EditSession(const EditSession&) = delete;
    EditSession& operator=(const EditSession&) = delete;

    explicit operator bool() const { return static_cast<bool>(handle_); }

    // Reads up to count bytes (at most kBufferSize) at address and gives the
    // bytes the read delivered in the given form: the text a prompt offers.
    // Empty when nothing could be read or the session is closed.
    std::string ReadText(Address address, std::uint32_t count, TextForm form);

    // Converts text in the given form and writes exactly the converted bytes
    // at address; gives their count. An empty conversion writes nothing. A
    // text converting to more than kBufferSize bytes is cut there. Whether the
    // target took the bytes is not examined.
    std::int32_t WriteText(Address address, std::string_view text, TextForm form);

    // The number at address in the format, as text; empty when not all its
    // bytes could be read or the session is closed.
    std::string ReadNumber(Address address, const NumberFormat& format);

    // Writes the plain number the text holds in the format's width and byte
    // order. False, writing nothing, when the text is not such a number;
    // whether the target took the bytes is not examined.
    bool WriteNumber(Address address, std::string_view text, const NumberFormat& format);

    // Closes the target handle; later reads and writes do nothing.
    void Close() { handle_.Close(); }

  private:
    target::ProcessApi& api_;
    target::ScopedHandle handle_;
    std::array<std::uint8_t, kBufferSize> buffer_{};
};

}  // namespace kova::edit
