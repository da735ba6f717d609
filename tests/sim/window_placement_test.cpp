// Where the virtual modules' windows go: beside the main dialog and each other while the
// screen has room, then cascaded with every title bar in sight.
#include "sim/window_placement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace kestrum::sim {

void PrintTo(const ScreenRect& r, std::ostream* os) {
    *os << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}

namespace {

constexpr int kWidth = 380;
constexpr int kHeight = 430;
constexpr int kCascade = 24;

bool overlaps(const ScreenRect& a, const ScreenRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Places `count` windows one after the other, as the window layer does.
std::vector<ScreenRect> place(const ScreenRect& work, const ScreenRect& main, int count) {
    std::vector<ScreenRect> placed;
    for (int i = 0; i < count; ++i) placed.push_back(place_module_window(work, main, placed, kWidth, kHeight, kCascade));
    return placed;
}

// While the screen has room: every window in the work area, none over the main dialog or
// over another, each at the first free place beside the dialog or the windows before it.
TEST(WindowPlacement, BesideTheDialogAndEachOtherWhileThereIsRoom) {
    const struct {
        const char* screen;
        ScreenRect work;
        ScreenRect main;
        std::vector<ScreenRect> expected;
    } cases[] = {
        {"room on both sides", {0, 0, 1280, 800}, {390, 100, 890, 500},
         {{898, 100, 1278, 530}, {2, 100, 382, 530}}},
        {"room on the right only: the second below the first", {0, 0, 1024, 1000}, {0, 0, 500, 400},
         {{508, 0, 888, 430}, {508, 438, 888, 868}}},
        {"room on the left only", {0, 0, 1100, 800}, {600, 50, 1100, 450},
         {{212, 50, 592, 480}}},
        {"the work area does not start at 0", {100, 40, 1400, 800}, {100, 40, 600, 440},
         {{608, 40, 988, 470}, {996, 40, 1376, 470}}},
    };
    for (const auto& c : cases) {
        const std::vector<ScreenRect> placed = place(c.work, c.main, static_cast<int>(c.expected.size()));
        EXPECT_EQ(placed, c.expected) << c.screen;
        for (std::size_t i = 0; i < placed.size(); ++i) {
            EXPECT_FALSE(overlaps(placed[i], c.main)) << c.screen << ": window " << i << " covers the dialog";
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_FALSE(overlaps(placed[i], placed[j])) << c.screen << ": window " << i << " covers " << j;
            }
        }
    }
}

// More windows than the screen has room for side by side: the rest cascade from the last
// one, so that no window lies exactly on another and each title bar stays in sight; past
// the work area's edge they start again at its corner.
TEST(WindowPlacement, CascadesWhenTheScreenIsFull) {
    const ScreenRect work{0, 0, 1280, 800};
    const ScreenRect main{390, 100, 890, 500};
    const std::vector<ScreenRect> placed = place(work, main, 16);
    for (std::size_t i = 2; i < placed.size(); ++i) {
        const ScreenRect& last = placed[i - 1];
        const bool restarted = placed[i].left == work.left && placed[i].top == work.top;
        EXPECT_TRUE(restarted || (placed[i].left == last.left + kCascade && placed[i].top == last.top + kCascade))
            << "window " << i;
        EXPECT_GE(placed[i].left, work.left);
        EXPECT_GE(placed[i].top, work.top);
        EXPECT_LE(placed[i].right, work.right) << "window " << i;
        EXPECT_LE(placed[i].bottom, work.bottom) << "window " << i;
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(placed[i].left == placed[j].left && placed[i].top == placed[j].top)
                << "window " << i << " lies on window " << j;
        }
    }
}

}  // namespace
}  // namespace kestrum::sim
