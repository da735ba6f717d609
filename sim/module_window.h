// The virtual module's own window: four output lamps, eight input switches, the plug and
// fault controls, and a log of the reports the module received.
//
// Control IDs are fixed so that tests and users' scripts can drive the window from
// outside (FindWindowW with the title, then GetDlgItem + BM_CLICK / BM_GETCHECK).
#pragma once

#include <cstddef>

// Title: "Kestrum virtual module 261" (the product number as the dialog's list writes it).
#define IDC_VM_LAMP1        2001  // owner-drawn lamps of outputs 1..4
#define IDC_VM_LAMP2        2002
#define IDC_VM_LAMP3        2003
#define IDC_VM_LAMP4        2004
#define IDC_VM_STATE1       2005  // "low", "high", "blink 0.5/0.5 s" under each lamp
#define IDC_VM_STATE2       2006
#define IDC_VM_STATE3       2007
#define IDC_VM_STATE4       2008
#define IDC_VM_INPUT0       2010  // check boxes of input lines 0..7 (IDC_VM_INPUT0 + n)
#define IDC_VM_INPUT7       2017
#define IDC_VM_ATTACHED     2020  // check box: checked = plugged in
#define IDC_VM_FAIL_WRITES  2021  // check box: checked = every write fails
#define IDC_VM_LOG          2022  // list box: the last reports received, newest last

#ifdef __cplusplus
namespace kestrum::sim {

class VirtualBench;

// Creates one window per module of `bench` (hidden until shown). Windows live on the
// calling thread and are served by whatever message loop runs there (the main dialog's
// modal loop); keyboard navigation works inside them through a message filter.
// Returns false if a window could not be created.
bool create_module_windows(VirtualBench& bench, void* instance);

// Shows the windows, placed beside the window `anchor` (or the screen's centre).
void show_module_windows(void* anchor);

// The window of module `index`, or nullptr.
void* module_window(std::size_t index);

void destroy_module_windows();

}  // namespace kestrum::sim
#endif
