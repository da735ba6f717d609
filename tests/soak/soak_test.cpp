// A long run of the main dialog beside the virtual module's windows, in one process:
// thousands of random clicks, list selections, time-edit texts and input reports, with
// unplugs and failing writes mixed in (from the bench and from the module windows' own
// check boxes).
//
// Along the way every click must show the call and the result that a model of the module
// layer, kept apart from the program, predicts; every input report the module sends must
// reach the status bar; every device handle opened must be closed again. At the end the
// process holds no more kernel handles, GDI or USER objects than after the warm-up, and
// the dialog still answers.
//
// KESTRUM_SOAK_ACTIONS sets the number of actions (default 2000); KESTRUM_SOAK_SEED
// replays a run. The seed is printed with every failure.
#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "input/usb_in.h"
#include "module/usb_io_internal.h"
#include "sim/hid_virtual.h"
#include "sim/simulate_option.h"
#include "sim/raw_input_virtual.h"
#include "platform/forwarding_hid.h"
#include "tests/support/process_resources.h"
#include "sim/module_window.h"
#include "sim/virtual_module.h"
#include "tests/app/dialog_fixture.h"

CWinApp theTestApp;

namespace {

// --- What the dialog offers -----------------------------------------------------------

// The product list in list order, with the product ID each item stands for.
struct Item {
    const wchar_t* text;
    unsigned product_id;
};
constexpr Item kItems[] = {
    {L"261", 0x261}, {L"262", 0x262}, {L"263", 0x263}, {L"264", 0x264}, {L"265", 0x265}, {L"266", 0x266},
    {L"267", 0x267}, {L"268", 0x268}, {L"269", 0x269}, {L"281", 0x281}, {L"282", 0x282}, {L"283", 0x283},
    {L"284", 0x284}, {L"285", 0x285}, {L"286", 0x286}, {L"287", 0x287}, {L"289", 0x289},
};
constexpr int kItemCount = static_cast<int>(sizeof kItems / sizeof kItems[0]);

enum class Kind { Output, Blink, Search, InputRequest, OutputReset };
struct Button {
    int id;
    Kind kind;
    int code;  // Output: the output code; Blink: the output number
};
constexpr Button kButtons[] = {
    {IDC_HIGH1, Kind::Output, 1},
    {IDC_HIGH2, Kind::Output, 2},
    {IDC_HIGH3, Kind::Output, 3},
    {IDC_HIGH4, Kind::Output, 4},
    {IDC_LOW1, Kind::Output, -1},
    {IDC_LOW2, Kind::Output, -2},
    {IDC_LOW3, Kind::Output, -3},
    {IDC_LOW4, Kind::Output, -4},
    {IDC_BLINK1, Kind::Blink, 1},
    {IDC_BLINK2, Kind::Blink, 2},
    {IDC_BLINK3, Kind::Blink, 3},
    {IDC_BLINK4, Kind::Blink, 4},
    {IDC_SEARCH, Kind::Search, 0},
    {IDC_INPUT_REQUEST, Kind::InputRequest, 0},
    {IDC_OUTPUT_RESET, Kind::OutputReset, 0},
};
constexpr int kButtonCount = static_cast<int>(sizeof kButtons / sizeof kButtons[0]);

// The time edits of outputs 1..4 (index 0..3): high time, low time.
constexpr int kHighEdits[4] = {IDC_HIGH_TIME1, IDC_HIGH_TIME2, IDC_HIGH_TIME3, IDC_HIGH_TIME4};
constexpr int kLowEdits[4] = {IDC_LOW_TIME1, IDC_LOW_TIME2, IDC_LOW_TIME3, IDC_LOW_TIME4};

std::wstring hex_upper(unsigned value) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

// A typed number as the dialog reads it: decimal, white space and one sign first, up to
// the first other character, saturated at the 32-bit range.
std::int32_t typed_number(const std::wstring& text) {
    return static_cast<std::int32_t>(std::wcstol(text.c_str(), nullptr, 10));
}

std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) {
        if (c >= 0x20 && c < 0x7F) {
            s.push_back(static_cast<char>(c));
        } else {
            char escaped[12];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            s += escaped;
        }
    }
    return s;
}

// --- The model ------------------------------------------------------------------------

// One module as the module layer and the bench must see it.
struct ModuleModel {
    unsigned product_id = 0;
    std::size_t index = 0;  // on the bench
    bool attached = true;
    bool fail_writes = false;
    std::uint8_t lines = 0;
    bool status = false;       // the slot's status word
    bool handle_open = false;  // the slot holds a handle
    bool handle_live = false;  // ... opened since the module was last plugged in
};

struct Expected {
    std::wstring call;
    std::wstring result;
};

class Model {
public:
    ModuleModel modules[2];
    std::uint64_t reports_sent = 0;
    int last_sender = -1;  // index into modules
    std::uint8_t last_lines = 0;
    int selection = -1;
    std::wstring high[4] = {L"5", L"5", L"5", L"5"};
    std::wstring low[4] = {L"5", L"5", L"5", L"5"};

    unsigned selected_product() const { return selection < 0 ? 0u : kItems[selection].product_id; }

    ModuleModel* module_for(unsigned product_id) {
        for (auto& m : modules) {
            if (m.product_id == product_id) return &m;
        }
        return nullptr;
    }

    int open_handles() const {
        int n = 0;
        for (const auto& m : modules) n += m.handle_open;
        return n;
    }

    void set_lines(ModuleModel& m, std::uint8_t lines) {
        const bool changed = lines != m.lines;
        m.lines = lines;
        if (changed && m.attached) report(m);
    }
    void send(ModuleModel& m) {
        if (m.attached) report(m);
    }
    void set_attached(ModuleModel& m, bool attached) {
        if (m.attached && !attached) m.handle_live = false;  // an unplug kills the open handle
        m.attached = attached;
    }

    Expected click(const Button& b) {
        const unsigned pid = selected_product();
        Expected e;
        switch (b.kind) {
        case Kind::Output:
            e.call = L"usb_io_output(0x" + hex_upper(pid) + L",0," + std::to_wstring(b.code) + L",0,0,0);";
            break;
        case Kind::Blink: {
            const auto h = static_cast<std::uint32_t>(typed_number(high[b.code - 1]));
            const auto l = static_cast<std::uint32_t>(typed_number(low[b.code - 1]));
            std::wstring blink = hex_upper((h * 16u + l) & 0xFFu);
            if (blink.size() < 2) blink.insert(blink.begin(), L'0');
            e.call =
                L"usb_io_output(0x" + hex_upper(pid) + L",0x" + blink + L"," + std::to_wstring(b.code) + L",0,0,0);";
            break;
        }
        case Kind::Search:
            e.call = L"usb_io_init(0x" + hex_upper(pid) + L");";
            break;
        case Kind::InputRequest:
            e.call = L"usb_in_request(0x" + hex_upper(pid) + L");";
            break;
        case Kind::OutputReset:
            e.call = L"usb_io_reset(0x" + hex_upper(pid) + L");";
            break;
        }

        ModuleModel* m = module_for(pid);
        if (b.kind == Kind::Search) {
            if (pid == 0) {
                e.result = L"Access denide";
            } else if (m == nullptr || !search(*m)) {
                e.result = L"Device not found";
            } else {
                e.result = pid == 0x261 ? L"0x261" : L"0x289";
            }
            return e;
        }
        const bool written = m != nullptr && command(*m);
        if (written && b.kind == Kind::InputRequest) report(*m);  // the module answers at once
        e.result = written ? L"True" : L"False";
        return e;
    }

private:
    // The search closes the slot's handle and opens the module's interface if it is listed.
    static bool search(ModuleModel& m) {
        m.status = m.attached;
        m.handle_open = m.attached;
        m.handle_live = m.attached;
        return m.status;
    }
    // One report to the module: a search first while the status word is 0; a failed write
    // clears the status word and leaves the handle for the next search to close.
    static bool command(ModuleModel& m) {
        if (!m.status) search(m);
        if (m.status && !(m.attached && m.handle_live && !m.fail_writes)) m.status = false;
        return m.status;
    }
    void report(const ModuleModel& m) {
        ++reports_sent;
        last_sender = static_cast<int>(&m - modules);
        last_lines = m.lines;
    }
};

// --- The rig --------------------------------------------------------------------------

// Forwards to the virtual module's seam and keeps the most handles the bench ever held.
class WatchingHid final : public kestrum::ForwardingHid {
public:
    explicit WatchingHid(kestrum::VirtualHid& inner) : ForwardingHid(inner), bench_(inner.bench()) {}
    kestrum::HidHandle open_device(const char* path) override {
        const kestrum::HidHandle handle = ForwardingHid::open_device(path);
        peak_handles = std::max(peak_handles, bench_.open_handles());
        return handle;
    }

    int peak_handles = 0;

private:
    kestrum::sim::VirtualBench& bench_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

struct Counts {
    kestrum::test_support::ResourceCount handles, gdi, user;
};

Counts count_resources() {
    return {kestrum::test_support::kernel_handles(), kestrum::test_support::gdi_objects(),
            kestrum::test_support::user_objects()};
}

class Soak : public testing::Test {
protected:
    void SetUp() override {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
        ::InitCommonControlsEx(&controls);

        kestrum::populate_bench(bench_, {0x0261, 0x0289});
        model_.modules[0].product_id = 0x261;
        model_.modules[0].index = bench_.find_module(0x0261);
        model_.modules[1].product_id = 0x289;
        model_.modules[1].index = bench_.find_module(0x0289);

        kestrum::usb_io_clear_state();
        kestrum::hid_platform_select(&watching_);
        kestrum::raw_input_platform_select(&raw_input_);
        saved_count_ = usb_in_count;
        usb_in_count = 0;
        // As the program does: the module windows first, then the main dialog.
        ASSERT_TRUE(windows_.create(::GetModuleHandleW(nullptr), nullptr));
        ASSERT_TRUE(dlg_.Create(CKestrumDlg::IDD));
        windows_.place_beside([this]() -> void* { return dlg_.m_hWnd; });
        pump();
    }
    void TearDown() override {
        if (dlg_.m_hWnd != nullptr) dlg_.DestroyWindow();
        windows_.destroy();
        pump();
        kestrum::hid_platform_select(nullptr);
        kestrum::raw_input_platform_select(nullptr);
        kestrum::usb_io_clear_state();
        usb_in_count = saved_count_;
    }

    HWND item(int id) { return ::GetDlgItem(dlg_.m_hWnd, id); }
    HWND vm(const ModuleModel& m, int id) { return ::GetDlgItem(static_cast<HWND>(windows_.window(m.index)), id); }
    static void click(HWND button) { ::SendMessageW(button, BM_CLICK, 0, 0); }
    static bool checked(HWND box) { return ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

    std::wstring random_time_text() {
        static const wchar_t garbage[] = L" \t+-0123456789abcxyzXYZ.,%#\u00E9\uD55C";
        const int garbage_size = static_cast<int>(sizeof garbage / sizeof garbage[0]) - 1;
        std::wstring text;
        switch (pick(6)) {
        case 0:
        case 1:
            text = std::to_wstring(pick(21));
            break;  // the usual range, and a little beyond
        case 2:
            text = std::to_wstring(pick(100000));
            break;  // large numbers
        case 3:
            break;  // empty
        case 4: {   // longer than any 32-bit number
            if (pick(3) == 0) text = L"-";
            const int length = 11 + pick(290);
            for (int i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(L'0' + pick(10)));
            break;
        }
        default: {
            const int length = 1 + pick(12);
            for (int i = 0; i < length; ++i) text.push_back(garbage[pick(garbage_size)]);
            break;
        }
        }
        return text;
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    // One random action; `what` describes it, `problem` collects what went wrong.
    void act(std::string* what, std::string* problem) {
        std::ostringstream say;
        const int roll = pick(100);
        if (roll < 36) {
            const Button& b = kButtons[pick(kButtonCount)];
            const Expected e = model_.click(b);
            click(item(b.id));
            say << "click " << b.id << " with product 0x" << std::hex << model_.selected_product();
            const std::wstring call = window_text(item(IDC_FUNCTION_CALL));
            const std::wstring result = window_text(item(IDC_RETURN_VALUE));
            if (call != e.call) {
                *problem += "box 1026 shows \"" + narrow(call) + "\", expected \"" + narrow(e.call) + "\"; ";
            }
            if (result != e.result) {
                *problem += "box 1027 shows \"" + narrow(result) + "\", expected \"" + narrow(e.result) + "\"; ";
            }
        } else if (roll < 46) {
            int index = -1;
            const int r = pick(10);
            if (r < 5) {
                index = r < 3 ? 0 : kItemCount - 1;  // the two modules on the bench
            } else if (r < 9) {
                index = pick(kItemCount);
            }
            ::SendMessageW(item(IDC_COMBO_PRODUCT_ID), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
            model_.selection = index;
            say << "select " << (index < 0 ? std::string("nothing") : narrow(kItems[index].text));
        } else if (roll < 60) {
            const int output = pick(4);
            const bool high = chance(0.5);
            const std::wstring text = random_time_text();
            ::SetWindowTextW(item(high ? kHighEdits[output] : kLowEdits[output]), text.c_str());
            (high ? model_.high : model_.low)[output] = text;
            say << (high ? "high" : "low") << " time " << output + 1 << " := \"" << narrow(text) << "\"";
        } else if (roll < 68) {
            ModuleModel& m = model_.modules[pick(2)];
            const auto lines = static_cast<std::uint8_t>(chance(0.2) ? m.lines : pick(256));
            bench_.set_input_lines(m.index, lines);
            model_.set_lines(m, lines);
            say << "bench: lines of " << std::hex << m.product_id << " := " << int(lines);
        } else if (roll < 78) {
            ModuleModel& m = model_.modules[pick(2)];
            bench_.send_input_report(m.index);
            model_.send(m);
            say << "bench: " << std::hex << m.product_id << " sends a report";
        } else if (roll < 82) {
            ModuleModel& m = model_.modules[pick(2)];
            const bool attached = chance(0.75);
            bench_.set_attached(m.index, attached);
            model_.set_attached(m, attached);
            say << "bench: " << std::hex << m.product_id << (attached ? " plugged in" : " unplugged");
        } else if (roll < 86) {
            ModuleModel& m = model_.modules[pick(2)];
            const bool fail = chance(0.25);
            bench_.set_fail_writes(m.index, fail);
            m.fail_writes = fail;
            say << "bench: " << std::hex << m.product_id << (fail ? " fails writes" : " takes writes");
        } else {
            // The module window's own check boxes; a box may lag behind the bench until the
            // window's next refresh, and a click turns over what the box shows.
            ModuleModel& m = model_.modules[pick(2)];
            const int r = pick(14);
            if (r < 10) {
                const int line = pick(8);
                std::uint8_t lines = 0;
                for (int n = 0; n < 8; ++n) {
                    if (checked(vm(m, IDC_VM_INPUT0 + n)) != (n == line)) {
                        lines = static_cast<std::uint8_t>(lines | (1u << n));
                    }
                }
                click(vm(m, IDC_VM_INPUT0 + line));
                model_.set_lines(m, lines);
                say << "window " << std::hex << m.product_id << ": input switch " << line;
            } else if (r < 12) {
                const bool attached = !checked(vm(m, IDC_VM_ATTACHED));
                click(vm(m, IDC_VM_ATTACHED));
                model_.set_attached(m, attached);
                say << "window " << std::hex << m.product_id << ": Attached " << (attached ? "on" : "off");
            } else {
                const bool fail = !checked(vm(m, IDC_VM_FAIL_WRITES));
                click(vm(m, IDC_VM_FAIL_WRITES));
                m.fail_writes = fail;
                say << "window " << std::hex << m.product_id << ": Fail writes " << (fail ? "on" : "off");
            }
        }
        *what = say.str();

        for (const ModuleModel& m : model_.modules) {
            std::ostringstream bad;
            if (bench_.attached(m.index) != m.attached) bad << "attached is " << bench_.attached(m.index) << "; ";
            if (bench_.fail_writes(m.index) != m.fail_writes) {
                bad << "fail writes is " << bench_.fail_writes(m.index) << "; ";
            }
            if (bench_.input_lines(m.index) != m.lines) {
                bad << "input lines are " << std::hex << int(bench_.input_lines(m.index)) << ", expected "
                    << int(m.lines) << "; ";
            }
            if (!bad.str().empty()) *problem += "module " + narrow(hex_upper(m.product_id)) + ": " + bad.str();
        }
        if (bench_.input_reports_sent() != model_.reports_sent) {
            *problem += "the bench sent " + std::to_string(bench_.input_reports_sent()) + " input reports, expected " +
                        std::to_string(model_.reports_sent) + "; ";
        }
        if (bench_.open_handles() != model_.open_handles()) {
            *problem += "device handles open: " + std::to_string(bench_.open_handles()) + ", expected " +
                        std::to_string(model_.open_handles()) + "; ";
        }
    }

    // After the queue was served: the status bar shows the last report with its count.
    std::string check_input_line() {
        const std::wstring line = status_text(dlg_.m_statusBar.m_hWnd, 1);
        if (model_.reports_sent == 0) {
            return line.empty() ? "" : "input line \"" + narrow(line) + "\" before any report; ";
        }
        const ModuleModel& m = model_.modules[model_.last_sender];
        const std::wstring head = L" pID:" + hex_upper(m.product_id) + L", Status:";
        std::wstring lines = hex_upper(model_.last_lines);
        if (lines.size() < 2) lines.insert(lines.begin(), L'0');
        const std::wstring tail = L", Button:" + lines + L", Mask:FF, Count:" +
                                  std::to_wstring(static_cast<long long>(model_.reports_sent) - 1) + L" ";
        const bool status_ok = line.size() == head.size() + 2 + tail.size() && std::iswxdigit(line[head.size()]) &&
                               std::iswxdigit(line[head.size() + 1]) && !std::iswlower(line[head.size()]) &&
                               !std::iswlower(line[head.size() + 1]);
        if (line.compare(0, head.size(), head) == 0 && status_ok &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            return "";
        }
        return "input line \"" + narrow(line) + "\", expected \"" + narrow(head) + "??" + narrow(tail) + "\"; ";
    }

    kestrum::sim::VirtualBench bench_;
    kestrum::VirtualHid hid_{bench_, /*real_pauses=*/false};
    WatchingHid watching_{hid_};
    kestrum::VirtualRawInput raw_input_{bench_};
    kestrum::sim::ModuleWindows windows_{bench_};
    CTestableDlg dlg_;
    std::int32_t saved_count_ = 0;
    Model model_;
    std::mt19937_64 rng_;
};

TEST_F(Soak, RandomActionsWithFaultsKeepEveryInvariant) {
    const std::uint64_t seed =
        env_number("KESTRUM_SOAK_SEED", std::random_device{}() ^ static_cast<std::uint64_t>(::GetTickCount64()));
    const std::uint64_t actions = std::max<std::uint64_t>(env_number("KESTRUM_SOAK_ACTIONS", 2000), 10);
    const std::uint64_t warm_up = std::clamp<std::uint64_t>(actions / 5, 5, 1000);
    rng_.seed(seed);
    std::ostringstream replay;
    replay << "replay with KESTRUM_SOAK_SEED=" << seed << " KESTRUM_SOAK_ACTIONS=" << actions;
    SCOPED_TRACE(replay.str());

    const auto start = std::chrono::steady_clock::now();
    std::deque<std::string> recent;  // the last actions, for the failure message
    auto history = [&recent] {
        std::string text;
        for (const auto& r : recent) text += "\n    " + r;
        return text;
    };
    Counts warm{};
    Counts middle{};
    const std::uint64_t middle_at = warm_up + (actions - warm_up) / 2;
    int since_pump = 0;
    for (std::uint64_t i = 0; i < actions; ++i) {
        std::string what;
        std::string problem;
        act(&what, &problem);
        recent.push_back("#" + std::to_string(i) + " " + what);
        if (recent.size() > 12) recent.pop_front();
        if (++since_pump >= 8 || chance(0.7)) {
            pump();
            since_pump = 0;
            problem += check_input_line();
        }
        ASSERT_TRUE(problem.empty()) << "after action #" << i << ": " << problem << "\n  last actions:" << history();
        if (i + 1 == warm_up) {
            pump();
            warm = count_resources();
        }
        if (i + 1 == middle_at) {
            pump();
            middle = count_resources();
        }
    }
    pump();
    ASSERT_EQ(check_input_line(), "") << history();
    const Counts end = count_resources();

    // Every open had its close: at most one handle per module slot, and one more while a
    // search tries an interface.
    EXPECT_LE(watching_.peak_handles, static_cast<int>(bench_.module_count()) + 1);

    // Nothing grew after the warm-up: over the second half of the run by at most the slack,
    // over the whole run by at most twice it. A leak grows all along; what the system makes
    // once, the first time a path is taken (Wine's GDI objects for a redraw, seen appearing
    // after the warm-up), is a step that does not come again.
    const struct {
        const char* name;
        const kestrum::test_support::ResourceCount& before;
        const kestrum::test_support::ResourceCount& middle;
        const kestrum::test_support::ResourceCount& after;
        long slack;
    } resources[] = {
        {"kernel handles", warm.handles, middle.handles, end.handles, 8},
        {"GDI objects", warm.gdi, middle.gdi, end.gdi, 8},
        {"USER objects", warm.user, middle.user, end.user, 4},
    };
    for (const auto& r : resources) {
        if (r.before.count < 0 || r.middle.count < 0 || r.after.count < 0) {
            std::printf("[ SKIPPED  ] %s: %s\n", r.name, r.after.how.c_str());
            continue;
        }
        std::printf("[ COUNTED  ] %s: %ld after %llu actions, %ld after %llu, %ld after %llu (%s)\n", r.name,
                    r.before.count, static_cast<unsigned long long>(warm_up), r.middle.count,
                    static_cast<unsigned long long>(middle_at), r.after.count, static_cast<unsigned long long>(actions),
                    r.after.how.c_str());
        EXPECT_LE(r.after.count, r.middle.count + r.slack)
            << r.name << " grew over the second half of the run (" << r.after.how << ")";
        EXPECT_LE(r.after.count, r.before.count + 2 * r.slack)
            << r.name << " grew over the run (" << r.after.how << ")";
    }

    // The dialog still answers: from another thread while this one serves its queue, and
    // with the call and result of a last click.
    std::atomic<bool> answered{false};
    std::atomic<bool> done{false};
    HWND dialog = dlg_.m_hWnd;
    std::thread asker([&] {
        DWORD_PTR reply = 0;
        answered = ::SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &reply) != 0;
        done = true;
    });
    const auto asked = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) {
        pump();
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    asker.join();
    EXPECT_TRUE(answered) << "WM_NULL from another thread got no answer";

    ::SendMessageW(item(IDC_COMBO_PRODUCT_ID), CB_SETCURSEL, 0, 0);
    model_.selection = 0;
    const Expected last = model_.click(kButtons[12]);  // Search, for 261
    click(item(IDC_SEARCH));
    EXPECT_EQ(window_text(item(IDC_FUNCTION_CALL)), last.call);
    EXPECT_EQ(window_text(item(IDC_RETURN_VALUE)), last.result);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ SOAK     ] %llu actions in %.1f s, seed %llu: %llu input reports, %d device handles at most\n",
                static_cast<unsigned long long>(actions), seconds, static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(model_.reports_sent), watching_.peak_handles);
}

}  // namespace
