// The two text forms in which an edit offers and takes bytes.
#pragma once

namespace kova::edit {

enum class TextForm {
    Hex,      // "0A 1B 2C", BytesToHex / HexToBytes
    Display,  // one character a byte, BytesToText / TextToBytes
};

}  // namespace kova::edit
