// Message-map dispatch, without windows: RouteMessage finds the entry and calls the
// handler with the message's own arguments.
#include "framework/framework.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr UINT kBaseMessage = WM_APP + 1;
constexpr UINT kDerivedMessage = WM_APP + 2;
constexpr UINT kSharedMessage = WM_APP + 3;
constexpr UINT kButton = 1001;
constexpr UINT kCommand = 2000;

class CBaseProbe : public CWnd {
public:
    std::vector<std::string> calls;
    WPARAM last_w = 0;
    LPARAM last_l = 0;

    afx_msg LRESULT OnBaseMessage(WPARAM w, LPARAM l) {
        calls.push_back("base");
        last_w = w;
        last_l = l;
        return 11;
    }
    afx_msg LRESULT OnSharedInBase(WPARAM, LPARAM) {
        calls.push_back("shared in base");
        return 12;
    }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CBaseProbe, CWnd)
    ON_MESSAGE(kBaseMessage, &CBaseProbe::OnBaseMessage)
    ON_MESSAGE(kSharedMessage, &CBaseProbe::OnSharedInBase)
END_MESSAGE_MAP()

class CDerivedProbe : public CBaseProbe {
public:
    HCURSOR drag_icon = reinterpret_cast<HCURSOR>(static_cast<INT_PTR>(0x1234));

    afx_msg void OnPaint() { calls.push_back("paint"); }
    afx_msg HCURSOR OnQueryDragIcon() {
        calls.push_back("drag icon");
        return drag_icon;
    }
    afx_msg LRESULT OnDerivedMessage(WPARAM w, LPARAM l) {
        calls.push_back("derived");
        last_w = w;
        last_l = l;
        return 21;
    }
    afx_msg LRESULT OnSharedInDerived(WPARAM, LPARAM) {
        calls.push_back("shared in derived");
        return 22;
    }
    afx_msg void OnButtonClicked() { calls.push_back("clicked"); }
    afx_msg void OnCommandRun() { calls.push_back("command"); }
    afx_msg void OnTimer(UINT_PTR id) { calls.push_back("timer " + std::to_string(id)); }
    afx_msg void OnDestroy() { calls.push_back("destroy"); }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDerivedProbe, CBaseProbe)
    ON_WM_PAINT()
    ON_MESSAGE(kDerivedMessage, &CDerivedProbe::OnDerivedMessage)
    ON_WM_QUERYDRAGICON()
    ON_MESSAGE(kSharedMessage, &CDerivedProbe::OnSharedInDerived)
    ON_BN_CLICKED(kButton, &CDerivedProbe::OnButtonClicked)
    ON_COMMAND(kCommand, &CDerivedProbe::OnCommandRun)
    ON_WM_TIMER()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

LPARAM fake_control() { return static_cast<LPARAM>(0x4000); }

}  // namespace

TEST(MessageMap, CallsTheHandlerWithTheMessagesArguments) {
    CDerivedProbe probe;
    LRESULT result = -1;
    // Values that would show a swap or a truncation of either argument.
    const WPARAM w = static_cast<WPARAM>(0x1122334455667788ull & ~WPARAM{0});
    const LPARAM l = static_cast<LPARAM>(-2);
    ASSERT_TRUE(probe.RouteMessage(kDerivedMessage, w, l, &result));
    EXPECT_EQ(result, 21);
    EXPECT_EQ(probe.last_w, w);
    EXPECT_EQ(probe.last_l, l);
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"derived"}));
}

TEST(MessageMap, UnmappedMessagesGoOnToTheBaseMapAndThenNowhere) {
    CDerivedProbe probe;
    LRESULT result = -1;
    ASSERT_TRUE(probe.RouteMessage(kBaseMessage, 5, 6, &result));
    EXPECT_EQ(result, 11);
    EXPECT_EQ(probe.last_w, 5u);
    EXPECT_EQ(probe.last_l, 6);

    result = -1;
    EXPECT_FALSE(probe.RouteMessage(WM_APP + 99, 0, 0, &result));
    EXPECT_EQ(result, -1);  // untouched
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"base"}));
}

TEST(MessageMap, TheMostDerivedEntryWins) {
    CDerivedProbe derived;
    LRESULT result = 0;
    ASSERT_TRUE(derived.RouteMessage(kSharedMessage, 0, 0, &result));
    EXPECT_EQ(result, 22);
    CBaseProbe base;
    ASSERT_TRUE(base.RouteMessage(kSharedMessage, 0, 0, &result));
    EXPECT_EQ(result, 12);
    // The base object knows nothing of the derived class's entries.
    EXPECT_FALSE(base.RouteMessage(kDerivedMessage, 0, 0, &result));
}

TEST(MessageMap, PaintAndDragIconEntries) {
    CDerivedProbe probe;
    LRESULT result = -1;
    ASSERT_TRUE(probe.RouteMessage(WM_PAINT, 0, 0, &result));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(probe.RouteMessage(WM_QUERYDRAGICON, 0, 0, &result));
    EXPECT_EQ(result, reinterpret_cast<LRESULT>(probe.drag_icon));
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"paint", "drag icon"}));
}

TEST(MessageMap, TimerAndDestroyEntries) {
    CDerivedProbe probe;
    LRESULT result = -1;
    // The timer's ID in all its width.
    const UINT_PTR id = static_cast<UINT_PTR>(0x8000000000000007ull & ~UINT_PTR{0});
    ASSERT_TRUE(probe.RouteMessage(WM_TIMER, id, 0, &result));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(probe.RouteMessage(WM_DESTROY, 0, 0, &result));
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"timer " + std::to_string(id), "destroy"}));
    CBaseProbe base;  // maps neither
    EXPECT_FALSE(base.RouteMessage(WM_TIMER, 1, 0, &result));
    EXPECT_FALSE(base.RouteMessage(WM_DESTROY, 0, 0, &result));
}

TEST(MessageMap, CommandEntriesMatchIdAndNotification) {
    struct Case {
        const char* name;
        WPARAM wParam;
        LPARAM lParam;
        const char* handler;  // nullptr: no entry matches
    } cases[] = {
        {"button click", MAKEWPARAM(kButton, BN_CLICKED), fake_control(), "clicked"},
        {"another notification of the button", MAKEWPARAM(kButton, BN_SETFOCUS), fake_control(), nullptr},
        {"click of another button", MAKEWPARAM(kButton + 1, BN_CLICKED), fake_control(), nullptr},
        {"menu command", MAKEWPARAM(kCommand, 0), 0, "command"},
        {"accelerator command", MAKEWPARAM(kCommand, 1), 0, "command"},
        {"button with the command's ID", MAKEWPARAM(kCommand, BN_CLICKED), fake_control(), "command"},
        {"control notification 1 is no accelerator", MAKEWPARAM(kCommand, 1), fake_control(), nullptr},
        {"edit change with the command's ID", MAKEWPARAM(kCommand, EN_CHANGE), fake_control(), nullptr},
    };
    for (const Case& c : cases) {
        CDerivedProbe probe;
        LRESULT result = -1;
        const bool handled = probe.RouteMessage(WM_COMMAND, c.wParam, c.lParam, &result);
        EXPECT_EQ(handled, c.handler != nullptr) << c.name;
        if (c.handler != nullptr) {
            EXPECT_EQ(result, 0) << c.name;
            ASSERT_EQ(probe.calls.size(), 1u) << c.name;
            EXPECT_EQ(probe.calls[0], c.handler) << c.name;
        } else {
            EXPECT_TRUE(probe.calls.empty()) << c.name;
        }
    }
}

// The same property the compile test proves, as traits.
static_assert(
    kestrum::fw::handler_fits<CDerivedProbe, decltype(&CDerivedProbe::OnDerivedMessage), LRESULT(WPARAM, LPARAM)>());
static_assert(
    kestrum::fw::handler_fits<CDerivedProbe, decltype(&CBaseProbe::OnBaseMessage), LRESULT(WPARAM, LPARAM)>());
static_assert(!kestrum::fw::handler_fits<CDerivedProbe, decltype(&CDerivedProbe::OnPaint), LRESULT(WPARAM, LPARAM)>());
static_assert(!kestrum::fw::handler_fits<CBaseProbe, decltype(&CDerivedProbe::OnPaint), void()>(),
              "a derived class's member is no handler of its base");
static_assert(!kestrum::fw::handler_fits<CDerivedProbe, int, void()>());
