/*
 * Works out a starting window size by passing width and height separately through one clamp.
 */
#include "ui/window_size.h"

#include <algorithm>

namespace kova {

QSize InitialWindowSize(const QSize& available, const QSize& minimum) {
    // With least 800, a screen of 1920 gives 1280, 900 gives 800, and 600 gives 600 because the
    // outer min comes last.
    const auto fit = [](int screen, int least) {
        return std::min(std::max(screen * 2 / 3, least), screen);
    };
    return {fit(available.width(), minimum.width()), fit(available.height(), minimum.height())};
}

}  // namespace kova
