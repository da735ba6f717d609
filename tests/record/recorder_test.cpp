// The recorder: VCD and JSON Lines written from events, checked by reading them back.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/support/scratch_dir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "record/input_event.h"
#include "record/recorder.h"
#include "record/vcd.h"
#include "protocol/product_id.h"
#include "tests/tools/json_reader.h"
#include "tests/tools/vcd_reader.h"

namespace kestrum::test {
namespace {

using namespace kestrum::record;

// Keeps what is written; refuses once `capacity` bytes are used (a full disk).
class MemoryOutput final : public TraceOutput {
public:
    // The default capacity is the largest size_t, so an output made without an argument does not
    // refuse for lack of room.
    explicit MemoryOutput(std::size_t capacity = std::string::npos) : capacity_(capacity) {}
    bool write(const std::string& text) override {
        // A text is taken whole or not at all, so `data` ends where the last accepted write ended.
        // With a capacity of 10 and nothing stored, 10 characters fit and 11 are refused. The
        // std::min keeps the unsigned subtraction from wrapping below zero. The check of error_
        // makes the first refusal final: a later, shorter text is refused too, even if it would
        // fit.
        if (!error_.empty() || text.size() > capacity_ - std::min(capacity_, data.size())) {
            // The tests of the writer and of the recorder look for this wording in their own
            // error(), which shows that the output's reason is passed up unchanged.
            error_ = "cannot write memory: No space left on device";
            return false;
        }
        data += text;
        return true;
    }
    const std::string& error() const override { return error_; }
    std::string data;

private:
    std::size_t capacity_;
    std::string error_;
};

// The bits of wires `wire`7..0 of module `scope`; in a file of several modules their names
// carry the module (m261.m261_in0).
std::string bits(const Vcd& vcd, std::uint64_t t, const std::string& scope, const char* wire) {
    // The naming is found by trial: if "m261.in0" is not among the wires, the longer form
    // "m261.m261_in0" is used. The same helper therefore serves files of one module and of
    // several.
    const bool several = std::find(vcd.wires.begin(), vcd.wires.end(), scope + "." + wire + "0") == vcd.wires.end();
    std::string out;
    // Bit 7 comes first, so the result reads like a binary number: 0xA5 gives "10100101", and an
    // unknown wire adds an 'x' in its place.
    for (int bit = 7; bit >= 0; --bit)
        out += vcd.at(t, scope + "." + (several ? scope + "_" : std::string()) + wire + std::to_string(bit));
    return out;
}

// Adds four output wires to the 16 of each module, which makes 20 per module; the default settings
// leave them out.
VcdWriter::Settings with_outputs() {
    VcdWriter::Settings settings;
    settings.outputs = true;
    return settings;
}

// Nothing but the header and the first time stamp is written here, so each wire must be there with
// a value before any report has come.
TEST(VcdWriter, declares_one_bit_wires_per_module_and_starts_unknown) {
    MemoryOutput out;
    VcdWriter vcd(out, {0x261, 0x28A}, {});

    ASSERT_TRUE(vcd.begin());

    const Vcd read = VcdReader::parse(out.data);
    EXPECT_EQ(read.timescale, "1 us");
    // Each module has 8 `in` and 8 `status` wires. Index 15 is therefore the last wire of the
    // first module and index 16 the first of the second, in the order the modules were given to
    // the writer.
    ASSERT_EQ(read.wires.size(), 32u);
    EXPECT_EQ(read.wires[0], "m261.m261_in0") << "two modules: each wire names its module";
    EXPECT_EQ(read.wires[15], "m261.m261_status7");
    EXPECT_EQ(read.wires[16], "m28A.m28A_in0");
    ASSERT_EQ(read.steps.size(), 1u);
    EXPECT_EQ(read.steps[0].first, 0u);
    for (const auto& wire : read.wires) EXPECT_EQ(read.at(0, wire), 'x') << wire;
}

// Six modules with outputs: 120 wires, more than one character of identifier can name.
TEST(VcdWriter, every_wire_of_a_large_file_has_an_identifier_of_its_own) {
    MemoryOutput out;
    const std::vector<std::uint16_t> modules = {0x261, 0x262, 0x263, 0x264, 0x265, 0x266};
    // The writer does not apply the limit of 64 wires itself: VcdWriter::fits tells it, and
    // begin() succeeds here with 120. That makes it possible to test identifiers beyond the 94
    // that a single printable character can give.
    VcdWriter vcd(out, modules, with_outputs());
    ASSERT_TRUE(vcd.begin());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        // Module i gets bit i alone, at a time of its own. If two wires shared an identifier, a
        // bit would turn up in the wrong module, and the comparison below would show it.
        ASSERT_TRUE(vcd.input(10 + i, modules[i], 0x00, static_cast<std::uint8_t>(1u << i)));
    }
    ASSERT_TRUE(vcd.end(20));

    std::vector<std::string> ids;
    std::istringstream in(out.data);
    for (std::string word; in >> word;) {
        // A declaration reads "$var type size id name $end", so the identifier is the third word
        // after the keyword.
        if (word != "$var") continue;
        std::string type, size, id;
        in >> type >> size >> id;
        // VCD identifiers are made of the printable ASCII characters from '!' to '~'; a space or a
        // control character would split or spoil the word.
        for (const char c : id) EXPECT_TRUE(c >= '!' && c <= '~') << id;
        ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 120u);
    // Sorting brings equal identifiers next to each other, which adjacent_find needs in order to
    // see a pair.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an identifier used twice";
    const Vcd read = VcdReader::parse(out.data);
    for (std::size_t i = 0; i < modules.size(); ++i) {
        std::string expected(8, '0');
        // bits() puts bit 7 at index 0, so bit i stands at index 7 - i: for i = 2 the button byte
        // is 0x04 and the text "00000100".
        expected[7 - i] = '1';
        char scope[8];
        std::snprintf(scope, sizeof scope, "m%03X", modules[i]);
        // Time 19 lies after the last report, at 15, and before the end at 20, so all six modules
        // have their final values.
        EXPECT_EQ(bits(read, 19, scope, "in"), expected) << scope;
        // The output wires are declared, but no command was given, and a report of inputs must
        // leave them unknown.
        EXPECT_EQ(read.at(19, std::string(scope) + "." + scope + "_out4"), 'x') << scope;
    }
}

// Follows two modules through one file and compares the whole list of time stamps, so a stamp too
// many fails the test as well as a missing one.
TEST(VcdWriter, writes_each_report_at_its_time_and_unknown_while_unplugged) {
    MemoryOutput out;
    VcdWriter vcd(out, {0x261, 0x289}, {});
    ASSERT_TRUE(vcd.begin());

    // The arguments are time, product ID, status, button: 0x02 is read back from the `status`
    // wires and 0xA5 from the `in` wires.
    ASSERT_TRUE(vcd.input(1500, 0x261, 0x02, 0xA5));
    ASSERT_TRUE(vcd.input(2500, 0x289, 0x00, 0x01));
    ASSERT_TRUE(vcd.input(2500, 0x261, 0x02, 0xA4));  // same microsecond: one later
    ASSERT_TRUE(vcd.input(2600, 0x261, 0x02, 0xA4));  // nothing changed: no time stamp
    ASSERT_TRUE(vcd.disconnected(4000, 0x261));
    ASSERT_TRUE(vcd.end(5000));

    const Vcd read = VcdReader::parse(out.data);
    std::vector<std::uint64_t> stamps;
    for (const auto& step : read.steps) stamps.push_back(step.first);
    // There is no 2600, since that report repeated the values in force. The second report at 2500
    // has moved to 2501, and the end has a stamp although no wire changes there.
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{0, 1500, 2500, 2501, 4000, 5000}));
    EXPECT_EQ(bits(read, 1500, "m261", "in"), "10100101");
    EXPECT_EQ(bits(read, 1500, "m261", "status"), "00000010");
    EXPECT_EQ(bits(read, 1500, "m289", "in"), "xxxxxxxx") << "not reported yet";
    EXPECT_EQ(bits(read, 2500, "m289", "in"), "00000001");
    // At 2500 the older value 0xA5 still holds for this module, because its change to 0xA4 was put
    // at 2501.
    EXPECT_EQ(bits(read, 2500, "m261", "in"), "10100101");
    EXPECT_EQ(bits(read, 2501, "m261", "in"), "10100100");
    EXPECT_EQ(bits(read, 4000, "m261", "in"), "xxxxxxxx");
    EXPECT_EQ(bits(read, 4000, "m261", "status"), "xxxxxxxx");
    EXPECT_EQ(bits(read, 4000, "m289", "in"), "00000001") << "the other module stays";
}

// One output's command at t, the others not named.
bool command_output(VcdWriter& vcd, Micros t, int output, OutputCommand command) {
    OutputCommand commands[4];
    // Outputs are numbered from 1 and the array from 0, so `output` must be 1 to 4; any other
    // number would write outside the array.
    commands[output - 1] = command;
    return vcd.outputs(t, 0x261, commands);
}

// Blink times are in tenths of a second and the recording's times in microseconds: 2 and 3 mean
// 200000 high and 300000 low, a period of 500000 counted from the command.
TEST(VcdWriter, draws_outputs_as_commanded_with_blink_phases) {
    MemoryOutput out;
    VcdWriter vcd(out, {0x261}, with_outputs());
    ASSERT_TRUE(vcd.begin());

    ASSERT_TRUE(command_output(vcd, 1000, 1, {OutputMode::High, 0, 0}));
    ASSERT_TRUE(command_output(vcd, 2000, 2, {OutputMode::Blink, 2, 3}));  // 0.2 s high, 0.3 s low
    // This comes in the middle of a high phase that began at 1002000. The phases due before it
    // have to be written first, since the time stamps of a VCD must ascend.
    ASSERT_TRUE(command_output(vcd, 1100000, 2, {OutputMode::Low, 0, 0}));
    ASSERT_TRUE(vcd.end(1500000));

    const Vcd read = VcdReader::parse(out.data);
    ASSERT_EQ(read.wires.size(), 20u);
    // The 16 input and status wires come first, so index 16 is the first output wire. With a
    // single module the name has no module in front of it.
    EXPECT_EQ(read.wires[16], "m261.out1");
    EXPECT_EQ(read.at(999, "m261.out1"), 'x');
    EXPECT_EQ(read.at(1000, "m261.out1"), '1');
    EXPECT_EQ(read.at(1000, "m261.out2"), 'x');
    // Phases: high from 2000, low from 202000, high from 502000, low 702000, high 1002000.
    const struct {
        std::uint64_t t;
        char level;
    } phases[] = {{2000, '1'},   {201999, '1'},  {202000, '0'},  {501999, '0'},  {502000, '1'},
                  {702000, '0'}, {1002000, '1'}, {1099999, '1'}, {1100000, '0'}, {1500000, '0'}};
    for (const auto& p : phases) EXPECT_EQ(read.at(p.t, "m261.out2"), p.level) << p.t;
    EXPECT_NE(read.step_at(202000), nullptr) << "each phase at its own time stamp";
    // The high phase begun at 1002000 would have ended 200000 later, at 1202000. A stamp there
    // would mean that the Low command had not stopped the blinking.
    EXPECT_EQ(read.step_at(1202000), nullptr) << "no phases after the blink ended";
}

// commanded_before() gives the writer a command and its age in microseconds at time zero. It must
// be called before begin(), because begin() writes the values of #0.
TEST(VcdWriter, outputs_commanded_before_the_recording_start_in_their_phase) {
    MemoryOutput out;
    VcdWriter vcd(out, {0x261}, with_outputs());
    // Output 1 high; output 2 blinking 0.1 s / 0.1 s since 150 ms before #0 (50 ms into low);
    // outputs 3 and 4 blinking with a zero low and a zero high time: one level each.
    ASSERT_TRUE(vcd.commanded_before(0x261, 1, {OutputMode::High, 0, 0}, 1000));
    // The period is 200000 and the command is 150000 old, so 100000 of high and 50000 of low have
    // passed. The low phase has 50000 left, and the level changes at 50000, 150000 and 250000.
    ASSERT_TRUE(vcd.commanded_before(0x261, 2, {OutputMode::Blink, 1, 1}, 150000));
    // With a phase of zero length the level must hold still: no low time means high throughout,
    // and no high time, as for output 4, means low throughout. The ages 70000 and 0 therefore make
    // no difference.
    ASSERT_TRUE(vcd.commanded_before(0x261, 3, {OutputMode::Blink, 5, 0}, 70000));
    ASSERT_TRUE(vcd.commanded_before(0x261, 4, {OutputMode::Blink, 0, 5}, 0));
    ASSERT_TRUE(vcd.begin());
    EXPECT_FALSE(vcd.commanded_before(0x261, 1, {OutputMode::Low, 0, 0}, 0)) << "#0 is written";
    ASSERT_TRUE(vcd.end(260000));

    const Vcd read = VcdReader::parse(out.data);
    EXPECT_EQ(read.at(0, "m261.out1"), '1');
    // Earlier commands fill in the output wires alone; the inputs stay unknown until a state or a
    // report is given.
    EXPECT_EQ(read.at(0, "m261.in0"), 'x');
    const struct {
        std::uint64_t t;
        char level;
    } phases[] = {{0, '0'}, {49999, '0'}, {50000, '1'}, {149999, '1'}, {150000, '0'}, {250000, '1'}};
    for (const auto& p : phases) EXPECT_EQ(read.at(p.t, "m261.out2"), p.level) << p.t;
    EXPECT_NE(read.step_at(50000), nullptr) << "each phase at its own time stamp";
    // The first and the last moment of the recording are both read, so a constant output that
    // changed and stayed changed would be noticed.
    for (const std::uint64_t t : {0u, 260000u}) {
        EXPECT_EQ(read.at(t, "m261.out3"), '1') << t;
        EXPECT_EQ(read.at(t, "m261.out4"), '0') << t;
    }
}

TEST(VcdWriter, one_command_to_several_outputs_is_one_time_stamp_and_a_failed_one_leaves_them_unknown) {
    MemoryOutput out;
    VcdWriter vcd(out, {0x261}, with_outputs());
    ASSERT_TRUE(vcd.begin());
    const OutputMode U = OutputMode::Unknown;
    const OutputCommand all_low[4] = {
        {OutputMode::Low, 0, 0}, {OutputMode::Low, 0, 0}, {OutputMode::Low, 0, 0}, {OutputMode::Low, 0, 0}};
    // Unknown here means that the command does not name the output, not that its level is lost:
    // outputs 1 and 4 keep what they had.
    const OutputCommand blink_2_and_3[4] = {{U, 0, 0}, {OutputMode::Blink, 1, 1}, {OutputMode::Blink, 1, 1}, {U, 0, 0}};

    ASSERT_TRUE(vcd.outputs(1000, 0x261, all_low));
    ASSERT_TRUE(vcd.outputs(2000, 0x261, blink_2_and_3));
    // The last argument says that the write failed. The outputs named in the command become
    // unknown, since it is not certain what the module does now, and their blinking ends.
    ASSERT_TRUE(vcd.outputs(2500, 0x261, blink_2_and_3, true));  // its write failed
    ASSERT_TRUE(vcd.end(400000));

    const Vcd read = VcdReader::parse(out.data);
    std::vector<std::uint64_t> stamps;
    for (const auto& step : read.steps) stamps.push_back(step.first);
    // Four outputs changing at 1000 share one stamp, as do the two that start to blink at 2000.
    // Had the blinking gone on, there would be stamps at 102000, 202000 and 302000 before the end.
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{0, 1000, 2000, 2500, 400000})) << "no blink phases after x";
    for (const char* wire : {"m261.out1", "m261.out2", "m261.out3", "m261.out4"})
        EXPECT_EQ(read.at(1000, wire), '0') << wire;
    EXPECT_EQ(read.at(2000, "m261.out2"), '1');
    // The failed command did not name output 1, so the low level set at 1000 still stands.
    EXPECT_EQ(read.at(2500, "m261.out1"), '0');
    EXPECT_EQ(read.at(2500, "m261.out2"), 'x');
    EXPECT_EQ(read.at(2500, "m261.out3"), 'x');
}

TEST(VcdWriter, refuses_modules_it_did_not_declare) {
    MemoryOutput out;
    VcdWriter vcd(out, {0x261}, {});
    ASSERT_TRUE(vcd.begin());

    EXPECT_FALSE(vcd.declared(0x262));
    // The refusal must not leave half a record behind, so the text written so far is parsed again
    // below.
    EXPECT_FALSE(vcd.input(10, 0x262, 0, 1));
    EXPECT_NO_THROW(VcdReader::parse(out.data));
}

TEST(VcdWriter, a_full_output_fails_and_stays_failed) {
    // The capacity has to lie between two sizes: enough for the header, so that begin() succeeds,
    // and too little for the reports of the loop, so that one of them fails.
    MemoryOutput header_only(2000);
    VcdWriter vcd(header_only, {0x261}, {});
    ASSERT_TRUE(vcd.begin());
    const std::size_t size = header_only.data.size();

    bool ok = true;
    // The button byte differs from call to call, also where it wraps from 255 to 0 at k = 256. An
    // unchanged report would write nothing and so would not fill the output.
    for (int k = 1; k < 500 && ok; ++k)
        ok = vcd.input(static_cast<Micros>(k) * 10, 0x261, 0, static_cast<std::uint8_t>(k));

    EXPECT_FALSE(ok);
    // The time is later than the loop can reach (4990), so the refusal comes from the earlier
    // failure and not from a time that goes backwards.
    EXPECT_FALSE(vcd.input(1000000, 0x261, 0, 0));
    EXPECT_FALSE(vcd.end(1000001));
    EXPECT_NE(vcd.error().find("No space left"), std::string::npos);
    // At least one report was stored after the header, so the parse below also covers a file that
    // breaks off among its reports.
    EXPECT_GT(header_only.data.size(), size);
    EXPECT_NO_THROW(VcdReader::parse(header_only.data)) << "what was written is whole";
}

#if !defined(_WIN32)
TEST(FileOutput, a_full_disk_is_reported_with_the_file_name) {
    std::string error;
    // /dev/full is a device that can be opened, but each write to it fails with ENOSPC. That gives
    // a full disk without filling one.
    auto file = FileOutput::create("/dev/full", &error);
    ASSERT_NE(file, nullptr) << error;

    // The failure must come from this very call: a text left waiting in a buffer would have
    // returned true and lost the error until later.
    EXPECT_FALSE(file->write("$timescale 1 us $end\n"));
    EXPECT_EQ(file->error(), "cannot write /dev/full: No space left on device");
    EXPECT_FALSE(file->close());
}
#endif

TEST(FileOutput, a_file_that_cannot_be_created_says_why) {
    std::string error;
    auto file = FileOutput::create(test::scratch_file("no-such-folder/run.vcd"), &error);

    EXPECT_EQ(file, nullptr);
    // The reason given by the system may differ between platforms, so the test looks for the fixed
    // words and the path, not for the whole message.
    EXPECT_NE(error.find("cannot create "), std::string::npos) << error;
    EXPECT_NE(error.find("no-such-folder/run.vcd"), std::string::npos) << error;
}

// ---- The recorder ------------------------------------------------------------------------

struct FakeClocks {
    Micros monotonic = 5000000;  // an arbitrary start
    std::chrono::system_clock::time_point calendar{std::chrono::milliseconds(1765793071250)};
    Clocks clocks() {
        // Both functions hold the address of this object, so a test moves the recorder's time by
        // changing the members. The object must outlive the recorder and must not be copied or
        // moved while its clocks are in use.
        return {[this] { return monotonic; }, [this] { return calendar; }};
    }
};

// A recorder of JSON Lines and a VCD with the output wires of module 261.
struct OutputRecording {
    // The order of the members matters, as they are built from top to bottom: vcd is given
    // vcd_text, and recorder is given json, vcd and the clocks of time. Destruction runs the other
    // way, so the recorder goes first.
    FakeClocks time;
    MemoryOutput json, vcd_text;
    VcdWriter vcd{vcd_text, {0x261}, with_outputs()};
    Recorder recorder{{&json, nullptr, &vcd}, time.clocks()};
};

// An output event of module 261 commanding output `output` (1..4).
Event commanding(int output, OutputCommand command) {
    Event event;
    event.kind = Event::Kind::Output;
    event.product_id = 0x261;
    event.outputs[output - 1] = command;
    return event;
}

// Each line must be a complete JSON value of its own. The newline that ends the last line adds no
// empty entry, because std::getline then finds nothing more to read.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(JsonReader::parse(line));
    return out;
}

// One recorder feeds JSON and VCD from the same events, and the test checks that both carry the
// same times. Times count from begin(): the clock starts at 5000000, but the first event is at
// 1250.
TEST(Recorder, numbers_and_times_every_event_in_every_output) {
    FakeClocks time;
    MemoryOutput json, vcd_text;
    VcdWriter vcd(vcd_text, {0x261}, {});
    Recorder recorder({&json, nullptr, &vcd}, time.clocks());
    ASSERT_TRUE(recorder.begin());

    // The kind is not set: a new Event is an input event, as the "input" read back below shows.
    Event input;
    input.product_id = 0x261;
    input.status = 0x01;
    input.button = 0x05;
    input.mask = 0xFF;
    input.count = 7;
    input.line = " pID:261, Status:01, Button:05, Mask:FF, Count:7 ";
    time.monotonic += 1250;
    ASSERT_TRUE(recorder.record(input));
    Event gone;
    gone.kind = Event::Kind::Disconnected;
    gone.product_id = 0x261;
    gone.path = "/dev/hidraw3#vid_10f7&pid_0261&mi_00";
    time.monotonic += 1000000;
    // The two clocks are moved separately: `t_us` follows the monotonic one, and `utc` and `time`
    // the calendar.
    time.calendar += std::chrono::seconds(1);
    ASSERT_TRUE(recorder.record(gone));
    Event back = gone;
    back.kind = Event::Kind::Reconnected;
    back.path = "/dev/hidraw4#vid_10f7&pid_0261&mi_00";
    // No time passes between the unplugging and this event, so the two are told apart by their
    // sequence numbers and not by their times.
    ASSERT_TRUE(recorder.record(back));
    ASSERT_TRUE(recorder.end());

    const auto lines = json_lines(json.data);
    ASSERT_EQ(lines.size(), 4u) << json.data;
    EXPECT_EQ(lines[0]["event"].text, "session") << "the header first";
    EXPECT_EQ(lines[0]["seq"].number, 0);
    EXPECT_EQ(lines[1]["event"].text, "input");
    EXPECT_EQ(lines[1]["seq"].number, 1);
    EXPECT_EQ(lines[1]["t_us"].number, 1250);
    EXPECT_EQ(lines[1]["utc"].text, "2025-12-15T10:04:31.250Z");
    // The calendar was moved on by one second after this event, so that second is taken off again.
    // The text depends on the time zone of the machine and is therefore computed, unlike the UTC
    // text above.
    EXPECT_EQ(lines[1]["time"].text, local_text(time.calendar - std::chrono::seconds(1)))
        << "the local time, as the text lines have it";
    EXPECT_EQ(lines[1]["line"].text, input.line);
    EXPECT_EQ(lines[1]["pid"].number, 0x261);
    EXPECT_EQ(lines[1]["status"].number, 1);
    EXPECT_EQ(lines[1]["button"].number, 5);
    EXPECT_EQ(lines[1]["mask"].number, 255);
    EXPECT_EQ(lines[1]["count"].number, 7);
    EXPECT_EQ(lines[2]["event"].text, "disconnected");
    EXPECT_EQ(lines[2]["seq"].number, 2);
    EXPECT_EQ(lines[2]["t_us"].number, 1001250);
    EXPECT_EQ(lines[2]["utc"].text, "2025-12-15T10:04:32.250Z");
    EXPECT_EQ(lines[2]["pid"].number, 0x261);
    EXPECT_EQ(lines[2]["path"].text, gone.path);
    EXPECT_FALSE(lines[2].has("line"));
    EXPECT_EQ(lines[3]["event"].text, "reconnected");
    EXPECT_EQ(lines[3]["seq"].number, 3);
    EXPECT_EQ(lines[3]["path"].text, back.path);

    const Vcd read = VcdReader::parse(vcd_text.data);
    EXPECT_EQ(bits(read, 1250, "m261", "in"), "00000101") << "the VCD time is the event's t_us";
    EXPECT_EQ(bits(read, 1001250, "m261", "in"), "xxxxxxxx");
    // end() is called at 1001250, the time already used by the disconnection, so its stamp moves
    // on by one microsecond.
    EXPECT_EQ(read.steps.back().first, 1001251u) << "the end comes after the last event";
}

TEST(Recorder, output_commands_go_to_json_and_to_the_output_wires) {
    OutputRecording r;
    ASSERT_TRUE(r.recorder.begin());

    Event command = commanding(3, {OutputMode::Blink, 2, 3});
    command.report = {0x00, 0x55, 0xAA, 0x45, 0x23, 0x03, 0x00, 0x00, 0x00};
    command.command = "output 3 blink 0.2 s high 0.3 s low";
    r.time.monotonic += 10;
    ASSERT_TRUE(r.recorder.record(command));
    // The output goes high at 10 and low 200000 later, at 200010. The recording ends at 300010,
    // before the next high phase would begin at 500010.
    r.time.monotonic += 300000;
    ASSERT_TRUE(r.recorder.end());

    // The last line is the command itself, as end() adds no line to the JSON. The value is copied
    // because the vector it comes from is gone after this statement.
    const Json j = json_lines(r.json.data).back();
    EXPECT_EQ(j["event"].text, "output");
    EXPECT_EQ(j["report"].text, "00 55 AA 45 23 03 00 00 00");
    EXPECT_EQ(j["command"].text, command.command);
    ASSERT_EQ(j["outputs"].items.size(), 4u);
    // All four outputs are listed, also those the command did not name; their place in the list is
    // the output number less one.
    EXPECT_EQ(j["outputs"].items[0]["mode"].text, "unknown");
    EXPECT_EQ(j["outputs"].items[2]["mode"].text, "blink");
    EXPECT_EQ(j["outputs"].items[2]["high_tenths"].number, 2);
    ASSERT_TRUE(j["outputs"].items[2].has("low_tenths"));
    EXPECT_EQ(j["outputs"].items[2]["low_tenths"].number, 3);
    const Vcd read = VcdReader::parse(r.vcd_text.data);
    EXPECT_EQ(read.at(10, "m261.out3"), '1');
    EXPECT_EQ(read.at(200010, "m261.out3"), '0');
    EXPECT_EQ(read.at(10, "m261.out1"), 'x');
}

TEST(Recorder, a_failed_write_of_a_report_is_written_with_its_bytes_and_leaves_its_outputs_unknown) {
    OutputRecording r;
    ASSERT_TRUE(r.recorder.begin());

    Event sent = commanding(1, {OutputMode::High, 0, 0});
    sent.report = {0x00, 0x55, 0xAA, 0x45, 0x00, 0x01, 0x00, 0x00, 0x00};
    sent.command = "output 1 high";
    // The second argument replaces the recorder's clock with a time the caller took. The fake
    // clock is not moved in this test, so the 100, 250 and 300 read back can come from nowhere
    // else.
    ASSERT_TRUE(r.recorder.record(sent, 100));
    // Same outputs, bytes and command text with another kind. The JSON line must still tell what
    // was attempted, while the VCD must no longer claim the level.
    Event failed = sent;
    failed.kind = Event::Kind::WriteFailed;
    ASSERT_TRUE(r.recorder.record(failed, 250));
    ASSERT_TRUE(r.recorder.end(300));

    const auto lines = json_lines(r.json.data);
    ASSERT_EQ(lines.size(), 3u) << r.json.data;
    EXPECT_EQ(lines[1]["event"].text, "output");
    EXPECT_EQ(lines[1]["t_us"].number, 100) << "the time the caller took";
    EXPECT_EQ(lines[1]["report"].text, "00 55 AA 45 00 01 00 00 00");
    EXPECT_EQ(lines[1]["command"].text, "output 1 high");
    EXPECT_EQ(lines[2]["event"].text, "write_failed");
    EXPECT_EQ(lines[2]["seq"].number, 2);
    EXPECT_EQ(lines[2]["t_us"].number, 250);
    EXPECT_EQ(lines[2]["pid"].number, 0x261);
    EXPECT_EQ(lines[2]["outputs"].items[0]["mode"].text, "high") << "what the failed write commanded";
    EXPECT_EQ(lines[2]["command"].text, "output 1 high");
    const Vcd read = VcdReader::parse(r.vcd_text.data);
    EXPECT_EQ(read.at(100, "m261.out1"), '1');
    EXPECT_EQ(read.at(250, "m261.out1"), 'x');
    EXPECT_EQ(read.steps.back().first, 300u);
}

// A path that is not UTF-8 (a Linux node name may hold any bytes) keeps its exact bytes.
TEST(Recorder, unplug_and_replug_keep_the_bytes_of_a_path_that_is_not_utf8) {
    for (const Event::Kind kind : {Event::Kind::Disconnected, Event::Kind::Reconnected}) {
        FakeClocks time;
        MemoryOutput json;
        Recorder recorder({&json, nullptr, nullptr}, time.clocks());
        Event event;
        event.kind = kind;
        event.product_id = 0x261;
        event.path = "/dev/hid\xff";
        // begin() is not called, so no session line is written and json.data holds this one
        // object, which can be parsed as a whole.
        ASSERT_TRUE(recorder.record(event));
        const Json j = JsonReader::parse(json.data);
        ASSERT_TRUE(j.has("path_bytes")) << json.data;
        // Two hex digits for each byte: 2f is '/', 64 is 'd', and so on up to the last, ff, a byte
        // that never occurs in UTF-8.
        EXPECT_EQ(j["path_bytes"].text, "2f6465762f686964ff");
    }
}

TEST(Recorder, text_lines_carry_the_local_time_in_front) {
    FakeClocks time;
    std::ostringstream stream;
    StreamOutput text(stream, "standard output");
    Recorder recorder({nullptr, &text, nullptr}, time.clocks());
    Event gone;
    gone.kind = Event::Kind::Disconnected;
    gone.product_id = 0x289;
    gone.path = "/dev/hidraw2";

    ASSERT_TRUE(recorder.record(gone));

    // The recorder puts the local time and a space in front and a newline behind; the product ID
    // appears in hex without a prefix.
    EXPECT_EQ(stream.str(), local_text(time.calendar) + " module 289 disconnected: /dev/hidraw2\n");
}

TEST(Recorder, a_failed_output_is_written_no_more_while_the_others_go_on) {
    FakeClocks time;
    // Ten bytes are fewer than the JSON line of one event needs, so the first write already fails.
    // As MemoryOutput takes a text whole or not at all, nothing of the line is stored.
    MemoryOutput json(10);
    MemoryOutput text;
    Recorder recorder({&json, &text, nullptr}, time.clocks());
    Event input;
    input.product_id = 0x261;
    input.line = " pID:261 ";

    EXPECT_FALSE(recorder.record(input));
    EXPECT_FALSE(recorder.record(input)) << "false from the first failure on";
    EXPECT_EQ(json.data, "");
    // Both events reached the text output, the second one after the JSON output had failed.
    EXPECT_EQ(std::count(text.data.begin(), text.data.end(), '\n'), 2) << text.data;
    EXPECT_EQ(recorder.error(), "cannot write memory: No space left on device");
}

TEST(Recorder, events_of_modules_without_wires_are_listed_once) {
    FakeClocks time;
    MemoryOutput vcd_text;
    VcdWriter vcd(vcd_text, {0x261}, {});
    Recorder recorder({nullptr, nullptr, &vcd}, time.clocks());
    ASSERT_TRUE(recorder.begin());
    Event input;
    input.product_id = 0x262;

    // An event of a module without wires is no failure of the recorder, although VcdWriter::input
    // itself returns false for it. The module is noted instead, once however many events it has.
    EXPECT_TRUE(recorder.record(input));
    EXPECT_TRUE(recorder.record(input));

    EXPECT_EQ(recorder.undeclared(), std::vector<std::uint16_t>{0x262});
}

}  // namespace
}  // namespace kestrum::test

// ---- The header: what was recorded, and each module's state at the start ------------------

namespace kestrum::test {
namespace {

// One module with a serial that is present, and one without a serial that is absent, so that a
// header shows both cases. initial_state keeps its default, true.
Header two_modules_header() {
    Header header;
    header.tool = "kestrumctl";
    header.version = "9.8.7";
    header.modules = {{0x261, "M0261A", true}, {0x289, "", false}};
    return header;
}

// `known` is left at its default, true, so this is a state that was really read; a test that needs
// an unknown one builds it by hand.
Event state_of(std::uint16_t pid, std::uint8_t status, std::uint8_t button) {
    Event state;
    state.kind = Event::Kind::State;
    state.product_id = pid;
    state.status = status;
    state.button = button;
    state.mask = 0xFF;
    state.line = " pID:" + product_label(pid) + " ";
    return state;
}

TEST(RecorderHeader, names_the_tool_and_each_module_with_its_serial_in_both_files) {
    FakeClocks time;
    MemoryOutput json, vcd_text;
    VcdWriter vcd(vcd_text, {0x261, 0x289}, {});
    Recorder recorder({&json, nullptr, &vcd}, time.clocks());
    Event unknown;
    unknown.kind = Event::Kind::State;
    unknown.product_id = 0x289;
    unknown.known = false;
    unknown.why = "absent";

    ASSERT_TRUE(recorder.begin(two_modules_header(), {state_of(0x261, 0x03, 0xA5), unknown}));

    const auto lines = json_lines(json.data);
    ASSERT_EQ(lines.size(), 3u) << json.data;
    const Json& session = lines[0];
    EXPECT_EQ(session["event"].text, "session");
    EXPECT_EQ(session["seq"].number, 0);
    EXPECT_EQ(session["tool"].text, "kestrumctl");
    // The version comes from the header given by the caller, so the value here is one that the
    // test can recognise.
    EXPECT_EQ(session["version"].text, "9.8.7");
    ASSERT_EQ(session["modules"].items.size(), 2u);
    EXPECT_EQ(session["modules"].items[0]["pid"].number, 0x261);
    EXPECT_EQ(session["modules"].items[0]["product_id"].text, "261");
    EXPECT_EQ(session["modules"].items[0]["serial"].text, "M0261A");
    EXPECT_TRUE(session["modules"].items[0]["present"].boolean);
    EXPECT_EQ(session["modules"].items[1]["serial"].text, "") << "none: empty";
    EXPECT_FALSE(session["modules"].items[1]["present"].boolean);
    EXPECT_TRUE(session["initial_state"].boolean);
    EXPECT_EQ(lines[1]["event"].text, "state");
    EXPECT_EQ(lines[1]["seq"].number, 1);
    EXPECT_TRUE(lines[1]["known"].boolean);
    EXPECT_EQ(lines[1]["button"].number, 0xA5);
    EXPECT_EQ(lines[1]["status"].number, 3);
    EXPECT_EQ(lines[2]["event"].text, "state");
    EXPECT_FALSE(lines[2]["known"].boolean);
    EXPECT_EQ(lines[2]["why"].text, "absent");
    // An unknown state has no button value at all, so a reader cannot take a zero for "no button
    // pressed".
    EXPECT_FALSE(lines[2].has("button"));

    // Cut off before $enddefinitions, so what is found below must stand in the head of the file
    // and not among the values.
    const std::string comment = vcd_text.data.substr(0, vcd_text.data.find("$enddefinitions"));
    EXPECT_NE(comment.find("$comment"), std::string::npos) << vcd_text.data;
    EXPECT_NE(comment.find("recorded by kestrumctl 9.8.7"), std::string::npos) << comment;
    // The newline directly after the serial is part of the check: a module that is present has
    // nothing more on its line, while the absent one goes on with ", absent".
    EXPECT_NE(comment.find("m261: product ID 0x261, serial \"M0261A\"\n"), std::string::npos) << comment;
    EXPECT_NE(comment.find("m289: product ID 0x289, serial \"\", absent"), std::string::npos) << comment;
    const Vcd read = VcdReader::parse(vcd_text.data);
    EXPECT_EQ(bits(read, 0, "m261", "in"), "10100101") << "the state told at the start, at #0";
    EXPECT_EQ(bits(read, 0, "m261", "status"), "00000011");
    EXPECT_EQ(bits(read, 0, "m289", "in"), "xxxxxxxx") << "absent: unknown";
}

// The state given to begin() becomes part of the values at #0 and gets no stamp of its own. The
// report 500 later changes bit 1 (0x01 to 0x03) and does get one.
TEST(RecorderHeader, a_state_at_zero_is_no_change_and_a_later_report_is) {
    FakeClocks time;
    MemoryOutput vcd_text;
    VcdWriter vcd(vcd_text, {0x261}, {});
    Recorder recorder({nullptr, nullptr, &vcd}, time.clocks());
    ASSERT_TRUE(recorder.begin(two_modules_header(), {state_of(0x261, 0, 0x01)}));
    Event input = state_of(0x261, 0, 0x03);
    input.kind = Event::Kind::Input;
    time.monotonic += 500;
    ASSERT_TRUE(recorder.record(input));
    ASSERT_TRUE(recorder.end());

    const Vcd read = VcdReader::parse(vcd_text.data);
    std::vector<std::uint64_t> stamps;
    for (const auto& step : read.steps) stamps.push_back(step.first);
    // 501 is the end: the clock still stands at 500 when end() is called, and that time is taken
    // by the report.
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{0, 500, 501}));
    EXPECT_EQ(bits(read, 499, "m261", "in"), "00000001");
    EXPECT_EQ(bits(read, 500, "m261", "in"), "00000011");
}

// A serial is text from outside the program. Written as it is, "$end" would close the comment
// early, and the rest of the serial would be read as VCD commands.
TEST(RecorderHeader, a_serial_cannot_end_the_comment_and_no_module_is_said) {
    MemoryOutput vcd_text;
    VcdWriter vcd(vcd_text, {0x261}, {});
    FakeClocks time;
    Recorder recorder({nullptr, nullptr, &vcd}, time.clocks());
    Header header;
    header.modules = {{0x261, "A$end \"q\"\n", true}};
    header.initial_state = false;
    ASSERT_TRUE(recorder.begin(header));
    // '$' is written as \x24, the quote as \x22 and the newline as \x0A, so the serial stays on
    // one line between its quotes and can still be read.
    EXPECT_NE(vcd_text.data.find("serial \"A\\x24end \\x22q\\x22\\x0A\""), std::string::npos) << vcd_text.data;
    EXPECT_NO_THROW(VcdReader::parse(vcd_text.data));
    EXPECT_NE(vcd_text.data.find("not asked for"), std::string::npos);

    MemoryOutput none_text;
    // A writer without modules is allowed: it declares no wires, and the comment says why there
    // are none.
    VcdWriter none(none_text, {}, {});
    Recorder empty({nullptr, nullptr, &none}, time.clocks());
    ASSERT_TRUE(empty.begin(Header{}));
    EXPECT_NE(none_text.data.find("no module was present"), std::string::npos) << none_text.data;
}

TEST(Recorder, a_dropped_report_is_an_event_with_its_count) {
    FakeClocks time;
    MemoryOutput json;
    std::ostringstream stream;
    StreamOutput text(stream, "standard output");
    Recorder recorder({&json, &text, nullptr}, time.clocks());
    Event dropped;
    dropped.kind = Event::Kind::Dropped;
    dropped.product_id = 0x261;
    // `count` is the number of the report and `dropped` how many were lost, two separate values in
    // the JSON; the text line names the report by its number.
    dropped.count = 17;
    dropped.dropped = 2;
    ASSERT_TRUE(recorder.record(dropped));

    const Json j = JsonReader::parse(json.data);
    EXPECT_EQ(j["event"].text, "dropped");
    EXPECT_EQ(j["pid"].number, 0x261);
    EXPECT_EQ(j["count"].number, 17);
    EXPECT_EQ(j["dropped"].number, 2);
    EXPECT_NE(stream.str().find("module 261: report 17 dropped unread"), std::string::npos) << stream.str();
}

TEST(VcdWriter, at_most_64_wires_in_a_file) {
    // Wires are 16 for a module, or 20 with outputs: 4 modules make exactly 64 and fit, 5 make 80
    // and do not; with outputs 3 make 60 and fit, 4 make 80 and do not.
    const struct {
        std::size_t modules;
        bool outputs;
        bool fits;
    } cases[] = {{4, false, true}, {5, false, false}, {3, true, true}, {4, true, false}, {0, false, true}};
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(VcdWriter::fits(c.modules, c.outputs, &why), c.fits) << c.modules << " " << c.outputs;
        if (!c.fits) {
            EXPECT_NE(why.find("at most 64"), std::string::npos) << why;
        }
    }
    std::string why;
    VcdWriter::fits(5, false, &why);
    // The message does the sum for the user and ends with how many modules would fit, so the full
    // text is compared.
    EXPECT_EQ(why,
              "5 modules need 80 wires (16 each); a VCD holds at most 64, the most PulseView reads: 4 modules "
              "per file");
}

// create_all() gives all the files or none. A refusal must undo what the same call has done
// already, and must not touch a file that was there before.
TEST(FileOutput, refusing_an_existing_file_leaves_it_and_every_other_as_it_was) {
    const std::string kept = test::scratch_file("kept.vcd");
    const std::string fresh = test::scratch_file("fresh.jsonl");
    {
        std::FILE* f = std::fopen(kept.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("an earlier run", f);
        std::fclose(f);
    }
    const auto content = [](const std::string& path) {
        std::string text;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        // A missing file gives "(none)" and an empty one gives "", so a removed file can be told
        // from a truncated one.
        if (f == nullptr) return std::string("(none)");
        // `c` is an int because EOF lies outside the range of a byte; as a char, the byte 0xFF
        // could end the loop too early.
        for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
        std::fclose(f);
        return text;
    };
    // With the new file first, it may already be made when the existing one is refused and must
    // then be removed; with the existing file first, the refusal comes before it. Both orders must
    // leave the same result.
    for (const auto& order : {std::vector<std::string>{fresh, kept}, std::vector<std::string>{kept, fresh}}) {
        std::string error;
        EXPECT_TRUE(FileOutput::create_all(order, Existing::Refuse, &error).empty());
        EXPECT_EQ(error, kept + " exists already");
        EXPECT_EQ(content(kept), "an earlier run");
        EXPECT_EQ(content(fresh), "(none)") << "the file made for the trace is gone again";
    }
    std::string error;
    auto replaced = FileOutput::create_all({fresh, kept}, Existing::Replace, &error);
    ASSERT_EQ(replaced.size(), 2u) << error;
    // Drops the files before they are read and removed; Windows would not normally delete a file
    // that is still open.
    replaced.clear();
    EXPECT_EQ(content(kept), "") << "told to replace it";
    std::remove(kept.c_str());
    std::remove(fresh.c_str());
}

#if !defined(_WIN32)
TEST(FileOutput, two_names_of_one_file_are_refused_and_it_stays_as_it_was) {
    const std::string dir = test::scratch_dir();
    const std::string plain = dir + "one-file.vcd";
    // The two names differ as text but lead to the same file, so comparing strings would not find
    // the clash.
    const std::string dotted = dir + "./one-file.vcd";
    {
        std::FILE* f = std::fopen(plain.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("an earlier run", f);
        std::fclose(f);
    }
    // For Refuse the existing file is reason enough, so any message will do; for Replace the clash
    // of names is the only reason, and the exact text is checked further down.
    for (const Existing existing : {Existing::Replace, Existing::Refuse}) {
        std::string error;
        EXPECT_TRUE(FileOutput::create_all({plain, dotted}, existing, &error).empty());
        EXPECT_NE(error, "");
        std::FILE* f = std::fopen(plain.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char text[32] = {};
        // 14 is the length of "an earlier run": the clash must be noticed before the file is
        // emptied for replacing. One byte of the zeroed buffer is left over, so the text is
        // terminated.
        EXPECT_EQ(std::fread(text, 1, sizeof text - 1, f), 14u);
        std::fclose(f);
        EXPECT_STREQ(text, "an earlier run");
        if (existing == Existing::Replace) {
            EXPECT_EQ(error, plain + " and " + dotted + " are the same file; each needs a file of its own");
        }
    }
    // From here on the file does not exist, so the call has to make it before the second name can
    // turn out to be the same file. The new file must then be removed again.
    std::remove(plain.c_str());
    std::string error;
    EXPECT_TRUE(FileOutput::create_all({plain, dotted}, Existing::Replace, &error).empty()) << "made and refused";
    std::FILE* gone = std::fopen(plain.c_str(), "rb");
    EXPECT_EQ(gone, nullptr) << "the file made for the refused trace is removed";
    if (gone != nullptr) std::fclose(gone);
}

// A FIFO that no program reads: the open must not wait for a reader. Should it wait, the
// test opens the FIFO for reading itself, so that it fails instead of hanging.
TEST(FileOutput, a_fifo_nobody_reads_is_refused_at_once) {
    const std::string fifo = test::scratch_file("fifo");
    // A FIFO left by an earlier run would make mkfifo fail, as it does not replace an existing
    // name.
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const auto refused_at_once = [&](const std::function<bool(std::string*)>& open) {
        std::string error;
        // std::launch::async forces a thread of its own; a deferred call would not start until it
        // was waited for, and wait_for could then never report it as ready.
        auto done = std::async(std::launch::async, [&] { return open(&error); });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Opening the reading end with O_NONBLOCK returns at once and releases a writer that
            // is waiting in its open. The leading :: is needed, since `open` alone is the
            // parameter of this lambda.
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            // The thread writes to `error`, which belongs to this call, so it must have finished
            // before the return. The reader stays open until then.
            done.wait();
            if (reader >= 0) ::close(reader);
            ADD_FAILURE() << "the open waited for a reader";
            return;
        }
        EXPECT_TRUE(done.get()) << "refused";
        EXPECT_EQ(error, "cannot create " + fifo + ": it is a FIFO (named pipe) that no program reads");
    };
    // Both ways of creating a file are tried, so that the check for a FIFO holds for a single file
    // as well as for a set.
    refused_at_once([&](std::string* error) { return FileOutput::create(fifo, error) == nullptr; });
    refused_at_once([&](std::string* error) {
        return FileOutput::create_all({fifo}, Existing::Replace, error).empty();
    });
    std::remove(fifo.c_str());
}
#endif

}  // namespace
}  // namespace kestrum::test

namespace kestrum::test {
namespace {

// The line a monitor prints for every report is written without the JSON library; it must be
// the library's line byte for byte, whatever its texts hold.
struct InputLineCase {
    // Used as the name of the test for this row, so each one must be unique and made of letters,
    // digits and underscores.
    const char* name;
    std::uint64_t seq;
    std::uint64_t t_us;
    std::string utc;
    std::string time;
    std::string line;  // empty: the dialog's own line of the report
    std::uint8_t button;
};

// GoogleTest finds this by the type of its argument, which is why it stands in the same namespace.
// Without it a failing row would be shown as raw bytes.
void PrintTo(const InputLineCase& c, std::ostream* os) { *os << c.name; }

class InputJsonLine : public ::testing::TestWithParam<InputLineCase> {};

// Builds the same event's line in two ways, by hand and through the JSON library, and compares the
// texts. A field added to one of them must be added to the other.
TEST_P(InputJsonLine, is_the_json_librarys_line_byte_for_byte) {
    const InputLineCase& c = GetParam();
    usb_in_report report{};
    report.pid = 0x261;
    report.status = 0xA5;
    report.button = c.button;
    report.mask = 0x0F;
    // The count is a signed 32-bit number, so the sequence number is reduced to fit: 7 stays 7,
    // and the largest 64-bit value becomes 3.
    record::Event event = record::input_event(report, static_cast<std::int32_t>(c.seq % 2147483647));
    if (!c.line.empty()) event.line = c.line;
    record::Json object;
    object["event"] = "input";
    object["seq"] = c.seq;
    object["t_us"] = c.t_us;
    object["utc"] = c.utc;
    object["time"] = c.time;
    record::input_json(object, event);
    EXPECT_EQ(record::input_json_line(event, c.seq, c.t_us, c.utc, c.time), record::json_line(object));
}

// The rows cover the ends of the number range, the characters JSON must escape, valid UTF-8 beyond
// ASCII, and bytes that are not UTF-8. The row of empty texts has a space as its line, because an
// empty one would select the report's own line.
INSTANTIATE_TEST_SUITE_P(
    Table, InputJsonLine,
    ::testing::Values(
        InputLineCase{"first", 0, 0, "2027-01-04T22:40:00.000Z", "2027-01-04 23:40:00.000", "", 0x00},
        InputLineCase{"large_numbers", 18446744073709551615ull, 18446744073709551615ull, "2027-01-04T22:40:00.123Z",
                      "2027-01-04 23:40:00.123", "", 0xFF},
        InputLineCase{"quote_and_backslash", 7, 1500, "u", "t", "a \"b\" \\ c", 0x12},
        InputLineCase{"control_characters", 8, 1501, "u\t", "t\n", std::string("x\x01y\x7f", 4), 0x34},
        InputLineCase{"utf8", 9, 1502, "u", "23:40 \xc3\xa9t\xc3\xa9", "\xe2\x82\xac", 0x56},
        InputLineCase{"not_utf8", 10, 1503, "u", "t", std::string("\xff\xfe", 2), 0x78},
        InputLineCase{"empty_texts", 11, 1504, "", "", " ", 0x9A}),
    [](const ::testing::TestParamInfo<InputLineCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrum::test
