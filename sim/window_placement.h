// Where the virtual modules' windows go on the screen: beside the main dialog and beside
// each other, covering neither; where the screen has no room left for that, cascaded
// from the last one so that every window's title bar stays in sight. Portable: the
// window layer asks, every build tests it.
#pragma once

#include <vector>

namespace kestrum::sim {

struct ScreenRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const ScreenRect& other) const {
        return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
    }
};

inline constexpr int kWindowGap = 8;  // between the windows placed side by side

// The place of a `width` x `height` window in the work area `work` (the screen without the
// task bar): the first of these that lies in `work` and overlaps neither `main` nor any of
// `placed` (the module windows already on the screen, in the order they were placed):
// right of the main dialog, left of it, then right of, below and left of each window
// placed. Failing all, `cascade` right of and below the last one placed (or of the main
// dialog); where that would leave `work`, at its top left corner.
ScreenRect place_module_window(const ScreenRect& work, const ScreenRect& main, const std::vector<ScreenRect>& placed,
                               int width, int height, int cascade);

}  // namespace kestrum::sim
