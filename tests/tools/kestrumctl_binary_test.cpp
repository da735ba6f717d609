// The kestrumctl program itself: what a script sees from outside, exit codes included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_reader.h"

namespace kestrum::test {
namespace {

struct Ran {
    int exit = -1;       // -1 when it did not exit normally
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the program with `args`; `while_running` gets its process ID before it is waited for.
Ran run_binary(const std::vector<std::string>& args, const std::function<void(pid_t)>& while_running = {}) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string base = ::testing::TempDir() + "kestrumctl_" + test->name() + "_" + std::to_string(getpid());
    const std::string out_path = base + ".out";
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
    ran.out = slurp(out_path);
    ran.err = slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return ran;
}

// Whether the process runs the program already. Until execv the child is still a copy of
// this test process (under valgrind for a noticeable time), whose signal handlers are not
// the program's: a signal sent then is lost or kills the copy.
bool runs_program(pid_t pid) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::string(target) == KESTRUMCTL_PATH;
}

// Whether the process has a handler installed for `signal` (SigCgt in /proc).
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1u;
    }
    return false;
}

TEST(KestrumctlProgram, a_simulated_call_prints_two_lines_and_succeeds) {
    const Ran ran = run_binary({"--simulate", "high", "261", "1"});

    EXPECT_EQ(ran.out, "Function Call : usb_io_output(0x261,0,1,0,0,0);\nReturn Value : True\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.exit, 0);
}

TEST(KestrumctlProgram, a_simulated_input_request_answers_in_json) {
    const Ran ran = run_binary({"--simulate=289", "--json", "input", "289"});

    const Json j = JsonReader::parse(ran.out);
    EXPECT_EQ(j["function_call"].text, "usb_in_request(0x289);");
    EXPECT_EQ(j["input"]["pid"].number, 0x289);
    EXPECT_EQ(ran.exit, 0);
}

TEST(KestrumctlProgram, bad_usage_exits_with_2) {
    const Ran ran = run_binary({"blink", "261", "1", "16", "5"});

    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("high time '16' is out of range"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.exit, 2);
}

TEST(KestrumctlProgram, monitor_ends_normally_on_an_interrupt) {
    const Ran ran = run_binary({"--simulate", "monitor"}, [](pid_t pid) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(runs_program(pid) && catches(pid, SIGINT)) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGINT);
    });

    EXPECT_EQ(ran.exit, 0) << ran.err;
}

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

TEST(KestrumctlProgram, monitor_with_a_timeout_and_no_count_exits_0) {
    const Ran ran = run_binary({"--simulate", "monitor", "--timeout", "300"});

    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.exit, 0) << ran.err;
}

#if defined(KESTRUM_HAVE_HIDAPI)
bool hidraw_nodes_present() {
    glob_t found{};
    const bool any = glob("/dev/hidraw*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    return any;
}

// The hidraw back end on a machine without HID devices.
TEST(KestrumctlProgram, without_devices_list_and_search_find_nothing) {
    if (hidraw_nodes_present()) GTEST_SKIP() << "this machine has hidraw devices";

    const Ran list = run_binary({"list"});
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.exit, 1);
    EXPECT_NE(list.err.find("no module found"), std::string::npos) << list.err;

    const Ran search = run_binary({"search", "261"});
    EXPECT_EQ(search.out, "Function Call : usb_io_init(0x261);\nReturn Value : Device not found\n");
    EXPECT_EQ(search.exit, 1);

    const Ran input = run_binary({"--json", "input", "0x289", "--timeout", "100"});
    const Json j = JsonReader::parse(input.out);
    EXPECT_EQ(j["return_value"].text, "False");
    EXPECT_EQ(input.exit, 1);

    const Ran monitor = run_binary({"monitor", "--timeout", "300"});
    EXPECT_EQ(monitor.out, "");
    EXPECT_EQ(monitor.exit, 0) << monitor.err;
}
#endif

}  // namespace
}  // namespace kestrum::test
