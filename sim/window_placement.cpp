/*
 * Turns the preference order into a list of candidate rectangles and returns the first that passes
 * both tests, so the order of the pushes decides the result; nothing is remembered between calls.
 */
#include "window_placement.h"

#include <algorithm>

namespace kestrum::sim {
namespace {

ScreenRect at(int left, int top, int width, int height) { return {left, top, left + width, top + height}; }

// Right and bottom are exclusive, so rectangles that merely share an edge do not overlap.
bool overlaps(const ScreenRect& a, const ScreenRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool inside(const ScreenRect& r, const ScreenRect& work) {
    return r.left >= work.left && r.top >= work.top && r.right <= work.right && r.bottom <= work.bottom;
}

}  // namespace

ScreenRect place_module_window(const ScreenRect& work, const ScreenRect& main, const std::vector<ScreenRect>& placed,
                               int width, int height, int cascade) {
    std::vector<ScreenRect> candidates{at(main.right + kWindowGap, main.top, width, height),
                                       at(main.left - kWindowGap - width, main.top, width, height)};
    for (const ScreenRect& p : placed) {
        candidates.push_back(at(p.right + kWindowGap, p.top, width, height));
        candidates.push_back(at(p.left, p.bottom + kWindowGap, width, height));
        candidates.push_back(at(p.left - kWindowGap - width, p.top, width, height));
    }
    for (const ScreenRect& c : candidates) {
        if (!inside(c, work) || overlaps(c, main)) continue;
        if (std::none_of(placed.begin(), placed.end(), [&c](const ScreenRect& p) { return overlaps(c, p); })) return c;
    }
    // back() on an empty vector is undefined, so with no window placed yet the cascade starts from
    // the main dialog.
    const ScreenRect& last = placed.empty() ? main : placed.back();
    ScreenRect next = at(last.left + cascade, last.top + cascade, width, height);
    // With `work` from 0 to 1000 across, last.left 700, cascade 30 and width 300, right is 1030,
    // so the window goes to the corner.
    if (next.right > work.right || next.bottom > work.bottom) next = at(work.left, work.top, width, height);
    return next;
}

}  // namespace kestrum::sim
