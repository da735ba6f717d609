/*
 * Checks at run time and at compile time that icon_origin is (client - icon + 1) / 2, truncated
 * toward zero: client 29, icon 32 gives -1.
 */
#include "app/icon_position.h"

#include <gtest/gtest.h>

TEST(MinimisedIcon, IsCentredWithDivisionTowardZero) {
    struct Case {
        int client, icon, origin;
    } cases[] = {
        {36, 32, 2},  {35, 32, 2}, {31, 32, 0},  {30, 32, 0},  // -1 / 2 is 0, not -1
        {29, 32, -1}, {32, 32, 0}, {0, 32, -15}, {100, 16, 42},
    };
    for (const Case& c : cases) EXPECT_EQ(kestrum::icon_origin(c.client, c.icon), c.origin) << c.client;
    static_assert(kestrum::icon_origin(30, 32) == 0, "usable at compile time");
}
