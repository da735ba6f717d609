// The main dialog, run modeless in the test's own process.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <functional>
#include <string>

#include "app/KestrumDlg.h"

// Opens the members to the tests, and lets a test act right after the dialog's own
// initialisation.
class CTestableDlg : public CKestrumDlg {
public:
    using CKestrumDlg::m_comboProductId;
    using CKestrumDlg::m_hIcon;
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
