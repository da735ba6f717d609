// kestrum-gadget's portable part: the command line, the control lines, the module on its
// wire (8-byte reports, no report ID) and the log's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gadget/gadget_module.h"
#include "gadget/options.h"

namespace kestrum::gadget {
namespace {

// ---- The command line ----------------------------------------------------------------------
struct BadArguments {
    const char* name;
    std::vector<std::string> args;
    // Only a part of the message is searched for, so the wording around it may change without
    // breaking the row.
    const char* error_holds;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct. Without it a failure would print the raw bytes of the row.
void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.name; }

class BadArgumentsTest : public ::testing::TestWithParam<BadArguments> {};

TEST_P(BadArgumentsTest, are_refused_with_how_to_write_them) {
    Options options;
    std::string error;
    EXPECT_FALSE(parse_options(GetParam().args, &options, &error));
    // None of the rows has an empty error_holds, so a refusal that leaves the error empty fails
    // here too.
    EXPECT_NE(error.find(GetParam().error_holds), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadArgumentsTest,
    ::testing::Values(
        BadArguments{"no_product", {}, "give the product ID of the module to be"},
        BadArguments{"not_a_product_id", {"2x9"}, "'2x9' is not a product ID: write it as the list does"},
        BadArguments{"outside_the_ranges", {"0x999"}, "0x999 is not a module's product ID"},
        BadArguments{"decimal_is_not_read", {"609"}, "not a module's product ID"},
        BadArguments{"the_same_module_twice", {"261", "0x261"}, "261"},
        BadArguments{"unknown_option", {"--loopback", "261"}, "unknown option '--loopback'"},
        BadArguments{"option_without_value", {"261", "--udc"}, "--udc needs a value"},
        BadArguments{"udc_with_a_path", {"--udc", "/sys/class/udc/x", "261"}, "is not a UDC name"},
        BadArguments{"more_udcs_than_modules", {"--udc", "a", "--udc", "b", "261"}, "more --udc than modules"},
        BadArguments{"unknown_wiring", {"--wire", "cross", "261"}, "--wire is 'loopback'"},
        BadArguments{"serial_for_two_modules", {"--serial", "X", "261", "289"}, "one module's serial"},
        BadArguments{"serial_longer_than_the_host_keeps", {"--serial", std::string(64, 'S'), "261"},
                     "--serial is at most 63 characters (the host keeps no more"},
        BadArguments{"gpio_chip_alone", {"--gpio-chip", "gpiochip0", "261"}, "go together"},
        BadArguments{"gpio_lines_alone", {"--gpio-lines", "1:2", "261"}, "go together"},
        BadArguments{"five_outputs", {"--gpio-chip", "c", "--gpio-lines", "1,2,3,4,5:6", "261"}, "not a list of lines"},
        BadArguments{"a_line_twice", {"--gpio-chip", "c", "--gpio-lines", "1,2:2", "261"}, "not a list of lines"},
        BadArguments{"a_line_not_a_number", {"--gpio-chip", "c", "--gpio-lines", "a:2", "261"}, "not a list of lines"},
        BadArguments{"no_lines", {"--gpio-chip", "c", "--gpio-lines", ":", "261"}, "not a list of lines"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(OptionsTest, reads_modules_udcs_wiring_log_and_lines) {
    Options options;
    std::string error;
    // ASSERT ends the test here if parsing fails, since the checks below would then compare
    // options that were not completely read.
    ASSERT_TRUE(
        parse_options({"--udc", "dummy_udc.1", "--wire", "loopback", "--log", "g.jsonl", "--control", "/run/g.sock",
                       "--no-stdin", "--gpio-chip", "gpiochip0", "--gpio-lines", "17,-,22:5,6", "261", "0x28a"},
                      &options, &error))
        << error;
    // The modules keep the order of the command line, and the spelling with 0x gives the same kind
    // of value as the one without.
    EXPECT_EQ(options.products, (std::vector<ProductId>{0x261, 0x28A}));
    // One UDC for two modules is accepted; only more UDCs than modules is an error.
    EXPECT_EQ(options.udcs, std::vector<std::string>{"dummy_udc.1"});
    EXPECT_TRUE(options.loopback);
    EXPECT_FALSE(options.stdin_control);
    EXPECT_EQ(options.log_path, "g.jsonl");
    EXPECT_EQ(options.control_path, "/run/g.sock");
    // The '-' keeps its place in the list as kNoGpioLine, so 22 stays the third output and does
    // not move up to second.
    EXPECT_EQ(options.gpio_outputs, (std::vector<int>{17, kNoGpioLine, 22}));
    EXPECT_EQ(options.gpio_inputs, (std::vector<int>{5, 6}));
    // Neither --product nor --serial was given, so these are the defaults. Both write the ID with
    // four hexadecimal digits: 0x28A becomes 028A, and the serial puts a G before it and an A
    // after it.
    EXPECT_EQ(product_string(options, 0x28A), "USB IO Module 028A");
    EXPECT_EQ(serial_string(options, 0x28A), "G028AA");
}

TEST(OptionsTest, reads_gpio_lines_up_to_four_outputs_and_eight_inputs_as_the_help_writes_them) {
    struct Case {
        const char* lines;
        std::vector<int> outputs, inputs;
    };
    for (const Case& c : {Case{"17,27,22,23:5,6,13,19", {17, 27, 22, 23}, {5, 6, 13, 19}},  // the help's
                          Case{"17,27,22,23:5,6,13,19,26,16,20,21", {17, 27, 22, 23}, {5, 6, 13, 19, 26, 16, 20, 21}},
                          Case{":-,4", {}, {kNoGpioLine, 4}}}) {
        Options options;
        std::string error;
        ASSERT_TRUE(parse_options({"--gpio-chip", "gpiochip0", "--gpio-lines", c.lines, "261"}, &options, &error))
            << c.lines << ": " << error;
        EXPECT_EQ(options.gpio_outputs, c.outputs) << c.lines;
        EXPECT_EQ(options.gpio_inputs, c.inputs) << c.lines;
    }
    EXPECT_NE(help_text().find("17,27,22,23:5,6,13,19"), std::string::npos);
    Options options;
    std::string error;
    EXPECT_FALSE(parse_options({"--gpio-chip", "c", "--gpio-lines", "1:2,3,4,5,6,7,8,9,10", "261"}, &options, &error));
}

TEST(OptionsTest, a_serial_of_63_characters_is_taken_whole) {
    Options options;
    std::string error;
    ASSERT_TRUE(parse_options({"--serial", std::string(63, 'S'), "261"}, &options, &error)) << error;
    EXPECT_EQ(serial_string(options, 0x261), std::string(63, 'S'));
}

TEST(OptionsTest, help_stops_reading_and_names_every_option_and_control_line) {
    Options options;
    std::string error;
    // 'junk' is no product ID and would be refused if it were read, so success shows that reading
    // ends at --help.
    ASSERT_TRUE(parse_options({"--help", "junk"}, &options, &error));
    EXPECT_TRUE(options.help);
    for (const char* word :
         {"--udc", "--wire", "--control", "--no-stdin", "--log", "--gpio-chip", "--gpio-lines", "--manufacturer",
          "--product", "--serial", "--configfs", "fail-writes", "unplug-after", "stuck LINE"}) {
        EXPECT_NE(help_text().find(word), std::string::npos) << word;
    }
}

// ---- Control lines -----------------------------------------------------------------------------
struct GoodLine {
    const char* line;
    ProductId module;
    Verb verb;
    std::uint64_t value;
    int line_number;
    int level;
    std::uint64_t every_ms = 0;
};

void PrintTo(const GoodLine& c, std::ostream* os) { *os << c.line; }

class GoodLineTest : public ::testing::TestWithParam<GoodLine> {};

TEST_P(GoodLineTest, is_read) {
    Command command;
    std::string error;
    ASSERT_TRUE(parse_command(GetParam().line, &command, &error)) << error;
    EXPECT_EQ(command.module, GetParam().module);
    EXPECT_EQ(command.verb, GetParam().verb);
    EXPECT_EQ(command.value, GetParam().value);
    EXPECT_EQ(command.line, GetParam().line_number);
    EXPECT_EQ(command.level, GetParam().level);
    EXPECT_EQ(command.every_ms, GetParam().every_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoodLineTest,
    ::testing::Values(
        GoodLine{"set 0x05", 0, Verb::Set, 5, 0, 0}, GoodLine{"  set 255 ", 0, Verb::Set, 255, 0, 0},
        GoodLine{"set 0b101", 0, Verb::Set, 5, 0, 0}, GoodLine{"289 set 0xA0", 0x289, Verb::Set, 0xA0, 0, 0},
        GoodLine{"status", 0, Verb::Status, 0, 0, 0}, GoodLine{"unplug", 0, Verb::Unplug, 0, 0, 0},
        GoodLine{"0x281 plug", 0x281, Verb::Plug, 0, 0, 0}, GoodLine{"fail-writes on", 0, Verb::FailWrites, 1, 0, 0},
        GoodLine{"fail-writes off", 0, Verb::FailWrites, 0, 0, 0}, GoodLine{"stuck 7 1", 0, Verb::Stuck, 0, 7, 1},
        GoodLine{"stuck 3 free", 0, Verb::Stuck, 0, 3, -1}, GoodLine{"unplug-after 9", 0, Verb::UnplugAfter, 9, 0, 0},
        GoodLine{"wire none", 0, Verb::Wire, 0, 0, 0}, GoodLine{"report", 0, Verb::Report, 0, 0, 0},
        GoodLine{"quit", 0, Verb::Quit, 0, 0, 0}, GoodLine{"burst 10000", 0, Verb::Burst, 10000, 0, 0, 0},
        GoodLine{"burst 2000 5", 0, Verb::Burst, 2000, 0, 0, 5},
        GoodLine{"261 burst 1 60000", 0x261, Verb::Burst, 1, 0, 0, 60000}));

class BadLineTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadLineTest, is_refused_with_how_to_write_it) {
    Command command;
    std::string error;
    EXPECT_FALSE(parse_command(GetParam(), &command, &error));
    // Any text will do here; ControlTest compares one complete message.
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadLineTest,
                         ::testing::Values("", "set", "set 0x100", "set 256", "set 0x", "set -1", "set 5 6",
                                           "stuck 8 1", "stuck 1 2", "stuck 1", "fail-writes yes", "unplug now",
                                           "unplug-after", "unplug-after 0x", "burst 0", "burst 1000001", "burst 5 0", "burst 5 60001",
                                           "burst 5 5 5", "burst 5 x", "wire cross",
                                           "set 12a", "set 0b102", "set 0x1g", "stuck 0b12 1", "stuck 0x8 1",
                                           "unplug-after 1f", "burst 0b3",
                                           "jump", "999 set 1", "261", "status 261"));

TEST(ControlTest, an_unknown_command_lists_the_known_ones) {
    Command command;
    std::string error;
    EXPECT_FALSE(parse_command("jump", &command, &error));
    EXPECT_EQ(error,
              "unknown command 'jump': set, status, report, unplug, plug, fail-writes, stuck, unplug-after, "
              "wire, burst or quit");
}

// ---- The module on its wire ---------------------------------------------------------------------
std::vector<std::uint8_t> wire(const device::InputReport& report) { return {report.begin() + 1, report.end()}; }

TEST(GadgetModuleTest, a_wire_report_without_report_id_is_decoded_and_answered) {
    GadgetModule module(0x261, false, 0);
    // The fourth byte is the blink time, with 0 for steady high, and the fifth is the output
    // number counted from 1.
    const std::uint8_t high_1[] = {0x55, 0xAA, 0x45, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_TRUE(module.on_report(high_1, sizeof high_1, 10).send.empty());  // nothing wired: nothing changed
    // Outputs are counted from 1 on the wire but from 0 here, so output 1 is state 0.
    EXPECT_EQ(module.behaviour().output_state(0).mode, OutputMode::High);
    // The initialisers go module, verb, line, level, value. GoodLine has value before line, so
    // rows cannot be copied from there as they are.
    module.on_command({0, Verb::Set, 0, 0, 0x05}, 20);
    const std::uint8_t request[] = {0x55, 0xAA, 0x47, 0x01, 0x00, 0x00, 0x00, 0x00};
    const auto effects = module.on_report(request, sizeof request, 30);
    ASSERT_EQ(effects.send.size(), 1u);
    // The wire form begins with the product ID, high byte first (02 61), then the status, the
    // input lines (05, as set above) and the mask. The helper wire drops the report ID in front of
    // them, so the input lines are byte 3 here but report[4] in the other tests.
    EXPECT_EQ(wire(effects.send[0].report), (std::vector<std::uint8_t>{0x02, 0x61, 0x01, 0x05, 0xFF, 0, 0, 0}));
    EXPECT_STREQ(effects.send[0].why, "input request");
}

TEST(GadgetModuleTest, loopback_wires_output_n_to_input_line_n_minus_1) {
    GadgetModule module(0x289, true, 0);
    for (int output = 1; output <= 4; ++output) {
        // The cast is required: a braced list does not allow narrowing from an int that is not a
        // constant.
        const std::uint8_t high[] = {0x55, 0xAA, 0x45, 0x00, static_cast<std::uint8_t>(output), 0, 0, 0};
        const auto effects = module.on_report(high, sizeof high, 10);
        // Each pass raises exactly one more line, so each must cause exactly one report.
        ASSERT_EQ(effects.send.size(), 1u) << output;
        EXPECT_STREQ(effects.send[0].why, "inputs changed");
        // Outputs from earlier passes stay high, so the bits add up: after output 3 the byte is (1
        // << 3) - 1 = 7.
        EXPECT_EQ(effects.send[0].report[4], (1u << output) - 1) << output;  // lines 0..output-1 high
    }
    // A blink changes its line by itself: tick notices, and says when to look again.
    const std::uint8_t blink_1[] = {0x55, 0xAA, 0x45, 0x12, 0x01, 0x00, 0x00, 0x00};  // 0.1 s high, 0.2 s low
    module.on_report(blink_1, sizeof blink_1, 1000);
    GadgetModule::Effects effects;
    // The result is the time in milliseconds until the next change: the high phase ends at 1100,
    // which is 50 after 1050.
    EXPECT_EQ(module.tick(1050, &effects), 50u);
    EXPECT_TRUE(effects.send.empty());
    // At 1100 the output goes low for 0.2 s, so the next look is due in 200 ms and the changed
    // line is reported at once.
    EXPECT_EQ(module.tick(1100, &effects), 200u);
    ASSERT_EQ(effects.send.size(), 1u);
    EXPECT_EQ(effects.send[0].report[4], 0x0E);  // line 0 low, the others still high
}

TEST(GadgetModuleTest, faults_stuck_lines_and_unplug_after_reports) {
    GadgetModule module(0x261, true, 0);
    auto effects = module.on_command({0, Verb::Stuck, 1, 1, 0}, 0);
    ASSERT_EQ(effects.send.size(), 1u);
    EXPECT_EQ(effects.send[0].report[4], 0x02);
    module.on_command({0, Verb::UnplugAfter, 0, 0, 2}, 0);
    const std::uint8_t reset[] = {0x55, 0xAA, 0x47, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_FALSE(module.on_report(reset, sizeof reset, 1).unplug);
    EXPECT_TRUE(module.on_report(reset, sizeof reset, 2).unplug);
    EXPECT_FALSE(module.behaviour().attached());
    EXPECT_EQ(module.on_command({0, Verb::Report, 0, 0, 0}, 3).reply,
              "error: the module is unplugged (plug puts it back)");
    EXPECT_TRUE(module.on_command({0, Verb::Plug, 0, 0, 0}, 4).plug);
    EXPECT_FALSE(module.behaviour().attached()) << "attached before its gadget was bound";
    EXPECT_TRUE(module.on_command({0, Verb::Plug, 0, 0, 0}, 4).plug);  // not yet in: asked again
    module.plugged_in();
    EXPECT_TRUE(module.behaviour().attached());
    EXPECT_FALSE(module.on_command({0, Verb::Plug, 0, 0, 0}, 4).plug);  // already in
}

TEST(GadgetModuleTest, a_burst_counts_the_input_lines_up_one_report_at_a_time) {
    GadgetModule module(0x261, false, 0);
    module.on_command({0, Verb::Set, 0, 0, 0xFE}, 0);
    EXPECT_EQ(module.on_command({0, Verb::Burst, 0, 0, 3}, 0).burst, 3u);
    std::vector<int> lines;
    for (int i = 0; i < 3; ++i) {
        const auto effects = module.burst_step(1);
        ASSERT_EQ(effects.send.size(), 1u);
        EXPECT_STREQ(effects.send[0].why, "burst");
        lines.push_back(effects.send[0].report[4]);
    }
    EXPECT_EQ(lines, (std::vector<int>{0xFF, 0x00, 0x01}));
    const auto paced = module.on_command({0, Verb::Burst, 0, 0, 2000, 5}, 0);
    EXPECT_EQ(paced.burst, 2000u);
    EXPECT_EQ(paced.burst_every_ms, 5u);
}

TEST(GadgetModuleTest, a_paced_burst_keeps_its_schedule_and_never_bunches_up_after_a_stall) {
    struct Case {
        std::uint64_t due, now, every, next;
    };
    for (const Case& c : {Case{1000, 1000, 5000, 6000},     // on time
                          Case{1000, 1300, 5000, 6000},     // a little late: the schedule holds
                          Case{1000, 5999, 5000, 6000},     // late by less than an interval
                          Case{1000, 6000, 5000, 11000},    // a whole interval late: from when it went out
                          Case{1000, 40000, 5000, 45000}})  // a long stall: one interval after it, not at once
    {
        EXPECT_EQ(next_paced_due(c.due, c.now, c.every), c.next) << c.due << " " << c.now;
    }
}

TEST(GadgetModuleTest, status_says_outputs_lines_counts_and_faults) {
    GadgetModule module(0x261, false, 0);
    // 0x53 means 0.5 s high and 0.3 s low, and the next byte picks output 3, which the status
    // shows third in its list.
    const std::uint8_t blink_3[] = {0x55, 0xAA, 0x45, 0x53, 0x03, 0xFE, 0x00, 0x00};
    module.on_report(blink_3, sizeof blink_3, 0);
    module.on_command({0, Verb::Set, 0, 0, 0x05}, 0);
    module.on_command({0, Verb::Stuck, 7, 1, 0}, 0);
    module.on_command({0, Verb::FailWrites, 0, 0, 1}, 0);
    // 'lines' holds what was set, 0x05, while 'read' includes the stuck line: bit 7 is 0x80, so
    // 0x05 becomes 0x85. 'received' counts blink_3 alone, not the control commands.
    EXPECT_EQ(module.on_command({0, Verb::Status, 0, 0, 0}, 0).reply,
              "ok 261 plugged outputs=low,low,blink 0.5/0.3,low lines=0x05 read=0x85 received=1 sent=0 "
              "fail-writes=on");
}

// ---- The log -----------------------------------------------------------------------------------------
TEST(LogTest, lines_are_json_with_utc_time_module_event_report_and_meaning) {
    // The first argument is wall-clock time in milliseconds since 1970, which gives the .125 in
    // the text. The second is a separate microsecond count, written unchanged as t_us. The last
    // two are the name and the value of one extra member.
    EXPECT_EQ(log_line(1797370800125, 8123456, 0x261, "received", {0x55, 0xAA, 0x45, 0x00, 0x01, 0x00, 0x00, 0x00},
                       "meaning", "output 1 high"),
              R"({"time":"2026-12-15T21:40:00.125Z","t_us":8123456,"module":"261","event":"received",)"
              R"("report":"55 AA 45 00 01 00 00 00","meaning":"output 1 high"})");
    // An empty report leaves out the 'report' member entirely instead of writing an empty string.
    EXPECT_EQ(log_line(0, 0, 0x28A, "unplugged", {}, "udc", "dummy_udc.0"),
              R"({"time":"1970-01-01T00:00:00.000Z","t_us":0,"module":"28A","event":"unplugged","udc":"dummy_udc.0"})");
    // Without the last two arguments the line ends after the event.
    EXPECT_EQ(log_line(999, 1, 0x261, "stopped", {}),
              R"({"time":"1970-01-01T00:00:00.999Z","t_us":1,"module":"261","event":"stopped"})");
}

}  // namespace
}  // namespace kestrum::gadget
