// The Linux back end: presented paths and collection filtering on made-up enumeration
// records, and the back end itself on this machine.
#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#include "tests/support/hidraw.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstring>
#include <string>
#include <vector>

#include "input/usb_in.h"
#include "module/usb_io_internal.h"
#include "platform/hid_linux.h"

namespace kestrum::test {
namespace {

using Strings = std::vector<std::string>;

// Feeds made-up enumeration records to the Linux back end and checks the paths it presents, the
// nodes and identities read back from those paths, and the nodes it picks for input. One more test
// decodes a raw read, and the last ones, built only with KESTRUM_HAVE_HIDAPI, call the real back
// end and skip where the machine or user would spoil the result. This helper fills one record; its
// interface number defaults to 0, which a path shows as mi_00, while -1 means the bus has none.
HidEnumRecord record(const char* node, std::uint16_t vid, std::uint16_t pid, std::uint16_t page, std::uint16_t usage,
                     int interface_number = 0) {
    HidEnumRecord r;
    r.node = node;
    r.vendor_id = vid;
    r.product_id = pid;
    r.usage_page = page;
    r.usage = usage;
    r.interface_number = interface_number;
    return r;
}

// Each path has to work in both directions: it contains the vendor and product patterns that the
// module search looks for, and hid_linux_node cuts it back to the bare node.
TEST(HidLinuxPaths, a_module_node_is_presented_so_the_search_finds_it) {
    const std::uint16_t ids[] = {0x261, 0x269, 0x26A, 0x26F, 0x281, 0x289, 0x28F};
    for (const std::uint16_t id : ids) {
        const std::string path = hid_linux_interface_path(record("/dev/hidraw7", 0x10F7, id, 0xFF02, 0x80));
        EXPECT_NE(path.find(kUsbIoVendorPattern), std::string::npos) << path;
        EXPECT_NE(path.find(usb_io_product_pattern(id).text), std::string::npos) << path;
        EXPECT_EQ(hid_linux_node(path), "/dev/hidraw7");
    }
    // The exact form matters too: IDs are four lower-case hex digits, so 0x261 becomes 0261, and
    // interface 1 becomes mi_01.
    EXPECT_EQ(hid_linux_interface_path(record("/dev/hidraw3", 0x10F7, 0x261, 0xFF02, 0x80, 1)),
              "/dev/hidraw3#vid_10f7&pid_0261&mi_01");
}

TEST(HidLinuxPaths, other_devices_do_not_look_like_modules) {
    // Upper-case digits, another vendor, a product ID of another module.
    const std::string keyboard = hid_linux_interface_path(record("/dev/hidraw0", 0x046D, 0xC31C, 0x0001, 0x06));
    const std::string other = hid_linux_interface_path(record("/dev/hidraw1", 0x10F7, 0x0262, 0xFF02, 0x80));
    EXPECT_EQ(keyboard, "/dev/hidraw0#vid_046d&pid_c31c&mi_00");
    EXPECT_EQ(keyboard.find(kUsbIoVendorPattern), std::string::npos);
    // The vendor is the modules' own here, so the product pattern alone has to tell 0262 from
    // 0261.
    EXPECT_EQ(other.find(usb_io_product_pattern(0x261).text), std::string::npos);
}

// With -1 the whole &mi_ part is left out; no number is made up for it.
TEST(HidLinuxPaths, a_bus_without_interfaces_gets_no_interface_number) {
    HidEnumRecord r = record("/dev/hidraw2", 0x10F7, 0x289, 0xFF02, 0x80, -1);
    EXPECT_EQ(hid_linux_interface_path(r), "/dev/hidraw2#vid_10f7&pid_0289");
}

TEST(HidLinuxPaths, a_node_with_several_collections_is_one_interface) {
    const std::vector<HidEnumRecord> records = {
        record("/dev/hidraw0", 0x046D, 0xC52B, 0x0001, 0x02),
        record("/dev/hidraw0", 0x046D, 0xC52B, 0x000C, 0x01),
        record("/dev/hidraw4", 0x10F7, 0x0261, 0xFF02, 0x80),
        record("", 0x10F7, 0x0262, 0xFF02, 0x80),  // no node: nothing to open
        record("/dev/hidraw1", 0x10F7, 0x0289, 0xFF02, 0x80, 2),
    };
    // Five records give three paths: the two hidraw0 records merge and the one without a node is
    // dropped. The order is that of the records, not of the node names, so hidraw4 stays ahead of
    // hidraw1.
    EXPECT_EQ(hid_linux_interface_paths(records),
              (Strings{"/dev/hidraw0#vid_046d&pid_c52b&mi_00", "/dev/hidraw4#vid_10f7&pid_0261&mi_00",
                       "/dev/hidraw1#vid_10f7&pid_0289&mi_02"}));
}

TEST(HidLinuxInput, reads_the_module_nodes_with_the_module_collection_only) {
    const std::vector<HidEnumRecord> records = {
        record("/dev/hidraw0", 0x046D, 0xC52B, 0x0001, 0x02),  // mouse
        record("/dev/hidraw1", 0x10F7, 0x0261, 0xFF00, 0x80),  // module vendor, other page
        record("/dev/hidraw2", 0x10F7, 0x0261, 0xFF02, 0x01),  // right page, other usage
        record("/dev/hidraw3", 0x10F7, 0x0289, 0xFF02, 0x80),  // a module
        record("/dev/hidraw4", 0x10F7, 0x026A, 0x0001, 0x06),  // second collection below
        record("/dev/hidraw4", 0x10F7, 0x026A, 0xFF02, 0x80),  //   is the module's
        record("/dev/hidraw3", 0x10F7, 0x0289, 0xFF02, 0x80),  // listed twice: read once
        record("/dev/hidraw5", 0x1234, 0x0001, 0xFF02, 0x80),  // another vendor's device
        record("/dev/hidraw6", 0x10F7, 0x0270, 0xFF02, 0x80),  // not a module's product ID
    };
    std::vector<std::string> nodes;
    for (const HidEnumRecord& r : hid_linux_input_nodes(records)) nodes.push_back(r.node);
    // A rejected record must not rule out its node: hidraw4 fails on its first collection and is
    // still taken for its second. Duplicates are therefore judged among the matching records only,
    // which also keeps hidraw3 to one entry.
    EXPECT_EQ(nodes, (Strings{"/dev/hidraw3", "/dev/hidraw4"}));
}

TEST(HidLinuxPaths, the_identity_a_presented_path_names) {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    ASSERT_TRUE(hid_linux_path_identity("/dev/hidraw3#vid_10f7&pid_026a&mi_00", &vendor, &product));
    EXPECT_EQ(vendor, 0x10F7);
    EXPECT_EQ(product, 0x026A);
    // A path without an interface part still names its identity.
    EXPECT_TRUE(hid_linux_path_identity(hid_linux_interface_path(record("/dev/hidraw1", 0x1234, 0xABCD, 0, 0, -1)),
                                        &vendor, &product));
    EXPECT_EQ(product, 0xABCD);
    // These lack, in turn, both IDs, the product ID, two of its four digits, and every digit.
    for (const char* path : {"/dev/hidraw3", "/dev/hidraw3#vid_10f7", "/dev/hidraw3#vid_10f7&pid_26", "#vid_&pid_"}) {
        EXPECT_FALSE(hid_linux_path_identity(path, &vendor, &product)) << path;
    }
}

TEST(HidLinuxInput, a_hidraw_read_is_decoded_as_the_dialog_decodes_raw_input) {
    // hidraw hands over the report without the report ID the module does not use.
    const std::uint8_t read[] = {0x02, 0x89, 0x0A, 0x0F, 0x05, 0x00, 0x00, 0x00};
    // Eight bytes go in and nine come out, because the decoder expects the report ID's place in
    // front. The first two bytes read, 0x02 and 0x89, then decode to pid 0x289.
    const std::vector<std::uint8_t> report = hid_linux_input_report(read, sizeof read);
    ASSERT_EQ(report.size(), 9u);
    usb_in_report decoded{};
    usb_in_decode_report(report.data(), report.size(), &decoded);
    EXPECT_EQ(decoded.pid, 0x289);
    EXPECT_EQ(decoded.status, 0x0A);
    EXPECT_EQ(decoded.button, 0x05);
    EXPECT_EQ(decoded.mask, 0x05);
}

#if defined(KESTRUM_HAVE_HIDAPI)

TEST(HidLinuxSystem, without_hid_devices_nothing_is_found_and_nothing_breaks) {
    if (hidraw_nodes_present()) GTEST_SKIP() << "this machine has hidraw devices";
    std::vector<HidEnumRecord> records;
    std::string error;
    // Finding no device is a successful enumeration with an empty list, not an error.
    EXPECT_TRUE(hid_linux_enumerate(&records, &error)) << error;
    EXPECT_TRUE(records.empty());

    // The module state and the selected platform outlive these calls, so the test starts from a
    // cleared state and resets both at the end for whatever runs next in this process.
    usb_io_clear_state();
    hid_platform_select(&hid_platform_system());
    EXPECT_EQ(usb_io_init(0x261), 0);
    EXPECT_EQ(usb_io_output(0x261, 0, 1, 0, 0, 0), 0);
    EXPECT_EQ(usb_in_request(0x289), 0);
    hid_platform_select(nullptr);
    usb_io_clear_state();
}

TEST(HidLinuxSystem, a_node_that_is_not_there_is_no_permission_problem) {
    HidOpenFailure failure = HidOpenFailure::None;
    std::string error;
    EXPECT_EQ(hid_linux_open("/dev/hidraw-kestrum-absent", &failure, &error), nullptr);
    // A missing node has to stay distinct from a refused one, and the error text must carry both
    // the path and the system's reason.
    EXPECT_EQ(failure, HidOpenFailure::Other);
    EXPECT_NE(error.find("/dev/hidraw-kestrum-absent"), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
}

TEST(HidLinuxSystem, a_node_refused_by_its_mode_is_a_permission_problem) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens whatever it likes";
    // An ordinary file can stand in for a node, since the system checks its mode when it is
    // opened, before any hidraw request could be made.
    const std::string node = scratch_file("hidraw-refused");
    std::FILE* file = std::fopen(node.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // Mode 0 refuses even the file's owner, which is the user running the test.
    ASSERT_EQ(chmod(node.c_str(), 0), 0);

    HidOpenFailure failure = HidOpenFailure::None;
    std::string error;
    EXPECT_EQ(hid_linux_open(node, &failure, &error), nullptr);
    EXPECT_EQ(failure, HidOpenFailure::PermissionDenied);
    EXPECT_NE(error.find(std::strerror(EACCES)), std::string::npos) << error;
    // Removal still works at mode 0, as it depends on the folder's permissions and not the file's.
    std::remove(node.c_str());
}

#endif

}  // namespace
}  // namespace kestrum::test
