// The engine's parts at work, over virtual modules: the input queues, the state at the
// start, the waits for a unit and for an edge, a pattern stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include "host/engine.h"
#include "host/initial_state.h"
#include "host/input_queue.h"
#include "module/usb_io.h"

namespace kestrum::host {
namespace {

// The count doubles as a tag in the queue tests: a count read back tells which pushed report was
// taken.
QueuedReport report_of(std::uint16_t pid, std::uint32_t count, std::uint8_t lines = 0) {
    QueuedReport r;
    r.pid = pid;
    r.count = count;
    r.button = lines;
    return r;
}

TEST(InputQueues, a_full_queue_drops_its_oldest_and_counts_it) {
    InputQueues queues;
    QueuedReport oldest;
    unsigned long long total = 0;
    {
        // push() is called with the lock held; the block ends so that the lock is given back
        // before the reads below.
        InputQueues::Lock held = queues.lock();
        // Counts 0 to kCapacity - 1 fill the queue exactly, and push() returns false as long as
        // nothing has to go.
        for (std::uint32_t i = 0; i < InputQueues::kCapacity; ++i) {
            ASSERT_FALSE(queues.push(report_of(0x261, i), &oldest, &total));
        }
        // One report too many: push() returns true, hands the report of count 0 out through oldest
        // and the drops so far through total.
        ASSERT_TRUE(queues.push(report_of(0x261, 5000), &oldest, &total));
        EXPECT_EQ(oldest.count, 0u);
        EXPECT_EQ(total, 1u);
        EXPECT_FALSE(queues.push(report_of(0x289, 5001), &oldest, &total)) << "each module its own queue";
    }
    EXPECT_EQ(queues.dropped(0x261), 1u);
    EXPECT_EQ(queues.dropped(0x289), 0u);
    QueuedReport r;
    ASSERT_FALSE(queues.read(0x261, 0, &r));
    EXPECT_EQ(r.count, 1u) << "the oldest kept";
    // ID 0 stands for any module. 0x261 now starts at count 2 and 0x289 holds only 5001, so the
    // report pushed earlier comes first.
    ASSERT_FALSE(queues.read(0, 0, &r));
    EXPECT_EQ(r.count, 2u) << "of any module, the oldest of all";
    // After the drop the queue still held kCapacity reports, 1 to kCapacity - 1 and 5000. The two
    // reads took counts 1 and 2, and discard() returns how many it removed.
    EXPECT_EQ(queues.discard(0x261), InputQueues::kCapacity - 2);
    ASSERT_FALSE(queues.read(0, 0, &r));
    EXPECT_EQ(r.pid, 0x289);
}

TEST(InputQueues, a_read_of_an_id_that_is_no_product_id_is_refused_and_makes_no_queue) {
    InputQueues queues;
    QueuedReport r;
    // Each ID is wider than 16 bits. Cut to 16 bits, 0x10000 would become 0 and read from any
    // module, so the refusal has to look at the full value.
    for (const std::uint32_t id : {0x10000u, 0x12345u, 0xFFFFFFFFu}) {
        const Failure refused = queues.read(id, 0, &r);
        EXPECT_EQ(refused.kind, FailureKind::BadArgument) << id;
    }
    EXPECT_EQ(queues.read(0x261, 0, &r).kind, FailureKind::TimedOut) << "a module that has sent nothing yet";
    EXPECT_EQ(queues.modules(), 0u) << "neither a refused read nor a read that waits makes a queue";
}

TEST(InputQueues, a_read_ends_when_its_module_goes_or_the_queues_shut_down) {
    InputQueues queues;
    QueuedReport r;
    // The pause gives the read below time to start waiting. Its own limit of 10 s is far longer,
    // so a prompt end comes from unplugged() and not from a timeout.
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        queues.unplugged(0x261);
    });
    const Failure gone = queues.read(0x261, 10'000, &r);
    unplug.join();
    EXPECT_EQ(gone.kind, FailureKind::NotFound);
    EXPECT_EQ(gone.message, "module 261 was unplugged while the read waited for its report");
    std::thread close([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        queues.shut_down();
    });
    // This read waits for any module, so no unplugging of one module ends it here; shut_down()
    // does, and the kind tells the two apart.
    EXPECT_EQ(queues.read(0, 10'000, &r).kind, FailureKind::WrongState);
    close.join();
}

QueuedReport unit_report(std::uint32_t count, const char* serial) {
    QueuedReport r = report_of(0x261, count);
    // A null serial makes a report that does not say its unit, which is different from a report
    // with an empty serial.
    r.unit_known = serial != nullptr;
    if (serial != nullptr) r.serial = serial;
    return r;
}

// Reports of units A and B of one product ID, and one that does not say its unit: which of
// them each read takes, oldest first.
TEST(InputQueues, a_units_read_takes_its_own_reports_and_those_that_do_not_say_theirs) {
    const std::string a = "M0261A";
    const std::string b = "M0261B";
    const std::string c = "M0261C";
    struct Row {
        const std::string* serial;  // null: any unit of 0x261
        std::vector<std::uint32_t> taken;
    };
    // C has sent nothing itself and still takes report 2, which names no unit and so may be its
    // own. A takes 0 and 3 as well, B takes 1 as well.
    for (const Row& row : {Row{&a, {0, 2, 3}}, Row{&b, {1, 2}}, Row{&c, {2}}, Row{nullptr, {0, 1, 2, 3}}}) {
        // Reading removes reports, so each row starts with new queues and the same four reports.
        InputQueues queues;
        QueuedReport oldest;
        unsigned long long total = 0;
        {
            InputQueues::Lock held = queues.lock();
            queues.push(unit_report(0, "M0261A"), &oldest, &total);
            queues.push(unit_report(1, "M0261B"), &oldest, &total);
            queues.push(unit_report(2, nullptr), &oldest, &total);
            queues.push(unit_report(3, "M0261A"), &oldest, &total);
        }
        // There is room for more than the four pushed, so the row's filter and not the array's
        // size decides how many one read returns.
        QueuedReport reports[8];
        std::size_t count = 0;
        const std::string which = row.serial ? *row.serial : "any";
        ASSERT_FALSE(queues.read(0x261, row.serial, 0, reports, 8, &count)) << which;
        std::vector<std::uint32_t> taken;
        for (std::size_t i = 0; i < count; ++i) taken.push_back(reports[i].count);
        EXPECT_EQ(taken, row.taken) << which;
        // What the read passed over must still be queued: for A that is report 1 alone, 4 - 3 = 1;
        // for any unit nothing is left.
        EXPECT_EQ(queues.discard(0x261), 4 - taken.size()) << which << ": the other units' reports stay";
    }
}

TEST(InputQueues, a_units_read_ends_when_that_unit_goes_not_another) {
    const std::string a = "M0261A";
    const std::string b = "M0261B";
    InputQueues queues;
    // The steps come about 30 ms apart: B goes, A sends report 7, A goes. The first read must last
    // through the first step and end at the second; the second read ends at the third.
    std::thread events([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        queues.unplugged(0x261, &b);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        {
            QueuedReport oldest;
            unsigned long long total = 0;
            InputQueues::Lock held = queues.lock();
            queues.push(unit_report(7, "M0261A"), &oldest, &total);
        }
        // The waiting read is woken only after the block has given the lock back, since it needs
        // that lock to take the report.
        queues.notify();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        queues.unplugged(0x261, &a);
    });
    QueuedReport r;
    std::size_t count = 0;
    EXPECT_FALSE(queues.read(0x261, &a, 10'000, &r, 1, &count)) << "B's going does not end A's read";
    EXPECT_EQ(r.count, 7u);
    const Failure gone = queues.read(0x261, &a, 10'000, &r, 1, &count);
    // The thread uses queues and both serials by reference, so it must have ended before they go
    // out of scope.
    events.join();
    EXPECT_EQ(gone.kind, FailureKind::NotFound);
    EXPECT_EQ(gone.message, "module 261 with serial M0261A was unplugged while the read waited for its report");
}

// Units A and B of one product ID, each watched: A's line 0 rises, B's line 1, and a report
// that does not say its unit (raw input) reads line 2 alone for both. The product ID's
// watch sees every change.
TEST(EdgeWaits, each_units_edges_are_its_own) {
    const std::string a = "M0261A";
    const std::string b = "M0261B";
    InputQueues queues;
    // The test keeps its own time: feed() moves it on by 1000 for each sample, so the sample times
    // do not depend on how fast the test runs.
    long long now = 0;
    EdgeWaits edges(queues, [&] { return now; }, InputQueues::Clock::now());
    const auto feed = [&](const std::string* serial, std::uint8_t lines) {
        InputQueues::Lock held = queues.lock();
        edges.sample(0x261, serial, lines, now += 1000);
    };
    // Both units are given all lines low before they are watched, so that the later 0x01 and 0x02
    // count as changes from a known level.
    feed(&a, 0x00);
    feed(&b, 0x00);
    const auto known = [] { return true; };
    const auto nothing = [] { return Failure{}; };
    ASSERT_FALSE(edges.watch(0x261, 0, known, nothing, &a));
    ASSERT_FALSE(edges.watch(0x261, 0, known, nothing, &b));
    ASSERT_FALSE(edges.watch(0x261, 0, known, nothing));
    feed(&a, 0x01);
    feed(&b, 0x02);
    feed(nullptr, 0x04);
    struct Row {
        const std::string* serial;
        std::vector<int> rising;  // lines, in order
    };
    for (const Row& row : {Row{&a, {0, 2}}, Row{&b, {1, 2}}, Row{nullptr, {0, 1, 2}}}) {
        const std::string which = row.serial ? *row.serial : "the product ID";
        std::vector<int> rising;
        signal::EdgeEvent e;
        while (!edges.wait(0x261, -1, signal::kRisingEdges, 0, &e, row.serial)) rising.push_back(e.line);
        EXPECT_EQ(rising, row.rising) << which;
    }
    signal::LineCounts counts;
    ASSERT_FALSE(edges.counts(0x261, 1, &counts, &a));
    EXPECT_EQ(counts.rising, 0u) << "B's line 1 is not A's";
}

TEST(Engine, reports_reach_their_module_queue_in_order_with_their_time) {
    Failure failure;
    std::unique_ptr<Engine> engine = Engine::open_virtual({0x261, 0x289}, &failure);
    ASSERT_TRUE(engine) << failure.message;
    std::size_t index = 0;
    sim::VirtualBench* bench = engine->virtual_module(0x289, &index, &failure);
    ASSERT_NE(bench, nullptr) << failure.message;
    // Changing the lines makes 0x289 send a report, before 0x261 is asked for its own.
    bench->set_input_lines(index, 0x05);
    ASSERT_EQ(usb_in_request(0x261), 1);
    QueuedReport first;
    QueuedReport second;
    // The modules are read in the reverse of the order they reported in; with a single shared
    // queue the first read would get 0x289's report.
    ASSERT_FALSE(engine->read_input(0x261, 2000, &first));
    ASSERT_FALSE(engine->read_input(0x289, 2000, &second));
    EXPECT_EQ(first.pid, 0x261);
    EXPECT_EQ(second.pid, 0x289);
    EXPECT_EQ(second.button, 0x05);
    // The counts can be compared because they run on across the modules; the times may be equal,
    // as two reports can fall on the same tick.
    EXPECT_LT(second.count, first.count) << "0x289's report came first";
    EXPECT_LE(second.t_us, first.t_us);
    EXPECT_EQ(engine->read_input(0x261, 0, &first).message, "no input report within 0 ms");
    // A negative timeout is refused here, while the wait for a unit in the next test accepts -1.
    EXPECT_EQ(engine->read_input(0x261, -1, &first).kind, FailureKind::BadArgument);
}

TEST(Engine, a_wait_for_a_unit_says_what_did_not_happen) {
    Failure failure;
    std::unique_ptr<Engine> engine = Engine::open_virtual({0x261}, &failure);
    ASSERT_TRUE(engine) << failure.message;
    // A unit without a serial is matched by product ID alone. The module is already there, so even
    // a wait of 0 ms succeeds.
    EXPECT_FALSE(engine->wait_for_unit({0x261, {}, {}}, false, 0));
    // 0x261 is present but not under this serial, so the wait runs its full 50 ms.
    const Failure late = engine->wait_for_unit({0x261, "M1", {}}, false, 50);
    EXPECT_EQ(late.kind, FailureKind::TimedOut);
    EXPECT_EQ(late.message, "module 261 with serial M1 did not come within 50 ms");
    std::size_t index = 0;
    engine->virtual_module(0x261, &index, &failure)->set_attached(index, false);
    EXPECT_FALSE(engine->wait_for_unit({0x261, {}, {}}, true, 1000)) << "gone";
    // The module is detached by now and -1 sets no time limit, so only the callback, which says at
    // once to stop, can end this wait.
    const Failure interrupted =
        wait_for_unit(engine->session(), {0x261, {}, {}}, false, -1, [] { return true; });
    EXPECT_EQ(interrupted.message, "interrupted: module 261 did not come");
}

TEST(Engine, edges_of_a_watched_module_are_waited_for_and_counted) {
    Failure failure;
    std::unique_ptr<Engine> engine = Engine::open_virtual({0x261}, &failure);
    ASSERT_TRUE(engine) << failure.message;
    EXPECT_EQ(engine->watch_edges(0x261, EdgeWaits::kMaxDebounceMs + 1).kind, FailureKind::BadArgument);
    signal::EdgeEvent edge;
    // The refused watch above has left the module unwatched, so waiting for its edges is a wrong
    // state and not a timeout.
    EXPECT_EQ(engine->wait_edge(0x261, 0, signal::kBothEdges, 0, &edge).kind, FailureKind::WrongState);
    ASSERT_FALSE(engine->watch_edges(0x261, 0)) << "its answer sets the levels";
    std::size_t index = 0;
    engine->virtual_module(0x261, &index, &failure)->set_input_lines(index, 0x08);
    ASSERT_FALSE(engine->wait_edge(0x261, 3, signal::kBothEdges, 2000, &edge));
    EXPECT_EQ(edge.edge, signal::Edge::Rising);
    signal::LineCounts counts;
    ASSERT_FALSE(engine->edge_counts(0x261, 3, &counts));
    EXPECT_EQ(counts.rising, 1u);
    // The first wait took the only edge, so this one times out, although the rise stays in the
    // counts.
    EXPECT_EQ(engine->wait_edge(0x261, 3, signal::kBothEdges, 20, &edge).message, "no edge within 20 ms");
}

// The state at the start over a session: the present module tells it, an absent one is
// unknown, and a report that is no answer stays a report.
TEST(InitialState, present_modules_tell_their_state_and_absent_ones_are_unknown) {
    SimulatedBackend backend({0x261}, false);
    Session session(backend);
    Failure failure;
    std::unique_ptr<InputSource> source = session.listen(&failure);
    ASSERT_TRUE(source) << failure.message;
    backend.bench().set_input_lines(0, 0x21);
    usb_in_report early{};
    // The report caused by the line change is taken off the source before ask(), so that the next
    // one read is the answer to the request.
    ASSERT_TRUE(source->next(&early, std::chrono::milliseconds(1000)));
    // Two modules are recorded but only 0x261 is on the bench, so 0x289 is absent from the start
    // and cannot hold up complete().
    InitialState initial(recorded_modules({0x261, 0x289}, session.present_modules(&failure)));
    EXPECT_FALSE(initial.take(early, 0)) << "before ask(): no state";
    initial.ask();
    EXPECT_FALSE(initial.complete());
    usb_in_report answer{};
    ASSERT_TRUE(source->next(&answer, std::chrono::milliseconds(1000)));
    record::Event state;
    ASSERT_TRUE(initial.take(answer, 1, &state));
    EXPECT_EQ(state.button, 0x21);
    EXPECT_TRUE(initial.complete());
    EXPECT_FALSE(initial.take(answer, 2)) << "its next report is an input report";
    const std::vector<record::Event> states = initial.states();
    // The absent module gets an entry too, after the present one, with known false and the reason
    // in why.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[0].known);
    EXPECT_FALSE(states[1].known);
    EXPECT_EQ(states[1].why, "absent");
}

}  // namespace
}  // namespace kestrum::host
