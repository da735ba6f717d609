// The module's programming interface, as programs include it; the declarations are in the
// public header that the library installs.
#pragma once

#include "kestrum/usb_io.h"
