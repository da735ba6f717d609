// Input reports of the virtual module reaching the main dialog's status bar.
#include <gtest/gtest.h>

#include "dialog_fixture.h"
#include "input/usb_in.h"
#include "sim/raw_input_virtual.h"
#include "sim/virtual_module.h"

TEST(MainDialogInput, EachReportReplacesTheLineWithARunningCount) {
    kestrum::sim::VirtualBench bench;
    bench.add_module(0x0261);
    bench.add_module(0x0289);
    kestrum::VirtualRawInput service(bench);
    kestrum::raw_input_platform_select(&service);
    const std::int32_t saved_count = usb_in_count;
    usb_in_count = 0;

    {
        CTestableDlg dlg;
        ASSERT_TRUE(dlg.Create(CKestrumDlg::IDD));
        HWND bar = dlg.m_statusBar.m_hWnd;
        EXPECT_EQ(service.target(), reinterpret_cast<kestrum::WindowHandle>(dlg.m_hWnd));

        bench.set_input_lines(0, 0x0F);
        pump();
        EXPECT_EQ(status_text(bar, 1), L" pID:261, Status:00, Button:0F, Mask:FF, Count:0 ");

        bench.set_input_lines(1, 0xA5);  // another module: nothing filters by product ID
        pump();
        EXPECT_EQ(status_text(bar, 1), L" pID:289, Status:00, Button:A5, Mask:FF, Count:1 ");
        EXPECT_EQ(status_text(bar, 0), L" INPUT");
        EXPECT_EQ(service.held(), 0u);

        // Minimised, the dialog still takes every report.
        ::ShowWindow(dlg.m_hWnd, SW_MINIMIZE);
        pump();
        bench.set_input_lines(0, 0x01);
        pump();
        EXPECT_EQ(status_text(bar, 1), L" pID:261, Status:00, Button:01, Mask:FF, Count:2 ");
        dlg.DestroyWindow();
    }

    kestrum::raw_input_platform_select(nullptr);
    usb_in_count = saved_count;
}
