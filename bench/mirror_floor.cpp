// The mirror floor: Kestrum's own dialog 102 (its font, its controls, icon 128 and the
// manifest's version 6 common controls, all from res/Kestrum.rc) shown by a program with
// no code of its own. What Kestrum.exe takes beyond this program is Kestrum's own cost;
// what this program takes is the dialog that must be shown.
#include <windows.h>

#include "floor_proc.h"
#include "resource.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_KESTRUM_DIALOG), nullptr, kestrum::bench::floor_proc, 0);
    return 0;
}
