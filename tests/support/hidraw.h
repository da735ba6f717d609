// Whether this machine has hidraw nodes: tests of the system's back end that expect to find
// nothing skip where something is present.
#pragma once

#include <glob.h>

namespace kestrum::test {

inline bool hidraw_nodes_present() {
    glob_t found{};
    const bool any = glob("/dev/hidraw*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    return any;
}

}  // namespace kestrum::test
