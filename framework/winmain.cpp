// The program's entry point: runs the one application object. Linked into the program
// only (test programs have their own main).
#include <windows.h>

#include "app.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) { return kestrum::fw::run_application(hInstance); }
