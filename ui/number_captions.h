// How a number format is named on screen: the captions of the Number
// menu's items.
#pragma once

#include <string>

#include "core/number_format.h"
#include "ui/text_table.h"

namespace kova {

// The caption of the type's item in the Number menu.
std::string TypeCaption(const TextTable& texts, NumberType type);

// The type's caption, then the captions of Unsigned and Big Endian where
// the format has them, a blank apart.
std::string FormatCaption(const TextTable& texts, const NumberFormat& format);

}  // namespace kova
