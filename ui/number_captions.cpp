#include "ui/number_captions.h"

namespace kova {

std::string TypeCaption(const TextTable& texts, NumberType type) {
    switch (type) {
        case NumberType::Byte1:
            return texts.miByte1;
        case NumberType::Byte2:
            return texts.miBytes2;
        case NumberType::Byte4:
            return texts.miBytes4;
        case NumberType::Byte8:
            return texts.miBytes8;
        case NumberType::Float:
            return texts.miFloat;
        case NumberType::Double:
            return texts.miDouble;
    }
    return {};
}

std::string FormatCaption(const TextTable& texts, const NumberFormat& format) {
    std::string caption = TypeCaption(texts, format.type);
    if (format.isUnsigned && !format.IsFloat()) {
        caption += ' ' + texts.miUnsigned;
    }
    if (format.bigEndian && format.Width() > 1) {
        caption += ' ' + texts.miBigEndian;
    }
    return caption;
}

}  // namespace kova
