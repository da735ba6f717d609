// kestrumctl in-process, over the virtual module: what each command prints, what reaches
// the module, and the exit code a script sees.
#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#include "tests/support/case_name.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_reader.h"
#include "platform/forwarding_hid.h"
#include "failure_cases.h"
#include "tests/support/edge_table.h"
#include "product_id_cases.h"
#include "tools/kestrumctl/kestrumctl.h"
#include "vcd_reader.h"

namespace kestrum::test {
namespace {

using namespace kestrum::ctl;
using Bytes = std::vector<std::uint8_t>;

// Everything a test sees of one in-process run. Both helpers below fill all three fields, so the
// -1 in exit shows only if an exit code was never assigned.
struct Ran {
    int exit = -1;
    std::string out;
    std::string err;
};

// Parses and executes against `backend`, as run() does after choosing it.
Ran execute_on(Backend& backend, const std::vector<std::string>& args, const std::function<bool()>& interrupted = {}) {
    // The backend belongs to the caller and outlives this call, so a test can prepare its bench
    // first, run several commands on it in turn and inspect the log afterwards. Options are parsed
    // afresh for each call; outputs, serials and injected faults stay on the bench.
    Options options;
    std::string error;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function that returns
    // void. A command line that does not parse is recorded as a failure and execute() still runs
    // with the options read so far, so the first message in the log is the one to read.
    EXPECT_TRUE(parse_arguments(args, &options, &error)) << error;
    std::ostringstream out, err;
    Ran ran;
    ran.exit = execute(options, backend, out, err, interrupted);
    ran.out = out.str();
    ran.err = err.str();
    return ran;
}

// The whole program, with --simulate pauses counted instead of slept.
Ran run_program(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    RunSettings settings;
    settings.real_pauses = false;
    Ran ran;
    // run() picks the backend from the arguments, so the caller gets no bench to look at. Tests
    // built on this helper judge by the two streams, the exit code and the files that the run
    // leaves.
    ran.exit = run(args, out, err, settings);
    ran.out = out.str();
    ran.err = err.str();
    return ran;
}

// getline removes the newline and adds no empty item after the last one: "a\nb\n" gives two lines,
// "" gives none, and an empty line in the middle is kept. The size is therefore the number of
// lines printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The JSON lines of `text` whose "event" is `event`.
std::vector<std::string> events_of(const std::string& text, const std::string& event) {
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(text)) {
        // Each line is parsed as a JSON value of its own, so this fits --json output only. The raw
        // text is kept, in the order printed, so that callers can parse it again and compare
        // neighbouring lines.
        if (JsonReader::parse(line)["event"].text == event) lines.push_back(line);
    }
    return lines;
}

// The product ID must be on the bench, since the index that find_module() returns is used as it
// is. A module that received nothing gives an empty vector, which can equal no nine-byte
// expectation, so a missing write shows up as a plain mismatch.
Bytes last_report(sim::VirtualBench& bench, std::uint16_t product_id) {
    const auto log = bench.log(bench.find_module(product_id));
    if (log.empty()) return {};
    // A report is compared as nine bytes, the leading 0x00 included. The tables below therefore
    // list nine values for each report, trailing zeros too.
    return Bytes(log.back().bytes, log.back().bytes + 9);
}

// ---- Each command's two lines, its call and its exit code ------------------------------

struct CallCase {
    const char* name;
    // Product IDs put on the bench, in bench order.
    std::vector<std::uint16_t> modules;
    std::vector<std::string> args;
    // The call as printed after "Function Call : ", with its semicolon but no newline; the test
    // adds the fixed text around it.
    const char* call;
    const char* result;
    // Also decides what standard error must hold: nothing for kExitOk, otherwise a line that
    // begins with the program's name.
    int exit;
    std::uint16_t module;  // whose last report is checked; 0: nothing may be written
    // All nine bytes when module is set. With module 0 it is never compared and stays empty.
    Bytes report;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// CallCase. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class CallTest : public ::testing::TestWithParam<CallCase> {};

// One case goes through parsing, execution and the virtual bench. The text, the exit code and the
// bytes that arrived are checked together, so a call that prints the right line but sends the
// wrong report still fails.
TEST_P(CallTest, prints_the_call_and_its_result_and_sends_the_report) {
    const CallCase& c = GetParam();
    SimulatedBackend backend(c.modules, false);

    const Ran ran = execute_on(backend, c.args);

    // The whole output is compared, not a part of it, so an extra line or a missing newline fails
    // the case as well.
    EXPECT_EQ(ran.out, std::string("Function Call : ") + c.call + "\nReturn Value : " + c.result + "\n");
    EXPECT_EQ(ran.exit, c.exit);
    if (c.exit == kExitOk) {
        EXPECT_EQ(ran.err, "");
    } else {
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with" and anything else gives npos. The same idiom returns in later tests.
        EXPECT_EQ(ran.err.rfind("kestrumctl: ", 0), 0u) << "a failure says why on standard error: " << ran.err;
    }
    if (c.module != 0) {
        EXPECT_EQ(last_report(backend.bench(), c.module), c.report);
    } else {
        // All modules are looked at and not only the one named in the command, so a report sent to
        // the wrong module is caught too.
        for (std::size_t m = 0; m < backend.bench().module_count(); ++m) {
            EXPECT_EQ(backend.bench().reports_received(m), 0u) << "module " << m;
        }
    }
    // The bench outlives the run, so a handle that execute() left open would still be counted
    // here.
    EXPECT_EQ(backend.bench().open_handles(), 0) << "the run closes what it opened";
}

// The expected bytes follow from the arguments. High N passes N and low N passes -N, so low 3
// sends -3 as one byte: 256 - 3 = 253 = 0xFD. Blink packs its times into one byte, high time in
// the upper half: 8 and 1 give 8 * 16 + 1 = 0x81, 15 and 15 give 0xFF. A search answers with the
// ID it found instead of True and writes no report, so its cases have module 0, as do the calls
// that fail before a write.
INSTANTIATE_TEST_SUITE_P(
    Commands, CallTest,
    ::testing::Values(
        CallCase{"search_found", {0x261}, {"search", "261"}, "usb_io_init(0x261);", "0x261", kExitOk, 0, {}},
        CallCase{
            "search_second_module", {0x261, 0x289}, {"search", "289"}, "usb_io_init(0x289);", "0x289", kExitOk, 0, {}},
        CallCase{
            "search_absent", {0x261}, {"search", "262"}, "usb_io_init(0x262);", "Device not found", kExitFailed, 0, {}},
        CallCase{"search_outside_the_ranges",
                 {0x261},
                 {"search", "0x161"},
                 "usb_io_init(0x161);",
                 "Access denide",
                 kExitFailed,
                 0,
                 {}},
        CallCase{"high",
                 {0x261},
                 {"high", "261", "3"},
                 "usb_io_output(0x261,0,3,0,0,0);",
                 "True",
                 kExitOk,
                 0x261,
                 {0x00, 0x55, 0xAA, 0x45, 0x00, 0x03, 0x00, 0x00, 0x00}},
        CallCase{"high_hex_pid",
                 {0x28A},
                 {"high", "0x28a", "4"},
                 "usb_io_output(0x28A,0,4,0,0,0);",
                 "True",
                 kExitOk,
                 0x28A,
                 {0x00, 0x55, 0xAA, 0x45, 0x00, 0x04, 0x00, 0x00, 0x00}},
        CallCase{"low",
                 {0x261},
                 {"low", "261", "3"},
                 "usb_io_output(0x261,0,-3,0,0,0);",
                 "True",
                 kExitOk,
                 0x261,
                 {0x00, 0x55, 0xAA, 0x45, 0x00, 0xFD, 0x00, 0x00, 0x00}},
        CallCase{"blink",
                 {0x261},
                 {"blink", "261", "1", "5", "5"},
                 "usb_io_output(0x261,0x55,1,0,0,0);",
                 "True",
                 kExitOk,
                 0x261,
                 {0x00, 0x55, 0xAA, 0x45, 0x55, 0x01, 0x00, 0x00, 0x00}},
        CallCase{"blink_low_nibble_below_ten",
                 {0x281},
                 {"blink", "281", "2", "8", "1"},
                 "usb_io_output(0x281,0x81,2,0,0,0);",
                 "True",
                 kExitOk,
                 0x281,
                 {0x00, 0x55, 0xAA, 0x45, 0x81, 0x02, 0x00, 0x00, 0x00}},
        CallCase{"blink_longest",
                 {0x261},
                 {"blink", "261", "4", "15", "15"},
                 "usb_io_output(0x261,0xFF,4,0,0,0);",
                 "True",
                 kExitOk,
                 0x261,
                 {0x00, 0x55, 0xAA, 0x45, 0xFF, 0x04, 0x00, 0x00, 0x00}},
        CallCase{"reset",
                 {0x261},
                 {"reset", "261"},
                 "usb_io_reset(0x261);",
                 "True",
                 kExitOk,
                 0x261,
                 {0x00, 0x55, 0xAA, 0x47, 0x00, 0x00, 0x00, 0x00, 0x00}},
        CallCase{"high_absent",
                 {0x261},
                 {"high", "262", "1"},
                 "usb_io_output(0x262,0,1,0,0,0);",
                 "False",
                 kExitFailed,
                 0,
                 {}},
        CallCase{"reset_outside_the_ranges_writes_nothing",
                 {0x261},
                 {"reset", "0x161"},
                 "usb_io_reset(0x161);",
                 "False",
                 kExitFailed,
                 0,
                 {}}),
    case_name<CallCase>);

// Times 3 and 12 differ, so swapped halves would be noticed: 3 * 16 + 12 = 60 = 0x3C, while the
// reverse order would give 0xC3.
TEST(KestrumctlJson, a_call_is_one_object_with_the_dialogs_texts) {
    SimulatedBackend backend({0x261}, false);

    const Ran ran = execute_on(backend, {"--json", "blink", "261", "2", "3", "12"});

    // ASSERT, because the whole output is parsed as a single object just below; a second line
    // would make the later checks meaningless.
    ASSERT_EQ(lines_of(ran.out).size(), 1u) << ran.out;
    const Json j = JsonReader::parse(ran.out);
    EXPECT_EQ(j["command"].text, "blink");
    EXPECT_EQ(j["product_id"].text, "261") << "as the product list writes it";
    // The same ID twice: product_id is text in hexadecimal without a prefix, pid is the number
    // itself, 0x261 = 609. A reader that took the text for decimal would get 261, which is another
    // ID.
    EXPECT_EQ(j["pid"].number, 0x261);
    EXPECT_EQ(j["function_call"].text, "usb_io_output(0x261,0x3C,2,0,0,0);");
    EXPECT_EQ(j["return_value"].text, "True");
    // The number behind the text: 1 goes with "True" here, and 0 with a search that found nothing
    // in the next test.
    EXPECT_EQ(j["value"].number, 1);
    EXPECT_EQ(j["exit_code"].number, kExitOk);
    EXPECT_EQ(ran.exit, kExitOk);
    // The key is absent on success rather than empty, so a script may test for its presence.
    EXPECT_FALSE(j.has("error"));
}

// Here --json stands after the command and its argument, so the option has to be recognised in
// that place as well. return_value keeps the wording of the text output, and the fuller reason
// goes into error.
TEST(KestrumctlJson, a_failed_search_carries_its_exit_code_and_reason) {
    SimulatedBackend backend({0x261}, false);

    const Ran ran = execute_on(backend, {"search", "289", "--json"});

    const Json j = JsonReader::parse(ran.out);
    EXPECT_EQ(j["function_call"].text, "usb_io_init(0x289);");
    EXPECT_EQ(j["return_value"].text, "Device not found");
    EXPECT_EQ(j["value"].number, 0);
    EXPECT_EQ(j["exit_code"].number, kExitFailed);
    EXPECT_NE(j["error"].text.find("module 289 not found"), std::string::npos) << j["error"].text;
    EXPECT_EQ(ran.exit, kExitFailed);
}

// Items are expected in bench order, so item 0 is compared with path(0) and item 1 with path(1).
// The comparison is made after parsing, so it holds only if what the writer escapes is exactly
// what a JSON reader undoes.
TEST(KestrumctlJson, list_paths_survive_the_round_trip) {
    SimulatedBackend backend({0x261, 0x289}, false);

    const Ran ran = execute_on(backend, {"--json", "list"});

    const Json j = JsonReader::parse(ran.out);
    ASSERT_EQ(j["modules"].items.size(), 2u);
    EXPECT_EQ(j["modules"].items[0]["product_id"].text, "261");
    EXPECT_EQ(j["modules"].items[0]["pid"].number, 0x261);
    EXPECT_EQ(j["modules"].items[0]["path"].text, backend.bench().path(0)) << "backslashes must be escaped";
    EXPECT_EQ(j["modules"].items[1]["product_id"].text, "289");
    EXPECT_EQ(j["modules"].items[1]["path"].text, backend.bench().path(1));
    EXPECT_EQ(ran.exit, kExitOk);
}

// The interface added here is no virtual module, but its path carries a vendor and product ID that
// the list accepts, so it is listed next to 261. That makes it a way to bring any characters into
// a listed path.
TEST(KestrumctlJson, quotes_tabs_and_control_characters_in_a_path_survive_the_round_trip) {
    SimulatedBackend backend({0x261}, false);
    // A hexadecimal escape in a C++ literal swallows every hex digit that follows it. The
    // backslash after \x01 and the slash after \x7f end theirs; a letter from a to f or a digit
    // put there would change the character.
    const std::string odd = "\\\\?\\hid#vid_10f7&pid_0262#\"quoted\"\tbell\a\x01\x1f\x7f/\\#end";
    backend.bench().add_foreign_interface(odd);

    const Ran ran = execute_on(backend, {"--json", "list"});

    const Json j = JsonReader::parse(ran.out);  // refuses raw control characters in strings
    ASSERT_EQ(j["modules"].items.size(), 2u) << ran.out;
    std::string path_of_262;
    // The item is looked up by its ID, so the test does not depend on where the list puts a
    // foreign interface among the modules.
    for (const Json& m : j["modules"].items) {
        if (m["pid"].number == 0x262) path_of_262 = m["path"].text;
    }
    EXPECT_EQ(path_of_262, odd);
    EXPECT_EQ(ran.exit, kExitOk);
}

TEST(KestrumctlJson, a_path_that_is_not_utf8_stays_valid_json_and_keeps_its_bytes) {
    // An empty bench, so the interface added below is the one item in the list and can be read at
    // index 0.
    SimulatedBackend backend({}, false);
    // Listed among the modules by its name; byte 0xFF and a lone continuation byte are no UTF-8.
    const std::string path = std::string("/dev/hidraw7#vid_10f7&pid_0261&mi_00\xff\x80") + "\xc3\xa9";
    backend.bench().add_foreign_interface(path);

    const Ran ran = execute_on(backend, {"--json", "list"});

    const Json j = JsonReader::parse(ran.out);
    ASSERT_EQ(j["modules"].items.size(), 1u) << ran.out;
    const Json& module = j["modules"].items[0];
    // Traced byte by byte: FF becomes EF BF BD, 80 becomes another EF BF BD, and C3 A9 is a valid
    // two-byte sequence and passes unchanged. Two bad bytes in a row give two replacement
    // characters, not one for the pair.
    EXPECT_EQ(module["path"].text, "/dev/hidraw7#vid_10f7&pid_0261&mi_00\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9")
        << "each bad byte becomes U+FFFD, valid UTF-8 stays";
    std::string bytes;
    const std::string hex = module["path_bytes"].text;
    // path_bytes holds two hex digits for each byte, so "ff80" turns back into the bytes 255 and
    // 128. The bound k + 1 < size() keeps substr on whole pairs and lets an empty string give no
    // bytes, in which case the comparison below fails.
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    }
    EXPECT_EQ(bytes, path) << "the exact bytes come back from path_bytes";
    EXPECT_EQ(ran.exit, kExitOk);
}

// The counterpart of the test above: path_bytes appears only when path had to be altered, so its
// presence tells a reader that path is not exact.
TEST(KestrumctlJson, a_utf8_path_has_no_byte_copy) {
    SimulatedBackend backend({0x261}, false);

    const Json j = JsonReader::parse(execute_on(backend, {"--json", "list"}).out);

    // at(0) throws on an empty list, which fails the test instead of reading past the end.
    EXPECT_FALSE(j["modules"].items.at(0).has("path_bytes"));
}

// ---- list --------------------------------------------------------------------------------

TEST(KestrumctlList, lists_the_modules_only_and_opens_nothing) {
    SimulatedBackend backend({0x261, 0x289}, false);
    // It has the same vendor ID as the modules, so only the product ID can keep it out of the
    // list. Compare the path with pid_0262 above, which is listed although no virtual module
    // stands behind it.
    backend.bench().add_foreign_interface("\\\\?\\hid#vid_10f7&pid_0161#1&0&0000");  // not a valid product ID
    backend.bench().add_module(0x262);
    // Index 2 is the 0x262 module just added: the bench counts modules only, so the foreign
    // interface in between takes no index.
    backend.bench().set_attached(2, false);  // unplugged: not present

    const Ran ran = execute_on(backend, {"list"});

    // One line for each module: ID, serial and path with two spaces between them. Since the whole
    // output is compared, a line for the foreign interface or for the unplugged module would fail
    // here.
    EXPECT_EQ(ran.out, "261  V0261A  " + backend.bench().path(0) + "\n289  V0289A  " + backend.bench().path(1) + "\n");
    EXPECT_EQ(ran.exit, kExitOk);
}

// An empty list is told by the exit code and on standard error. Standard output stays empty, so a
// script that reads lines from it gets none.
TEST(KestrumctlList, no_module_present_is_a_failure) {
    SimulatedBackend backend({}, false);

    const Ran ran = execute_on(backend, {"list"});

    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.exit, kExitFailed);
    EXPECT_NE(ran.err.find("no module"), std::string::npos) << ran.err;
}

// ---- input ---------------------------------------------------------------------------------

TEST(KestrumctlInput, prints_the_answer_of_the_module) {
    SimulatedBackend backend({0x261}, false);
    // Drives output 2 high first so that the status in the answer is not zero: output 2 is bit 1,
    // hence Status:02 below. A status of 00 could not be told from one that was never filled in.
    ASSERT_EQ(execute_on(backend, {"high", "261", "2"}).exit, kExitOk);
    backend.bench().set_input_lines(0, 0x05);  // reported before anybody listens: not the answer
    // usb_in_count is shared by the whole process and moves on in other tests too, so the expected
    // number is taken just before the run and never assumed to start at 0.
    const std::int32_t count = usb_in_count;

    const Ran ran = execute_on(backend, {"input", "261"});

    // Each run starts from closed modules, but the module keeps its outputs: output 2 is high.
    EXPECT_EQ(ran.out,
              "Function Call : usb_in_request(0x261);\nReturn Value : True\n"
              "Input : pID:261, Status:02, Button:05, Mask:FF, Count:" +
                  std::to_string(count) + " \n");
    EXPECT_EQ(ran.exit, kExitOk);
    EXPECT_EQ(ran.err, "");
    // Exactly one report was counted: the answer. The line change made before the run added
    // nothing.
    EXPECT_EQ(usb_in_count, count + 1);
    // The request is the last thing written. It differs from the reset report in the table above
    // only at index 4, which is 01 here and 00 there.
    EXPECT_EQ(last_report(backend.bench(), 0x261), (Bytes{0x00, 0x55, 0xAA, 0x47, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

// Makes another module speak first once the listening has begun.
class ChattyBackend final : public SimulatedBackend {
public:
    // 0x261 is the module asked for, 0x289 the one that speaks out of turn.
    ChattyBackend() : SimulatedBackend({0x261, 0x289}, false) {}
    std::unique_ptr<InputSource> input() override {
        class Source final : public InputSource {
        public:
            // Takes ownership of the wrapped source but only refers to the bench, so the backend
            // that owns the bench must outlive the source.
            Source(std::unique_ptr<InputSource> inner, sim::VirtualBench& bench)
                : inner_(std::move(inner)), bench_(bench) {}
            bool start(std::string* error, bool* permission) override {
                if (!inner_->start(error, permission)) return false;
                // Must come after the inner start(): a report sent before the listening begins is
                // not heard, as the test above shows, and there would then be nothing to pass
                // over. 0xA0 differs from the 0x00 expected of module 261, so the two reports
                // cannot be confused.
                bench_.set_input_lines(bench_.find_module(0x289), 0xA0);
                return true;
            }
            bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
                return inner_->next(report, timeout);
            }

        private:
            std::unique_ptr<InputSource> inner_;
            sim::VirtualBench& bench_;
        };
        // The qualified call reaches the base class's source; a plain input() would call this
        // override again without end.
        return std::make_unique<Source>(SimulatedBackend::input(), bench());
    }
};

TEST(KestrumctlInput, passes_over_reports_of_other_modules) {
    ChattyBackend backend;
    const std::int32_t count = usb_in_count;

    const Ran ran = execute_on(backend, {"--json", "input", "261"});

    const Json j = JsonReader::parse(ran.out);
    // input is null when no answer was heard, so this has to hold before its members are read.
    // Both streams are printed because the reason for a silence is on standard error.
    ASSERT_FALSE(j["input"].is_null()) << ran.out << ran.err;
    EXPECT_EQ(j["input"]["pid"].number, 0x261);
    EXPECT_EQ(j["input"]["button"].number, 0x00);
    EXPECT_EQ(j["input"]["mask"].number, 0xFF);
    // The report of 0x289 was heard first and dropped. Had it been counted, the answer of 0x261
    // would carry count + 1.
    EXPECT_EQ(j["input"]["count"].number, count) << "only the report shown counts";
    // The stored line keeps the leading and the trailing space. In text output the same line
    // follows the word "Input :" or a time stamp, and its leading space is the separator.
    EXPECT_EQ(j["input"]["line"].text, " pID:261, Status:00, Button:00, Mask:FF, Count:" + std::to_string(count) + " ");
    EXPECT_EQ(ran.exit, kExitOk);
}

// Hears nothing: a module that does not answer.
class SilentInput final : public InputSource {
public:
    bool start(std::string*, bool*) override { return true; }
    bool next(usb_in_report*, std::chrono::milliseconds timeout) override {
        // Sleeps a little so that a caller that asks again in a loop does not spin, and never
        // longer than it was allowed: a timeout of 0 sleeps 0 ms, one of 30 ms sleeps 5 ms. As it
        // returns before the timeout is over, the caller has to keep its own clock to know when
        // the time is up.
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
        return false;
    }
};

// Only the listening side is replaced. Writes still reach the virtual modules, so a request
// succeeds and the silence comes after it.
class SilentBackend final : public SimulatedBackend {
public:
    explicit SilentBackend(std::vector<std::uint16_t> ids = {0x261}) : SimulatedBackend(ids, false) {}
    std::unique_ptr<InputSource> input() override { return std::make_unique<SilentInput>(); }
};

// The call itself succeeded, so its two lines are printed with True; only the exit code and
// standard error tell that the answer never came. A script must therefore not take "True" as a
// sign that there is an input line.
TEST(KestrumctlInput, no_answer_within_the_timeout) {
    SilentBackend backend;

    const Ran ran = execute_on(backend, {"input", "261", "--timeout", "30"});

    EXPECT_EQ(ran.out, "Function Call : usb_in_request(0x261);\nReturn Value : True\n");
    EXPECT_EQ(ran.exit, kExitTimeout);
    EXPECT_NE(ran.err.find("no input report from 0x261 within 30 ms"), std::string::npos) << ran.err;
}

// The key input is there with a null value, so a reader can tell "asked, no answer" from a command
// that has no input at all. The timeout is given with an equals sign here and as a separate word
// in the test above; both forms are accepted.
TEST(KestrumctlInput, no_answer_in_json_is_a_null_input) {
    SilentBackend backend;

    const Ran ran = execute_on(backend, {"input", "261", "--timeout=0", "--json"});

    const Json j = JsonReader::parse(ran.out);
    EXPECT_EQ(j["return_value"].text, "True");
    EXPECT_TRUE(j["input"].is_null());
    EXPECT_EQ(j["exit_code"].number, kExitTimeout);
    EXPECT_EQ(ran.exit, kExitTimeout);
}

// The bench has no 0x289, so the request fails and there is no answer to wait for. With a timeout
// of 60 s and a limit of 30 s, a run that waited is told apart clearly even on a very slow
// machine.
TEST(KestrumctlInput, a_request_that_was_not_written_does_not_wait) {
    SilentBackend backend;  // would wait the full timeout if asked

    const auto started = std::chrono::steady_clock::now();
    const Ran ran = execute_on(backend, {"input", "289", "--timeout", "60000"});

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(ran.out, "Function Call : usb_in_request(0x289);\nReturn Value : False\n");
    EXPECT_EQ(ran.exit, kExitFailed);
}

// A timeout of 0 still means one look at what has been received. If the time were checked before
// the first read, the answer already waiting would be reported as a timeout.
TEST(KestrumctlInput, a_timeout_of_zero_takes_the_answer_that_has_arrived) {
    SimulatedBackend backend({0x261}, false);  // the virtual module answers while the request is written

    const Ran ran = execute_on(backend, {"input", "261", "--timeout", "0"});

    EXPECT_NE(ran.out.find("Input : pID:261, "), std::string::npos) << ran.out << ran.err;
    EXPECT_EQ(ran.exit, kExitOk) << ran.err;
}

// ---- monitor -------------------------------------------------------------------------------

// Hands out the given reports, then nothing: like a real source, it waits before it says
// so (a source that returns at once keeps the engine's reading thread spinning).
class CannedInput final : public InputSource {
public:
    explicit CannedInput(std::deque<Bytes> reports) : reports_(std::move(reports)) {}
    bool start(std::string*, bool*) override { return true; }
    bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
        if (reports_.empty()) {
            std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
            return false;
        }
        usb_in_decode_report(reports_.front().data(), reports_.front().size(), report);
        reports_.pop_front();
        return true;
    }

private:
    std::deque<Bytes> reports_;
};

class CannedBackend final : public SimulatedBackend {
public:
    explicit CannedBackend(std::deque<Bytes> reports)
        : SimulatedBackend({0x261}, false), reports_(std::move(reports)) {}
    // Each source gets its own copy of the reports, so taking them from one source does not empty
    // the backend's list.
    std::unique_ptr<InputSource> input() override { return std::make_unique<CannedInput>(reports_); }

private:
    std::deque<Bytes> reports_;
};

// A source that has a warning to say before its one report.
class WarningFirstInput final : public InputSource {
public:
    explicit WarningFirstInput(Bytes report) : report_(std::move(report)) {}
    bool start(std::string*, bool*) override { return true; }
    std::vector<std::string> warnings() override {
        std::vector<std::string> said;
        if (!warned_) said.push_back("a node could not be read");
        warned_ = true;
        return said;
    }
    bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
        if (!warned_ || sent_) {
            std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
            return false;
        }
        usb_in_decode_report(report_.data(), report_.size(), report);
        sent_ = true;
        return true;
    }

private:
    Bytes report_;
    bool warned_ = false;
    bool sent_ = false;
};

class WarningFirstBackend final : public SimulatedBackend {
public:
    WarningFirstBackend() : SimulatedBackend({0x261}, false) {}
    std::unique_ptr<InputSource> input() override {
        return std::make_unique<WarningFirstInput>(Bytes{0x00, 0x02, 0x61, 0x01, 0x0F, 0x05});
    }
};

TEST(KestrumctlInput, a_timeout_of_zero_looks_past_a_notice_to_the_report_behind_it) {
    WarningFirstBackend backend;

    const Ran ran = execute_on(backend, {"input", "261", "--timeout", "0"});

    EXPECT_NE(ran.out.find("Input : pID:261, "), std::string::npos) << ran.out << ran.err;
    EXPECT_EQ(ran.exit, kExitOk) << ran.err;
}

TEST(KestrumctlMonitor, prints_each_report_with_a_timestamp_up_to_the_count) {
    // Bytes 1 and 2 form the product ID, 02 61 giving 0x261. Byte 3 is printed as the status. The
    // button value printed is byte 4 masked with byte 5: 0F & 05 = 05 in the first report, F0 & 0F
    // = 00 in the second. The third report lies beyond the count of 2 and must not be printed.
    CannedBackend backend({{0x00, 0x02, 0x61, 0x01, 0x0F, 0x05},
                           {0x00, 0x02, 0x89, 0x0A, 0xF0, 0x0F},
                           {0x00, 0x02, 0x61, 0x00, 0x00, 0x00}});
    const std::int32_t count = usb_in_count;

    // The canned source does not answer requests, so the state at the start is switched off;
    // otherwise a line about it would come before the reports.
    const Ran ran = execute_on(backend, {"monitor", "--no-initial-state", "--count", "2"});

    const auto lines = lines_of(ran.out);
    ASSERT_EQ(lines.size(), 2u) << ran.out;
    // Date, time and milliseconds, anchored at the start of the line. The patterns below append
    // the report with its leading space, and end in " $" because the line ends in a space after
    // the count.
    const std::string stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(stamp + R"( pID:261, Status:01, Button:05, Mask:05, Count:)" +
                                                       std::to_string(count) + " $")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(stamp + R"( pID:289, Status:0A, Button:00, Mask:0F, Count:)" +
                                                       std::to_string(count + 1) + " $")))
        << lines[1];
    EXPECT_EQ(ran.exit, kExitOk);
    EXPECT_EQ(ran.err, "");
}

TEST(KestrumctlMonitor, hears_every_module_of_the_bench_as_reports_arrive) {
    SimulatedBackend backend({0x261, 0x289}, false);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (unsigned i = 1; !stop; ++i) {
            backend.bench().set_input_lines(i % 2, static_cast<std::uint8_t>(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const Ran ran = execute_on(backend, {"monitor", "--json", "--count", "4", "--timeout", "20000"});
    stop = true;
    sender.join();

    const auto lines = events_of(ran.out, "input");
    ASSERT_EQ(lines.size(), 4u) << ran.out << ran.err;
    // Counts are taken as reports arrive. A module's state that is answered after a report of
    // another module came takes the next count, and that report is shown after the states: so
    // the reports' counts rise, and with the states' they leave no gap (nothing was lost).
    std::vector<double> pids;
    std::vector<double> counts;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const Json j = JsonReader::parse(lines[k]);
        pids.push_back(j["pid"].number);
        counts.push_back(j["count"].number);
        EXPECT_FALSE(j["time"].text.empty());
        if (k > 0) {
            EXPECT_GT(j["count"].number, JsonReader::parse(lines[k - 1])["count"].number) << ran.out;
        }
    }
    for (const auto& state : events_of(ran.out, "state")) {
        const double count = JsonReader::parse(state)["count"].number;
        if (count > 0) {
            counts.push_back(count);
        }
    }
    std::sort(counts.begin(), counts.end());
    for (std::size_t k = 1; k < counts.size(); ++k) {
        EXPECT_EQ(counts[k], counts[k - 1] + 1) << ran.out;
    }
    EXPECT_NE(std::find(pids.begin(), pids.end(), 0x261), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), 0x289), pids.end());
    EXPECT_EQ(ran.exit, kExitOk);
}

// The report that did come is still printed; what is missing is told by the exit code and the
// message. A script that needs all three must check the exit code and not just read the lines.
TEST(KestrumctlMonitor, too_few_reports_before_the_timeout) {
    CannedBackend backend({{0x00, 0x02, 0x61, 0x00, 0x00, 0x00}});

    const Ran ran = execute_on(backend, {"monitor", "--no-initial-state", "--count", "3", "--timeout", "20"});

    EXPECT_EQ(lines_of(ran.out).size(), 1u);
    EXPECT_EQ(ran.exit, kExitTimeout);
    EXPECT_NE(ran.err.find("only 1 of 3 input reports within 20 ms"), std::string::npos) << ran.err;
}

// The state at the start is shown and not counted: a shortfall says so, and the state's line
// is one more than the count.
TEST(KestrumctlMonitor, a_shortfall_says_the_states_at_the_start_are_not_counted) {
    SimulatedBackend backend({0x261}, false);
    backend.set_steps({{10, 0, InputStep::Action::Inputs, 0x01}});

    const Ran ran = execute_on(backend, {"monitor", "--count", "2", "--timeout", "300"});

    EXPECT_EQ(lines_of(ran.out).size(), 2u) << ran.out;  // the state, the report
    EXPECT_EQ(ran.exit, kExitTimeout);
    EXPECT_NE(ran.err.find("only 1 of 2 input reports (the states at the start not counted) within 300 ms"),
              std::string::npos)
        << ran.err;
}

TEST(KestrumctlMonitor, an_interruption_ends_it_normally) {
    CannedBackend backend({{0x00, 0x02, 0x61, 0x00, 0x00, 0x00}, {0x00, 0x02, 0x61, 0x00, 0x00, 0x00}});
    int polls = 0;

    // The callback counts how often it is asked: 1 > 1 is false, 2 > 1 is true, so the second poll
    // interrupts. One of the two reports is printed by then, which shows that the monitor polls
    // between reports and not only when it is idle.
    const Ran ran = execute_on(backend, {"monitor", "--no-initial-state"}, [&] { return ++polls > 1; });

    EXPECT_EQ(lines_of(ran.out).size(), 1u);
    EXPECT_EQ(ran.exit, kExitOk);
}

// The same interruption as above, but with a count that was not reached. Then it ends with
// kExitTimeout, because what was asked for is not complete.
TEST(KestrumctlMonitor, interrupted_before_the_count_is_no_success) {
    CannedBackend backend({{0x00, 0x02, 0x61, 0x00, 0x00, 0x00}});
    int polls = 0;

    // Lets three polls pass and interrupts at the fourth. Only one report exists, so the monitor
    // has printed it and is waiting for more when it is stopped.
    const Ran ran = execute_on(backend, {"monitor", "--no-initial-state", "--count", "3"}, [&] { return ++polls > 3; });

    EXPECT_EQ(lines_of(ran.out).size(), 1u);
    EXPECT_EQ(ran.exit, kExitTimeout);
    EXPECT_NE(ran.err.find("interrupted: only 1 of 3 input reports"), std::string::npos) << ran.err;
}

// Loses its device once, before its one report.
class LosingBackend final : public SimulatedBackend {
public:
    LosingBackend() : SimulatedBackend({0x261}, false) {}
    std::unique_ptr<InputSource> input() override {
        class Source final : public InputSource {
        public:
            bool start(std::string*, bool*) override { return true; }
            bool next(usb_in_report* report, std::chrono::milliseconds) override {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a report a millisecond, not a flood
                const Bytes bytes{0x00, 0x02, 0x61, 0x00, 0x00, 0x00};
                usb_in_decode_report(bytes.data(), bytes.size(), report);
                return true;
            }
            std::vector<InputEvent> events() override {
                if (told_) return {};
                told_ = true;
                return {{"node_lost", "/dev/hidraw0", "input reports: /dev/hidraw0 is lost"}};
            }
            std::vector<ModuleChange> changes() override {
                if (changed_) return {};
                changed_ = true;
                return {{false, 0x261, "/dev/hidraw0#vid_10f7&pid_0261&mi_00"}};
            }

        private:
            bool told_ = false;
            bool changed_ = false;
        };
        return std::make_unique<Source>();
    }
};

TEST(KestrumctlMonitor, a_lost_device_is_told_on_stderr_and_in_json_as_an_event) {
    LosingBackend text_backend;
    const Ran text = execute_on(text_backend, {"monitor", "--no-initial-state", "--count", "1"});
    ASSERT_EQ(lines_of(text.out).size(), 2u) << text.out;
    EXPECT_NE(lines_of(text.out)[0].find(" module 261 disconnected: /dev/hidraw0#"), std::string::npos) << text.out;
    // The whole of standard error is compared, so the notice appears exactly once. The
    // disconnected line goes to standard output, in order with the reports.
    EXPECT_EQ(text.err, "kestrumctl: input reports: /dev/hidraw0 is lost\n");

    // Under --json the notice is the disconnected event, which names the module.
    LosingBackend json_backend;
    // A fresh backend is needed: the expected output is again one loss followed by one report.
    const Ran json = execute_on(json_backend, {"monitor", "--no-initial-state", "--json", "--count", "1"});
    const auto lines = lines_of(json.out);
    ASSERT_EQ(lines.size(), 3u) << json.out;
    EXPECT_EQ(JsonReader::parse(lines[0])["event"].text, "session");
    const Json event = JsonReader::parse(lines[1]);
    EXPECT_EQ(event["event"].text, "disconnected");
    EXPECT_EQ(event["path"].text, "/dev/hidraw0#vid_10f7&pid_0261&mi_00");
    EXPECT_EQ(event["pid"].number, 0x261);
    EXPECT_FALSE(event["utc"].text.empty());
    EXPECT_EQ(JsonReader::parse(lines[2])["pid"].number, 0x261);
    EXPECT_EQ(json.exit, kExitOk);
    // With --json nothing is repeated on standard error, because the disconnected event already
    // carries the module, the path and the time.
    EXPECT_EQ(json.err, "");
}

// ---- monitor as a recorder --------------------------------------------------------------

std::string slurp(const std::string& path) {
    // Binary mode keeps line ends as they were written. A file that cannot be opened gives an
    // empty string and raises nothing, so a trace that was never made shows up in the checks made
    // on the text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string temp_path(const std::string& name) {
    return scratch_file("kestrumctl_" + name + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Two virtual modules whose inputs change on their own, with 261 unplugged and plugged in
// again in the middle (and asked for its state once back): the events in order, each at its
// time in the VCD as well.
TEST(KestrumctlRecording, events_in_json_lines_and_vcd_through_an_unplug_and_replug) {
    // A step without a module prefix acts on the first module in --simulate, here 261. The delays
    // add up: 261 changes at 50 ms, 289 at 100, 261 is unplugged at 150, plugged in at 200 and
    // changes again at 500. The last wait is long so that the state asked for after the replug
    // arrives before the change to 0x03. --count 3 is used up by the three input events; states,
    // unplugs and replugs are not counted.
    const std::string vcd_path = temp_path("run.vcd");
    const Ran ran =
        run_program({"--simulate=261,289", "--simulate-inputs=0x01@50,289:0x80@50,unplug@50,plug@50,0x03@300",
                     "monitor", "--json", "--vcd", vcd_path, "--count", "3", "--timeout", "20000"});

    ASSERT_EQ(ran.exit, kExitOk) << ran.err;
    const auto lines = lines_of(ran.out);
    // One entry for each line of the output. After the replug the state of 261 is 0x01, not 0x00,
    // as the virtual module keeps its input lines while unplugged. For entries that carry no
    // button value the number is only filler and is not compared.
    const struct {
        const char* event;
        double pid;
        double button;  // input events
    } expected[] = {{"session", 0, 0},         {"state", 0x261, 0x00}, {"state", 0x289, 0x00},
                    {"input", 0x261, 0x01},    {"input", 0x289, 0x80}, {"disconnected", 0x261, 0},
                    {"reconnected", 0x261, 0}, {"state", 0x261, 0x01}, {"input", 0x261, 0x03}};
    // ASSERT, because the loop below uses one index for both the lines and this table.
    ASSERT_EQ(lines.size(), std::size(expected)) << ran.out;
    const Vcd vcd = VcdReader::parse(slurp(vcd_path));
    // Each module takes 16 wires, so two modules give 32.
    ASSERT_EQ(vcd.wires.size(), 32u);
    for (const std::string& wire : vcd.wires) EXPECT_EQ(vcd.at(0, wire), '0') << wire << ": the state at the start";
    // JSON times are UTC with a T and a Z, unlike the stamps of text mode, which have a space and
    // no zone.
    const std::regex utc(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    double last_t = -1;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const Json j = JsonReader::parse(lines[k]);
        EXPECT_EQ(j["event"].text, expected[k].event) << k;
        // seq numbers every line from 0, the session line included, so a reader can notice a lost
        // line.
        EXPECT_EQ(j["seq"].number, static_cast<double>(k));
        EXPECT_TRUE(std::regex_match(j["utc"].text, utc)) << j["utc"].text;
        // The session line describes the whole recording: it lists the modules and has no pid of
        // its own, so the checks for single events are skipped for it.
        if (k == 0) {
            ASSERT_EQ(j["modules"].items.size(), 2u) << lines[k];
            EXPECT_EQ(j["modules"].items[0]["serial"].text, "V0261A");
            EXPECT_EQ(j["modules"].items[1]["pid"].number, 0x289);
            continue;
        }
        EXPECT_EQ(j["pid"].number, expected[k].pid) << k;
        const bool state = j["event"].text == "state";
        if (state) {
            EXPECT_TRUE(j["known"].boolean);
            EXPECT_EQ(j["button"].number, expected[k].button) << k;
            // The states at the start are the header's; the one of a module back from an
            // unplug comes when it answers.
            EXPECT_EQ(j.has("reconnected"), k > 3) << k;
            if (k < 3) continue;
        }
        // Strictly greater: no two events here share a time stamp, so the levels looked up in the
        // trace at t belong to this event alone.
        EXPECT_GT(j["t_us"].number, last_t) << k;
        last_t = j["t_us"].number;
        const auto t = static_cast<std::uint64_t>(j["t_us"].number);
        // With two modules the wires carry the module in their own name as well, as in
        // m261.m261_in0. Recordings of a single module use the short form m261.in0, as later tests
        // show.
        const std::string scope = expected[k].pid == 0x261 ? "m261.m261_" : "m289.m289_";
        if (j["event"].text == "input" || state) {
            EXPECT_EQ(j["button"].number, expected[k].button) << k;
            EXPECT_FALSE(j["time"].text.empty());
            EXPECT_NE(j["line"].text.find("pID:"), std::string::npos);
            ASSERT_NE(vcd.step_at(t), nullptr) << "a time stamp for event " << k << " at " << t;
            if (state) {
                // One microsecond before the answer the wires must still read 'x'. The replug
                // alone does not make the inputs known; only the module's answer does.
                EXPECT_EQ(vcd.at(t - 1, scope + "in0"), 'x') << k << ": unknown until it answers";
            }
            // Wire in0 is the lowest bit: 0x03 expects '1' on in0 and in1 and '0' on the other
            // six, 0x80 expects '1' on in7 only. All eight are checked, so a bit placed on the
            // wrong wire fails twice.
            for (int bit = 0; bit < 8; ++bit) {
                const char level = (static_cast<int>(expected[k].button) >> bit) & 1 ? '1' : '0';
                EXPECT_EQ(vcd.at(t, scope + "in" + std::to_string(bit)), level) << k << " bit " << bit;
            }
        } else {
            EXPECT_FALSE(j["path"].text.empty());
            EXPECT_FALSE(j.has("line"));
        }
        if (j["event"].text == "disconnected") {
            EXPECT_EQ(vcd.at(t, "m261.m261_in0"), 'x');
            EXPECT_EQ(vcd.at(t, "m261.m261_status0"), 'x');
            // 289 reported 0x80 before the unplug, so its in7 must still be '1' at the moment when
            // the wires of 261 turn to 'x'.
            EXPECT_EQ(vcd.at(t, "m289.m289_in7"), '1') << "the other module keeps its values";
        }
    }
    // A final time stamp after the last event gives the last levels a visible length in a viewer.
    EXPECT_GT(vcd.steps.back().first, static_cast<std::uint64_t>(last_t)) << "the trace ends after the last event";
    std::remove(vcd_path.c_str());
}

// Each step of --simulate-inputs waits its delay after the step before: the events come in
// the steps' order, and none before the delay of its step has passed since the one before
// (half of it, here: the event before may be stamped late).
TEST(KestrumctlRecording, simulated_steps_wait_their_delays_in_order) {
    // Mirrors the --simulate-inputs string below and must be changed together with it. Short and
    // long delays alternate, so steps whose delays were all counted from the start of the run
    // would come out in the wrong order: 0x03 after 1 ms would overtake 0x02 after 400.
    const struct {
        int button;
        double delay_ms;
    } steps[] = {{0x01, 1}, {0x02, 400}, {0x03, 1}, {0x04, 400}};
    const Ran ran = run_program({"--simulate=261", "--simulate-inputs=0x01@1,0x02@400,0x03@1,0x04@400", "monitor",
                                 "--json", "--count", "4", "--timeout", "20000"});

    ASSERT_EQ(ran.exit, kExitOk) << ran.err;
    const auto lines = events_of(ran.out, "input");
    ASSERT_EQ(lines.size(), std::size(steps)) << ran.out;
    double before = -1;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const Json j = JsonReader::parse(lines[k]);
        EXPECT_EQ(j["button"].number, steps[k].button) << k;
        const double t = j["t_us"].number;
        // Stamps are taken when a report is read: a report read late shortens the gap to the
        // next, so only the long delays are held to time (half of it), the short ones to order.
        if (k > 0 && steps[k].delay_ms >= 100) {
            // Delays are in milliseconds and stamps in microseconds: for 400 ms the gap must be at
            // least 400 * 1000 / 2 = 200000.
            EXPECT_GE(t - before, steps[k].delay_ms * 1000 / 2) << "step " << k << " came early";
        } else if (k > 0) {
            EXPECT_GE(t, before) << "step " << k << " came before the one ahead of it";
        }
        before = t;
    }
}

// An unplug names the module that was unplugged, in the event and in the trace, whichever
// module it is and wherever it stands in --simulate.
// monitor --edges over the shared table (tests/data/edges.tsv): the edges in order, then
// each watched line's counts; the library and Python are held to the same table.
class KestrumctlEdges : public ::testing::TestWithParam<EdgeTableCase> {};

// Each case plays its steps on one virtual module and turns the JSON lines back into the table's
// two short texts, one for edges and one for counts. Comparing whole texts checks order, number
// and content at once.
TEST_P(KestrumctlEdges, find_the_tables_edges_and_counts) {
    const EdgeTableCase& c = GetParam();
    // With --edges the count is a number of edges, not of reports. The expected total is passed as
    // --count so that the run ends by itself; too few edges would run into the timeout and fail on
    // the exit code.
    const std::size_t n = edge_count(c);
    const Ran ran = run_program({"--simulate=261", std::string("--simulate-inputs=") + c.steps, "monitor", "--edges",
                                 c.edges, "--lines", c.lines, "--debounce", std::to_string(c.debounce_ms), "--json",
                                 "--count", std::to_string(n), "--timeout", "20000"});
    ASSERT_EQ(ran.exit, kExitOk) << ran.err << ran.out;
    std::string events, counts;
    for (const std::string& line : lines_of(ran.out)) {
        const Json j = JsonReader::parse(line);
        EXPECT_EQ(j["module"].text, "261");
        EXPECT_EQ(j["pid"].number, 0x261);
        // In edge events line is the number of the input line, whereas in the input events above
        // the same key holds the printed text.
        const int input_line = static_cast<int>(j["line"].number);
        if (j["event"].text == "edge") {
            const bool rising = j["edge"].text == "rising";
            // Level and direction are two views of the same edge and must agree: a rising edge
            // ends at 1, a falling one at 0.
            EXPECT_EQ(j["level"].number, rising ? 1 : 0);
            events += (events.empty() ? "" : " ") + edge_text(input_line, rising);
        } else {
            // Anything that is not an edge must be a count, so a session, state or input event
            // among these lines fails the case.
            ASSERT_EQ(j["event"].text, "edge_counts") << line;
            counts += (counts.empty() ? "" : " ") + counts_text(input_line,
                                                                static_cast<unsigned long long>(j["rising"].number),
                                                                static_cast<unsigned long long>(j["falling"].number),
                                                                static_cast<unsigned long long>(j["glitches"].number));
        }
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(counts, c.counts);
}

INSTANTIATE_TEST_SUITE_P(Table, KestrumctlEdges, ::testing::ValuesIn(kEdgeCases),
                         edge_case_name<::testing::TestParamInfo<EdgeTableCase>>);

// In text, one line per edge and per line's counts.
TEST(KestrumctlEdgesText, one_line_per_edge_and_per_lines_counts) {
    // The state at the start (all low) is where the edges start from.
    const Ran ran = run_program({"--simulate=261", "--simulate-inputs=0x08@50", "monitor", "--edges", "both", "--lines",
                                 "3,7", "--count", "1", "--timeout", "20000"});
    ASSERT_EQ(ran.exit, kExitOk) << ran.err;
    const auto lines = lines_of(ran.out);
    ASSERT_EQ(lines.size(), 3u) << ran.out;
    const std::regex edge(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} module 261 line 3 rising$)");
    EXPECT_TRUE(std::regex_match(lines[0], edge)) << lines[0];
    EXPECT_NE(lines[1].find(" module 261 line 3: rising 1, falling 0, glitches 0"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" module 261 line 7: rising 0, falling 0, glitches 0"), std::string::npos) << lines[2];
}

// The trace still has every report when standard output has the edges.
TEST(KestrumctlEdgesText, the_trace_keeps_the_reports) {
    const std::string vcd_path = temp_path("edges.vcd");
    const Ran ran =
        run_program({"--simulate=261", "--simulate-inputs=0x80@0,0x81@0,0x80@0,0x82@50", "monitor", "--edges", "rising",
                     "--lines", "1", "--vcd", vcd_path, "--count", "1", "--timeout", "20000", "--debounce", "20"});
    ASSERT_EQ(ran.exit, kExitOk) << ran.err;
    const Vcd vcd = VcdReader::parse(slurp(vcd_path));
    std::string in0;
    for (const auto& step : vcd.steps) {
        const char level = vcd.at(step.first, "m261.in0");
        // Adds a level only when it differs from the last one, since most time stamps are about
        // other wires. The result is the shape of the signal without its times: low, high, low
        // gives "010".
        if (in0.empty() || in0.back() != level) in0 += level;
    }
    EXPECT_EQ(in0, "010") << "the glitch on line 0 is in the trace, after the state at the start";
    std::remove(vcd_path.c_str());
}

TEST(KestrumctlRecording, an_unplug_names_the_module_unplugged) {
    const struct {
        const char* simulate;
        const char* steps;  // both modules report, one is unplugged, the other reports again
        std::uint16_t unplugged;
    } cases[] = {
        {"--simulate=261,289", "0x01@20,289:0x80@20,289:unplug@20,0x03@20", 0x289},
        {"--simulate=261,289", "0x01@20,289:0x80@20,unplug@20,289:0x81@20", 0x261},
        {"--simulate=289,261", "261:0x01@20,0x80@20,unplug@20,261:0x03@20", 0x289},
        {"--simulate=289,261", "261:0x01@20,0x80@20,261:unplug@20,0x81@20", 0x261},
    };
    // The cases cross the order in --simulate with the module unplugged, so a mix-up that always
    // names the first or always the second module fails in two of the four. The module that stays
    // reports once more after the unplug, which supplies the third report that --count waits for.
    for (const auto& c : cases) {
        const std::string what = std::string(c.simulate) + " " + c.steps;
        const std::string vcd_path = temp_path("unplug.vcd");
        const Ran ran = run_program({c.simulate, std::string("--simulate-inputs=") + c.steps, "monitor", "--json",
                                     "--vcd", vcd_path, "--count", "3", "--timeout", "20000"});
        ASSERT_EQ(ran.exit, kExitOk) << what << ": " << ran.err;

        const auto lines = lines_of(ran.out);
        // The session, two states, two reports, the unplug and the last report make seven, so the
        // unplug is at index 5.
        ASSERT_EQ(lines.size(), 7u) << what << ": " << ran.out;  // after the session and two states
        const Json event = JsonReader::parse(lines[5]);
        EXPECT_EQ(event["event"].text, "disconnected") << what;
        EXPECT_EQ(event["pid"].number, c.unplugged) << what;
        char unplugged_path[16];
        // Paths carry the ID as four lower-case hex digits, so 0x289 is looked for as "pid_0289".
        // The widest 16-bit value also takes four digits, which with "pid_" and the terminator is
        // 9 characters and fits.
        std::snprintf(unplugged_path, sizeof unplugged_path, "pid_%04x", c.unplugged);
        EXPECT_NE(event["path"].text.find(unplugged_path), std::string::npos) << what << ": " << event["path"].text;

        const Vcd vcd = VcdReader::parse(slurp(vcd_path));
        const auto t = static_cast<std::uint64_t>(event["t_us"].number);
        // Both prefixes are derived from the unplugged module, since the two-module wire names
        // differ only in the ID.
        const std::string gone = c.unplugged == 0x261 ? "m261.m261_" : "m289.m289_";
        const std::string kept = c.unplugged == 0x261 ? "m289.m289_" : "m261.m261_";
        for (int bit = 0; bit < 8; ++bit) {
            EXPECT_EQ(vcd.at(t, gone + "in" + std::to_string(bit)), 'x') << what << " bit " << bit;
            // The other module's wires may have either level at this time, but none of them may
            // have become unknown.
            EXPECT_NE(vcd.at(t, kept + "in" + std::to_string(bit)), 'x') << what << " bit " << bit;
        }
        std::remove(vcd_path.c_str());
    }
}

// A monitor started with no module present says so once, and still records what arrives.
TEST(KestrumctlRecording, no_module_present_at_the_start_is_said_once) {
    // Run with and without a trace, because with --vcd the message has more to say and must still
    // come only once.
    for (const bool traced : {false, true}) {
        SimulatedBackend backend({0x261}, false);
        // The module exists on the bench but is not present when the run begins; the first step
        // below plugs it in.
        backend.bench().set_attached(0, false);
        // Product ID 0 in a step stands for no module named, which is how the parser leaves it as
        // well. The step then acts on the first module, the only one here.
        backend.set_steps({{10, 0, InputStep::Action::Plug, 0}, {10, 0, InputStep::Action::Inputs, 0x05}});
        const std::string vcd_path = temp_path("empty.vcd");
        std::vector<std::string> args = {"monitor", "--count", "1", "--timeout", "20000"};
        if (traced) args.insert(args.end(), {"--vcd", vcd_path});

        const Ran ran = execute_on(backend, args);

        EXPECT_EQ(ran.exit, kExitOk) << ran.err;
        EXPECT_EQ(ran.err.rfind("kestrumctl: no module present; waiting for one", 0), 0u) << ran.err;
        // Searches again from one character after the first match, so npos means that there is no
        // second message.
        EXPECT_EQ(ran.err.find("no module present", ran.err.find("no module present") + 1), std::string::npos)
            << "once: " << ran.err;
        const auto lines = lines_of(ran.out);
        ASSERT_EQ(lines.size(), 2u) << ran.out;
        EXPECT_NE(lines[0].find(" module 261 reconnected: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("pID:261, Status:00, Button:05"), std::string::npos) << lines[1];
        if (traced) {
            const std::string text = slurp(vcd_path);
            EXPECT_NE(text.find("$timescale 1 us $end"), std::string::npos) << text;
            EXPECT_NE(text.find("no module was present when the recording began"), std::string::npos) << text;
            EXPECT_NE(ran.err.find("(" + vcd_path + " will hold no wires"), std::string::npos) << ran.err;
            // A trace without wires must still be a file that a VCD reader accepts.
            EXPECT_NO_THROW(VcdReader::parse(text)) << text;
        }
        std::remove(vcd_path.c_str());
    }
}

// More modules than a VCD's 64 wires hold: refused before anything runs, saying why.
TEST(KestrumctlRecording, more_modules_than_a_vcd_holds_are_refused) {
    const std::string vcd_path = temp_path("five.vcd");
    // Removes a file left by an earlier run, since the check below that no file was made would
    // otherwise fail for the wrong reason.
    std::remove(vcd_path.c_str());
    // Five modules at 16 wires each need 80, and the limit is 64. The refusal comes before any
    // output: standard output is empty and the file is not created.
    const Ran ran = run_program({"--simulate=261,262,263,264,265", "monitor", "--vcd", vcd_path, "--timeout", "10"});

    EXPECT_EQ(ran.exit, kExitFailed);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("5 modules need 80 wires (16 each); a VCD holds at most 64"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("--serial or --path"), std::string::npos) << ran.err;
    EXPECT_FALSE(std::ifstream(vcd_path).good()) << "no file made";

    // The largest number that fits: 4 * 16 = 64 wires, exactly the limit. With a timeout and no
    // count, the run ends with kExitOk when the time is up.
    const Ran four = run_program({"--simulate=261,262,263,264", "monitor", "--vcd", vcd_path, "--timeout", "10"});
    EXPECT_EQ(four.exit, kExitOk) << four.err;
    EXPECT_EQ(VcdReader::parse(slurp(vcd_path)).wires.size(), 64u);
    std::remove(vcd_path.c_str());
}

TEST(KestrumctlRecording, text_mode_prints_unplug_and_replug_as_lines) {
    // Only the final report counts towards --count 1, so the other four lines come before it
    // without ending the run. The 300 ms before 0x0F leave time for the module's answer after the
    // replug; a change that came sooner could get ahead of the line "after it came back".
    const Ran ran = run_program({"--simulate=289", "--simulate-inputs=unplug@100,plug@50,0x0F@300", "monitor",
                                 "--count", "1", "--timeout", "20000"});

    const auto lines = lines_of(ran.out);
    // In order: state at the start, unplug, replug, state after the replug, report. ASSERT,
    // because each line is read by its index below.
    ASSERT_EQ(lines.size(), 5u) << ran.out << ran.err;
    const std::string stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
    EXPECT_TRUE(
        std::regex_search(lines[0], std::regex(stamp + R"( module 289 at the start: pID:289, Status:00, Button:00)")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(stamp + R"( module 289 disconnected: .*pid_0289)"))) << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(stamp + R"( module 289 reconnected: .*pid_0289)"))) << lines[2];
    EXPECT_TRUE(std::regex_search(
        lines[3], std::regex(stamp + R"( module 289 after it came back: pID:289, Status:00, Button:00, Mask:FF)")))
        << lines[3];
    EXPECT_TRUE(std::regex_search(lines[4], std::regex(stamp + R"( pID:289, Status:00, Button:0F, Mask:FF)")))
        << lines[4];
    EXPECT_EQ(ran.exit, kExitOk);
}

TEST(KestrumctlRecording, a_trace_that_cannot_be_created_fails_before_anything_runs) {
    const std::string path = scratch_file("no-such-folder/run.vcd");

    const Ran ran = run_program({"--simulate", "--json", "monitor", "--vcd", path, "--timeout", "10"});

    EXPECT_EQ(ran.exit, kExitFailed);
    ASSERT_EQ(lines_of(ran.out).size(), 1u) << ran.out;
    const Json j = JsonReader::parse(ran.out);
    EXPECT_NE(j["error"].text.find("cannot create " + path), std::string::npos) << ran.out;
    EXPECT_EQ(j["exit_code"].number, kExitFailed);
    EXPECT_NE(ran.err.find("cannot create"), std::string::npos);
}

// --timeout and t_us count from one origin, the monitor's start, also while the states at
// the start take their time: with the state answered after 300 ms, a report sent 600 ms
// after the start shows 600 ms, and --timeout 1000 ends the trace at 1000 ms.
TEST(KestrumctlRecording, timeout_and_t_us_count_from_the_monitors_start) {
    SimulatedBackend::Settings settings;
    settings.real_pauses = false;
    settings.ticker = true;  // sends the delayed answer
    SimulatedBackend backend({0x261}, settings);
    backend.bench().set_answer_delay(0, 300);
    backend.set_steps({{600, 0, InputStep::Action::Inputs, 0x01}});
    const std::string vcd_path = temp_path("origin.vcd");

    const Ran ran = execute_on(backend, {"monitor", "--json", "--vcd", vcd_path, "--timeout", "1000"});

    ASSERT_EQ(ran.exit, kExitOk) << ran.err;
    const auto states = events_of(ran.out, "state");
    ASSERT_EQ(states.size(), 1u) << ran.out;
    EXPECT_EQ(JsonReader::parse(states[0])["t_us"].number, 0) << "the state at the start is at time 0";
    const auto inputs = events_of(ran.out, "input");
    ASSERT_EQ(inputs.size(), 1u) << ran.out;
    const double t = JsonReader::parse(inputs[0])["t_us"].number;
    EXPECT_GE(t, 600000) << "counted from when the state came, not from the start";
    EXPECT_LT(t, 1000000);
    const Vcd vcd = VcdReader::parse(slurp(vcd_path));
    EXPECT_GE(vcd.steps.back().first, 1000000u) << "the trace ends when --timeout has passed since the start";
    std::remove(vcd_path.c_str());
}

// monitor PID...: the modules named alone, in the header, the states and the reports; the
// others' reports are passed over and take no count.
TEST(KestrumctlRecording, monitor_with_product_ids_shows_those_modules_alone) {
    // The first step waits until the states are surely answered: a virtual module's answer
    // holds its lines as they were when it was asked, and a step between the two would come
    // first (under qemu-user the states took longer than 10 ms).
    const Ran ran = run_program({"--simulate=261,289,26A", "--simulate-inputs=0x01@500,289:0x80@10,26A:0x02@10,0x03@10",
                                 "monitor", "26a", "0x261", "--json", "--count", "3", "--timeout", "20000"});

    ASSERT_EQ(ran.exit, kExitOk) << ran.err;
    const Json session = JsonReader::parse(events_of(ran.out, "session").at(0));
    ASSERT_EQ(session["modules"].items.size(), 2u) << ran.out;
    EXPECT_EQ(session["modules"].items[0]["pid"].number, 0x261);
    EXPECT_EQ(session["modules"].items[1]["pid"].number, 0x26A);
    const auto states = events_of(ran.out, "state");
    EXPECT_EQ(states.size(), 2u) << ran.out;
    std::vector<double> buttons;
    std::vector<double> counts;
    for (const std::string& line : events_of(ran.out, "input")) {
        const Json j = JsonReader::parse(line);
        EXPECT_NE(j["pid"].number, 0x289) << line;
        buttons.push_back(j["button"].number);
        if (!counts.empty()) {
            EXPECT_GT(j["count"].number, counts.back()) << ran.out;
        }
        counts.push_back(j["count"].number);
    }
    EXPECT_EQ(buttons, (std::vector<double>{0x01, 0x02, 0x03})) << ran.out;
    // The states and the reports shown take one count after another, and no other: 289's report
    // took none. (A report that comes before the second state is answered takes the count before
    // it; the count runs on from the tests before in the same process.)
    for (const std::string& line : states) counts.push_back(JsonReader::parse(line)["count"].number);
    std::sort(counts.begin(), counts.end());
    ASSERT_EQ(counts.size(), 5u) << ran.out;
    for (std::size_t k = 1; k < counts.size(); ++k) {
        EXPECT_EQ(counts[k], counts[0] + static_cast<double>(k)) << ran.out;
    }
}

TEST(KestrumctlRecording, the_trace_is_complete_when_interrupted) {
    SimulatedBackend backend({0x261}, false);
    // 0x11 sets bits 0 and 4, which are checked as in0 and in4 at the end of the trace.
    backend.set_steps({{10, 0, InputStep::Action::Inputs, 0x11}});
    const std::string vcd_path = temp_path("interrupted.vcd");
    // Polls are counted only once more than one input report has been sent: the first is the
    // answer about the state at the start, the second the change to 0x11. Because && stops at a
    // false left side, earlier polls leave the counter alone, so the interruption cannot come
    // before the change whatever the machine's speed.
    int polls = 0;

    // Interrupted a few polls after the report went out.
    const Ran ran = execute_on(backend, {"monitor", "--vcd", vcd_path},
                               [&] { return backend.bench().input_reports_sent() > 1 && ++polls > 3; });

    EXPECT_EQ(ran.exit, kExitOk) << ran.err;
    ASSERT_EQ(lines_of(ran.out).size(), 2u) << ran.out;  // the state, the report
    const Vcd vcd = VcdReader::parse(slurp(vcd_path));
    // Reads the levels at the last time stamp. They are there only if the report was written to
    // the file before the run ended.
    EXPECT_EQ(vcd.at(vcd.steps.back().first, "m261.in0"), '1');
    EXPECT_EQ(vcd.at(vcd.steps.back().first, "m261.in4"), '1');
    std::remove(vcd_path.c_str());
}

TEST(KestrumctlUsage, simulated_input_steps_read_as_documented) {
    std::vector<InputStep> steps;
    std::string error;
    // Shows the forms that are accepted: a value in hexadecimal with 0x or in plain decimal, a
    // delay with or without ms, and a module prefix. The module is read as hexadecimal, so 289 is
    // 0x289, while the value 255 is decimal and the largest that fits the eight lines.
    ASSERT_TRUE(parse_input_steps("0x05@100ms,289:unplug@0,289:plug@2000,255@1", &steps, &error)) << error;
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].action, InputStep::Action::Inputs);
    EXPECT_EQ(steps[0].lines, 0x05);
    EXPECT_EQ(steps[0].delay_ms, 100u);
    // 0 when the step names no module.
    EXPECT_EQ(steps[0].product_id, 0);
    EXPECT_EQ(steps[1].action, InputStep::Action::Unplug);
    EXPECT_EQ(steps[1].product_id, 0x289);
    EXPECT_EQ(steps[2].action, InputStep::Action::Plug);
    EXPECT_EQ(steps[2].delay_ms, 2000u);
    EXPECT_EQ(steps[3].lines, 255);
    // Covers a missing value, a missing delay, values beyond one byte (256 and 0x1FF = 511), a
    // negative delay, a unit other than ms, a module that is no hexadecimal ID, and a comma with
    // no step after it.
    for (const char* bad : {"", "5", "5@", "@5", "256@5", "0x1FF@5", "5@-1", "5@1s", "x:5@1", "unplug@5,"}) {
        EXPECT_FALSE(parse_input_steps(bad, &steps, &error)) << "'" << bad << "'";
    }
}

// With no count there is nothing to fall short of, so the timeout is simply how long to listen and
// the exit code is kExitOk. In the test with --count 3 the same option leads to kExitTimeout.
TEST(KestrumctlMonitor, a_timeout_without_a_count_ends_it_normally) {
    SilentBackend backend;

    const Ran ran = execute_on(backend, {"monitor", "--timeout", "30"});

    // Asked for its state, the module said nothing in time: unknown, and said so.
    ASSERT_EQ(lines_of(ran.out).size(), 1u) << ran.out;
    EXPECT_NE(ran.out.find(" module 261 at the start: unknown (no answer to its input request)"), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.err.find("module 261: its state at the start is unknown"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.exit, kExitOk) << ran.err;
}

// ---- Why a call failed ------------------------------------------------------------------------

// Input reports that cannot be heard at all: refused for lack of permission, or not.
class UnheardInput final : public InputSource {
public:
    // denied selects between two errors on the same device, so the tests can show that the exit
    // code follows the permission flag and not the mere failure to start.
    explicit UnheardInput(bool denied) : denied_(denied) {}
    bool start(std::string* error, bool* permission) override {
        *error = denied_ ? "/dev/hidraw3: Permission denied" : "/dev/hidraw3: Input/output error";
        *permission = denied_;
        // Both out-parameters are filled before this, without a null check, so a caller has to
        // pass both. After a failed start there is nothing to read, and next() only returns false.
        return false;
    }
    bool next(usb_in_report*, std::chrono::milliseconds) override { return false; }

private:
    bool denied_;
};

class UnheardBackend final : public SimulatedBackend {
public:
    explicit UnheardBackend(bool denied) : SimulatedBackend({0x261}, false), denied_(denied) {}
    std::unique_ptr<InputSource> input() override { return std::make_unique<UnheardInput>(denied_); }
    // The advice is available whether or not access was denied, so the program itself has to
    // decide when it applies.
    std::string permission_hint() const override { return "install the access rule"; }

private:
    bool denied_;
};

TEST(KestrumctlFailure, input_that_cannot_be_heard_exits_3_when_refused_for_permission_else_1) {
    const struct {
        std::vector<std::string> args;
        bool denied;
        int exit;
    } cases[] = {
        {{"input", "261"}, true, kExitPermission},
        {{"monitor"}, true, kExitPermission},
        {{"monitor", "--count", "1"}, true, kExitPermission},
        {{"input", "261"}, false, kExitFailed},
        {{"monitor"}, false, kExitFailed},
    };
    for (const auto& c : cases) {
        // Each case gets its own backend, because the kind of failure is fixed in the constructor.
        UnheardBackend backend(c.denied);

        const Ran ran = execute_on(backend, c.args);

        EXPECT_EQ(ran.exit, c.exit) << c.args[0] << (c.denied ? " denied" : " failed");
        EXPECT_NE(ran.err.find("cannot listen for input reports: /dev/hidraw3"), std::string::npos) << ran.err;
        // Compares two truths: the advice is printed exactly when access was denied. Checking only
        // its presence would miss advice given for an input/output error, where it does not help.
        EXPECT_EQ(ran.err.find("install the access rule") != std::string::npos, c.denied) << ran.err;
    }
}

// A system that says how to get access; its modules refuse for lack of permission once
// told to (set_deny_open).
class DeniedBackend final : public SimulatedBackend {
public:
    explicit DeniedBackend(std::vector<std::uint16_t> ids) : SimulatedBackend(ids, false) {}
    std::string permission_hint() const override { return "install the access rule"; }
};

TEST(KestrumctlFailure, a_module_refused_for_lack_of_permission_has_its_own_exit_code) {
    DeniedBackend backend({0x261});
    // Opening module 0 is refused from here on, while it stays listed. That is why the message can
    // still name its path.
    backend.bench().set_deny_open(0, true);

    const Ran ran = execute_on(backend, {"high", "261", "1"});

    EXPECT_EQ(ran.out, "Function Call : usb_io_output(0x261,0,1,0,0,0);\nReturn Value : False\n");
    // The printed result is the same False as for any failed call. Only the exit code and standard
    // error set a lack of permission apart.
    EXPECT_EQ(ran.exit, kExitPermission);
    EXPECT_NE(ran.err.find("module 261 at " + backend.bench().path(0) + ": no permission: "), std::string::npos)
        << "names the module, its device and the reason: " << ran.err;
    EXPECT_NE(ran.err.find("install the access rule"), std::string::npos) << "says how to fix it: " << ran.err;
}

TEST(KestrumctlFailure, a_refused_device_that_is_not_the_module_is_no_permission_problem) {
    DeniedBackend backend({0x261});
    backend.bench().set_deny_open(0, true);

    // The refused device is known from its listing to be 261, so it cannot be the 289 searched
    // for. The answer is "not found", and advice about access would mislead.
    const Ran ran = execute_on(backend, {"search", "289"});

    EXPECT_EQ(ran.exit, kExitFailed);
    EXPECT_EQ(ran.err.find("install the access rule"), std::string::npos) << ran.err;
}

TEST(KestrumctlFailure, a_failed_write_names_the_device) {
    SimulatedBackend backend({0x261}, false);
    // The module opens normally and only the write fails, which leads to a different message and
    // exit code than a refused open.
    backend.bench().set_fail_writes(0, true);

    const Ran ran = execute_on(backend, {"reset", "261"});

    EXPECT_EQ(ran.out, "Function Call : usb_io_reset(0x261);\nReturn Value : False\n");
    EXPECT_EQ(ran.exit, kExitFailed);
    EXPECT_NE(ran.err.find("writing to module 261 at " + backend.bench().path(0) + " failed"), std::string::npos)
        << ran.err;
}

// ---- pattern ----------------------------------------------------------------------------------

// The reports the module received, as its log names them.
std::vector<std::string> received(SimulatedBackend& backend) {
    std::vector<std::string> meanings;
    // The log keeps the order of arrival, so comparing whole lists checks the number and the order
    // of the reports as well as their content. Only the first module is read; the pattern tests
    // have just one.
    for (const auto& r : backend.bench().log(0)) meanings.push_back(r.meaning);
    return meanings;
}

TEST(KestrumctlPattern, one_report_per_step_each_when_due_and_the_last_level_stays) {
    SimulatedBackend backend({0x261}, false);
    // One pass lasts 30 + 20 + 10 = 60 ms, so the second pass is due 60 ms after the first: 60, 90
    // and 110 ms. The last step of one pass and the first of the next are both high, and both are
    // sent: equal levels are not merged.
    const Ran ran = execute_on(backend, {"--json", "pattern", "261", "2", "1@30ms,0@20,1@10ms", "--repeat", "2"});
    ASSERT_EQ(ran.exit, kExitOk) << ran.err;
    EXPECT_EQ(received(backend), (std::vector<std::string>{"output 2 high", "output 2 low", "output 2 high",
                                                           "output 2 high", "output 2 low", "output 2 high"}));
    // Outputs are counted from 0 on the bench and from 1 on the command line, so output 2 is index
    // 1 here. The pattern ends high and nothing is written after its last step.
    EXPECT_EQ(backend.bench().output_state(0, 1).mode, OutputMode::High);
    const auto lines = lines_of(ran.out);
    // Six step lines and one closing object.
    ASSERT_EQ(lines.size(), 7u) << ran.out;
    const double due[] = {0, 30000, 50000, 60000, 90000, 110000};
    for (std::size_t k = 0; k < 6; ++k) {
        const Json j = JsonReader::parse(lines[k]);
        EXPECT_EQ(j["command"].text, "pattern");
        EXPECT_EQ(j["output"].number, 2);
        EXPECT_EQ(j["step"].number, static_cast<double>(k));
        // Within a pass of three steps only the middle one is low, so k % 3 == 1 picks steps 1 and
        // 4.
        EXPECT_EQ(j["level"].number, k % 3 == 1 ? 0 : 1) << k;
        EXPECT_EQ(j["due_us"].number, due[k]) << k;
        // Only earliness is an error. A step may go out late on a busy machine, and no upper limit
        // is set here.
        EXPECT_GE(j["t_us"].number, due[k]) << "step " << k << " went out before it was due";
        EXPECT_EQ(j["function_call"].text,
                  k % 3 == 1 ? "usb_io_output(0x261,0,-2,0,0,0);" : "usb_io_output(0x261,0,2,0,0,0);");
        EXPECT_EQ(j["return_value"].text, "True");
    }
    const Json end = JsonReader::parse(lines[6]);
    // steps is what was played and of is what was planned, repeats included: 3 steps * 2 = 6.
    EXPECT_EQ(end["steps"].number, 6);
    EXPECT_EQ(end["of"].number, 6);
    EXPECT_FALSE(end["interrupted"].boolean);
    EXPECT_EQ(end["exit_code"].number, kExitOk);
}

// Virtual modules behind a seam whose devices take long to open, as on a slow bus.
class SlowOpenBackend final : public Backend {
public:
    // Far above the 20 ms allowed for the first step below, so a single open counted in the
    // pattern's time is enough to fail that test.
    static constexpr std::chrono::milliseconds kOpen{150};
    // hid_ refers to the platform inside simulated_, so simulated_ must be declared before it:
    // members are built in the order of declaration, not in the order written here.
    SlowOpenBackend() : simulated_({0x261}, false), hid_(simulated_.hid()) {}
    HidPlatform& hid() override { return hid_; }
    std::unique_ptr<InputSource> input() override { return simulated_.input(); }
    sim::VirtualBench* virtual_bench() override { return simulated_.virtual_bench(); }

private:
    class Hid final : public ForwardingHid {
    public:
        using ForwardingHid::ForwardingHid;
        HidHandle open_device(const char* path) override {
            // The delay comes before the call is passed on, so it applies to a failing open as
            // well. Everything else goes through ForwardingHid unchanged.
            std::this_thread::sleep_for(kOpen);
            return inner().open_device(path);
        }
    };
    SimulatedBackend simulated_;
    Hid hid_;
};

// The module is opened before the pattern's clock starts: a first step late by the search
// would be held short, and the steps after it would chase a start that was not the module's.
TEST(KestrumctlPattern, the_search_for_the_module_is_not_taken_from_the_first_step) {
    SlowOpenBackend backend;
    // Two steps of 40 ms each. The limits below are half of that, which leaves room for a slow
    // machine but not for one 150 ms open.
    const Ran ran = execute_on(backend, {"--json", "pattern", "261", "1", "1@40,0@40"});
    ASSERT_EQ(ran.exit, kExitOk) << ran.err;
    const auto lines = lines_of(ran.out);
    ASSERT_EQ(lines.size(), 3u) << ran.out;
    const double first = JsonReader::parse(lines[0])["t_us"].number;
    const double second = JsonReader::parse(lines[1])["t_us"].number;
    // Times are taken after each write, so a slow write (valgrind) shortens what is seen of
    // the first step's level by its own time; a search (150 ms an interface here) is far more.
    EXPECT_LT(first, 20000) << "the first step went out when due, not after a search: " << ran.out;
    EXPECT_GE(second - first, 20000) << "the first step was held for its time: " << ran.out;
}

TEST(KestrumctlPattern, interrupted_it_drives_the_output_low_and_exits_4) {
    SimulatedBackend backend({0x261}, false);
    // Ctrl+C once the module has had two steps: the second one is held for a minute.
    const Ran ran = execute_on(backend, {"pattern", "261", "1", "1@10,1@60000,0@10"},
                               [&] { return backend.bench().reports_received(0) >= 2; });
    // The unfinished pattern gets the same exit code as a count that was not reached: it ended in
    // good order but is not complete.
    EXPECT_EQ(ran.exit, kExitTimeout);
    EXPECT_NE(ran.err.find("interrupted: 2 of 3 steps played; output 1 driven low"), std::string::npos) << ran.err;
    // The third report is not the pattern's third step, which was never due. It is the low level
    // sent because of the interruption, so that an output is not left high by a pattern that was
    // cut off.
    EXPECT_EQ(received(backend), (std::vector<std::string>{"output 1 high", "output 1 high", "output 1 low"}));
    EXPECT_EQ(backend.bench().output_state(0, 0).mode, OutputMode::Low);
    // Only steps are printed as lines; driving the output low is told on standard error.
    EXPECT_EQ(lines_of(ran.out).size(), 2u) << ran.out;
}

// Interrupted while the module refuses every write: the low cannot be written, and the
// program says so instead of claiming it.
TEST(KestrumctlPattern, interrupted_when_the_low_cannot_be_written_says_so) {
    SimulatedBackend backend({0x261}, false);
    const Ran ran = execute_on(backend, {"pattern", "261", "1", "1@60000", "--json"}, [&] {
        if (backend.bench().reports_received(0) < 1) return false;
        backend.bench().set_fail_writes(0, true);
        return true;
    });
    EXPECT_EQ(ran.exit, kExitTimeout);
    EXPECT_NE(ran.err.find("interrupted: 1 of 1 steps played; output 1 could not be driven low: writing to module "
                           "261"),
              std::string::npos)
        << ran.err;
    EXPECT_EQ(ran.err.find("output 1 driven low"), std::string::npos) << ran.err;
    EXPECT_EQ(backend.bench().output_state(0, 0).mode, OutputMode::High) << "the module kept the level";
}

TEST(KestrumctlPattern, a_failed_write_stops_it_with_the_modules_error) {
    SimulatedBackend backend({0x261}, false);
    backend.bench().set_fail_writes(0, true);
    // Every write fails, so the first step is tried and the second is not. The failed call is
    // still printed, with False, before the run stops.
    const Ran ran = execute_on(backend, {"pattern", "261", "1", "1@10,0@10"});
    EXPECT_EQ(ran.exit, kExitFailed);
    EXPECT_NE(ran.err.find("pattern stopped: 1 of 2 steps played: writing to module 261"), std::string::npos)
        << ran.err;
    EXPECT_NE(ran.out.find("usb_io_output(0x261,0,1,0,0,0); False"), std::string::npos) << ran.out;
}

// ---- The command line ---------------------------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // part of what standard error says
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

// Goes through run(), since a bad command line is refused before a backend is used. Standard
// output stays empty, so a script cannot mistake the message for a result, and the message ends in
// a pointer to --help.
TEST_P(UsageTest, is_refused_with_a_message_and_the_usage_exit_code) {
    const UsageCase& c = GetParam();

    const Ran ran = run_program(c.args);

    EXPECT_EQ(ran.exit, kExitUsage);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err.rfind("kestrumctl: ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("--help"), std::string::npos) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(
    BadUsage, UsageTest,
    ::testing::Values(
        UsageCase{"nothing", {}, "no command"},
        UsageCase{"unknown_command", {"--simulate", "toggle", "261", "1"}, "unknown command 'toggle'"},
        UsageCase{"missing_pid", {"--simulate", "search"}, "missing arguments: the command is 'search PID'"},
        UsageCase{"missing_times", {"--simulate", "blink", "261", "1", "5"}, "'blink PID N HIGH LOW'"},
        UsageCase{"too_many", {"--simulate", "reset", "261", "1"}, "too many arguments"},
        UsageCase{"pid_of_four_digits", {"--simulate", "search", "2610"}, "'2610' is not a product ID"},
        UsageCase{"pid_of_two_digits", {"--simulate", "search", "26"}, "'26' is not a product ID"},
        UsageCase{"pid_bare_0x", {"--simulate", "search", "0x"}, "'0x' is not a product ID"},
        UsageCase{"pid_beyond_16_bits", {"--simulate", "search", "0x10261"}, "'0x10261' is not a product ID"},
        UsageCase{"pid_list", {"--simulate", "search", "261,289"}, "'261,289' is not a product ID"},
        UsageCase{"monitor_of_a_word", {"--simulate", "monitor", "261", "x2"}, "'x2' is not a product ID"},
        UsageCase{"output_0", {"--simulate", "high", "261", "0"}, "'0' is not an output"},
        UsageCase{"output_5", {"--simulate", "low", "261", "5"}, "'5' is not an output"},
        UsageCase{"output_negative", {"--simulate", "low", "261", "-1"}, "'-1' is not an output"},
        UsageCase{"high_time_0", {"--simulate", "blink", "261", "1", "0", "5"}, "high time '0' is out of range"},
        UsageCase{"high_time_16", {"--simulate", "blink", "261", "1", "16", "0"}, "high time '16' is out of range"},
        UsageCase{"low_time_0", {"--simulate", "blink", "261", "1", "5", "0"}, "low time '0' is out of range"},
        UsageCase{"low_time_16", {"--simulate", "blink", "261", "1", "1", "16"}, "low time '16' is out of range"},
        UsageCase{"low_time_not_a_number", {"--simulate", "blink", "261", "1", "1", "5s"}, "low time '5s'"},
        UsageCase{"unknown_option", {"--simulate", "--verbose", "list"}, "unknown option '--verbose'"},
        UsageCase{"timeout_without_value", {"--simulate", "input", "261", "--timeout"}, "--timeout needs a value"},
        UsageCase{"timeout_not_a_number", {"--simulate", "input", "261", "--timeout", "1s"}, "--timeout: '1s'"},
        UsageCase{"timeout_past_32_bits",
                  {"--simulate", "input", "261", "--timeout", "4294967297"},
                  "--timeout: '4294967297'"},
        UsageCase{"timeout_past_64_bits",
                  {"--simulate", "input", "261", "--timeout=18446744073709551617"},
                  "--timeout: '18446744073709551617'"},
        UsageCase{"count_past_32_bits",
                  {"--simulate", "monitor", "--count", "4294967297", "--timeout", "50"},
                  "--count: '4294967297'"},
        UsageCase{"output_past_32_bits", {"--simulate", "high", "261", "4294967297"}, "'4294967297' is not an output"},
        UsageCase{"high_time_past_32_bits",
                  {"--simulate", "blink", "261", "1", "4294967301", "5"},
                  "high time '4294967301' is out of range"},
        UsageCase{"low_time_0_past_32_bits",
                  {"--simulate", "blink", "261", "1", "5", "4294967296"},
                  "low time '4294967296' is out of range"},
        UsageCase{"count_zero", {"--simulate", "monitor", "--count", "0"}, "--count: '0'"},
        UsageCase{"blink_ms_not_whole_tenths",
                  {"--simulate", "blink", "261", "1", "550ms", "5"},
                  "high time '550ms' is out of range: 1 to 15 tenths of a second, or 100ms to 1500ms"},
        UsageCase{"blink_ms_past_the_range", {"--simulate", "blink", "261", "1", "5", "1600ms"}, "low time '1600ms'"},
        UsageCase{"blink_zero_ms", {"--simulate", "blink", "261", "1", "0ms", "5"}, "high time '0ms'"},
        UsageCase{"blink_bare_ms", {"--simulate", "blink", "261", "1", "ms", "5"}, "high time 'ms'"},
        UsageCase{"count_on_a_call", {"--simulate", "high", "261", "1", "--count", "2"}, "--count belongs to monitor"},
        UsageCase{"short_count_on_a_call", {"--simulate", "high", "261", "1", "-n", "2"}, "--count belongs to monitor"},
        UsageCase{"short_timeout_not_a_number", {"--simulate", "input", "261", "-t", "soon"}, "--timeout: 'soon'"},
        UsageCase{"bad_simulate_list", {"--simulate=261,2x9", "list"}, "'2x9' is not a product ID"},
        UsageCase{"empty_simulate_list", {"--simulate=", "list"}, "--simulate="},
        UsageCase{
            "option_before_the_command_unknown", {"--simulate", "--verbose", "high", "261", "1"}, "unknown option"},
        UsageCase{"second_command_is_no_pid", {"--simulate", "high", "list", "1"}, "'list' is not a product ID"},
        UsageCase{"vcd_on_a_call", {"--simulate", "reset", "261", "--vcd", "x.vcd"}, "--vcd belongs to monitor"},
        UsageCase{"vcd_without_a_file", {"--simulate", "monitor", "--vcd"}, "--vcd needs a value"},
        UsageCase{
            "vcd_followed_by_an_option", {"--simulate", "monitor", "--vcd", "--timeout", "10"}, "--vcd=--timeout"},
        UsageCase{"vcd_followed_by_simulate", {"monitor", "--vcd", "--simulate"}, "--vcd=--simulate"},
        UsageCase{"vcd_of_a_dash_name", {"--simulate", "monitor", "--vcd", "-x.vcd"}, "--vcd=-x.vcd"},
        UsageCase{"steps_without_simulate", {"monitor", "--simulate-inputs", "0x01@10"}, "belongs to --simulate"},
        UsageCase{"step_without_delay", {"--simulate", "monitor", "--simulate-inputs", "0x01"}, "'0x01'"},
        UsageCase{"step_value_past_a_byte", {"--simulate", "monitor", "--simulate-inputs=0x100@5"}, "'0x100@5'"},
        UsageCase{"step_bad_delay", {"--simulate", "monitor", "--simulate-inputs=5@1s"}, "milliseconds"},
        UsageCase{"step_bad_module", {"--simulate", "monitor", "--simulate-inputs=2x9:unplug@5"}, "'2x9'"},
        UsageCase{
            "edges_of_no_kind", {"monitor", "--edges", "up"}, "'up' is not a kind of edge: rising, falling or both"},
        UsageCase{"edges_not_monitor", {"input", "261", "--edges", "both"}, "--edges belongs to monitor"},
        UsageCase{"lines_without_edges", {"monitor", "--lines", "0"}, "--lines belongs to monitor --edges"},
        UsageCase{"debounce_without_edges", {"monitor", "--debounce", "5"}, "--debounce belongs to monitor --edges"},
        UsageCase{"line_eight", {"monitor", "--edges", "both", "--lines", "0,8"}, "'8' is not an input line"},
        UsageCase{"line_twice", {"monitor", "--edges", "both", "--lines", "3,3"}, "line 3 is listed twice"},
        UsageCase{"lines_empty_item", {"monitor", "--edges", "both", "--lines", "1,"}, "'' is not an input line"},
        UsageCase{"debounce_not_a_number", {"monitor", "--edges", "both", "--debounce", "5s"}, "--debounce: '5s'"},
        UsageCase{"debounce_past_an_hour",
                  {"monitor", "--edges", "both", "--debounce", "3600001"},
                  "--debounce: '3600001' is not a number of milliseconds (0 to 3600000)"},
        UsageCase{"pattern_bad_level", {"pattern", "261", "1", "1@5,2@5"}, "pattern step '2@5': the level is"},
        UsageCase{
            "pattern_no_steps", {"pattern", "261", "1"}, "missing arguments: the command is 'pattern PID N STEPS'"},
        UsageCase{"pattern_zero_time", {"pattern", "261", "1", "1@0"}, "pattern step '1@0': the time is 1 to"},
        UsageCase{"pattern_bad_output", {"pattern", "261", "5", "1@5"}, "'5' is not an output"},
        UsageCase{"repeat_zero", {"pattern", "261", "1", "1@5", "--repeat", "0"}, "--repeat: '0'"},
        UsageCase{"repeat_not_pattern", {"high", "261", "1", "--repeat", "2"}, "--repeat belongs to pattern"},
        UsageCase{"step_module_not_simulated",
                  {"--simulate=261", "monitor", "--simulate-inputs=289:5@5"},
                  "0x289 is not simulated"}),
    case_name<UsageCase>);

TEST_P(UsageTest, under_json_is_one_object_with_the_error_and_the_exit_code) {
    std::vector<std::string> args = GetParam().args;
    // Put in front, not at the end: cases such as "--timeout" or "--vcd" without a value would
    // take a trailing --json as that value and test something else.
    args.insert(args.begin(), "--json");

    const Ran ran = run_program(args);

    EXPECT_EQ(ran.exit, kExitUsage);
    ASSERT_EQ(lines_of(ran.out).size(), 1u) << ran.out;
    const Json j = JsonReader::parse(ran.out);
    EXPECT_NE(j["error"].text.find(GetParam().message), std::string::npos) << ran.out;
    EXPECT_EQ(j["exit_code"].number, kExitUsage);
    EXPECT_NE(ran.err.find(GetParam().message), std::string::npos) << "standard error still says it: " << ran.err;
}

// With a space, a name that begins with a dash is refused, as the table above shows, because it
// could be a forgotten value followed by an option. The equals sign leaves no doubt. Only the
// parser is called here, so no file is made.
TEST(KestrumctlUsage, a_trace_file_named_like_an_option_is_written_with_an_equals_sign) {
    Options options;
    std::string error;

    ASSERT_TRUE(parse_arguments({"--simulate", "monitor", "--vcd=-x.vcd", "--json"}, &options, &error)) << error;

    EXPECT_EQ(options.vcd_path, "-x.vcd");
    EXPECT_TRUE(options.json);
}

// -t, -n and -e are --timeout, --count and --edges, before or after the command, with the
// value apart or attached.
TEST(KestrumctlUsage, short_options_read_as_their_long_forms) {
    const struct {
        std::vector<std::string> short_form, long_form;
    } cases[] = {
        {{"input", "261", "-t", "250"}, {"input", "261", "--timeout", "250"}},
        {{"-t250", "wait", "261"}, {"wait", "261", "--timeout=250"}},
        {{"monitor", "-n", "3", "-t", "40"}, {"monitor", "--count", "3", "--timeout", "40"}},
        {{"-n7", "monitor"}, {"monitor", "--count=7"}},
        {{"monitor", "-e", "rising", "-n", "2"}, {"monitor", "--edges", "rising", "--count", "2"}},
        {{"-e", "falling", "monitor", "--lines", "3"}, {"monitor", "--edges=falling", "--lines", "3"}},
    };
    for (const auto& c : cases) {
        Options by_short, by_long;
        std::string error;
        ASSERT_TRUE(parse_arguments(c.short_form, &by_short, &error)) << c.short_form[0] << ": " << error;
        ASSERT_TRUE(parse_arguments(c.long_form, &by_long, &error)) << error;
        EXPECT_EQ(by_short.command, by_long.command);
        EXPECT_EQ(by_short.timeout_given, by_long.timeout_given) << c.short_form[0];
        EXPECT_EQ(by_short.timeout_ms, by_long.timeout_ms) << c.short_form[0];
        EXPECT_EQ(by_short.count_given, by_long.count_given) << c.short_form[0];
        EXPECT_EQ(by_short.count, by_long.count) << c.short_form[0];
        EXPECT_EQ(by_short.edges, by_long.edges) << c.short_form[0];
        EXPECT_EQ(by_short.lines, by_long.lines) << c.short_form[0];
        EXPECT_TRUE(by_long.timeout_given || by_long.count_given || by_long.edges != 0);
    }
}

// Times in milliseconds take the ms of the pattern's steps too; blink's phases are tenths,
// or milliseconds that are whole tenths.
TEST(KestrumctlUsage, times_read_with_or_without_ms) {
    const struct {
        std::vector<std::string> args;
        std::uint32_t timeout_ms, debounce_ms;
        int high_tenths, low_tenths;
    } cases[] = {
        {{"input", "261", "--timeout", "20ms"}, 20, 0, 0, 0},
        {{"monitor", "-t", "1500ms"}, 1500, 0, 0, 0},
        {{"monitor", "--edges", "both", "--debounce", "20ms"}, kDefaultInputTimeoutMs, 20, 0, 0},
        {{"blink", "261", "1", "500ms", "300ms"}, kDefaultInputTimeoutMs, 0, 5, 3},
        {{"blink", "261", "1", "100ms", "15"}, kDefaultInputTimeoutMs, 0, 1, 15},
        {{"blink", "261", "1", "1500ms", "1"}, kDefaultInputTimeoutMs, 0, 15, 1},
    };
    for (const auto& c : cases) {
        Options options;
        std::string error;
        ASSERT_TRUE(parse_arguments(c.args, &options, &error)) << c.args[0] << ": " << error;
        EXPECT_EQ(options.timeout_ms, c.timeout_ms) << c.args[0];
        EXPECT_EQ(options.debounce_ms, c.debounce_ms) << c.args[0];
        EXPECT_EQ(options.high_tenths, c.high_tenths) << c.args[0];
        EXPECT_EQ(options.low_tenths, c.low_tenths) << c.args[0];
    }
}

TEST(KestrumctlUsage, each_command_has_its_own_help) {
    const struct {
        std::vector<std::string> args;
        std::vector<const char*> parts;
    } cases[] = {
        {{"blink", "--help"},
         {"Usage: kestrumctl blink [OPTIONS] PID N HIGH LOW", "1 to 15 tenths", "261 means 0x261"}},
        {{"--simulate", "input", "-h"}, {"Usage: kestrumctl input [OPTIONS] PID", "--timeout MS"}},
        {{"monitor", "--count", "x", "--help"}, {"Usage: kestrumctl monitor [OPTIONS]", "--count N", "--vcd FILE"}},
        {{"list", "--help"}, {"Usage: kestrumctl list", "--json"}},
    };
    for (const auto& c : cases) {
        const Ran ran = run_program(c.args);
        EXPECT_EQ(ran.exit, kExitOk);
        EXPECT_EQ(ran.err, "");
        for (const char* part : c.parts) EXPECT_NE(ran.out.find(part), std::string::npos) << part << "\n" << ran.out;
        // Only the general help lists the commands under this heading, so its absence shows that
        // the shorter text was printed.
        EXPECT_EQ(ran.out.find("Commands:"), std::string::npos) << "not the program's whole help";
    }
}

TEST(KestrumctlUsage, product_ids_read_as_the_dialogs_list_or_in_hexadecimal) {
    // Three digits are hexadecimal without a prefix; with 0x or 0X, leading zeros are allowed, so
    // 0x0289 is 0x289. 0x161 is read without complaint although no module can have it: the parser
    // checks the form, and the range is judged by the call. Spaces, signs and 000 are refused.
    const struct {
        const char* text;
        bool ok;
        std::uint32_t id;
    } cases[] = {
        {"261", true, 0x261},   {"289", true, 0x289},    {"281", true, 0x281},   {"0x261", true, 0x261},
        {"0X26a", true, 0x26A}, {"0x0289", true, 0x289}, {"0x161", true, 0x161}, {"000", false, 0},
        {"", false, 0},         {" 261", false, 0},      {"+261", false, 0},     {"0x26G", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t id = 0;
        EXPECT_EQ(parse_product_id(c.text, &id), c.ok) << "'" << c.text << "'";
        // The value is compared only for a text that was accepted; after a refusal nothing is
        // promised about it.
        if (c.ok) {
            EXPECT_EQ(id, c.id) << "'" << c.text << "'";
        }
    }
}

// "nonsense" is no product ID and the output number is missing, yet neither is reported once
// --help is present.
TEST(KestrumctlUsage, help_wins_over_everything_else_and_states_the_pid_rule) {
    const Ran ran = run_program({"high", "nonsense", "--help"});

    EXPECT_EQ(ran.exit, kExitOk);
    EXPECT_EQ(ran.err, "");
    EXPECT_NE(ran.out.find("261 means 0x261"), std::string::npos);
}

// The help ends with what this system's users need to reach the modules: the udev rule on
// Linux, nothing on Windows (where a module needs no driver and no rule).
TEST(KestrumctlUsage, help_speaks_of_udev_on_linux_only) {
    const Ran ran = run_program({"--help"});

    EXPECT_EQ(ran.exit, kExitOk);
    ASSERT_NE(ran.out.find("Exit status:"), std::string::npos) << ran.out;
#if defined(__linux__)
    EXPECT_NE(ran.out.find("contrib/60-kestrum.rules gives the logged-in\nuser access"), std::string::npos) << ran.out;
#else
    for (const char* word : {"udev", "hidraw", "60-kestrum.rules", "On Linux"}) {
        EXPECT_EQ(ran.out.find(word), std::string::npos) << word << " in:\n" << ran.out;
    }
#endif
}

TEST(KestrumctlUsage, simulate_runs_the_whole_program_on_virtual_modules) {
    // The search is for the second module in the list, so a run that simulated only the first
    // would fail.
    const Ran ran = run_program({"--simulate=261,289", "search", "289"});

    EXPECT_EQ(ran.out, "Function Call : usb_io_init(0x289);\nReturn Value : 0x289\n");
    EXPECT_EQ(ran.exit, kExitOk);
}

// Every product ID list of the shared table reads in --simulate as in the library and in
// Python: the same IDs, or the same message.
TEST(KestrumctlUsage, product_id_lists_read_as_the_shared_table_says) {
    for (const ProductIdCase& c : kProductIdCases) {
        Options options;
        std::string error;
        // The list command follows only to make the command line complete; nothing is executed,
        // and options.simulated is what is examined.
        const bool read = parse_arguments({std::string("--simulate=") + c.text, "list"}, &options, &error);
        ASSERT_EQ(read, c.ok) << c.text << ": " << error;
        if (c.ok) {
            std::string ids;
            for (const std::uint16_t id : options.simulated) {
                char hex[8];
                // Rebuilds the table's notation, upper-case hex with 0x, joined by commas, as in
                // "0x261,0x289". The longest item, 0xFFFF, takes 7 characters with its terminator.
                std::snprintf(hex, sizeof hex, "0x%X", id);
                ids += (ids.empty() ? "" : ",") + std::string(hex);
            }
            // expected has two meanings: the full list of IDs for a text that is accepted, and
            // part of the error message for one that is not.
            EXPECT_EQ(ids, c.expected) << c.text;
        } else {
            EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << ": " << error;
        }
    }
}

// Each failure of the shared table reads as the library and Python say it.
TEST(KestrumctlFailure, failures_read_as_the_shared_table_says) {
    for (const FailureCase& c : kFailureCases) {
        SimulatedBackend backend({0x261}, false);
        // A fault with any other name changes nothing on the bench, so the failure then has to
        // come from the product ID itself.
        if (std::string(c.fault) == "deny-open") backend.bench().set_deny_open(0, true);
        if (std::string(c.fault) == "fail-writes") backend.bench().set_fail_writes(0, true);
        char pid[8];
        // Written without 0x, since the command line reads three bare digits as hexadecimal: 0x261
        // is passed as "261".
        std::snprintf(pid, sizeof pid, "%X", c.product_id);

        const Ran ran = execute_on(backend, {"high", pid, "1"});

        EXPECT_NE(ran.exit, kExitOk) << c.name;
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.name << ": " << ran.err;
    }
}

// Two units of one product ID: --serial and --path pick one, the list names both, and a
// serial that no unit has finds nothing.
TEST(KestrumctlUnits, serial_and_path_pick_one_unit_among_modules_of_one_product_id) {
    // Index 0 comes from the constructor and index 1 from add_module(). The product ID cannot tell
    // them apart, so everything below goes by index, serial or path.
    SimulatedBackend backend({0x261}, false);
    backend.bench().add_module(0x261);
    backend.bench().set_serial(0, "UNIT-A");
    backend.bench().set_serial(1, "UNIT-B");

    const Ran listed = execute_on(backend, {"--json", "list"});
    const Json j = JsonReader::parse(listed.out);
    ASSERT_EQ(j["modules"].items.size(), 2u) << listed.out;
    EXPECT_EQ(j["modules"].items[1]["serial"].text, "UNIT-B");

    EXPECT_EQ(execute_on(backend, {"high", "261", "1", "--serial", "UNIT-B"}).exit, kExitOk);
    // Both units are checked after each command: one must have changed and the other not. Looking
    // only at the chosen unit would miss a command sent to both.
    EXPECT_EQ(backend.bench().output_state(0, 0).mode, OutputMode::Low) << "the other unit is untouched";
    EXPECT_EQ(backend.bench().output_state(1, 0).mode, OutputMode::High);

    // Uses another output than the command before, so the high level left on output 1 of the
    // second unit cannot affect the check. The option stands before the command here and after it
    // above.
    EXPECT_EQ(execute_on(backend, {"--path", backend.bench().path(0), "high", "261", "2"}).exit, kExitOk);
    EXPECT_EQ(backend.bench().output_state(0, 1).mode, OutputMode::High);
    EXPECT_EQ(backend.bench().output_state(1, 1).mode, OutputMode::Low);

    const Ran absent = execute_on(backend, {"high", "261", "1", "--serial", "UNIT-C"});
    EXPECT_EQ(absent.exit, kExitFailed);
    // The message has to name the serial, since units with product ID 261 are present and "261 not
    // found" alone would be confusing.
    EXPECT_NE(absent.err.find("module 261 with serial UNIT-C not found"), std::string::npos) << absent.err;

    // The list honours the filter as well: the whole output is one line, for the chosen unit only.
    const Ran one = execute_on(backend, {"list", "--serial", "UNIT-A"});
    EXPECT_EQ(one.out, "261  UNIT-A  " + backend.bench().path(0) + "\n");
}

// wait: for the next unit to come, or to go; exit 4 when the timeout passes first.
struct WaitCase {
    const char* name;
    std::vector<std::string> args;
    int exit;
    // Empty when the wait ran out of time, since a line is printed only when the awaited thing
    // happened.
    const char* out;  // the whole of standard output
    const char* err;  // a part of standard error ("" for none at all)
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class WaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitTest, ends_when_the_module_comes_or_goes_or_the_time_is_up) {
    const Ran ran = run_program(GetParam().args);
    EXPECT_EQ(ran.exit, GetParam().exit) << ran.err;
    EXPECT_EQ(ran.out, GetParam().out);
    // The empty string needs its own branch: find("") succeeds on any text, so the check below
    // would pass whatever was on standard error.
    if (*GetParam().err == '\0') {
        EXPECT_EQ(ran.err, "");
    } else {
        EXPECT_NE(ran.err.find(GetParam().err), std::string::npos) << ran.err;
    }
}

// A condition that already holds ends the wait at once, as in "present", which needs no timeout.
// The two cases that must time out use a short 100 ms. Those that wait for an unplug at 100 ms
// allow 20 s, so a slow machine cannot turn them into timeouts. With a serial given, only that
// unit counts: 261 is present in "another_unit_never_comes" and the wait still fails.
INSTANTIATE_TEST_SUITE_P(
    Units, WaitTest,
    ::testing::Values(WaitCase{"present", {"--simulate", "wait", "261"}, kExitOk, "module 261 is present\n", ""},
                      WaitCase{"present_unit",
                               {"--simulate", "--serial", "V0261A", "wait", "261"},
                               kExitOk,
                               "module 261 with serial V0261A is present\n",
                               ""},
                      WaitCase{"another_unit_never_comes",
                               {"--simulate", "--serial", "OTHER", "wait", "261", "--timeout", "100"},
                               kExitTimeout,
                               "",
                               "module 261 with serial OTHER did not come within 100 ms"},
                      WaitCase{"still_there",
                               {"--simulate", "wait", "261", "--gone", "--timeout", "100"},
                               kExitTimeout,
                               "",
                               "module 261 did not go within 100 ms"},
                      WaitCase{"unplugged_while_waiting",
                               {"--simulate", "--simulate-inputs", "unplug@100", "wait", "261", "--gone", "--timeout",
                                "20000"},
                               kExitOk,
                               "module 261 is gone\n",
                               ""},
                      WaitCase{"one_unit_unplugged_while_waiting",
                               {"--simulate=261,289", "--simulate-inputs", "289:unplug@100", "--serial", "V0289A",
                                "wait", "289", "--gone", "--timeout", "20000"},
                               kExitOk,
                               "module 289 with serial V0289A is gone\n",
                               ""}),
    case_name<WaitCase>);

}  // namespace
}  // namespace kestrum::test
