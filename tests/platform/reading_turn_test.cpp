// Whose turn it is to read (platform/reading_turn.h): a reading thread of its own and the
// callers that read themselves, never two at once, and nothing left unread for long.
#include "platform/reading_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

using Clock = ReadingTurn::Clock;
using namespace std::chrono_literals;
// How long a test waits for what it expects before it gives up (not a measurement).
constexpr auto kPatience = 30s;
constexpr auto kNever = 24h;  // a grace or look that never ends within a test

// A reading thread over a stand-in source: each pass waits until woken (or a while), as a
// round of epoll does; `readers` counts who reads at the moment, guarded by the turn alone.
class ReadingThread {
public:
    ReadingThread(Clock::duration grace, Clock::duration look)
        : turn_(grace, look, [this] {
              ++wakes_;
              std::lock_guard<std::mutex> lock(mutex_);
              woken_ = true;
              wake_.notify_all();
          }) {
        thread_ = std::thread([this] {
            while (turn_.thread_begin(stop_)) {
                read();
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    wake_.wait_for(lock, 2ms, [this] { return woken_; });
                    woken_ = false;
                }
                ++passes_;
                turn_.thread_end();
            }
            turn_.close();
        });
    }
    ~ReadingThread() {
        stop_ = true;
        turn_.close();  // ends the thread's wait for its turn at once
        thread_.join();
    }
    ReadingTurn& turn() { return turn_; }
    // What a reader does with the source: only one at a time may.
    void read() {
        if (++readers_ != 1) overlapped_ = true;
        ++reads_;
        --readers_;
    }
    // Waits until the thread made `more` passes more than now; false when it did not.
    bool passes_on(int more) {
        const int from = passes_;
        const auto until = Clock::now() + kPatience;
        while (passes_ < from + more) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    int passes() const { return passes_; }
    int wakes() const { return wakes_; }
    bool overlapped() const { return overlapped_; }
    int reads() const { return reads_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> passes_{0};
    std::atomic<int> wakes_{0};
    int readers_ = 0;  // not atomic: the turn alone orders the readers
    int reads_ = 0;
    bool overlapped_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    ReadingTurn turn_;
    std::thread thread_;
};

TEST(ReadingTurn, a_caller_gets_the_turn_from_the_reading_thread_and_it_comes_back_when_the_caller_stays_away) {
    ReadingThread reading(5ms, 5ms);
    ASSERT_TRUE(reading.passes_on(2));
    ASSERT_TRUE(reading.turn().take(Clock::now() + kPatience));
    EXPECT_GE(reading.wakes(), 1);  // the thread's pass was ended for it
    const int passes = reading.passes();
    reading.read();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(reading.passes(), passes) << "the reading thread read while the caller had the turn";
    reading.turn().give_back();
    EXPECT_TRUE(reading.passes_on(3)) << "the reading thread did not take the turn back";
    EXPECT_FALSE(reading.overlapped());
}

TEST(ReadingTurn, a_caller_that_comes_straight_back_takes_it_again_without_asking) {
    ReadingThread reading(kNever, 5ms);
    ASSERT_TRUE(reading.passes_on(1));
    ASSERT_TRUE(reading.turn().take(Clock::now() + kPatience));
    reading.turn().give_back();
    const int wakes = reading.wakes();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(reading.turn().take(Clock::now()));  // no time to wait: it is free
        reading.read();
        reading.turn().give_back();
    }
    EXPECT_EQ(reading.wakes(), wakes);
}

TEST(ReadingTurn, a_second_caller_does_not_wait_while_another_has_it) {
    ReadingThread reading(kNever, kNever);
    ASSERT_TRUE(reading.turn().take(Clock::now() + kPatience));
    bool second = true;
    std::thread other([&] { second = reading.turn().take(Clock::now() + kPatience); });
    other.join();  // at once, not after the patience
    EXPECT_FALSE(second);
    reading.turn().give_back();
}

TEST(ReadingTurn, a_busy_caller_hands_it_straight_back) {
    ReadingThread reading(kNever, kNever);  // without being told, the thread would never look again
    ASSERT_TRUE(reading.turn().take(Clock::now() + kPatience));
    std::this_thread::sleep_for(30ms);  // the thread waits for its turn by now
    reading.turn().give_back(true);
    EXPECT_TRUE(reading.passes_on(2));
}

TEST(ReadingTurn, closing_waits_for_the_callers_pass_and_then_gives_the_turn_to_nobody) {
    std::atomic<bool> stop{false};
    std::atomic<int> wakes{0};
    ReadingTurn turn(kNever, kNever, [&] { ++wakes; });
    ASSERT_TRUE(turn.take(Clock::now() + kPatience));
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        turn.close();
        closed = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(closed) << "closed while a caller still read";
    EXPECT_GE(wakes, 1);  // the caller's pass was told to end
    turn.give_back();
    closing.join();
    EXPECT_FALSE(turn.take(Clock::now() + kPatience));
    EXPECT_FALSE(turn.thread_begin(stop));
}

TEST(ReadingTurn, never_two_readers_at_once_however_callers_and_thread_take_turns) {
    ReadingThread reading(1ms, 1ms);
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    std::atomic<int> turns{0};
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&] {
            while (!done) {
                if (reading.turn().take(Clock::now() + 5ms)) {
                    reading.read();
                    ++turns;
                    reading.turn().give_back(turns % 7 == 0);
                }
                // Always a real sleep: a caller that only spins may starve the others where
                // threads take turns on one CPU (valgrind runs one thread at a time).
                std::this_thread::sleep_for(std::chrono::microseconds(100 + turns % 3 * 500));
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    done = true;
    for (std::thread& t : callers) t.join();
    EXPECT_FALSE(reading.overlapped());
    EXPECT_GT(turns, 0);
    EXPECT_TRUE(reading.passes_on(1));
}

}  // namespace
}  // namespace kestrum
