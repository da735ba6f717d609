// The main dialog, run modeless in the test's own process.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/KestrumDlg.h"

// Opens the members to the tests, and lets a test act right after the dialog's own
// initialisation.
class CTestableDlg : public CKestrumDlg {
public:
    using CKestrumDlg::kInputLineTimer;
    using CKestrumDlg::m_comboProductId;
    using CKestrumDlg::m_hIcon;
    using CKestrumDlg::m_inputLinePacing;
    using CKestrumDlg::m_statusBar;

    std::function<void(HWND)> after_init;

protected:
    BOOL OnInitDialog() override {
        const BOOL focus = CKestrumDlg::OnInitDialog();
        if (after_init) after_init(m_hWnd);
        return focus;
    }
};

inline std::wstring window_text(HWND window) {
    const int length = ::GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(window, &text[0], length + 1)));
    return text;
}

inline std::wstring status_text(HWND bar, int part) {
    const LRESULT info = ::SendMessageW(bar, SB_GETTEXTLENGTHW, static_cast<WPARAM>(part), 0);
    std::wstring text(static_cast<std::size_t>(LOWORD(info)) + 1, L'\0');
    ::SendMessageW(bar, SB_GETTEXTW, static_cast<WPARAM>(part), reinterpret_cast<LPARAM>(&text[0]));
    text.resize(LOWORD(info));
    return text;
}

// Serves every queued message of this thread.
inline void pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

// What a window shows on the screen now: the pixels of its client area, row by row.
inline std::vector<std::uint32_t> shown_pixels(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    const int width = client.right;
    const int height = client.bottom;
    std::vector<std::uint32_t> pixels;
    if (width <= 0 || height <= 0) return pixels;
    HDC screen = ::GetDC(window);
    HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap != nullptr) {
        HGDIOBJ before = ::SelectObject(memory, bitmap);
        if (::BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY)) {
            const auto* first = static_cast<const std::uint32_t*>(bits);
            pixels.assign(first, first + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        }
        ::SelectObject(memory, before);
        ::DeleteObject(bitmap);
    }
    ::DeleteDC(memory);
    ::ReleaseDC(window, screen);
    return pixels;
}

// What the window shows once it has painted itself afresh, from its current state.
inline std::vector<std::uint32_t> repainted_pixels(HWND window) {
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    return shown_pixels(window);
}
