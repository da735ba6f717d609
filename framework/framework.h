// The application framework layer: application object, dialogs, control wrappers,
// message maps and wide text.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include "app.h"
#include "controls.h"
#include "cstring.h"
#include "dialog.h"
#include "message_map.h"
#include "wnd.h"
