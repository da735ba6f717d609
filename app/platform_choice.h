// Chooses the module back end for this run (the real devices, or the virtual module).
#pragma once

#include <functional>

namespace kestrum {

// Called first in InitInstance; false ends the program before the dialog opens, with
// *exit_code: 0 after --version or --help was shown, 1 when it refused to start (the user
// has been told why). With --simulate it creates the virtual modules' windows, with
// `icon` (the main dialog's) as theirs.
bool app_choose_platform(void* icon, int* exit_code);

// Places the virtual modules' windows, if this run has them, beside the main dialog once it
// is on the screen; `main_dialog` gives its window (nullptr while it has none).
void app_place_module_windows(std::function<void*()> main_dialog);

}  // namespace kestrum
