// Chooses the module back end for this run (the real devices, or the virtual module).
#pragma once

namespace kestrum {

// Called first in InitInstance; false ends the program before the dialog opens.
bool app_choose_platform();

}  // namespace kestrum
