// The virtual module's own window: four output lamps, eight input switches, the plug and
// fault controls, and a log of the reports the module received.
//
// Control IDs are fixed so that tests and users' scripts can drive the window from
// outside (FindWindowW with the title, then GetDlgItem + BM_CLICK / BM_GETCHECK).
// The program creates the windows before its main dialog and places them beside it.
#pragma once

#include <cstddef>

// Title: "Kestrum virtual module 261" (the product number as the dialog's list writes it).
#define IDC_VM_LAMP1 2001  // owner-drawn lamps of outputs 1..4
#define IDC_VM_LAMP2 2002
#define IDC_VM_LAMP3 2003
#define IDC_VM_LAMP4 2004
#define IDC_VM_STATE1 2005  // "low", "high", "blink 0.5/0.5 s" under each lamp
#define IDC_VM_STATE2 2006
#define IDC_VM_STATE3 2007
#define IDC_VM_STATE4 2008
#define IDC_VM_INPUT0 2010  // check boxes of input lines 0..7 (IDC_VM_INPUT0 + n)
#define IDC_VM_INPUT7 2017
#define IDC_VM_ATTACHED 2020     // check box: checked = plugged in
#define IDC_VM_FAIL_WRITES 2021  // check box: checked = every write fails
#define IDC_VM_LOG 2022          // list box: the last reports received, newest last

#ifdef __cplusplus
#include <functional>
#include <memory>

namespace kestrum::sim {

class VirtualBench;

// The windows of a bench's modules, one per module. They live on the creating thread and
// are served by whatever message loop runs there (the main dialog's modal loop); keyboard
// navigation works inside them through a message filter. Destroying the object destroys
// the windows.
class ModuleWindows {
public:
    explicit ModuleWindows(VirtualBench& bench);
    ~ModuleWindows();
    ModuleWindows(const ModuleWindows&) = delete;
    ModuleWindows& operator=(const ModuleWindows&) = delete;

    // Creates the windows, hidden, with `icon` (the main dialog's) as their icon; the
    // module resources come from `instance`. false when a window could not be created
    // (those created are destroyed again).
    bool create(void* instance, void* icon);

    // Shows the windows beside the main dialog as soon as it is on the screen (right
    // away if it is); `main_dialog` gives its window, nullptr while it has none.
    void place_beside(std::function<void*()> main_dialog);

    // The window of module `index`, or nullptr.
    void* window(std::size_t index) const;

    void destroy();

    struct State;  // the windows, their fonts and the main dialog (defined with the windows)

private:
    std::unique_ptr<State> state_;
};

}  // namespace kestrum::sim
#endif
