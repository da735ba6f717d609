// The implementation of each seam in use, chosen once at start-up.
#include "hid_platform.h"
#include "raw_input_platform.h"

namespace kestrum {
namespace {
HidPlatform* g_hid = nullptr;
RawInputPlatform* g_raw_input = nullptr;
}  // namespace

HidPlatform& hid_platform() { return g_hid ? *g_hid : hid_platform_system(); }
void hid_platform_select(HidPlatform* platform) { g_hid = platform; }

RawInputPlatform& raw_input_platform() { return g_raw_input ? *g_raw_input : raw_input_platform_system(); }
void raw_input_platform_select(RawInputPlatform* platform) { g_raw_input = platform; }

}  // namespace kestrum
