// The kestrumctl program itself: what a script sees from outside, exit codes included.
#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#include "tests/support/hidraw.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json_reader.h"
#include "vcd_reader.h"

namespace kestrum::test {
namespace {

// What one run left behind. A fork that fails gives the defaults: exit -1 and both texts empty.
struct Ran {
    int exit = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The whole file as bytes. A file that does not exist gives an empty string, which lets a caller
// poll for one the program has yet to create.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the program with `args`; `while_running` gets its process ID before it is waited for.
// Standard output goes to `out_to` when given (ran.out stays empty then).
Ran run_binary(const std::vector<std::string>& args, const std::function<void(pid_t)>& while_running = {},
               const std::string& out_to = {}) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string base = scratch_file(std::string("kestrumctl_") + test->name());
    const std::string out_path = out_to.empty() ? base + ".out" : out_to;
    const std::string err_path = base + ".err";

    std::vector<char*> argv;
    std::string program = KESTRUMCTL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Ran ran;
    if (child < 0) return ran;
    if (while_running) while_running(child);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) ran.exit = WEXITSTATUS(status);
    if (out_to.empty()) {
        ran.out = slurp(out_path);
        unlink(out_path.c_str());
    }
    ran.err = slurp(err_path);
    unlink(err_path.c_str());
    return ran;
}

// Whether the process runs the program already. Until execv the child is still a copy of
// this test process (under valgrind for a noticeable time), whose signal handlers are not
// the program's: a signal sent then is lost or kills the copy.
bool runs_program(pid_t pid) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink does not terminate what it writes; one byte is kept back for the zero added below.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    // The link holds the resolved path, so KESTRUMCTL_PATH must be absolute and free of symbolic
    // links to match.
    return std::string(target) == KESTRUMCTL_PATH;
}

// Whether the process has a handler installed for `signal` (SigCgt in /proc).
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        // The mask is hexadecimal with signal n at bit n - 1. With 0x4002, bit 1 (SIGINT, 2) and
        // bit 14 (SIGTERM, 15) are set.
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1u;
    }
    return false;
}

TEST(KestrumctlProgram, a_simulated_call_prints_two_lines_and_succeeds) {
    // The module is given as hexadecimal digits without a prefix: 261 means 0x261, as the printed
    // call shows.
    const Ran ran = run_binary({"--simulate", "high", "261", "1"});

    EXPECT_EQ(ran.out, "Function Call : usb_io_output(0x261,0,1,0,0,0);\nReturn Value : True\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.exit, 0);
}

TEST(KestrumctlProgram, a_simulated_input_request_answers_in_json) {
    const Ran ran = run_binary({"--simulate=289", "--json", "input", "289"});

    const Json j = JsonReader::parse(ran.out);
    EXPECT_EQ(j["function_call"].text, "usb_in_request(0x289);");
    // The ID goes in as the text 289 and comes back as a JSON number, 0x289 or 649.
    EXPECT_EQ(j["input"]["pid"].number, 0x289);
    EXPECT_EQ(ran.exit, 0);
}

// --version: the program's name and the project's version (project() in CMakeLists.txt),
// whatever else is on the line; only --help wins over it.
TEST(KestrumctlProgram, version_prints_the_project_version_and_exits_0) {
    const std::vector<std::vector<std::string>> lines = {
        {"--version"}, {"--json", "--version"}, {"--simulate", "high", "261", "9", "--version"}};
    for (const std::vector<std::string>& args : lines) {
        // Standard output must hold the version line and nothing else, which also shows that the
        // command in the third line was not carried out.
        const Ran ran = run_binary(args);
        EXPECT_EQ(ran.out, "kestrumctl " KESTRUM_PROJECT_VERSION "\n") << args.back();
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(ran.exit, 0);
    }
    const Ran help = run_binary({"--version", "--help"});
    EXPECT_NE(help.out.find("Usage: kestrumctl"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << "the help names --version";
    EXPECT_EQ(help.exit, 0);
}

TEST(KestrumctlProgram, bad_usage_exits_with_2) {
    // There is no --simulate here: exit code 2 sets a refused argument apart from the 1 that a
    // missing device gives.
    const Ran ran = run_binary({"blink", "261", "1", "16", "5"});

    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("high time '16' is out of range"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.exit, 2);
}

TEST(KestrumctlProgram, monitor_ends_normally_on_an_interrupt) {
    const Ran ran = run_binary({"--simulate", "monitor"}, [](pid_t pid) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // runs_program comes first because before execv the handler mask would be that of the test
        // process's copy. After 20 s the signal is sent regardless, so that waitpid in run_binary
        // is not left waiting on a monitor that runs on.
        while (!(runs_program(pid) && catches(pid, SIGINT)) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGINT);
    });

    EXPECT_EQ(ran.exit, 0) << ran.err;
}

// No inputs are scripted, so none of the five asked for arrives. The same interrupt that ends an
// open monitor with 0 is a failure here, with exit code 4, because the count was not met.
TEST(KestrumctlProgram, monitor_with_a_count_interrupted_early_fails_and_says_how_many) {
    for (const int signal : {SIGINT, SIGTERM}) {
        const Ran ran = run_binary({"--simulate", "monitor", "--count", "5"}, [signal](pid_t pid) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!(runs_program(pid) && catches(pid, signal)) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(pid, signal);
        });

        EXPECT_EQ(ran.exit, 4) << "signal " << signal;
        EXPECT_NE(ran.err.find("only 0 of 5"), std::string::npos) << ran.err;
    }
}

// A hang-up (the terminal closed) and a quit end a pattern as Ctrl+C does: the output is
// driven low (the module's answer to that write says so), and the program exits on its own.
TEST(KestrumctlProgram, a_pattern_ended_by_any_signal_of_the_terminal_drives_its_output_low) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        const std::string out = scratch_file("kestrumctl_pattern.out");
        const Ran ran = run_binary(
            {"--simulate", "pattern", "261", "1", "1@60000", "--json"},
            [&](pid_t pid) {
                // Once the first step went out (and so every handler is in place).
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (slurp(out).find("\"step\"") == std::string::npos &&
                       std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                kill(pid, signal);
            },
            out);
        const std::string printed = slurp(out);
        unlink(out.c_str());
        EXPECT_EQ(ran.exit, 4) << "signal " << signal << ": " << ran.err;
        EXPECT_NE(ran.err.find("interrupted: 1 of 1 steps played; output 1 driven low"), std::string::npos)
            << "signal " << signal << ": " << ran.err;
        EXPECT_NE(printed.find("\"interrupted\":true"), std::string::npos) << printed;
    }
}

TEST(KestrumctlProgram, monitor_with_a_timeout_and_no_count_exits_0) {
    // The timeout is in milliseconds. With no count there is nothing to fall short of, so running
    // out of time is a normal end.
    const Ran ran = run_binary({"--simulate", "monitor", "--timeout", "300"});

    // The state it asked for at the start, and nothing else.
    EXPECT_NE(ran.out.find(" module 261 at the start: pID:261, Status:00, Button:00"), std::string::npos) << ran.out;
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1) << ran.out;
    EXPECT_EQ(ran.exit, 0) << ran.err;
}

// ---- monitor --vcd, read back by real tools ----------------------------------------------

// Waits until the program runs with its handlers installed (see runs_program).
void wait_until_ready(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(runs_program(pid) && catches(pid, SIGINT)) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string temp_file(const std::string& name) {
    return scratch_file(std::string("kestrumctl_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                        "_" + name);
}

// Runs a shell command line; its standard output, and its standard error in *err.
std::string shell(const std::string& command, std::string* err, int* status) {
    const std::string err_path = temp_file("shell.err");
    std::string out;
    FILE* pipe = popen((command + " 2>" + err_path).c_str(), "r");
    // *status and *err are left untouched here, which is why callers start status at -1.
    if (pipe == nullptr) return out;
    char buffer[4096];
    // Reads to the end before pclose, so a command with much output does not block on a full pipe.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    *status = pclose(pipe);
    *err = slurp(err_path);
    unlink(err_path.c_str());
    return out;
}

// A separator at the very end adds no empty part: "a\nb\n" gives two parts, and an empty text
// gives none. Empty parts in the middle are kept.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// Each line must be a complete JSON value; an empty line between others makes the parser throw.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> out;
    for (const std::string& line : split(text, '\n')) out.push_back(JsonReader::parse(line));
    return out;
}

// Two modules, inputs that change, and 261 unplugged and plugged in again (and asked for
// its state once back).
const char* const kSteps = "--simulate-inputs=0x01@40,289:0x80@40,0x81@40,unplug@40,plug@40,0x7E@300,289:0x00@40";

// Reads one recording with three readers: VcdReader against the events printed by the same run,
// sigrok against VcdReader sample by sample, and GTKWave's converters there and back. The
// sigrok-cli, vcd2fst and fst2vcd programs have to be installed.
TEST(KestrumctlTrace, real_readers_read_the_recording_as_it_was_written) {
    const std::string vcd_path = temp_file("run.vcd");
    // The script holds five input reports, so the count is reached with the last one; the timeout
    // only bounds a run that hangs.
    const Ran ran = run_binary(
        {"--simulate=261,289", kSteps, "monitor", "--json", "--vcd", vcd_path, "--count", "5", "--timeout", "20000"});
    ASSERT_EQ(ran.exit, 0) << ran.err;
    const std::string text = slurp(vcd_path);
    const Vcd vcd = VcdReader::parse(text);

    // Our reader: each input event at its t_us with the scripted values, x while unplugged.
    auto events = json_lines(ran.out);
    // One session line, a starting state for each of the two modules, then the eight scripted
    // events: five inputs, the unplugging, the plugging in and the state asked for afterwards.
    ASSERT_EQ(events.size(), 11u) << ran.out;
    EXPECT_EQ(events[0]["event"].text, "session");
    EXPECT_EQ(events[1]["event"].text, "state");
    EXPECT_EQ(events[2]["event"].text, "state");
    for (const std::string& wire : vcd.wires) EXPECT_NE(vcd.at(0, wire), 'x') << wire << " at #0: the state is known";
    // With the three opening lines gone, events[k] and script[k] describe the same event.
    events.erase(events.begin(), events.begin() + 3);
    const struct {
        const char* event;
        const char* scope;
        int button;
    } script[] = {{"input", "m261", 0x01},      {"input", "m289", 0x80},     {"input", "m261", 0x81},
                  {"disconnected", "m261", -1}, {"reconnected", "m261", -1}, {"state", "m261", 0x81},
                  {"input", "m261", 0x7E},      {"input", "m289", 0x00}};
    for (std::size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k]["event"].text, script[k].event) << k;
        const auto t = static_cast<std::uint64_t>(events[k]["t_us"].number);
        for (int bit = 0; bit < 8; ++bit) {
            // In this recording of two modules the wire repeats the module's name, as in
            // m261.m261_in0; with a single module it is plain m261.in0.
            const std::string wire = std::string(script[k].scope) + "." + script[k].scope + "_in" + std::to_string(bit);
            if (script[k].button >= 0) {
                // The trace must have a step at exactly the event's time, not merely the right
                // value by then.
                ASSERT_NE(vcd.step_at(t), nullptr) << "event " << k << " at " << t;
                // Bit by bit: 0x81 expects '1' on in0 and in7 and '0' on the six between.
                EXPECT_EQ(vcd.at(t, wire), (script[k].button >> bit) & 1 ? '1' : '0') << k << " " << wire;
            } else if (std::string(script[k].event) == "disconnected") {
                // Only the unplugging is checked for x. The reconnection has no reading either,
                // and its wires are not checked until the state that follows.
                EXPECT_EQ(vcd.at(t, wire), 'x') << k << " " << wire;
            }
        }
    }

    // sigrok: 32 logic channels, named as declared, and at every sample (0.1 ms apart here)
    // the values the trace holds then (sigrok reads x as 0).
    std::string err;
    int status = -1;
    const std::string csv = shell("sigrok-cli -I vcd:downsample=100 -i '" + vcd_path + "' -O csv", &err, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "") << "sigrok complained";
    const auto rows = split(csv, '\n');
    std::vector<std::string> channels;
    std::size_t first_data = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The prefix is 20 characters long; what follows it is the list of channel names.
        if (rows[r].rfind("; Channels (32/32): ", 0) == 0) channels = split(rows[r].substr(20), ',');
        // The samples start after the heading row. first_data stays 0 if there is none, since a
        // row found gives at least 1.
        if (rows[r].rfind("logic,", 0) == 0) first_data = r + 1;
    }
    ASSERT_EQ(channels.size(), 32u) << csv.substr(0, 400);
    std::set<std::string> names;
    for (std::size_t c = 0; c < 32; ++c) {
        const std::string name = channels[c].substr(channels[c].find_first_not_of(' '));
        // The scope is cut off the declared name before comparing: m261.m261_in0 becomes m261_in0.
        EXPECT_EQ(name, vcd.wires[c].substr(vcd.wires[c].find('.') + 1)) << c;  // sigrok has no scopes
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 32u) << "two modules' wires told apart without scopes: " << csv.substr(0, 400);
    ASSERT_GT(first_data, 0u);
    std::size_t compared = 0;
    for (std::size_t r = first_data; r < rows.size(); ++r) {
        // Time stamps count microseconds, and one sample in 100 was kept, so row n of the data
        // lies at n * 100.
        const std::uint64_t t = (r - first_data) * 100;
        // Samples next to a change may fall either side of it.
        bool near_change = false;
        // A change at 1050 us rules out the samples at 1000 and 1100, while those at 900 and 1200
        // are still compared.
        for (const auto& step : vcd.steps) near_change = near_change || (step.first + 100 > t && step.first < t + 100);
        if (near_change) continue;
        const auto values = split(rows[r], ',');
        ASSERT_EQ(values.size(), 32u) << rows[r];
        for (std::size_t c = 0; c < 32; ++c) {
            const char expected = vcd.at(t, vcd.wires[c]) == '1' ? '1' : '0';
            // ASSERT, so the first wrong sample ends the test; otherwise one shift in time could
            // report thousands.
            ASSERT_EQ(values[c], std::string(1, expected)) << "sample at " << t << " us, " << vcd.wires[c];
        }
        ++compared;
    }
    // Guards against a loop that skipped nearly everything. The script's delays add up to 540 ms,
    // some 5400 samples, so 1000 leaves ample room.
    EXPECT_GT(compared, 1000u) << "the samples cover the run";

    // GTKWave: to FST and back gives the same changes at the same times.
    const std::string fst_path = temp_file("run.fst");
    shell("vcd2fst '" + vcd_path + "' '" + fst_path + "'", &err, &status);
    EXPECT_EQ(status, 0) << err;
    const std::string back = shell("fst2vcd '" + fst_path + "'", &err, &status);
    EXPECT_EQ(status, 0) << err;
    const Vcd round = VcdReader::parse(back);
    EXPECT_EQ(round.wires, vcd.wires);
    // ASSERT, because the loop below indexes both lists with the same k.
    ASSERT_EQ(round.steps.size(), vcd.steps.size());
    for (std::size_t k = 0; k < vcd.steps.size(); ++k) {
        EXPECT_EQ(round.steps[k].first, vcd.steps[k].first) << k;
        EXPECT_EQ(round.steps[k].second, vcd.steps[k].second) << "values at " << vcd.steps[k].first;
    }
    unlink(vcd_path.c_str());
    unlink(fst_path.c_str());
}

// However the monitor ends, the trace is whole and runs past the last event.
TEST(KestrumctlTrace, is_complete_whichever_way_the_monitor_ends) {
    // Four ways to end: enough inputs, time running out, and each of the two signals. The
    // arguments are appended to a common command line below.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int signal;  // 0: it ends by itself
    } cases[] = {
        {"count", {"--count", "2"}, 0},
        {"timeout", {"--timeout", "300"}, 0},
        {"SIGINT", {}, SIGINT},
        {"SIGTERM", {}, SIGTERM},
    };
    for (const auto& c : cases) {
        const std::string vcd_path = temp_file(std::string(c.name) + ".vcd");
        std::vector<std::string> args = {
            "--simulate", "--simulate-inputs=0x01@20,0x02@20,0x03@20,0x04@20", "monitor", "--json", "--vcd", vcd_path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        bool reported = true;
        // Captures by reference, which is fine since run_binary calls it before returning. For the
        // cases that end by themselves it does nothing, and run_binary just waits.
        const Ran ran = run_binary(args, [&](pid_t pid) {
            if (c.signal == 0) return;
            wait_until_ready(pid);
            // Signalled once the trace holds a report (a time stamp after the one of $dumpvars);
            // none within 20 s is a monitor that hangs: the test fails, the signal ends it.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // As long as $dumpvars is not in the file the inner find gives npos, and a search from
            // npos finds nothing, so an absent or half-written header keeps the loop going.
            while (slurp(vcd_path).find("\n#", slurp(vcd_path).find("$dumpvars")) == std::string::npos) {
                if (std::chrono::steady_clock::now() >= give_up) {
                    reported = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Sent after giving up as well, so that a monitor that reported nothing still gets
            // ended.
            kill(pid, c.signal);
        });
        EXPECT_TRUE(reported) << c.name << ": no report reached the trace within 20 s";

        EXPECT_EQ(ran.exit, 0) << c.name << ": " << ran.err;
        const auto events = json_lines(ran.out);
        ASSERT_FALSE(events.empty()) << c.name;
        // A malformed trace or a missing member throws. Caught here, it is reported with the
        // case's name, and the remaining cases still run.
        try {
            const Vcd vcd = VcdReader::parse(slurp(vcd_path));
            // Strictly later than the last event: a closing time stamp must follow, or a viewer
            // would show the final values with no duration.
            EXPECT_GT(vcd.steps.back().first, static_cast<std::uint64_t>(events.back()["t_us"].number)) << c.name;
            // The last step still has to carry bit 0 of the last reported button value, so closing
            // the trace must not alter the wires.
            EXPECT_EQ(vcd.at(vcd.steps.back().first, "m261.in0"),
                      (static_cast<int>(events.back()["button"].number) & 1) ? '1' : '0')
                << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        unlink(vcd_path.c_str());
    }
}

// Writing to /dev/full fails with "No space left on device", which tests a full disk without
// filling one.
TEST(KestrumctlTrace, a_full_disk_is_said_and_fails) {
    const Ran text = run_binary({"--simulate", "monitor", "--vcd", "/dev/full", "--timeout", "100"});
    EXPECT_EQ(text.exit, 1);
    EXPECT_NE(text.err.find("cannot write /dev/full: No space left on device"), std::string::npos) << text.err;

    // With --json the error arrives as the last line of standard output, and it repeats the exit
    // code for a reader that sees only the text.
    const Ran json = run_binary({"--simulate", "monitor", "--json", "--vcd", "/dev/full", "--timeout", "100"});
    EXPECT_EQ(json.exit, 1);
    const auto lines = json_lines(json.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back()["error"].text.find("No space left on device"), std::string::npos) << json.out;
    EXPECT_EQ(lines.back()["exit_code"].number, 1);
}

// ---- Standard output lost or closed ----------------------------------------------------------

// What a command prints must arrive: a full disk is a failure that says so.
TEST(KestrumctlOutput, output_that_cannot_be_written_fails_and_says_why) {
    // Commands that would otherwise succeed, with text, JSON, monitor and help output: each has to
    // notice that its own printing failed.
    const std::vector<std::string> commands[] = {
        {"--simulate", "list"},
        {"--simulate", "high", "261", "1"},
        {"--simulate", "--json", "input", "261"},
        {"--simulate", "--simulate-inputs=0x01@10", "monitor", "--count", "1", "--timeout", "20000"},
        {"--help"},
    };
    for (const auto& args : commands) {
        // Standard output itself is the full device, so the reason can only be read from standard
        // error.
        const Ran ran = run_binary(args, {}, "/dev/full");

        EXPECT_EQ(ran.exit, 1) << args.back();
        EXPECT_NE(ran.err.find("kestrumctl: standard output: No space left on device\n"), std::string::npos)
            << args.back() << ": " << ran.err;
    }
}

// The program with `args`, as a shell command line.
std::string program_line(const std::vector<std::string>& args) {
    std::string line = std::string("'") + KESTRUMCTL_PATH + "'";
    for (const std::string& a : args) line += " '" + a + "'";
    return line;
}

// Standard streams closed by the caller: the trace gets none of what was meant for them.
TEST(KestrumctlOutput, closed_standard_streams_leave_the_trace_alone) {
    // A newly opened file gets the lowest free descriptor. With descriptor 1 or 2 closed that
    // could be the trace, and text meant for the terminal would then land in it. The second case
    // closes all three.
    for (const char* closed : {">&-", "<&- >&- 2>&-"}) {
        const std::string vcd_path = temp_file("closed.vcd");
        std::string err;
        int status = -1;
        // The braces hold the closing redirections on the program, while shell() adds its own for
        // standard error to the group around it.
        shell("{ " +
                  program_line({"--simulate", "--simulate-inputs=0x01@20,0x02@20", "monitor", "--count", "2",
                                "--timeout", "20000", "--vcd", vcd_path}) +
                  " " + closed + "; }",
              &err, &status);

        // pclose gives a wait status, from which the exit code has to be extracted.
        EXPECT_EQ(WEXITSTATUS(status), 0) << closed << ": " << err;
        const std::string text = slurp(vcd_path);
        try {
            const Vcd vcd = VcdReader::parse(text);
            // The inputs are 0x01 and then 0x02, so in1 is high at the end only if the second
            // report reached the trace too.
            EXPECT_EQ(vcd.at(vcd.steps.back().first, "m261.in1"), '1') << closed;
        } catch (const std::exception& e) {
            ADD_FAILURE() << closed << ": " << e.what() << "\n" << text;
        }
        unlink(vcd_path.c_str());
    }
}

// A reader that goes away (| head -1): the monitor stops, ends its trace and says why.
TEST(KestrumctlOutput, a_reader_gone_ends_the_trace_and_fails) {
    const std::string vcd_path = temp_file("piped.vcd");
    // The status of a pipeline is that of head, so the program's own is written to a file by the
    // echo next to it.
    const std::string status_path = temp_file("status");
    std::string steps = "--simulate-inputs=";
    // Gives 1@20,2@20 and so on up to 20@20: many more lines than head takes, so the monitor is
    // sure to write after its reader has left.
    for (int k = 1; k <= 20; ++k) steps += std::to_string(k) + "@20" + (k < 20 ? "," : "");
    std::string err;
    int status = -1;
    const std::string out =
        shell("{ { " + program_line({"--simulate", steps, "monitor", "--vcd", vcd_path, "--timeout", "20000"}) +
                  "; echo $? >'" + status_path + "'; } | head -1; }",
              &err, &status);

    EXPECT_EQ(split(out, '\n').size(), 1u) << out;
    // Death by SIGPIPE would show here as 141, the shell's 128 plus signal 13.
    EXPECT_EQ(slurp(status_path), "1\n") << "not killed by SIGPIPE, nor a success: " << err;
    EXPECT_NE(err.find("kestrumctl: standard output: Broken pipe\n"), std::string::npos) << err;
    const std::string text = slurp(vcd_path);
    EXPECT_NO_THROW(VcdReader::parse(text)) << text;
    // split drops the final line break, so back() is the last real line. It must be a time stamp,
    // although the monitor was cut short.
    const std::string last = split(text, '\n').back();
    EXPECT_EQ(last.rfind('#', 0), 0u) << "the trace ends with its closing time stamp: " << last;
    unlink(vcd_path.c_str());
    unlink(status_path.c_str());
}

#if defined(KESTRUM_HAVE_HIDAPI)

// The hidraw back end on a machine without HID devices.
TEST(KestrumctlProgram, without_devices_list_and_search_find_nothing) {
    if (hidraw_nodes_present()) GTEST_SKIP() << "this machine has hidraw devices";

    // Finding nothing is a failure for list: exit code 1, with the message on standard error and
    // standard output left empty for scripts.
    const Ran list = run_binary({"list"});
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.exit, 1);
    EXPECT_NE(list.err.find("no module found"), std::string::npos) << list.err;

    const Ran search = run_binary({"search", "261"});
    // search reports the miss on standard output instead, as the return value of the call it made.
    EXPECT_EQ(search.out, "Function Call : usb_io_init(0x261);\nReturn Value : Device not found\n");
    EXPECT_EQ(search.exit, 1);

    const Ran input = run_binary({"--json", "input", "0x289", "--timeout", "100"});
    const Json j = JsonReader::parse(input.out);
    // The return value is the string "False", not a JSON false, so text is compared.
    EXPECT_EQ(j["return_value"].text, "False");
    EXPECT_EQ(input.exit, 1);

    // Unlike the commands above, the monitor does not need a device: it waits out its time and
    // ends with 0.
    const Ran monitor = run_binary({"monitor", "--timeout", "300"});
    EXPECT_EQ(monitor.out, "");
    EXPECT_EQ(monitor.exit, 0) << monitor.err;
}
#endif

}  // namespace
}  // namespace kestrum::test
