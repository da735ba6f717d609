// The virtual module's window (Windows).
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "module_window.h"
#include "virtual_module.h"

namespace kestrum::sim {
namespace {

constexpr wchar_t kClassName[] = L"KestrumVirtualModule";
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 40;  // fast enough for the shortest blink phase (0.1 s)
constexpr int kClientWidth = 372;
constexpr int kClientHeight = 396;

struct ModuleWindow {
    VirtualBench* bench = nullptr;
    std::size_t index = 0;
    HWND hwnd = nullptr;
    bool lamp_lit[4] = {};
    std::wstring state_text[4];
    std::uint64_t log_seen = ~std::uint64_t{0};
    int inputs_shown = -1;
    int attached_shown = -1;
    int fail_shown = -1;
    bool placed = false;
    HWND last_focus = nullptr;  // the control that had the focus when the window was left
};

std::vector<std::unique_ptr<ModuleWindow>> g_windows;
HHOOK g_filter = nullptr;
HFONT g_font = nullptr;
HFONT g_mono = nullptr;

ModuleWindow* from(HWND hwnd) { return reinterpret_cast<ModuleWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring describe_state(const OutputState& s) {
    switch (s.mode) {
    case OutputMode::Low: return L"low";
    case OutputMode::High: return L"high";
    case OutputMode::Blink: break;
    }
    wchar_t text[48];
    std::swprintf(text, 48, L"blink %u.%u/%u.%u s", s.high_tenths / 10u, s.high_tenths % 10u, s.low_tenths / 10u,
                  s.low_tenths % 10u);
    return text;
}

// Keyboard navigation inside the module windows while the main dialog's modal loop runs.
// Only that loop's messages are taken: a menu's or a scroll bar drag's own loop keeps its
// messages. IsDialogMessageW calls the filter again for the same message; that inner
// call passes it on.
bool g_in_filter = false;

LRESULT CALLBACK message_filter(int code, WPARAM wparam, LPARAM lparam) {
    if (code == MSGF_DIALOGBOX && !g_in_filter) {
        MSG* msg = reinterpret_cast<MSG*>(lparam);
        for (const auto& w : g_windows) {
            if (w->hwnd == nullptr || (msg->hwnd != w->hwnd && !IsChild(w->hwnd, msg->hwnd))) continue;
            g_in_filter = true;
            const BOOL taken = IsDialogMessageW(w->hwnd, msg);
            g_in_filter = false;
            if (taken) return 1;
            break;
        }
    }
    return CallNextHookEx(g_filter, code, wparam, lparam);
}

HWND child(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id) {
    HWND c = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    if (c != nullptr) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(id == IDC_VM_LOG ? g_mono : g_font), FALSE);
    return c;
}

void build_controls(HWND hwnd) {
    child(hwnd, L"BUTTON", L"Outputs", BS_GROUPBOX, 8, 6, 352, 104, -1);
    for (int i = 0; i < 4; ++i) {
        const int x = 16 + i * 84;  // one column of 84 pixels per output
        child(hwnd, L"STATIC", L"", SS_OWNERDRAW, x + 22, 26, 40, 40, IDC_VM_LAMP1 + i);
        child(hwnd, L"STATIC", L"low", SS_CENTER, x, 72, 84, 16, IDC_VM_STATE1 + i);
    }
    child(hwnd, L"BUTTON", L"Inputs", BS_GROUPBOX, 8, 116, 352, 54, -1);
    for (int n = 0; n < 8; ++n) {
        wchar_t label[4];
        std::swprintf(label, 4, L"%d", n);
        child(hwnd, L"BUTTON", label, BS_AUTOCHECKBOX | WS_TABSTOP | (n == 0 ? WS_GROUP : 0), 20 + n * 43, 138, 38, 20,
              IDC_VM_INPUT0 + n);
    }
    child(hwnd, L"BUTTON", L"Attached", BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP, 12, 178, 110, 20, IDC_VM_ATTACHED);
    child(hwnd, L"BUTTON", L"Fail writes", BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP, 130, 178, 120, 20,
          IDC_VM_FAIL_WRITES);
    child(hwnd, L"STATIC", L"Reports received:", SS_LEFT | WS_GROUP, 10, 206, 200, 16, -1);
    child(hwnd, L"LISTBOX", L"", WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT, 8, 224,
          352, 164, IDC_VM_LOG);
}

void draw_lamp(const DRAWITEMSTRUCT* item, bool lit, int number) {
    HDC dc = item->hDC;
    const RECT r = item->rcItem;
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    HBRUSH fill = CreateSolidBrush(lit ? RGB(60, 230, 80) : RGB(40, 64, 44));
    HPEN pen = CreatePen(PS_SOLID, 2, lit ? RGB(20, 140, 40) : RGB(20, 30, 22));
    HGDIOBJ old_brush = SelectObject(dc, fill);
    HGDIOBJ old_pen = SelectObject(dc, pen);
    Ellipse(dc, r.left + 2, r.top + 2, r.right - 2, r.bottom - 2);
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    DeleteObject(fill);
    DeleteObject(pen);
    wchar_t text[2] = {static_cast<wchar_t>(L'0' + number), 0};
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, lit ? RGB(0, 40, 0) : RGB(200, 210, 200));
    HGDIOBJ old_font = SelectObject(dc, g_font);
    RECT tr = r;
    DrawTextW(dc, text, 1, &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, old_font);
    if (item->itemState & ODS_FOCUS) DrawFocusRect(dc, &r);
}

HWND find_main_dialog() {
    HWND w = nullptr;
    while ((w = FindWindowExW(nullptr, w, nullptr, L"Kestrum")) != nullptr) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId() && IsWindowVisible(w)) return w;
    }
    return nullptr;
}

void place(ModuleWindow& w, HWND anchor) {
    RECT wr;
    GetWindowRect(w.hwnd, &wr);
    const int width = wr.right - wr.left;
    const int height = wr.bottom - wr.top;
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    int x = (work.left + work.right - width) / 2;
    int y = (work.top + work.bottom - height) / 2;
    if (anchor != nullptr) {
        // Beside the anchor: to its right if there is room, else to its left.
        RECT ar;
        GetWindowRect(anchor, &ar);
        const int offset = static_cast<int>(w.index) * 28;
        x = ar.right + 8 + offset;
        if (x + width > work.right && ar.left - 8 - width - offset >= work.left) x = ar.left - 8 - width - offset;
        y = ar.top + offset;
    }
    if (x + width > work.right) x = work.right - width;
    if (y + height > work.bottom) y = work.bottom - height;
    if (x < work.left) x = work.left;
    if (y < work.top) y = work.top;
    SetWindowPos(w.hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void set_check(HWND hwnd, int id, bool on) {
    SendDlgItemMessageW(hwnd, id, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool checked(HWND hwnd, int id) { return SendDlgItemMessageW(hwnd, id, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// Width in pixels of the longest line of a list box, for its horizontal scroll range.
int widest_line(HWND list) {
    HDC dc = GetDC(list);
    HGDIOBJ old_font = SelectObject(dc, g_mono);
    int widest = 0;
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t line[160] = {};
        if (SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0) >= 160) continue;
        const LRESULT length = SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(line));
        SIZE size{};
        if (length > 0 && GetTextExtentPoint32W(dc, line, static_cast<int>(length), &size) && size.cx > widest) {
            widest = size.cx;
        }
    }
    SelectObject(dc, old_font);
    ReleaseDC(list, dc);
    return widest + 8;
}

// Brings the window in line with the module's state as the module computes it.
void refresh(ModuleWindow& w) {
    VirtualBench& bench = *w.bench;
    for (int i = 0; i < 4; ++i) {
        const bool lit = bench.output_level(w.index, i);
        if (lit != w.lamp_lit[i]) {
            w.lamp_lit[i] = lit;
            InvalidateRect(GetDlgItem(w.hwnd, IDC_VM_LAMP1 + i), nullptr, FALSE);
        }
        const std::wstring text = describe_state(bench.output_state(w.index, i));
        if (text != w.state_text[i]) {
            w.state_text[i] = text;
            SetDlgItemTextW(w.hwnd, IDC_VM_STATE1 + i, text.c_str());
        }
    }
    const int inputs = bench.input_lines(w.index);
    if (inputs != w.inputs_shown) {
        w.inputs_shown = inputs;
        for (int n = 0; n < 8; ++n) set_check(w.hwnd, IDC_VM_INPUT0 + n, (inputs >> n) & 1);
    }
    const int attached = bench.attached(w.index) ? 1 : 0;
    if (attached != w.attached_shown) {
        w.attached_shown = attached;
        set_check(w.hwnd, IDC_VM_ATTACHED, attached != 0);
    }
    const int fail = bench.fail_writes(w.index) ? 1 : 0;
    if (fail != w.fail_shown) {
        w.fail_shown = fail;
        set_check(w.hwnd, IDC_VM_FAIL_WRITES, fail != 0);
    }
    const std::uint64_t received = bench.reports_received(w.index);
    if (received != w.log_seen) {
        w.log_seen = received;
        HWND list = GetDlgItem(w.hwnd, IDC_VM_LOG);
        SendMessageW(list, WM_SETREDRAW, FALSE, 0);
        SendMessageW(list, LB_RESETCONTENT, 0, 0);
        LRESULT last = LB_ERR;
        for (const auto& r : bench.log(w.index)) {
            last = SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(format_log_line(r)).c_str()));
        }
        SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest_line(list)), 0);
        if (last != LB_ERR) SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(last), 0);
        SendMessageW(list, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(list, nullptr, TRUE);
    }
    if (!w.placed) {
        if (HWND main = find_main_dialog()) {
            place(w, main);
            ShowWindow(w.hwnd, SW_SHOWNOACTIVATE);
            w.placed = true;
        }
    }
}

void on_command(ModuleWindow& w, int id) {
    VirtualBench& bench = *w.bench;
    if (id >= IDC_VM_INPUT0 && id <= IDC_VM_INPUT7) {
        int lines = 0;
        for (int n = 0; n < 8; ++n) {
            if (checked(w.hwnd, IDC_VM_INPUT0 + n)) lines |= 1 << n;
        }
        w.inputs_shown = lines;
        bench.set_input_lines(w.index, static_cast<std::uint8_t>(lines));  // reports at once
    } else if (id == IDC_VM_ATTACHED) {
        bench.set_attached(w.index, checked(w.hwnd, IDC_VM_ATTACHED));
    } else if (id == IDC_VM_FAIL_WRITES) {
        bench.set_fail_writes(w.index, checked(w.hwnd, IDC_VM_FAIL_WRITES));
    }
    refresh(w);
}

LRESULT handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    ModuleWindow* w = from(hwnd);
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<ModuleWindow*>(cs->lpCreateParams);
        self->hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        break;
    }
    case WM_CREATE:
        build_controls(hwnd);
        SetTimer(hwnd, kRefreshTimer, kRefreshMs, nullptr);
        if (w != nullptr) refresh(*w);
        return 0;
    case WM_TIMER:
        if (w != nullptr && wparam == kRefreshTimer) refresh(*w);
        return 0;
    case WM_COMMAND:
        if (w != nullptr && HIWORD(wparam) == BN_CLICKED) on_command(*w, LOWORD(wparam));
        return 0;
    case WM_DRAWITEM: {
        auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
        const int i = static_cast<int>(item->CtlID) - IDC_VM_LAMP1;
        if (w != nullptr && i >= 0 && i < 4) {
            draw_lamp(item, w->lamp_lit[i], i + 1);
            return TRUE;
        }
        break;
    }
    case WM_ACTIVATE:
        // As a dialog does: the focus leaves with the window and comes back to the same
        // control (the first one at first), never to the bare frame.
        if (w == nullptr) break;
        if (LOWORD(wparam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus != nullptr && IsChild(hwnd, focus)) w->last_focus = focus;
        } else if (!HIWORD(wparam)) {  // not minimised
            HWND focus = w->last_focus;
            if (focus == nullptr || !IsWindow(focus) || !IsChild(hwnd, focus)) {
                focus = GetNextDlgTabItem(hwnd, nullptr, FALSE);
            }
            if (focus != nullptr) SetFocus(focus);
        }
        return 0;
    case WM_CLOSE:
        // The module stays on the bench for the whole run; closing only puts it aside.
        ShowWindow(hwnd, SW_MINIMIZE);
        return 0;
    case WM_DESTROY:
        KillTimer(hwnd, kRefreshTimer);
        if (w != nullptr) w->hwnd = nullptr;
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    try {
        return handle(hwnd, msg, wparam, lparam);
    } catch (...) {
        OutputDebugStringW(L"Kestrum virtual module window: unexpected error\n");
        return 0;
    }
}

HFONT make_font(const wchar_t* face, int points) {
    HDC screen = GetDC(nullptr);
    const int height = -MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

}  // namespace

bool create_module_windows(VirtualBench& bench, void* instance) {
    HINSTANCE hinstance = static_cast<HINSTANCE>(instance);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = hinstance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.hIcon = LoadIconW(hinstance, MAKEINTRESOURCEW(128));
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

    if (g_font == nullptr) g_font = make_font(L"\uAD74\uB9BC", 9);  // the main dialog's face, 9 points
    if (g_mono == nullptr) g_mono = make_font(L"Courier New", 8);
    if (g_filter == nullptr) g_filter = SetWindowsHookExW(WH_MSGFILTER, message_filter, nullptr, GetCurrentThreadId());

    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT r{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&r, style, FALSE, 0);
    for (std::size_t i = 0; i < bench.module_count(); ++i) {
        auto w = std::make_unique<ModuleWindow>();
        w->bench = &bench;
        w->index = i;
        const std::wstring title = L"Kestrum virtual module " + widen(product_label(bench.product_id(i)));
        ModuleWindow* raw = w.get();
        g_windows.push_back(std::move(w));
        if (CreateWindowExW(0, kClassName, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                            r.bottom - r.top, nullptr, nullptr, hinstance, raw) == nullptr) {
            return false;
        }
    }
    return true;
}

void show_module_windows(void* anchor) {
    for (const auto& w : g_windows) {
        if (w->hwnd == nullptr) continue;
        place(*w, static_cast<HWND>(anchor));
        ShowWindow(w->hwnd, SW_SHOWNOACTIVATE);
        w->placed = true;
    }
}

void* module_window(std::size_t index) { return index < g_windows.size() ? g_windows[index]->hwnd : nullptr; }

void destroy_module_windows() {
    for (const auto& w : g_windows) {
        if (w->hwnd != nullptr) DestroyWindow(w->hwnd);
    }
    g_windows.clear();
    if (g_filter != nullptr) UnhookWindowsHookEx(g_filter);
    g_filter = nullptr;
}

}  // namespace kestrum::sim
