// A source that any thread may read in turn (hidraw on Linux): the engine's reads that wait
// read it themselves, on the caller's thread, and the engine stays what it was around them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/backend.h"
#include "host/engine.h"
#include "tests/support/scratch_dir.h"
#include "tests/tools/json_reader.h"

namespace kestrum::host {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 30s;  // how long a test waits for what it expects (not a measurement)

// What the test and the source share: the reports to hand over and which thread read them.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<usb_in_report> pending;
    bool interrupted = false;
    std::thread::id waiting;   // the thread in next_batch() now
    std::thread::id reader;    // the thread whose next_batch() handed the last reports over

    // Hands `report` over once `thread` waits in next_batch().
    bool send_to(std::thread::id thread, const usb_in_report& report) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, kPatience, [&] { return waiting == thread; })) return false;
        pending.push_back(report);
        changed.notify_all();
        return true;
    }
};

class SharedSource final : public InputSource {
public:
    explicit SharedSource(Shared& shared) : shared_(shared) {}
    bool readable_anywhere() const override { return true; }
    void interrupt() override {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.interrupted = true;
        shared_.changed.notify_all();
    }
    bool start(std::string*, bool*) override { return true; }
    bool next(usb_in_report*, std::chrono::milliseconds) override { return false; }
    bool next_batch(std::vector<ReceivedReport>* batch, std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(shared_.mutex);
        shared_.waiting = std::this_thread::get_id();
        shared_.changed.notify_all();
        shared_.changed.wait_for(lock, timeout, [&] { return !shared_.pending.empty() || shared_.interrupted; });
        shared_.waiting = {};
        shared_.interrupted = false;
        if (shared_.pending.empty()) return false;
        for (const usb_in_report& report : shared_.pending) {
            ReceivedReport received;
            received.report = report;
            received.arrived = std::chrono::steady_clock::now();
            batch->push_back(received);
        }
        shared_.pending.clear();
        shared_.reader = std::this_thread::get_id();
        return true;
    }

private:
    Shared& shared_;
};

// Virtual module 261 for the writes; its input reports come from the shared source.
class SharedBackend final : public SimulatedBackend {
public:
    explicit SharedBackend(Shared& shared) : SimulatedBackend({0x261}, false), shared_(shared) {}
    std::unique_ptr<InputSource> input() override { return std::make_unique<SharedSource>(shared_); }

private:
    Shared& shared_;
};

usb_in_report report_of(std::uint8_t lines) {
    usb_in_report report{};
    report.pid = 0x261;
    report.button = lines;
    return report;
}

// Reads one report of 261, handed over by another thread once this one waits for it.
void read_one(Engine& engine, Shared& shared, std::uint8_t lines) {
    const std::thread::id me = std::this_thread::get_id();
    bool sent = false;
    std::thread sender([&] { sent = shared.send_to(me, report_of(lines)); });
    QueuedReport report;
    const Failure read = engine.read_input(0x261, 30'000, &report);
    sender.join();
    ASSERT_TRUE(sent) << "the read never waited in the source on the caller's thread";
    ASSERT_FALSE(read) << read.message;
    EXPECT_EQ(report.button, lines);
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        EXPECT_EQ(shared.reader, me) << "the report was read on another thread";
    }
}

// An engine over virtual module 261 whose reports come from `shared`.
class SharedReading : public ::testing::Test {
protected:
    void SetUp() override {
        engine = Engine::open_over(backend, &failure);
        ASSERT_TRUE(engine) << failure.message;
    }
    Shared shared;
    SharedBackend backend{shared};
    Failure failure;
    std::unique_ptr<Engine> engine;
};

TEST_F(SharedReading, a_read_that_waits_reads_the_source_on_its_own_thread) {
    for (std::uint8_t lines : {0x01, 0x02, 0x03}) read_one(*engine, shared, lines);
    // Once the caller stays away, the reading thread reads again: a report nobody waits for
    // is queued all the same.
    ASSERT_TRUE(shared.send_to({}, report_of(0x00)));  // the source is idle or the thread's
    std::thread::id engine_thread;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        ASSERT_TRUE(shared.changed.wait_for(lock, kPatience, [&] {
            return shared.waiting != std::thread::id() && shared.waiting != std::this_thread::get_id();
        }));
        engine_thread = shared.waiting;
    }
    ASSERT_TRUE(shared.send_to(engine_thread, report_of(0x44)));
    QueuedReport report;
    // Two reports waiting: no read of this thread's is needed for them.
    ASSERT_FALSE(engine->read_input(0x261, 30'000, &report));
    ASSERT_FALSE(engine->read_input(0x261, 30'000, &report));
    EXPECT_EQ(report.button, 0x44);
}

TEST_F(SharedReading, a_trace_records_what_a_caller_writes_after_reading_on_its_own_thread) {
    const std::string vcd = test::scratch_file("shared-reading.vcd");
    const std::string jsonl = test::scratch_file("shared-reading.jsonl");
    TraceRecording::Settings settings;
    settings.replace = true;
    settings.initial_state = false;
    ASSERT_FALSE(engine->start_trace(vcd, jsonl, {0x261}, settings));
    read_one(*engine, shared, 0x05);
    Units::Call call;
    call.operation = Units::Operation::Output;
    call.outputs[0] = 1;
    ASSERT_EQ(engine->units().run(0x261, "", call, &failure), 1) << failure.message;
    ASSERT_FALSE(engine->stop_trace());
    std::ifstream file(jsonl);
    std::vector<std::string> events;
    for (std::string line; std::getline(file, line);) events.push_back(test::JsonReader::parse(line)["event"].text);
    EXPECT_NE(std::find(events.begin(), events.end(), "input"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "output"), events.end())
        << "the caller's own write was taken for the trace's";
}

}  // namespace
}  // namespace kestrum::host
