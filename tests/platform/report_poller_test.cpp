// The reading thread of the Linux input (platform/report_poller_linux.h), driven through
// socket pairs, pipes and ptys in place of hidraw nodes, and a directory of its own in place
// of /dev.
#include "platform/report_poller_linux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/scratch_dir.h"

namespace kestrum {
namespace {

using Clock = ReportPoller::Clock;
constexpr std::size_t kFrame = 8;
// How long a test waits for what it expects before it gives up (not a measurement).
constexpr std::chrono::seconds kPatience(30);

// What stands in for a hidraw node: a socket pair keeps each report apart as hidraw does; a
// pipe and a pty are byte streams, on which reports written one by one run together (a pty
// is what umockdev puts behind an emulated node).
enum class Kind { Packets, Stream, Pty };

struct Link {
    int reader = -1;  // handed to the poller, which closes it
    int writer = -1;
    ~Link() { close_writer(); }
    void close_writer() {
        if (writer >= 0) ::close(writer);
        writer = -1;
    }
};

void set_nonblocking(int fd) { ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

std::unique_ptr<Link> make_link(Kind kind) {
    std::signal(SIGPIPE, SIG_IGN);  // a writer whose reader is gone gets EPIPE
    auto link = std::make_unique<Link>();
    int fds[2] = {-1, -1};
    switch (kind) {
    case Kind::Packets:
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
        link->reader = fds[0];
        link->writer = fds[1];
        break;
    case Kind::Stream:
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
        link->reader = fds[0];
        link->writer = fds[1];
        break;
    case Kind::Pty: {
        int master = -1;
        int slave = -1;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
        termios raw{};
        EXPECT_EQ(::tcgetattr(slave, &raw), 0);
        ::cfmakeraw(&raw);
        EXPECT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
        // Read on the master side: once the slave is closed its read fails with EIO, as a
        // hidraw node's does once the device is gone.
        link->reader = master;
        link->writer = slave;
        break;
    }
    }
    set_nonblocking(link->reader);
    return link;
}

// Report `seq` of node `node`: the node, then the number, as a module's 8 bytes.
std::array<std::uint8_t, kFrame> report(int node, std::uint32_t seq) {
    return {static_cast<std::uint8_t>(node),
            static_cast<std::uint8_t>(seq >> 24),
            static_cast<std::uint8_t>(seq >> 16),
            static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq),
            0xA5,
            0x5A,
            0xFF};
}

std::uint32_t seq_of(const ReportPoller::Entry& e) {
    return (std::uint32_t{e.bytes[1]} << 24) | (std::uint32_t{e.bytes[2]} << 16) | (std::uint32_t{e.bytes[3]} << 8) |
           e.bytes[4];
}

// Writes reports first..last-1 of `node`, waiting while the link is full; false when a write
// failed (the poller gave up the node).
bool write_reports(int fd, int node, std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t seq = first; seq < last; ++seq) {
        const auto bytes = report(node, seq);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    }
    return true;
}

// Takes entries until `done` says so or patience runs out; every take waits up to the end, so
// a reading thread that never wakes the consumer fails here.
template <typename Done>
void collect(ReportPoller& poller, std::vector<ReportPoller::Entry>* entries, Done done) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    ReportPoller::Taken taken;
    while (!done() && Clock::now() < deadline) {
        if (!poller.take(&taken, deadline)) continue;
        if (Clock::now() >= deadline) ADD_FAILURE() << "reports were waiting and the consumer was not woken";
        for (auto& e : taken.entries) entries->push_back(std::move(e));
    }
}

// Each node's reports in the order they came, by node.
std::map<int, std::vector<std::uint32_t>> by_node(const std::vector<ReportPoller::Entry>& entries) {
    std::map<int, std::vector<std::uint32_t>> out;
    for (const auto& e : entries) {
        if (!e.lost) out[e.source].push_back(seq_of(e));
    }
    return out;
}

std::vector<std::uint32_t> numbers(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t seq = first; seq < last; ++seq) out.push_back(seq);
    return out;
}

ReportPoller::Settings settings(std::size_t queue_limit = 65536) {
    ReportPoller::Settings s;
    s.frame = kFrame;
    s.queue_limit = queue_limit;
    return s;
}

// ---- A burst over several nodes ------------------------------------------------------------

struct BurstCase {
    const char* name;
    Kind kind;
};

class ReportPollerBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(ReportPollerBurst, arrives_whole_and_in_order_on_every_node) {
    constexpr int kNodes = 4;
    constexpr std::uint32_t kWaiting = 40;  // written before the node is handed over
    constexpr std::uint32_t kReports = 5000;
    auto poller = std::make_unique<ReportPoller>(settings());
    std::vector<std::unique_ptr<Link>> links;
    for (int node = 0; node < kNodes; ++node) {
        links.push_back(make_link(GetParam().kind));
        ASSERT_TRUE(write_reports(links.back()->writer, node, 0, kWaiting));
        poller->add(links.back()->reader, node);
    }
    std::vector<std::thread> writers;
    for (int node = 0; node < kNodes; ++node) {
        writers.emplace_back([&, node] { write_reports(links[node]->writer, node, kWaiting, kReports); });
    }
    std::vector<ReportPoller::Entry> entries;
    collect(*poller, &entries, [&] { return entries.size() >= kNodes * kReports; });
    const std::uint64_t dropped = poller->dropped();
    poller.reset();  // a writer still waiting for room gives up
    for (auto& w : writers) w.join();

    const auto got = by_node(entries);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kNodes));
    for (const auto& [node, seqs] : got) EXPECT_EQ(seqs, numbers(0, kReports)) << "node " << node;
    for (const auto& e : entries) {
        EXPECT_FALSE(e.lost) << "node " << e.source << ": " << e.reason;
        EXPECT_EQ(e.length, kFrame);
        EXPECT_EQ(e.bytes[0], e.source) << "a report handed over as another node's";
    }
    EXPECT_EQ(dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Nodes, ReportPollerBurst,
                         ::testing::Values(BurstCase{"reports_kept_apart", Kind::Packets},
                                           BurstCase{"reports_run_together", Kind::Stream}),
                         test::case_name<BurstCase>);

// ---- A node that fails ---------------------------------------------------------------------

struct FailureCase {
    const char* name;
    Kind kind;
    std::uint32_t written_before_end;  // reports still to be read when the other side goes
    const char* reason;
};

class ReportPollerFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReportPollerFailure, is_lost_after_its_last_report_and_the_others_go_on) {
    const FailureCase& c = GetParam();
    ReportPoller poller(settings());
    auto first = make_link(Kind::Packets);
    auto failing = make_link(c.kind);
    auto last = make_link(Kind::Packets);
    poller.add(first->reader, 0);
    poller.add(failing->reader, 1);
    poller.add(last->reader, 2);
    ASSERT_TRUE(write_reports(first->writer, 0, 0, 10));
    ASSERT_TRUE(write_reports(failing->writer, 1, 0, 10));
    ASSERT_TRUE(write_reports(last->writer, 2, 0, 10));
    std::vector<ReportPoller::Entry> entries;
    collect(poller, &entries, [&] { return entries.size() >= 30; });
    ASSERT_EQ(entries.size(), 30u);

    ASSERT_TRUE(write_reports(failing->writer, 1, 10, 10 + c.written_before_end));
    failing->close_writer();
    ASSERT_TRUE(write_reports(first->writer, 0, 10, 20));
    ASSERT_TRUE(write_reports(last->writer, 2, 10, 20));
    const std::size_t expected = 30 + 20 + c.written_before_end + 1;
    collect(poller, &entries, [&] { return entries.size() >= expected; });

    const auto got = by_node(entries);
    EXPECT_EQ(got.at(0), numbers(0, 20));
    EXPECT_EQ(got.at(1), numbers(0, 10 + c.written_before_end));
    EXPECT_EQ(got.at(2), numbers(0, 20));
    std::vector<std::string> lost;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].lost) continue;
        lost.push_back(std::to_string(entries[i].source) + ": " + entries[i].reason);
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            EXPECT_NE(entries[j].source, entries[i].source) << "a report of node 1 after its end";
        }
    }
    EXPECT_EQ(lost, std::vector<std::string>{std::string("1: ") + c.reason});
    // The two others are still read.
    ASSERT_TRUE(write_reports(first->writer, 0, 20, 21));
    ASSERT_TRUE(write_reports(last->writer, 2, 20, 21));
    collect(poller, &entries, [&] { return entries.size() >= expected + 2; });
    EXPECT_EQ(entries.size(), expected + 2);
}

INSTANTIATE_TEST_SUITE_P(Nodes, ReportPollerFailure,
                         ::testing::Values(
                             // A hidraw node that went away says EIO; a pty master whose slave closed does the same.
                             FailureCase{"input_output_error", Kind::Pty, 0, "Input/output error"},
                             FailureCase{"end_of_file", Kind::Stream, 5, "end of file"},
                             FailureCase{"peer_gone", Kind::Packets, 5, "end of file"}),
                         test::case_name<FailureCase>);

// ---- The stalled consumer ------------------------------------------------------------------

TEST(ReportPoller, a_stalled_consumer_loses_nothing_until_the_queue_is_full_and_then_counts_drops) {
    constexpr std::size_t kLimit = 1000;
    auto owner = std::make_unique<ReportPoller>(settings(kLimit));
    ReportPoller& poller = *owner;
    auto link = make_link(Kind::Packets);
    poller.add(link->reader, 7);
    // Nobody takes while 1,500 are written: the thread reads them all (the link never fills
    // for long), keeps 1,000 and drops 500.
    std::thread writer([&] { write_reports(link->writer, 7, 0, 1500); });
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (poller.dropped() < 500 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::uint64_t dropped = poller.dropped();
    if (dropped != 500) owner.reset();  // the writer may be waiting for room
    writer.join();
    ASSERT_EQ(dropped, 500u) << "dropped of 1,500 written";

    ReportPoller::Taken taken;
    ASSERT_TRUE(poller.take(&taken, Clock::now()));
    std::vector<ReportPoller::Entry> entries(taken.entries.begin(), taken.entries.end());
    EXPECT_EQ(by_node(entries)[7], numbers(0, kLimit)) << "the first 1,000, in order";
    // Room again: nothing more is dropped.
    ASSERT_TRUE(write_reports(link->writer, 7, 1500, 1510));
    entries.clear();
    collect(poller, &entries, [&] { return entries.size() >= 10; });
    EXPECT_EQ(by_node(entries)[7], numbers(1500, 1510));
    EXPECT_EQ(poller.dropped(), 500u);
}

// ---- The watch -----------------------------------------------------------------------------

void create_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ::close(fd);
}

TEST(ReportPoller, tells_the_nodes_that_appear_or_whose_access_changes_and_no_other_names) {
    const test::ScratchDir dir;  // in place of /dev
    ReportPoller::Settings s = settings();
    s.watch_directory = dir.path();
    s.watch_prefix = "hidraw";
    ReportPoller poller(s);
    ASSERT_EQ(poller.watch_error(), "");

    create_file(dir.path() + "mouse0");
    create_file(dir.path() + "hidraw7");                            // created
    ASSERT_EQ(::chmod((dir.path() + "hidraw7").c_str(), 0660), 0);  // access given
    create_file(dir.path() + "incoming");
    ASSERT_EQ(::rename((dir.path() + "incoming").c_str(), (dir.path() + "hidraw8").c_str()), 0);  // moved in
    ASSERT_EQ(::symlink("/dev/null", (dir.path() + "hidraw9").c_str()), 0);

    std::vector<std::string> names;
    const Clock::time_point deadline = Clock::now() + kPatience;
    ReportPoller::Taken taken;
    while (names.size() < 4 && Clock::now() < deadline) {
        if (poller.take(&taken, deadline)) names.insert(names.end(), taken.names.begin(), taken.names.end());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"hidraw7", "hidraw7", "hidraw8", "hidraw9"}));
}

// A node that hangs up with more waiting than one round reads: every report comes before it
// is given up.
TEST(ReportPoller, a_node_that_hangs_up_with_many_reports_waiting_hands_over_every_one) {
    constexpr std::uint32_t kWaiting = 270;  // over one round's reads, within what the link holds
    auto link = make_link(Kind::Packets);
    for (std::uint32_t seq = 0; seq < kWaiting; ++seq) {
        const auto bytes = report(1, seq);
        ASSERT_EQ(::send(link->writer, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()))
            << "the link holds only " << seq << " reports";
    }
    link->close_writer();
    ReportPoller poller(settings());
    poller.add(link->reader, 1);
    std::vector<ReportPoller::Entry> entries;
    collect(poller, &entries, [&] {
        return std::any_of(entries.begin(), entries.end(), [](const ReportPoller::Entry& e) { return e.lost; });
    });
    EXPECT_EQ(by_node(entries)[1], numbers(0, kWaiting));
}

TEST(ReportPoller, a_directory_that_cannot_be_watched_is_said_and_the_nodes_are_still_read) {
    const test::ScratchDir dir;
    ReportPoller::Settings s = settings();
    s.watch_directory = dir.path() + "missing";
    s.watch_prefix = "hidraw";
    ReportPoller poller(s);
    EXPECT_NE(poller.watch_error().find(dir.path() + "missing"), std::string::npos) << poller.watch_error();
    auto link = make_link(Kind::Packets);
    poller.add(link->reader, 1);
    ASSERT_TRUE(write_reports(link->writer, 1, 0, 3));
    std::vector<ReportPoller::Entry> entries;
    collect(poller, &entries, [&] { return entries.size() >= 3; });
    EXPECT_EQ(by_node(entries)[1], numbers(0, 3));
}

// ---- The end -------------------------------------------------------------------------------

struct EndCase {
    const char* name;
    bool flooding;  // a node that is written to as fast as it goes while the poller ends
};

class ReportPollerEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ReportPollerEnd, waits_for_no_node_and_closes_every_descriptor) {
    auto quiet = make_link(Kind::Packets);
    auto busy = make_link(Kind::Packets);
    std::atomic<bool> writing{true};
    std::thread writer;
    {
        ReportPoller poller(settings(100));
        poller.add(quiet->reader, 0);
        poller.add(busy->reader, 1);
        if (GetParam().flooding) {
            writer = std::thread([&] {
                const auto bytes = report(1, 0);
                while (writing && ::send(busy->writer, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0) {
                }
            });
            const Clock::time_point deadline = Clock::now() + kPatience;
            while (poller.dropped() == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_GT(poller.dropped(), 0u);
        }
    }
    // Its side of every node is closed: a write finds nobody.
    writing = false;
    if (writer.joinable()) writer.join();
    const auto bytes = report(0, 0);
    for (const int fd : {quiet->writer, busy->writer}) {
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), -1);
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);  // reset: unread reports were left
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, ReportPollerEnd,
                         ::testing::Values(EndCase{"idle", false}, EndCase{"while_a_node_floods", true}),
                         test::case_name<EndCase>);

}  // namespace
}  // namespace kestrum
