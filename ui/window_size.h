// The size the main window starts at.
#pragma once

#include <QSize>

namespace kova {

// As a window system that places new windows would size one: two thirds of
// the available screen in each direction, never less than minimum, and never
// more than the screen, which wins over minimum.
QSize InitialWindowSize(const QSize& available, const QSize& minimum);

}  // namespace kova
