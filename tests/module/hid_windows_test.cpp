// The Windows HID seam against the system's SetupAPI. Under Wine the system lists two
// HID interfaces that are not modules (its own mouse and keyboard), so a search must open
// and close both, find nothing and leave no handle behind: neither one of its own (counted
// by a decorator around the seam) nor one of SetupAPI's (counted in the system's handle
// table; GetProcessHandleCount always gives 0 under Wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <setupapi.h>

#include "module/usb_io_internal.h"
#include "platform/forwarding_hid.h"
#include "tests/support/process_resources.h"

namespace kestrum {
namespace {

// Passes every call to the system's seam and counts what it did; pauses are only counted.
class CountingHid final : public ForwardingHid {
public:
    using ForwardingHid::ForwardingHid;

    struct Counts {
        std::vector<std::string> paths;  // every device path read
        std::set<HidHandle> open;        // handles opened and not closed yet
        int opened = 0;
        int closed = 0;
        int lists = 0;
        int lists_released = 0;
        int pauses = 0;
        int writes = 0;
    };
    Counts counts;

    bool open_interface_set(HidInterfaceSet* set) override {
        const bool ok = ForwardingHid::open_interface_set(set);
        counts.lists += ok;
        return ok;
    }
    bool read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) override {
        const bool ok = ForwardingHid::read_detail(set, record, size, path);
        if (ok) counts.paths.push_back(*path);
        return ok;
    }
    void close_interface_set(HidInterfaceSet set) override {
        ++counts.lists_released;
        ForwardingHid::close_interface_set(set);
    }
    HidHandle open_device(const char* path) override {
        const HidHandle handle = ForwardingHid::open_device(path);
        if (handle != kInvalidHandle && handle != kNoHandle) {
            ++counts.opened;
            counts.open.insert(handle);
        }
        return handle;
    }
    void close_device(HidHandle handle) override {
        ++counts.closed;
        counts.open.erase(handle);
        ForwardingHid::close_device(handle);
    }
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override {
        ++counts.writes;
        return ForwardingHid::write_report(handle, data, length);
    }
    void pause(std::uint32_t) override { ++counts.pauses; }
};

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Handles this process holds (under Wine: its entries in the system's handle table).
int handle_count() {
    const kestrum::test_support::ResourceCount handles = kestrum::test_support::kernel_handles();
    if (handles.count < 0) ADD_FAILURE() << handles.how;
    return static_cast<int>(handles.count);
}

class WindowsHidTest : public ::testing::Test {
protected:
    void SetUp() override {
        usb_io_clear_state();
        hid_platform_select(&hid);
        // The first search loads and sets up SetupAPI's own state; count from the second.
        usb_io_search(0x261);
        hid.counts = {};

        const int before = handle_count();
        const HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(probe, nullptr);
        ASSERT_EQ(handle_count(), before + 1) << "the handle count must see every handle opened";
        CloseHandle(probe);
        ASSERT_EQ(handle_count(), before);
    }
    void TearDown() override {
        hid_platform_select(nullptr);
        usb_io_clear_state();
    }
    CountingHid hid{hid_platform_system()};
};

TEST_F(WindowsHidTest, search_opens_and_closes_every_interface_finds_nothing_and_leaves_no_handle) {
    const int before = handle_count();

    EXPECT_EQ(usb_io_init(0x261), 0);

    EXPECT_EQ(handle_count(), before);
    EXPECT_EQ(hid.counts.lists, 1);
    EXPECT_EQ(hid.counts.lists_released, 1);
    EXPECT_EQ(hid.counts.opened, hid.counts.closed);
    EXPECT_TRUE(hid.counts.open.empty());
    EXPECT_EQ(UsbIoHandleTable[0x61], kNoHandle);
    EXPECT_EQ(UsbIoStatusTable[0x61], 0u);
    for (const std::string& path : hid.counts.paths) {
        EXPECT_EQ(path.rfind("\\\\?\\", 0), 0u) << path;
        EXPECT_EQ(path.find("vid_10f7"), std::string::npos) << path;
    }
    if (running_under_wine()) {
        EXPECT_EQ(hid.counts.paths.size(), 2u) << "Wine's mouse and keyboard";
        EXPECT_EQ(hid.counts.opened, 2) << "both open for reading and writing";
    }
}

TEST_F(WindowsHidTest, command_for_a_missing_module_pauses_searches_and_writes_nothing) {
    const int before = handle_count();

    EXPECT_EQ(usb_io_output(0x261, 0, 1, -2, 0, 0), 0);

    EXPECT_EQ(handle_count(), before);
    EXPECT_EQ(hid.counts.pauses, 2);
    EXPECT_EQ(hid.counts.lists, 2);
    EXPECT_EQ(hid.counts.writes, 0);
    EXPECT_TRUE(hid.counts.open.empty());
}

TEST(WindowsHid, detail_record_is_read_only_into_a_record_of_the_reported_size) {
    HidPlatform& system = hid_platform_system();
    HidInterfaceSet set = 0;
    ASSERT_TRUE(system.open_interface_set(&set));
    if (!system.enum_interface(set, 0)) {
        system.close_interface_set(set);
        GTEST_SKIP() << "no HID interface present";
    }
    std::size_t size = 0;
    ASSERT_TRUE(system.detail_size(set, &size));
    ASSERT_GE(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
    std::vector<char> record(size + 16, 'x');
    const char* path = nullptr;

    EXPECT_FALSE(system.read_detail(set, record.data(), size - 1, &path));
    EXPECT_FALSE(system.read_detail(set, record.data(), 2, &path));
    ASSERT_TRUE(system.read_detail(set, record.data(), size, &path));

    EXPECT_EQ(path, record.data() + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
    EXPECT_EQ(std::strlen(path) + 1 + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath), size);
    system.close_interface_set(set);
}

}  // namespace
}  // namespace kestrum
