// What the process holds of the system's resources, for leak checks over a long run:
// kernel handles, GDI objects and USER objects.
//
// Where the system's own counters give nothing (Wine answers 0 to GetProcessHandleCount
// and GetGuiResources), the counts come from elsewhere; `how` says from where.
#pragma once

#include <string>

namespace kestrum::test_support {

struct ResourceCount {
    long count = -1;  // -1: this system cannot tell
    std::string how;  // where the number comes from, or why there is none
};

// Kernel handles: GetProcessHandleCount, else this process's entries in the system's handle
// table (NtQuerySystemInformation), trusted only after it was seen to count a new handle.
ResourceCount kernel_handles();

// GDI objects: GetGuiResources, else the live entries of the process's GDI handle table
// (Wine keeps one per process; a handle made of the index alone names its entry).
ResourceCount gdi_objects();

// USER objects: GetGuiResources, else the windows of this process, top-level and child.
ResourceCount user_objects();

}  // namespace kestrum::test_support
