// kestrum-gadget's server with a gadget system of the test's own: each module's node is a
// socketpair whose other end is the host, control lines come over another socketpair (or the
// control socket), the log is a real file. What configfs does (bind, busy UDCs, the node)
// is the fake's; what the server answers, logs and tears down is the real code's.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gadget/gadget_system.h"
#include "gadget/options.h"
#include "gadget/server.h"
#include "tests/support/scratch_dir.h"

namespace kestrum::gadget {
namespace {

using test::scratch_file;

// ---- The fake system ------------------------------------------------------------------------------
struct World {
    std::vector<std::string> udcs = {"dummy_udc.0", "dummy_udc.1"};
    std::map<std::string, std::string> bound;  // UDC -> the gadget bound to it (ours or another's)
    bool nodes_fail = false;                   // open_node: out of file descriptors
    std::vector<std::string> events;           // what the server asked, in order
    std::map<std::string, int> host;           // node -> the host's end of it
    int nodes_made = 0;
};

class FakeGadget final : public ModuleGadget {
public:
    FakeGadget(World& world, std::string name) : world_(world), name_(std::move(name)) {}
    ~FakeGadget() override {
        std::string ignored;
        unbind(&ignored);
        world_.events.push_back("remove " + name_);
    }
    bool bind(const std::string& udc, std::string* error) override {
        world_.events.push_back("bind " + name_ + " " + udc);
        if (world_.bound.count(udc) != 0) {
            *error = "cannot write /config/usb_gadget/" + name_ + "/UDC: Device or resource busy";
            return false;
        }
        world_.bound[udc] = name_;
        return true;
    }
    bool unbind(std::string*) override {
        const std::string udc = bound_udc();
        if (!udc.empty()) {
            world_.bound.erase(udc);
            world_.events.push_back("unbind " + name_);
        }
        return true;
    }
    std::string bound_udc() const override {
        for (const auto& [udc, name] : world_.bound) {
            if (name == name_) return udc;
        }
        return {};
    }
    std::string node(std::string* error) const override {
        if (bound_udc().empty()) {
            *error = "the HID function has no device node";
            return {};
        }
        return "/dev/hidg" + name_;
    }

private:
    World& world_;
    std::string name_;
};

class FakeSystem final : public GadgetSystem {
public:
    explicit FakeSystem(World& world) : world_(world) {}
    ~FakeSystem() override {
        for (const auto& [node, fd] : world_.host) ::close(fd);
        world_.host.clear();
    }
    std::string check_machine() override { return {}; }
    std::vector<std::string> udcs() override { return world_.udcs; }
    std::vector<std::string> free_udcs() override {
        world_.events.push_back("free");
        std::vector<std::string> free;
        for (const std::string& udc : world_.udcs) {
            if (world_.bound.count(udc) == 0) free.push_back(udc);
        }
        return free;
    }
    bool lock_udcs(std::string*) override {
        world_.events.push_back("lock");
        return true;
    }
    void unlock_udcs() override { world_.events.push_back("unlock"); }
    std::unique_ptr<ModuleGadget> create(ProductId product_id, const GadgetStrings&, std::string*) override {
        char name[8];
        std::snprintf(name, sizeof name, "%03x", product_id);
        world_.events.push_back(std::string("create ") + name);
        return std::make_unique<FakeGadget>(world_, name);
    }
    int open_node(const std::string& node, std::string* error) override {
        if (world_.nodes_fail) {
            *error = "cannot open " + node + ": Too many open files";
            return -1;
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        if (world_.host.count(node) != 0) ::close(world_.host[node]);
        world_.host[node] = pair[1];
        ++world_.nodes_made;
        return pair[0];
    }

private:
    World& world_;
};

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t index_of(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

// A server with its control lines on a socketpair, its messages in a string.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_), 0);
    }
    void TearDown() override {
        drop_servers();
        ::close(control_[0]);
        ::close(control_[1]);
    }

    void drop_servers() {  // each tears its modules down
        servers_.clear();
        server_ = nullptr;
    }

    bool start(const std::vector<std::string>& args, std::string* error, Server** server = nullptr) {
        Options options;
        if (!parse_options(args, &options, error)) return false;
        servers_.push_back(std::make_unique<Server>(options, system_, ServerStreams{control_[0], control_[0], &messages_}));
        if (server != nullptr) *server = servers_.back().get();
        if (server_ == nullptr) server_ = servers_.back().get();
        return servers_.back()->start(error);
    }
    void start(const std::vector<std::string>& args) {
        std::string error;
        ASSERT_TRUE(start(args, &error)) << error;
    }

    // Sends a line on `fd` and steps the server until a whole answer came back.
    std::string ask_on(int fd, const std::string& line) {
        const std::string sent = line + "\n";
        EXPECT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
        return answer_on(fd);
    }
    std::string answer_on(int fd) {
        std::string answer;
        for (int turn = 0; turn < 200 && !holds(answer, "\n"); ++turn) {
            server_->step(10);
            char chunk[256];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) answer.append(chunk, static_cast<std::size_t>(n));
            if (n == 0) break;
        }
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }
    std::string ask(const std::string& line) { return ask_on(control_[1], line); }

    World world_;
    FakeSystem system_{world_};
    int control_[2] = {-1, -1};
    std::ostringstream messages_;
    std::vector<std::unique_ptr<Server>> servers_;
    Server* server_ = nullptr;
};

// ---- Plugging -------------------------------------------------------------------------------------
struct PlugFault {
    const char* name;
    void (*plant)(World&);  // what goes wrong while the module is unplugged
    void (*mend)(World&);
    const char* error_holds;
};

void PrintTo(const PlugFault& c, std::ostream* os) { *os << c.name; }

class PlugTest : public ServerTest, public ::testing::WithParamInterface<PlugFault> {};

TEST_P(PlugTest, is_answered_ok_only_once_the_module_is_bound_and_a_second_plug_tries_again) {
    const std::string log = scratch_file("plug.jsonl");
    start({"--log", log, "261"});
    EXPECT_EQ(ask("unplug"), "ok");
    GetParam().plant(world_);
    const std::string refused = ask("plug");
    EXPECT_EQ(refused.rfind("error: cannot plug 261 in on dummy_udc.0: ", 0), 0u) << refused;
    EXPECT_TRUE(holds(refused, GetParam().error_holds)) << refused;
    EXPECT_TRUE(holds(ask("status"), "ok 261 unplugged")) << ask("status");
    EXPECT_NE(world_.bound.count("dummy_udc.0") ? world_.bound["dummy_udc.0"] : "", "261")
        << "left bound with nobody serving its node";
    EXPECT_TRUE(holds(messages_.str(), "cannot plug 261 in on dummy_udc.0")) << messages_.str();
    std::string lines = read_all(log);
    EXPECT_TRUE(holds(lines, R"("event":"plug-failed","why":"cannot plug 261 in on dummy_udc.0: )")) << lines;
    EXPECT_FALSE(holds(lines, R"("event":"plugged")")) << lines;

    GetParam().mend(world_);
    EXPECT_EQ(ask("plug"), "ok");
    EXPECT_TRUE(holds(ask("status"), "ok 261 plugged")) << ask("status");
    EXPECT_EQ(world_.bound["dummy_udc.0"], "261");
    lines = read_all(log);
    EXPECT_TRUE(holds(lines, R"("event":"plugged","udc":"dummy_udc.0 /dev/hidg261")")) << lines;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlugTest,
    ::testing::Values(PlugFault{"udc_taken_by_another_gadget", [](World& w) { w.bound["dummy_udc.0"] = "289"; },
                                [](World& w) { w.bound.erase("dummy_udc.0"); }, "Device or resource busy"},
                      PlugFault{"out_of_file_descriptors", [](World& w) { w.nodes_fail = true; },
                                [](World& w) { w.nodes_fail = false; }, "Too many open files"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ServerTest, a_udc_is_picked_and_bound_under_the_lock_and_never_one_another_gadget_is_bound_to) {
    world_.bound["dummy_udc.0"] = "other";
    start({"261"});
    EXPECT_EQ(world_.bound["dummy_udc.1"], "261");
    const auto& e = world_.events;
    const std::size_t lock = index_of(e, "lock"), free = index_of(e, "free"), bind = index_of(e, "bind 261 dummy_udc.1"),
                      unlock = index_of(e, "unlock");
    EXPECT_TRUE(lock < free && free < bind && bind < unlock && unlock < e.size()) << ::testing::PrintToString(e);
    // A plug binds under the lock too: a gadget starting meanwhile sees the UDC taken or free.
    ask("unplug");
    world_.events.clear();
    EXPECT_EQ(ask("plug"), "ok");
    EXPECT_EQ(world_.events, (std::vector<std::string>{"lock", "bind 261 dummy_udc.1", "unlock"}));
}

// ---- Signals ------------------------------------------------------------------------------------
class SignalTest : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, tears_every_module_down_and_ends_with_0) {
    start({"261", "289"});
    ASSERT_EQ(world_.bound.size(), 2u);
    ::raise(GetParam());  // blocked by the server: it waits for the event loop
    EXPECT_EQ(server_->run(), 0);
    EXPECT_TRUE(world_.bound.empty());
    EXPECT_LT(index_of(world_.events, "remove 261"), world_.events.size());
    EXPECT_LT(index_of(world_.events, "remove 289"), world_.events.size());
    EXPECT_TRUE(holds(messages_.str(), ": tearing down")) << messages_.str();
}

INSTANTIATE_TEST_SUITE_P(Table, SignalTest,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

// ---- Control lines ------------------------------------------------------------------------------
TEST_F(ServerTest, a_control_line_over_4096_bytes_is_answered_with_an_error_and_control_goes_on) {
    start({"261"});
    struct Case {
        std::size_t length;
        const char* answer;
    };
    for (const Case& c : {Case{kMaxControlLine, "error: unknown command 'xxx"},  // read, then refused
                          Case{kMaxControlLine + 1, "error: a control line is at most 4096 bytes"},
                          Case{3 * kMaxControlLine, "error: a control line is at most 4096 bytes"}}) {
        const std::string answer = ask(std::string(c.length, 'x'));
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.length << ": " << answer.substr(0, 80);
        EXPECT_FALSE(holds(answer, "\n")) << c.length << ": one answer per line";
        EXPECT_TRUE(holds(ask("status"), "ok 261 plugged")) << c.length;
    }
}

TEST_F(ServerTest, an_unknown_module_or_command_is_answered_and_burst_is_named) {
    start({"261"});
    EXPECT_EQ(ask("289 status"), "error: no module 289 here");
    EXPECT_TRUE(holds(ask("jump"), "wire, burst or quit"));
}

// ---- The control socket ---------------------------------------------------------------------------
int listening_at(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

int connected_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ServerTest, a_control_socket_somebody_listens_at_is_refused_and_left_to_them) {
    const std::string path = scratch_file("live.sock");
    const int first = listening_at(path);
    std::string error;
    EXPECT_FALSE(start({"--control", path, "--no-stdin", "261"}, &error));
    EXPECT_TRUE(holds(error, "another program (another kestrum-gadget?) listens at " + path)) << error;
    EXPECT_EQ(index_of(world_.events, "create 261"), world_.events.size()) << "configfs was touched";
    drop_servers();
    const int client = connected_to(path);  // still the first listener's
    EXPECT_GE(client, 0) << "the socket was taken away";
    const int accepted = ::accept(first, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    for (int fd : {client, accepted, first}) ::close(fd);
}

TEST_F(ServerTest, a_control_socket_nobody_listens_at_is_taken_over) {
    const std::string path = scratch_file("stale.sock");
    ::close(listening_at(path));  // as a killed gadget leaves it
    start({"--control", path, "--no-stdin", "261"});
    const int client = connected_to(path);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(holds(ask_on(client, "status"), "ok 261 plugged"));
    ::close(client);
    drop_servers();
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket is left behind";
}

TEST_F(ServerTest, out_of_file_descriptors_clients_are_answered_or_refused_and_served_again_after) {
    // valgrind enforces a lowered limit itself, closing what the kernel gave beyond it.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && holds(preload, "vgpreload")) GTEST_SKIP() << "valgrind keeps the descriptor limit itself";
    const std::string path = scratch_file("fds.sock");
    start({"--control", path, "--no-stdin", "261"});
    const int early = connected_to(path);
    ASSERT_GE(early, 0);
    EXPECT_TRUE(holds(ask_on(early, "status"), "ok 261"));
    const int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string refused = answer_on(late);
    const std::string still = ask_on(early, "status");
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(refused, "error: kestrum-gadget is out of file descriptors: try again later");
    EXPECT_TRUE(holds(still, "ok 261")) << "a client connected before was not answered: " << still;
    const int after = connected_to(path);
    ASSERT_GE(after, 0);
    EXPECT_TRUE(holds(ask_on(after, "status"), "ok 261 plugged"));
    for (int fd : {early, late, after}) ::close(fd);
}

// ---- The log ------------------------------------------------------------------------------------
TEST_F(ServerTest, a_log_on_a_full_device_is_refused_at_start) {
    std::string error;
    EXPECT_FALSE(start({"--log", "/dev/full", "261"}, &error));
    EXPECT_TRUE(holds(error, "cannot write the log /dev/full: No space left on device")) << error;
    drop_servers();
    EXPECT_TRUE(world_.bound.empty());
}

// Should the server wait for the FIFO's reader (in open, or in write with the ending signals
// held back), this gives up on the test after a while: it opens the FIFO and reads it.
class FifoRescue {
public:
    explicit FifoRescue(std::string path) : path_(std::move(path)), thread_([this] { watch(); }) {}
    ~FifoRescue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool needed() const { return needed_; }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) return;
        needed_ = true;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        char chunk[4096];
        while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; })) {
            while (::read(fd, chunk, sizeof chunk) > 0) {
            }
        }
        ::close(fd);
    }

    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> needed_{false};
    std::thread thread_;
};

TEST_F(ServerTest, a_log_fifo_nobody_reads_is_refused_at_once) {
    const std::string fifo = scratch_file("log.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    {
        FifoRescue rescue(fifo);
        EXPECT_FALSE(start({"--log", fifo, "261"}, &error));
        EXPECT_FALSE(rescue.needed()) << "it waited in open() for a reader";
    }
    EXPECT_TRUE(holds(error, "cannot write the log " + fifo + ": No such device or address (a FIFO nobody reads"))
        << error;
}

TEST_F(ServerTest, an_ending_signal_ends_a_wait_for_a_log_fifo_reader_that_takes_nothing) {
    const std::string fifo = scratch_file("slow.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // reads nothing
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(::fcntl(filler, F_SETPIPE_SZ, 4096), 0);
    const std::string full(4096, 'x');
    ASSERT_EQ(::write(filler, full.data(), full.size()), 4096);  // the gadget's first line has to wait
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, &old), 0);
    ::raise(SIGTERM);  // arrives while the gadget waits
    std::string error;
    {
        FifoRescue rescue(fifo);
        EXPECT_FALSE(start({"--log", fifo, "261"}, &error));
        EXPECT_FALSE(rescue.needed()) << "SIGTERM did not end the wait for the reader";
        drop_servers();
    }
    int number = 0;
    sigwait(&term, &number);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_TRUE(holds(error, "cannot write the log " + fifo + ": an ending signal came while its reader took nothing"))
        << error;
    EXPECT_TRUE(world_.bound.empty()) << "not torn down";
    ::close(filler);
    ::close(reader);
}

TEST_F(ServerTest, a_log_that_fills_up_stops_the_gadget_with_1_and_says_so) {
    const std::string log = scratch_file("full.jsonl");
    start({"--log", log, "261"});
    // The file may grow by a few lines only: as a small full disk, with EFBIG for ENOSPC.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = std::filesystem::file_size(log) + 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string answer = ask("burst 100");
    for (int turn = 0; turn < 500 && !server_->done(); ++turn) {
        server_->step(10);
        char report[8];
        while (::recv(world_.host["/dev/hidg261"], report, sizeof report, MSG_DONTWAIT) > 0) {
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(answer, "ok");
    EXPECT_TRUE(server_->done());
    EXPECT_EQ(server_->exit_code(), 1);
    EXPECT_TRUE(holds(messages_.str(), "cannot write the log " + log + ": File too large")) << messages_.str();
    EXPECT_EQ(server_->run(), 1);
    EXPECT_TRUE(world_.bound.empty());
    // Whole lines only: the one that did not fit is not left cut.
    const std::string lines = read_all(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), '\n');
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
    }
}

// ---- Standard descriptors -------------------------------------------------------------------------
TEST(StandardDescriptorsTest, closed_ones_are_opened_on_dev_null_before_any_file) {
    const std::string file = scratch_file("first.txt");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        const bool taken = take_standard_descriptors();
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        struct stat out {};
        const bool null = ::fstat(2, &out) == 0 && S_ISCHR(out.st_mode);
        ::_exit(taken && fd > 2 && null ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- configfs ---------------------------------------------------------------------------------------
TEST(ConfigfsTest, a_udc_another_gadget_is_bound_to_is_not_free_and_the_udc_lock_is_configfs_own) {
    const std::string root = scratch_file("sys");
    std::filesystem::create_directories(root + "/class/udc/dummy_udc.0");
    std::filesystem::create_directories(root + "/class/udc/dummy_udc.1");
    std::filesystem::create_directories(root + "/config/usb_gadget/other");
    std::filesystem::create_directories(root + "/config/usb_gadget/idle");
    std::ofstream(root + "/config/usb_gadget/other/UDC") << "dummy_udc.0\n";
    std::ofstream(root + "/config/usb_gadget/idle/UDC") << "\n";
    const auto system = configfs_system(root + "/config", root + "/class/udc");
    EXPECT_EQ(system->udcs(), (std::vector<std::string>{"dummy_udc.0", "dummy_udc.1"}));
    EXPECT_EQ(system->free_udcs(), std::vector<std::string>{"dummy_udc.1"});

    std::string error;
    ASSERT_TRUE(system->lock_udcs(&error)) << error;
    const int other = ::open((root + "/config/usb_gadget").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "another gadget could pick a UDC meanwhile";
    system->unlock_udcs();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

}  // namespace
}  // namespace kestrum::gadget
