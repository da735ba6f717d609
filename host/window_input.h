// Windows: input reports as raw input to a hidden window of the caller's thread.
#pragma once

#include <memory>

#include "backend.h"
#include "platform/raw_input_platform.h"

namespace kestrum::host {

// Registers a hidden window for the module's raw input (usb_in_register) and decodes each
// WM_INPUT with usb_in_decode, as the dialog does. `platform` stands in for the system's
// raw-input service while the source lives (the virtual module's); null: the system's.
std::unique_ptr<InputSource> window_input(std::unique_ptr<RawInputPlatform> platform);

}  // namespace kestrum::host
