// The virtual module's window (Windows).
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "module_window.h"
#include "virtual_module.h"
#include "window_placement.h"

namespace kestrum::sim {
namespace {
// Declared ahead so that State can hold pointers to it; the definition needs State in turn.
struct ModuleWindow;
}  // namespace

struct ModuleWindows::State {
    explicit State(VirtualBench& b) : bench(b) {}
    VirtualBench& bench;
    std::vector<std::unique_ptr<ModuleWindow>> windows;
    HFONT font = nullptr;  // the main dialog's face and size
    HFONT mono = nullptr;  // the log's
    // Empty until place_beside() is called; while it is empty the windows stay hidden.
    std::function<void*()> main_dialog;
    State* next_on_thread = nullptr;  // the thread's other window sets, for its message filter
};

namespace {

constexpr wchar_t kClassName[] = L"KestrumVirtualModule";
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 40;  // fast enough for the shortest blink phase (0.1 s)
constexpr int kClientWidth = 372;
constexpr int kClientHeight = 396;

// One module's window and what it shows at present. refresh() compares these copies with the bench
// and touches a control when they differ. The starting values -1, ~0 and the empty texts differ
// from real readings, so the first refresh fills those controls in. Its address is stored in the
// window itself, so the object must not move while the window exists.
struct ModuleWindow {
    ModuleWindows::State* owner = nullptr;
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

// Null for messages that arrive before WM_NCCREATE has stored the pointer, which is why the
// handlers test it.
ModuleWindow* from(HWND hwnd) { return reinterpret_cast<ModuleWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// Turns each byte into one character without any code page conversion, so it suits ASCII text.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Times are in tenths of a second and printed without floating point: high_tenths 5 and low_tenths
// 12 give "blink 0.5/1.2 s". Unknown is written like Blink, with whatever times the state carries.
std::wstring describe_state(const OutputState& s) {
    switch (s.mode) {
    case OutputMode::Low:
        return L"low";
    case OutputMode::High:
        return L"high";
    case OutputMode::Blink:
    case OutputMode::Unknown:
        break;
    }
    wchar_t text[48];
    std::swprintf(text, 48, L"blink %u.%u/%u.%u s", s.high_tenths / 10u, s.high_tenths % 10u, s.low_tenths / 10u,
                  s.low_tenths % 10u);
    return text;
}

// Keyboard navigation inside the module windows while the main dialog's modal loop runs.
// Only that loop's messages are taken: a menu's or a scroll bar drag's own loop keeps its
// messages. IsDialogMessageW calls the filter again for the same message; that inner
// call passes it on. A hook carries no context of its own: the thread's window sets sign
// in here, and the hook lives while any of them does.
// (Plain values only: the thread's sets may outlive its thread-local objects at exit.)
struct ThreadFilter {
    HHOOK hook = nullptr;
    bool inside = false;
    ModuleWindows::State* sets = nullptr;  // linked through State::next_on_thread
};
thread_local ThreadFilter t_filter;

LRESULT CALLBACK message_filter(int code, WPARAM wparam, LPARAM lparam) {
    if (code == MSGF_DIALOGBOX && !t_filter.inside) {
        MSG* msg = reinterpret_cast<MSG*>(lparam);
        for (const ModuleWindows::State* set = t_filter.sets; set != nullptr; set = set->next_on_thread) {
            for (const auto& w : set->windows) {
                // A message belongs to a module window if it is addressed to the window or to one
                // of its controls. The first match ends the search; messages for the main dialog
                // match none and pass on.
                if (w->hwnd == nullptr || (msg->hwnd != w->hwnd && !IsChild(w->hwnd, msg->hwnd))) continue;
                t_filter.inside = true;
                const BOOL taken = IsDialogMessageW(w->hwnd, msg);
                t_filter.inside = false;
                // A nonzero result tells the modal loop that the message has been dealt with, so
                // it does not dispatch it a second time.
                if (taken) return 1;
                return CallNextHookEx(t_filter.hook, code, wparam, lparam);
            }
        }
    }
    return CallNextHookEx(t_filter.hook, code, wparam, lparam);
}

// Puts the set at the head of this thread's list, installing the hook for the first one. If the
// hook cannot be installed the set stays unlinked. A set must not sign in twice without signing
// out: its link would point to itself and the filter's loop would not end. create() ensures this
// by calling destroy() first.
bool sign_in(ModuleWindows::State* set) {
    if (t_filter.hook == nullptr) {
        t_filter.hook = SetWindowsHookExW(WH_MSGFILTER, message_filter, nullptr, GetCurrentThreadId());
        if (t_filter.hook == nullptr) return false;
    }
    set->next_on_thread = t_filter.sets;
    t_filter.sets = set;
    return true;
}

// Does nothing to the list if the set is not in it, so destroy() may call it after a failed
// sign_in(). It has to run on the thread that signed in, because the list is thread-local.
void sign_out(ModuleWindows::State* set) {
    // Walks the links rather than the sets, so removing the head needs no case of its own.
    for (ModuleWindows::State** link = &t_filter.sets; *link != nullptr; link = &(*link)->next_on_thread) {
        if (*link == set) {
            *link = set->next_on_thread;
            break;
        }
    }
    set->next_on_thread = nullptr;
    if (t_filter.sets == nullptr && t_filter.hook != nullptr) {
        UnhookWindowsHookEx(t_filter.hook);
        t_filter.hook = nullptr;
    }
}

// Creates one control and gives it its font. The parent's handle and the owner's fonts must exist
// already; the control uses the font without owning it.
HWND child(const ModuleWindow& w, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int width,
           int height, int id) {
    HWND c = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height, w.hwnd,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(w.hwnd, GWLP_HINSTANCE)), nullptr);
    if (c != nullptr) {
        HFONT font = id == IDC_VM_LOG ? w.owner->mono : w.owner->font;
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    return c;
}

// false when a control could not be created.
bool build_controls(const ModuleWindow& w) {
    bool ok = true;
    // child() stands before "&& ok", so the remaining controls are still attempted after a
    // failure, and one failure keeps the result false.
    const auto add = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int width, int height,
                         int id) { ok = child(w, cls, text, style, x, y, width, height, id) != nullptr && ok; };
    add(L"BUTTON", L"Outputs", BS_GROUPBOX, 8, 6, 352, 104, -1);
    for (int i = 0; i < 4; ++i) {
        const int x = 16 + i * 84;  // one column of 84 pixels per output
        // The 40 pixel lamp is centred in its 84 pixel column: 22 + 40 + 22. The fourth column
        // starts at 268 and ends at 352, inside the group box, whose right edge is at 360.
        add(L"STATIC", L"", SS_OWNERDRAW, x + 22, 26, 40, 40, IDC_VM_LAMP1 + i);
        add(L"STATIC", L"low", SS_CENTER, x, 72, 84, 16, IDC_VM_STATE1 + i);
    }
    add(L"BUTTON", L"Inputs", BS_GROUPBOX, 8, 116, 352, 54, -1);
    for (int n = 0; n < 8; ++n) {
        wchar_t label[4];
        std::swprintf(label, 4, L"%d", n);
        // WS_GROUP on the first box alone makes the eight inputs one group for the arrow keys; the
        // "Attached" box starts the next. The Tab key follows the order of creation.
        add(L"BUTTON", label, BS_AUTOCHECKBOX | WS_TABSTOP | (n == 0 ? WS_GROUP : 0), 20 + n * 43, 138, 38, 20,
            IDC_VM_INPUT0 + n);
    }
    add(L"BUTTON", L"Attached", BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP, 12, 178, 110, 20, IDC_VM_ATTACHED);
    add(L"BUTTON", L"Fail writes", BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP, 130, 178, 120, 20, IDC_VM_FAIL_WRITES);
    add(L"STATIC", L"Reports received:", SS_LEFT | WS_GROUP, 10, 206, 200, 16, -1);
    add(L"LISTBOX", L"", WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT, 8, 224, 352, 164,
        IDC_VM_LOG);
    return ok;
}

// Paints the whole rectangle, corners included, because refresh() invalidates a lamp without
// erasing it. `number` must be a single digit, as it is turned into one character.
void draw_lamp(const DRAWITEMSTRUCT* item, bool lit, int number, HFONT font) {
    HDC dc = item->hDC;
    const RECT r = item->rcItem;
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    HBRUSH fill = CreateSolidBrush(lit ? RGB(60, 230, 80) : RGB(40, 64, 44));
    HPEN pen = CreatePen(PS_SOLID, 2, lit ? RGB(20, 140, 40) : RGB(20, 30, 22));
    HGDIOBJ old_brush = SelectObject(dc, fill);
    HGDIOBJ old_pen = SelectObject(dc, pen);
    Ellipse(dc, r.left + 2, r.top + 2, r.right - 2, r.bottom - 2);
    // The old brush and pen go back first: a GDI object must not be deleted while it is selected
    // into a device context.
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    DeleteObject(fill);
    DeleteObject(pen);
    wchar_t text[2] = {static_cast<wchar_t>(L'0' + number), 0};
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, lit ? RGB(0, 40, 0) : RGB(200, 210, 200));
    HGDIOBJ old_font = SelectObject(dc, font);
    RECT tr = r;
    DrawTextW(dc, text, 1, &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, old_font);
    if (item->itemState & ODS_FOCUS) DrawFocusRect(dc, &r);
}

ScreenRect screen_rect(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return {r.left, r.top, r.right, r.bottom};
}

// Beside the main dialog and the module windows placed before this one (window_placement.h).
void place(ModuleWindow& w, HWND main) {
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    std::vector<ScreenRect> placed;
    for (const auto& other : w.owner->windows) {
        if (other.get() != &w && other->placed && other->hwnd != nullptr) placed.push_back(screen_rect(other->hwnd));
    }
    const ScreenRect own = screen_rect(w.hwnd);
    // Cascaded, each window lower by its title bar, so that every title stays in sight.
    const int cascade = GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYFRAME);
    const ScreenRect to = place_module_window({work.left, work.top, work.right, work.bottom}, screen_rect(main), placed,
                                              own.width(), own.height(), cascade);
    SetWindowPos(w.hwnd, nullptr, to.left, to.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Once the program has said where the main dialog is and it is on the screen: beside it.
void place_when_main_dialog_shows(ModuleWindow& w) {
    // Tried again at every refresh until it succeeds, then not again: otherwise the timer would
    // undo the user's moving or minimising of the window.
    if (w.placed || !w.owner->main_dialog) return;
    HWND main = static_cast<HWND>(w.owner->main_dialog());
    if (main == nullptr || !IsWindowVisible(main)) return;
    place(w, main);
    // Shown without activation, so the main dialog keeps the keyboard focus.
    ShowWindow(w.hwnd, SW_SHOWNOACTIVATE);
    w.placed = true;
}

// BM_SETCHECK sends no BN_CLICKED, so a box set by refresh() does not come back through
// on_command() as a user's click.
void set_check(HWND hwnd, int id, bool on) {
    SendDlgItemMessageW(hwnd, id, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool checked(HWND hwnd, int id) { return SendDlgItemMessageW(hwnd, id, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// Width in pixels of the longest line of a list box, for its horizontal scroll range.
int widest_line(HWND list, HFONT font) {
    HDC dc = GetDC(list);
    // A fresh device context carries the system's default font; measuring needs the list's own.
    HGDIOBJ old_font = SelectObject(dc, font);
    int widest = 0;
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t line[160] = {};
        // The buffer holds 159 characters and the terminator; longer lines are left out of the
        // measurement. If a length or text query fails, LB_ERR is -1 and the test of `length`
        // below rejects it.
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
        // Bit n is input line n: a value of 5 (binary 101) checks boxes 0 and 2.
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
        // The count is read before the log. A report that arrives between the two raises the count
        // past log_seen, so the next refresh rebuilds the list again and no report is missed.
        w.log_seen = received;
        HWND list = GetDlgItem(w.hwnd, IDC_VM_LOG);
        // Drawing is off while the list is emptied and refilled. It has to be turned on again
        // before the InvalidateRect below, which then repaints the list once.
        SendMessageW(list, WM_SETREDRAW, FALSE, 0);
        SendMessageW(list, LB_RESETCONTENT, 0, 0);
        // Stays LB_ERR for an empty log, which leaves nothing to scroll to; otherwise it ends as
        // the newest line's index.
        LRESULT last = LB_ERR;
        for (const auto& r : bench.log(w.index)) {
            last = SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(format_log_line(r)).c_str()));
        }
        SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest_line(list, w.owner->mono)), 0);
        if (last != LB_ERR) SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(last), 0);
        SendMessageW(list, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(list, nullptr, TRUE);
    }
    place_when_main_dialog_shows(w);
}

// Handles a click on a check box. The boxes toggle themselves before they notify, so checked()
// reads the new state. The closing refresh shows the effect without waiting for the timer.
void on_command(ModuleWindow& w, int id) {
    VirtualBench& bench = *w.bench;
    if (id >= IDC_VM_INPUT0 && id <= IDC_VM_INPUT7) {
        // The bench takes the eight lines as one byte, so they are read together whichever box was
        // clicked: boxes 0 and 3 give 1 + 8 = 9.
        int lines = 0;
        for (int n = 0; n < 8; ++n) {
            if (checked(w.hwnd, IDC_VM_INPUT0 + n)) lines |= 1 << n;
        }
        // Noted before the bench is told, so that refresh() rewrites the boxes only if the bench
        // then reports something other than what the user set.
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
        // Stored here because WM_CREATE arrives before CreateWindowExW returns, and
        // build_controls() already needs the handle. The message then goes on to DefWindowProcW,
        // whose result lets the creation continue.
        self->hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        break;
    }
    case WM_CREATE:
        if (w == nullptr || !build_controls(*w) || SetTimer(hwnd, kRefreshTimer, kRefreshMs, nullptr) == 0) {
            return -1;  // the window is not made
        }
        refresh(*w);
        return 0;
    case WM_TIMER:
        if (w != nullptr && wparam == kRefreshTimer) refresh(*w);
        return 0;
    case WM_COMMAND:
        if (w != nullptr && HIWORD(wparam) == BN_CLICKED) on_command(*w, LOWORD(wparam));
        return 0;
    case WM_DRAWITEM: {
        auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
        // Converted to int before subtracting, so an ID below the first lamp's becomes negative
        // and fails the range check instead of wrapping round.
        const int i = static_cast<int>(item->CtlID) - IDC_VM_LAMP1;
        if (w != nullptr && i >= 0 && i < 4) {
            draw_lamp(item, w->lamp_lit[i], i + 1, w->owner->font);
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
                // With no control to start from, this finds the first tab stop, the box of input
                // 0.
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
        // A null handle marks the window as gone for destroy(), window() and the message filter;
        // the ModuleWindow object itself lives until the list is cleared.
        if (w != nullptr) w->hwnd = nullptr;
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Stops C++ exceptions here, since they must not travel through the system code that calls a
// window procedure.
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    try {
        return handle(hwnd, msg, wparam, lparam);
    } catch (...) {
        OutputDebugStringW(L"Kestrum virtual module window: unexpected error\n");
        return 0;
    }
}

// Converts points to pixels for the screen: 9 points at 96 dots per inch give 9 * 96 / 72 = 12.
// The negative sign asks for that character height rather than the cell height. The caller owns
// the font.
HFONT make_font(const wchar_t* face, int points) {
    HDC screen = GetDC(nullptr);
    const int height = -MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

}  // namespace

ModuleWindows::ModuleWindows(VirtualBench& bench) : state_(std::make_unique<State>(bench)) {}

ModuleWindows::~ModuleWindows() { destroy(); }

bool ModuleWindows::create(void* instance, void* icon) {
    // Starts from an empty state, so a repeated create() replaces the windows instead of adding to
    // them.
    destroy();
    HINSTANCE hinstance = static_cast<HINSTANCE>(instance);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = hinstance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = kClassName;
    // The class stays registered after destroy(), so a later create() or a second ModuleWindows
    // finds it there and uses it.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

    State& s = *state_;
    s.font = make_font(L"\uAD74\uB9BC", 9);  // the main dialog's face, 9 points
    s.mono = make_font(L"Courier New", 8);
    // Fonts come before the windows, whose controls receive them during WM_CREATE. destroy() copes
    // with whichever of these steps was reached.
    if (s.font == nullptr || s.mono == nullptr || !sign_in(&s)) {
        destroy();
        return false;
    }

    // No WS_VISIBLE, so the windows start hidden, and no sizing border, because the controls have
    // fixed positions. AdjustWindowRectEx adds the frame and caption to the client size.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT r{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&r, style, FALSE, 0);
    for (std::size_t i = 0; i < s.bench.module_count(); ++i) {
        auto w = std::make_unique<ModuleWindow>();
        w->owner = &s;
        w->bench = &s.bench;
        w->index = i;
        const std::wstring title = L"Kestrum virtual module " + widen(product_label(s.bench.product_id(i)));
        ModuleWindow* raw = w.get();
        // In the list before its window exists, so that destroy() finds it if creation fails. The
        // list holds pointers, so the address given to the window stays valid as the list grows.
        s.windows.push_back(std::move(w));
        if (CreateWindowExW(0, kClassName, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                            r.bottom - r.top, nullptr, nullptr, hinstance, raw) == nullptr) {
            destroy();
            return false;
        }
        SendMessageW(raw->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        SendMessageW(raw->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
    return true;
}

// Kept in the state for the refresh timer if the dialog is not visible yet. destroy() does not
// clear it, so windows from a later create() use it too.
void ModuleWindows::place_beside(std::function<void*()> main_dialog) {
    state_->main_dialog = std::move(main_dialog);
    for (const auto& w : state_->windows) {
        if (w->hwnd != nullptr) place_when_main_dialog_shows(*w);
    }
}

void* ModuleWindows::window(std::size_t index) const {
    return index < state_->windows.size() ? state_->windows[index]->hwnd : nullptr;
}

// Also clears up after a partly failed create() and may be called repeatedly. It must run on the
// thread that created the windows, since DestroyWindow refuses another thread's. Order matters:
// WM_DESTROY still writes to the ModuleWindow objects, so they are freed after their windows, and
// the fonts go last because the controls use them.
void ModuleWindows::destroy() {
    State& s = *state_;
    for (const auto& w : s.windows) {
        if (w->hwnd != nullptr) DestroyWindow(w->hwnd);
    }
    s.windows.clear();
    sign_out(&s);
    if (s.font != nullptr) DeleteObject(s.font);
    if (s.mono != nullptr) DeleteObject(s.mono);
    s.font = nullptr;
    s.mono = nullptr;
}

}  // namespace kestrum::sim
