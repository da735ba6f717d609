// The library driven from several threads at once, as a test station's program may: module
// operations on two modules, input reads, virtual controls and traces, all on one bench.
// Run under ThreadSanitizer by the native-tsan preset; in the other builds it checks that
// every call still does what it says.
#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kestrum_virtual.h"

namespace {

constexpr unsigned kModule = 0x261;
constexpr unsigned kOther = 0x289;
constexpr int kRounds = 40;

TEST(LibraryThreads, calls_from_several_threads_each_do_what_they_say) {
    const unsigned ids[] = {kModule, kOther};
    kestrum_bench* bench = nullptr;
    ASSERT_EQ(kestrum_open_virtual(ids, 2, &bench), KESTRUM_OK) << kestrum_last_error();
    ASSERT_EQ(kestrum_virtual_wire(bench, kModule, 1, 0), KESTRUM_OK);

    std::atomic<int> failures{0};
    const auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "%s failed: %s\n", what, kestrum_last_error());
            ++failures;
        }
    };
    std::vector<std::thread> threads;
    // Output 1 of one module, high and low in turn.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            check(usb_io_output(kModule, 0, (i % 2) ? -1 : 1, 0, 0, 0) == 1, "usb_io_output");
        }
    });
    // The other module: asked for its inputs, each answer read.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            check(usb_in_request(kOther) == 1, "usb_in_request");
            kestrum_input_report r{};
            check(kestrum_read_input(bench, kOther, 5000, &r) == KESTRUM_OK && r.pid == kOther, "kestrum_read_input");
        }
    });
    // Its outputs reset, and its input lines moved by hand.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            check(usb_io_reset(kOther) == 1, "usb_io_reset");
            check(kestrum_virtual_set_inputs(bench, kModule, static_cast<unsigned char>(i << 1)) == KESTRUM_OK,
                  "kestrum_virtual_set_inputs");
        }
    });
    // Traces started and stopped, failures asked for, reports of the first module dropped.
    threads.emplace_back([&] {
        const std::string vcd = kestrum::test::scratch_file("threads.vcd");
        for (int i = 0; i < kRounds / 4; ++i) {
            check(
                kestrum_trace_start_flags(bench, vcd.c_str(), nullptr, nullptr, 0, KESTRUM_TRACE_REPLACE) == KESTRUM_OK,
                "kestrum_trace_start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // While another thread drives the module its failures have no one answer; the call
            // is here for the sanitizer to watch.
            (void)kestrum_explain(bench, kModule);
            kestrum_discard_input(bench, kModule);
            check(kestrum_trace_stop(bench) == KESTRUM_OK, "kestrum_trace_stop");
        }
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    unsigned char levels = 0xFF;
    ASSERT_EQ(kestrum_virtual_outputs(bench, kModule, &levels), KESTRUM_OK);
    EXPECT_EQ(levels & 0x01, 0) << "the last command drove output 1 low";
    ASSERT_EQ(kestrum_virtual_outputs(bench, kOther, &levels), KESTRUM_OK);
    EXPECT_EQ(levels, 0) << "reset";
    kestrum_close(bench);
}

}  // namespace

namespace {

// A pattern played on a wired output while other threads wait for its edges, read the
// counts, and stop and start it again; then the bench closes with one still playing.
TEST(LibraryThreads, patterns_and_edges_from_several_threads) {
    const unsigned ids[] = {kModule};
    kestrum_bench* bench = nullptr;
    ASSERT_EQ(kestrum_open_virtual(ids, 1, &bench), KESTRUM_OK) << kestrum_last_error();
    ASSERT_EQ(kestrum_virtual_wire(bench, kModule, 2, 1), KESTRUM_OK);  // output 2 drives line 1
    ASSERT_EQ(kestrum_watch_edges(bench, kModule, 0), KESTRUM_OK) << kestrum_last_error();
    ASSERT_EQ(kestrum_play(bench, kModule, 2, "1@5,0@5", 8), KESTRUM_OK) << kestrum_last_error();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight rising edges of line 1, one by one.
    threads.emplace_back([&] {
        for (int i = 0; i < 8; ++i) {
            kestrum_edge e{};
            if (kestrum_wait_edge(bench, kModule, 1, KESTRUM_EDGE_RISING, 10000, &e) != KESTRUM_OK || e.line != 1) {
                std::fprintf(stderr, "edge %d: %s\n", i, kestrum_last_error());
                ++failures;
            }
        }
    });
    // The counts, read while the pattern plays.
    threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
            kestrum_line_counts n{};
            if (kestrum_edge_counts(bench, kModule, 1, &n) != KESTRUM_OK || n.rising > 8) ++failures;
        }
    });
    // The play waited for in short slices.
    threads.emplace_back([&] {
        int result = KESTRUM_TIMEOUT;
        while (result == KESTRUM_TIMEOUT) result = kestrum_play_wait(bench, 5);
        if (result != KESTRUM_OK) ++failures;
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    kestrum_line_counts n{};
    ASSERT_EQ(kestrum_edge_counts(bench, kModule, 1, &n), KESTRUM_OK);
    EXPECT_EQ(n.rising, 8u);
    EXPECT_EQ(n.falling, 8u);

    // Stopped from another thread, started again, and closed while it plays.
    ASSERT_EQ(kestrum_play(bench, kModule, 2, "1@60000", 1), KESTRUM_OK) << kestrum_last_error();
    std::thread stopper([&] { EXPECT_EQ(kestrum_play_stop(bench), KESTRUM_OK); });
    stopper.join();
    ASSERT_EQ(kestrum_play(bench, kModule, 2, "1@60000", 1), KESTRUM_OK) << kestrum_last_error();
    kestrum_close(bench);
}

}  // namespace

namespace {

// A traced bench whose blinking outputs are wired to its inputs: the virtual module's ticker
// delivers a report at every phase change while another thread writes to the same module
// (each write's result handed to the trace) and the test thread closes the bench after
// them. Round after round, so that a close meets a delivery in progress; the sanitizer
// sees any access of the trace, the edges or the queues that is not ordered with the close.
TEST(LibraryThreads, a_traced_wired_blinking_bench_closes_while_its_ticker_delivers) {
    constexpr int kCloses = 12;
    constexpr int kWrites = 400;
    const std::string jsonl = kestrum::test::scratch_file("closing.jsonl");
    const std::string vcd = kestrum::test::scratch_file("closing.vcd");
    for (int round = 0; round < kCloses; ++round) {
        const unsigned ids[] = {kModule};
        kestrum_bench* bench = nullptr;
        ASSERT_EQ(kestrum_open_virtual(ids, 1, &bench), KESTRUM_OK) << kestrum_last_error();
        for (int output = 1; output <= 3; ++output) {
            ASSERT_EQ(kestrum_virtual_wire(bench, kModule, output, output - 1), KESTRUM_OK);
        }
        ASSERT_EQ(kestrum_trace_start_flags(bench, vcd.c_str(), jsonl.c_str(), nullptr, 0,
                                            KESTRUM_TRACE_REPLACE | KESTRUM_TRACE_NO_INITIAL_STATE),
                  KESTRUM_OK)
            << kestrum_last_error();
        // Outputs 1 to 3 blink at the shortest phases (0.1 s), each started a little later.
        for (int output = 1; output <= 3; ++output) {
            ASSERT_EQ(usb_io_output(kModule, 0x11, static_cast<signed char>(output), 0, 0, 0), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(7 * output));
        }
        std::atomic<int> failed{0};
        std::thread writer([&] {
            for (int i = 0; i < kWrites; ++i) {
                if (usb_io_output(kModule, 0, (i % 2) ? -4 : 4, 0, 0, 0) != 1) ++failed;
            }
        });
        writer.join();
        EXPECT_EQ(failed.load(), 0);
        // Closed at a different point of the blink's phases each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 9 * round));
        kestrum_close(bench);
    }
    std::remove(jsonl.c_str());
    std::remove(vcd.c_str());
}

}  // namespace
