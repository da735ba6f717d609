// Every failure kind as each front end maps it: the library's C result, kestrumctl's exit
// code, and which of two failures one call reports.
#include <gtest/gtest.h>

#include <string>

#include "host/failure.h"
#include "lib/failure_code.h"
#include "tools/kestrumctl/kestrumctl.h"

namespace kestrum::host {
namespace {

// One row of the table: a kind, the name shown when a check fails, and what each front end must
// make of it.
struct KindCase {
    FailureKind kind;
    const char* name;
    int c_code;
    int exit_code;
    int rank;  // which prevails: the higher
};

// Several kinds share a C result, an exit code or a rank, so none of these leads back to a single
// kind. A new kind needs its row here with all three.
constexpr KindCase kKinds[] = {
    {FailureKind::None, "None", KESTRUM_OK, ctl::kExitOk, 0},
    {FailureKind::TimedOut, "TimedOut", KESTRUM_TIMEOUT, ctl::kExitTimeout, 1},
    {FailureKind::NotFound, "NotFound", KESTRUM_ERROR_NOT_FOUND, ctl::kExitFailed, 2},
    {FailureKind::OpenFailed, "OpenFailed", KESTRUM_ERROR_IO, ctl::kExitFailed, 2},
    {FailureKind::WriteFailed, "WriteFailed", KESTRUM_ERROR_IO, ctl::kExitFailed, 2},
    {FailureKind::ListUnavailable, "ListUnavailable", KESTRUM_ERROR_SYSTEM, ctl::kExitFailed, 2},
    {FailureKind::ListenFailed, "ListenFailed", KESTRUM_ERROR_SYSTEM, ctl::kExitFailed, 2},
    {FailureKind::WrongState, "WrongState", KESTRUM_ERROR_STATE, ctl::kExitFailed, 2},
    {FailureKind::Unsupported, "Unsupported", KESTRUM_ERROR_UNSUPPORTED, ctl::kExitFailed, 2},
    {FailureKind::NoPermission, "NoPermission", KESTRUM_ERROR_PERMISSION, ctl::kExitPermission, 3},
    {FailureKind::TraceFile, "TraceFile", KESTRUM_ERROR_TRACE, ctl::kExitFailed, 4},
    {FailureKind::NotAProductId, "NotAProductId", KESTRUM_ERROR_ARGUMENT, ctl::kExitUsage, 5},
    {FailureKind::NotAModule, "NotAModule", KESTRUM_ERROR_ARGUMENT, ctl::kExitFailed, 5},
    {FailureKind::BadArgument, "BadArgument", KESTRUM_ERROR_ARGUMENT, ctl::kExitUsage, 5},
    {FailureKind::Internal, "Internal", KESTRUM_ERROR_INTERNAL, ctl::kExitFailed, 6},
};

TEST(FailureKinds, the_table_holds_every_kind_once) {
    // The loop goes by number from None to Internal, so these must stay the first and last kinds.
    // A kind added between them without a row gives rows 0, and a doubled row gives 2.
    for (int k = static_cast<int>(FailureKind::None); k <= static_cast<int>(FailureKind::Internal); ++k) {
        int rows = 0;
        for (const KindCase& c : kKinds) rows += static_cast<int>(c.kind) == k ? 1 : 0;
        EXPECT_EQ(rows, 1) << "kind " << k;
    }
}

TEST(FailureKinds, each_maps_to_its_c_result_and_exit_code) {
    for (const KindCase& c : kKinds) {
        EXPECT_EQ(lib::failure_code(c.kind), c.c_code) << c.name;
        EXPECT_EQ(ctl::exit_code(c.kind), c.exit_code) << c.name;
    }
}

TEST(FailureKinds, of_two_the_higher_precedence_prevails_and_of_equals_the_first) {
    // All 15 x 15 ordered pairs are merged, each kind with itself included.
    for (const KindCase& first : kKinds) {
        for (const KindCase& second : kKinds) {
            // The messages differ even where the kinds are the same, so they show which of the two
            // failures was kept.
            Failure f(first.kind, "first");
            f.merge(Failure(second.kind, "second"));
            // Only a strictly higher rank replaces the first: TimedOut then NotFound gives
            // NotFound, but NotFound then OpenFailed, both rank 2, stays NotFound. None has rank
            // 0, so any real failure replaces it and it replaces nothing.
            const bool second_wins = second.rank > first.rank;
            EXPECT_EQ(f.kind, second_wins ? second.kind : first.kind) << first.name << " then " << second.name;
            EXPECT_EQ(f.message, second_wins ? "second" : "first") << first.name << " then " << second.name;
        }
    }
}

}  // namespace
}  // namespace kestrum::host
