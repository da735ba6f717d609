// The floor for start-up and memory figures: a program from the same toolchain, linked the
// same way, that only shows an empty modal dialog titled "Kestrum floor" until it is closed.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "floor_proc.h"

namespace {

// A dialog template in memory: the fixed header, no menu, the default class, the title.
// The template must be DWORD-aligned, hence the buffer of DWORDs.
struct Template {
    DWORD words[64];
};

Template make_template() {
    Template t{};
    DLGTEMPLATE header{};
    header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    header.cdit = 0;
    header.cx = 200;
    header.cy = 80;
    auto* bytes = reinterpret_cast<unsigned char*>(t.words);
    std::memcpy(bytes, &header, sizeof header);
    std::size_t at = sizeof header;
    const WCHAR trailer[] = L"\0\0Kestrum floor";  // menu 0, class 0, then the title
    std::memcpy(bytes + at, trailer, sizeof trailer);
    return t;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    const Template t = make_template();
    DialogBoxIndirectParamW(instance, reinterpret_cast<const DLGTEMPLATE*>(t.words), nullptr,
                            kestrum::bench::floor_proc, 0);
    return 0;
}
