// The library's C entry points. Each one catches everything: no exception crosses into C.
#include "kestrum/kestrum.h"
#include "kestrum/kestrum_virtual.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "failure_code.h"
#include "host/engine.h"
#include "protocol/product_id.h"

namespace {

using Bench = kestrum::host::Engine;
using kestrum::host::Failure;
using kestrum::host::FailureKind;

// Gives C callers one bench through a handle, results and a per-thread message. Apart from
// kestrum_close, calls on a bench run their body through on_bench, which looks the bench up under
// g_open_mutex, holds a shared reference until the body returns, and lets guarded turn exceptions
// into results. kestrum_close relies on those references: it withdraws the handle first, then
// waits until its own is the last. fail leaves a failure's text in this string; as it is
// thread_local, kestrum_last_error must be called on the thread whose call failed.
thread_local std::string t_last_error;

// The one bench open in this process. A handle is a token, never memory of the library's:
// a closed or foreign handle is recognised by its value and refused, and a call in progress
// holds the bench until it returns.
std::mutex g_open_mutex;  // opening, closing and finding the bench
// Moved out at the close, not copied, so that from then on only calls already running hold
// references and their number can only fall.
std::shared_ptr<Bench> g_bench;
std::uintptr_t g_handle = 0;  // the open bench's handle; 0 while none is open
// Keeps its value over a close, so a stale handle does not match the next bench: the first bench
// gets 0x10, and after a close and a new open the next gets 0x20, while 0x10 is refused.
std::uintptr_t g_last_handle = 0;

int fail(int code, std::string message) {
    t_last_error = std::move(message);
    return code;
}
// A result of the engine, mapped once (lib/failure_code.h). A time-out is no error, but its
// message is kept too; a success leaves the last error as it was.
int fail(const Failure& failure) {
    // A Failure tests true when it holds a failure, so a body can end in fail(failure) whether or
    // not its work succeeded.
    if (!failure) return KESTRUM_OK;
    return fail(kestrum::lib::failure_code(failure.kind), failure.message);
}

// Runs `body` and turns anything it throws into a result.
template <typename Body>
int guarded(Body&& body) noexcept {
    // The handlers go from narrow to wide: bad_alloc and out_of_range derive from std::exception,
    // whose handler would take both if it came first. An out_of_range counts as the caller's bad
    // argument, any other standard exception as an internal error.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(KESTRUM_ERROR_INTERNAL, "out of memory");
    } catch (const std::out_of_range& e) {
        return fail(KESTRUM_ERROR_ARGUMENT, e.what());
    } catch (const std::exception& e) {
        return fail(KESTRUM_ERROR_INTERNAL, std::string("internal error: ") + e.what());
    } catch (...) {
        return fail(KESTRUM_ERROR_INTERNAL, "internal error");
    }
}

int no_bench() { return fail(KESTRUM_ERROR_ARGUMENT, "no bench given (null handle)"); }

// The bench behind `handle`, held for the call; null for a null, closed or foreign handle.
std::shared_ptr<Bench> bench_of(kestrum_bench* handle) {
    // The reference is copied under the lock, so kestrum_close either withdraws the handle first,
    // and this returns null, or finds the extra reference and waits for it. The lock is free again
    // on return, so a read that waits long does not hold up other calls.
    std::lock_guard<std::mutex> lock(g_open_mutex);
    if (handle == nullptr || reinterpret_cast<std::uintptr_t>(handle) != g_handle) return nullptr;
    return g_bench;
}

int not_open(kestrum_bench* handle) {
    if (handle == nullptr) return no_bench();
    return fail(
        KESTRUM_ERROR_ARGUMENT,
        "not an open bench: it was closed, or it did not come from kestrum_open_system or kestrum_open_virtual");
}

// Runs `body` on the bench behind `handle`, or refuses the handle.
template <typename Body>
int on_bench(kestrum_bench* handle, Body&& body) {
    // The reference lives inside this lambda and is dropped on every way out, exceptions included;
    // kestrum_close could not finish otherwise. For the same reason a body must not keep the
    // Bench& beyond its return.
    return guarded([&] {
        const std::shared_ptr<Bench> bench = bench_of(handle);
        if (!bench) return not_open(handle);
        return body(*bench);
    });
}

int open_bench(kestrum_bench** out, std::unique_ptr<Bench> (*open)(Failure*, const std::vector<std::uint16_t>&),
               const std::vector<std::uint16_t>& ids) {
    if (out == nullptr) return fail(KESTRUM_ERROR_ARGUMENT, "no place for the bench handle (null pointer)");
    *out = nullptr;
    // Held through the whole opening: of two threads that open at once, the second waits and then
    // gets KESTRUM_ERROR_STATE if the first succeeded. Lookups in bench_of wait as long. The
    // handle is set only after the open succeeded, so a failed one leaves g_handle at 0 and *out
    // null.
    std::lock_guard<std::mutex> lock(g_open_mutex);
    if (g_bench) return fail(KESTRUM_ERROR_STATE, "a bench is open already in this process; close it first");
    Failure failure;
    std::unique_ptr<Bench> bench = open(&failure, ids);
    if (!bench) return fail(failure);
    g_bench = std::move(bench);
    g_last_handle += 0x10;  // every bench a handle of its own, never 0
    g_handle = g_last_handle;
    *out = reinterpret_cast<kestrum_bench*>(g_handle);
    return KESTRUM_OK;
}

// The virtual module `product_id` of `bench`, or a failure.
template <typename Control>
int control(kestrum_bench* bench, unsigned int product_id, Control&& body) {
    // Resolves the product ID to the virtual bench and the module's index in it before body runs,
    // so the kestrum_virtual_* bodies need not check either. Their own argument checks come after
    // that: a closed handle or an unknown module is reported before, say, a null serial.
    return on_bench(bench, [&](Bench& b) {
        Failure failure;
        std::size_t index = 0;
        kestrum::sim::VirtualBench* v = b.virtual_module(product_id, &index, &failure);
        if (v == nullptr) return fail(failure);
        return body(*v, index);
    });
}

// Tested before an ID is narrowed to 16 bits, because the cast would turn 0x10000 into 0 and
// 0x11234 into 0x1234, the ID of a different module.
bool module_id(unsigned int product_id) { return product_id >= 1 && product_id <= 0xFFFF; }

int not_a_module_id() { return fail(KESTRUM_ERROR_ARGUMENT, "a module needs a USB product ID (1 to 0xFFFF)"); }

}  // namespace

extern "C" {

const char* kestrum_version(void) { return KESTRUM_VERSION_TEXT; }

// The pointer leads into this thread's own string and is good until a later call on the thread
// changes the message, so a caller who needs the text longer must copy it. It is not null even
// before the first failure; the text is empty then.
const char* kestrum_last_error(void) { return t_last_error.c_str(); }

int kestrum_parse_product_id(const char* text, unsigned int* product_id) {
    return guarded([&] {
        if (text == nullptr || product_id == nullptr)
            return fail(KESTRUM_ERROR_ARGUMENT, "no text or no place for the ID (null pointer)");
        // Parsed into a local first, so a refused text leaves the caller's *product_id as it was.
        kestrum::ProductId id = 0;
        if (!kestrum::parse_product_id(text, &id))
            return fail(KESTRUM_ERROR_ARGUMENT, kestrum::not_a_product_id_text(text));
        *product_id = id;
        return KESTRUM_OK;
    });
}

int kestrum_parse_product_list(const char* text, unsigned int* product_ids, size_t capacity, size_t* count) {
    return guarded([&] {
        if (text == nullptr || count == nullptr || (product_ids == nullptr && capacity > 0)) {
            return fail(KESTRUM_ERROR_ARGUMENT, "no text, no place for the IDs or for their count (null pointer)");
        }
        std::vector<std::uint16_t> ids;
        std::string why;
        if (!kestrum::parse_product_list(text, &ids, &why)) return fail(KESTRUM_ERROR_ARGUMENT, why);
        *count = ids.size();
        // *count is set before this test, so a caller whose array is too small learns the size it
        // needs: three IDs with room for two give a count of 3, KESTRUM_ERROR_ARGUMENT and an
        // untouched array. A null array with capacity 0 asks for the size alone.
        if (ids.size() > capacity) {
            return fail(KESTRUM_ERROR_ARGUMENT, "room for " + std::to_string(capacity) + " product IDs, " +
                                                    std::to_string(ids.size()) + " given");
        }
        // A null product_ids gets this far only with capacity 0 and an empty list, for which
        // nothing is written.
        std::copy(ids.begin(), ids.end(), product_ids);
        return KESTRUM_OK;
    });
}

int kestrum_open_system(kestrum_bench** bench) {
    return guarded([&] {
        // The lambda captures nothing, so it converts to the plain function pointer open_bench
        // takes. It ignores the ID list, which is empty here.
        return open_bench(bench, [](Failure* f, const std::vector<std::uint16_t>&) { return Bench::open_system(f); },
                          {});
    });
}

int kestrum_open_virtual(const unsigned int* product_ids, size_t count, kestrum_bench** bench) {
    return guarded([&] {
        if (product_ids == nullptr || count == 0) {
            return fail(KESTRUM_ERROR_ARGUMENT, "a virtual bench needs at least one product ID");
        }
        std::vector<std::uint16_t> ids;
        // Every ID is checked before anything is opened, so one bad entry refuses the whole call.
        // The message shows the value in hexadecimal: 65536 is reported as 0x10000. Repeated IDs
        // are passed on as given.
        for (size_t i = 0; i < count; ++i) {
            if (product_ids[i] == 0 || product_ids[i] > 0xFFFF) {
                char text[96];
                std::snprintf(text, sizeof text, "0x%X is not a USB product ID (1 to 0xFFFF)", product_ids[i]);
                return fail(KESTRUM_ERROR_ARGUMENT, text);
            }
            ids.push_back(static_cast<std::uint16_t>(product_ids[i]));
        }
        return open_bench(
            bench, [](Failure* f, const std::vector<std::uint16_t>& v) { return Bench::open_virtual(v, f); }, ids);
    });
}

void kestrum_close(kestrum_bench* bench) {
    guarded([&] {
        std::shared_ptr<Bench> closing;
        {
            std::lock_guard<std::mutex> lock(g_open_mutex);
            // The null test is needed because g_handle is 0 while no bench is open: a null handle
            // would match it, and shut_down would then be called through an empty pointer. A
            // second close of the same handle also ends here, at once and without waiting for the
            // first.
            if (bench == nullptr || reinterpret_cast<std::uintptr_t>(bench) != g_handle) {
                return KESTRUM_OK;  // not the open bench: nothing of ours to close
            }
            // Cleared under the lock, so bench_of refuses the handle from here on and the loop
            // below waits only for references already taken. The lock ends with this block; calls
            // on other threads that look up a handle meanwhile are refused instead of blocked.
            g_handle = 0;
            closing = std::move(g_bench);
        }
        // Calls still running on other threads end (a read waiting for a report is woken),
        // then the bench goes, before another can open.
        closing->shut_down();
        while (closing.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // This is the last reference, so the bench is destroyed here, on the closing thread, with
        // no call still inside it.
        closing.reset();
        return KESTRUM_OK;
    });
}

int kestrum_explain(kestrum_bench* bench, unsigned int product_id) {
    return on_bench(bench, [&](Bench& b) {
        // Does not go through fail, because the message is stored for every outcome: with
        // FailureKind::None the call returns KESTRUM_OK and still replaces the last error, where
        // fail would have left the older text.
        const Failure failure = b.explain(product_id);
        t_last_error = failure.message;
        return kestrum::lib::failure_code(failure.kind);
    });
}

int kestrum_list_modules(kestrum_bench* bench, kestrum_module_info* modules, size_t capacity, size_t* count) {
    return on_bench(bench, [&](Bench& b) {
        if (count == nullptr || (modules == nullptr && capacity > 0)) {
            return fail(KESTRUM_ERROR_ARGUMENT, "no place for the modules or their count (null pointer)");
        }
        Failure failure;
        const std::vector<kestrum::host::ModuleIdentity> present = b.modules(&failure);
        if (failure) return fail(failure);
        *count = present.size();
        // *count is the number present, not the number copied: with five modules and a capacity of
        // 3, three entries are filled, the count is 5 and the result is KESTRUM_OK. A caller has
        // to compare the two before reading the array.
        for (size_t i = 0; i < present.size() && i < capacity; ++i) {
            kestrum_module_info& info = modules[i];
            info = kestrum_module_info{};
            info.pid = present[i].product_id;
            // string::copy writes no terminator. The entry was zeroed above and one byte is held
            // back, so serial and path end in a zero even when a longer text is cut to fit.
            present[i].serial.copy(info.serial, sizeof info.serial - 1);
            present[i].path.copy(info.path, sizeof info.path - 1);
        }
        return KESTRUM_OK;
    });
}

int kestrum_select_unit(kestrum_bench* bench, unsigned int product_id, const char* serial) {
    return on_bench(bench, [&](Bench& b) {
        if (product_id == 0 || product_id > 0xFFFF) {
            return fail(KESTRUM_ERROR_ARGUMENT, "a unit needs a USB product ID (1 to 0xFFFF)");
        }
        // A null serial is passed as an empty one, since a std::string cannot be built from a null
        // pointer.
        b.select_unit({static_cast<kestrum::ProductId>(product_id), serial == nullptr ? "" : serial, {}});
        return KESTRUM_OK;
    });
}

// ---- Units: the module interface on one of several modules of one product ID -----------

namespace {

int unit_call(kestrum_bench* bench, unsigned int product_id, const char* serial, const kestrum::host::Units::Call& call,
              int* result) {
    return on_bench(bench, [&](Bench& b) {
        // Two results leave this call: the return value says whether the operation could be run,
        // *result carries what Units::run answered, also when it set a failure. *result is 0 for a
        // refused product ID, but stays untouched when the handle is refused, because this body
        // does not run then.
        if (result != nullptr) *result = 0;
        if (!module_id(product_id)) return not_a_module_id();
        Failure failure;
        const int answer =
            b.units().run(static_cast<kestrum::ProductId>(product_id), serial == nullptr ? "" : serial, call, &failure);
        if (result != nullptr) *result = answer;
        return fail(failure);
    });
}

// Sets the operation alone; the other fields stay as Call initialises them, and
// kestrum_unit_output fills in those it needs.
kestrum::host::Units::Call unit_operation(kestrum::host::Units::Operation operation) {
    kestrum::host::Units::Call call;
    call.operation = operation;
    return call;
}

}  // namespace

int kestrum_unit_init(kestrum_bench* bench, unsigned int product_id, const char* serial, int* result) {
    return unit_call(bench, product_id, serial, unit_operation(kestrum::host::Units::Operation::Init), result);
}

int kestrum_unit_output(kestrum_bench* bench, unsigned int product_id, const char* serial, unsigned char blink_time,
                        signed char out1, signed char out2, signed char out3, signed char out4, int* result) {
    kestrum::host::Units::Call call = unit_operation(kestrum::host::Units::Operation::Output);
    call.blink_time = blink_time;
    // Collected in order, so an output's index is one below its number: out1 goes to outputs[0]
    // and out4 to outputs[3].
    const signed char outputs[4] = {out1, out2, out3, out4};
    std::copy(outputs, outputs + 4, call.outputs);
    return unit_call(bench, product_id, serial, call, result);
}

int kestrum_unit_request(kestrum_bench* bench, unsigned int product_id, const char* serial, int* result) {
    return unit_call(bench, product_id, serial, unit_operation(kestrum::host::Units::Operation::Request), result);
}

int kestrum_unit_reset(kestrum_bench* bench, unsigned int product_id, const char* serial, int* result) {
    return unit_call(bench, product_id, serial, unit_operation(kestrum::host::Units::Operation::Reset), result);
}

int kestrum_wait_for_module(kestrum_bench* bench, unsigned int product_id, const char* serial, int present,
                            int timeout_ms) {
    // The engine's flag is the reverse of `present`: 0 passes true, any other value false.
    return on_bench(bench, [&](Bench& b) {
        return fail(b.wait_for_unit({static_cast<kestrum::ProductId>(product_id), serial == nullptr ? "" : serial, {}},
                                    present == 0, timeout_ms));
    });
}

namespace {

kestrum_input_report c_report(const kestrum::host::QueuedReport& r) {
    // Starts from zeros, so a field not assigned below is 0. The unit's serial and unit_known have
    // no place in this struct; kestrum_unit_read_inputs hands them on beside it.
    kestrum_input_report report{};
    report.pid = r.pid;
    report.status = r.status;
    report.button = r.button;
    report.mask = r.mask;
    report.count = r.count;
    report.t_us = r.t_us;
    return report;
}

}  // namespace

int kestrum_read_input(kestrum_bench* bench, unsigned int product_id, int timeout_ms, kestrum_input_report* report) {
    return on_bench(bench, [&](Bench& b) {
        if (report == nullptr) return fail(KESTRUM_ERROR_ARGUMENT, "no place for the report (null pointer)");
        // Read into a local and converted only on success, so after a time-out or an error the
        // caller's report is unchanged.
        kestrum::host::QueuedReport r;
        const Failure failure = b.read_input(product_id, timeout_ms, &r);
        if (!failure) *report = c_report(r);
        return fail(failure);
    });
}

int kestrum_read_inputs(kestrum_bench* bench, unsigned int product_id, int timeout_ms, kestrum_input_report* reports,
                        size_t capacity, size_t* count) {
    return on_bench(bench, [&](Bench& b) {
        // Zeroed before the pointer checks, so a refused call with a valid count does not leave an
        // old number that the caller might use to walk the array.
        if (count != nullptr) *count = 0;
        if (reports == nullptr || count == nullptr)
            return fail(KESTRUM_ERROR_ARGUMENT, "no place for the reports or their count (null pointer)");
        // The smaller of the two limits sizes the buffer, so a huge capacity does not cause a huge
        // allocation. One call therefore hands over at most kCapacity reports, and a caller with a
        // larger array may have to call again for the rest.
        std::vector<kestrum::host::QueuedReport> taken(std::min<size_t>(capacity, kestrum::host::InputQueues::kCapacity));
        const Failure failure = b.read_inputs(product_id, timeout_ms, taken.data(), capacity == 0 ? 0 : taken.size(), count);
        // Copies by *count, not by the failure, and before the result is returned: whatever the
        // engine counted as taken reaches the caller.
        for (size_t i = 0; i < *count; ++i) reports[i] = c_report(taken[i]);
        return fail(failure);
    });
}

int kestrum_discard_input(kestrum_bench* bench, unsigned int product_id) {
    // The engine's number is returned as it is, without fail. A refused handle still gives its
    // error code through on_bench.
    return on_bench(bench, [&](Bench& b) { return static_cast<int>(b.discard_input(product_id)); });
}

namespace {

// A unit's serial as the calls name it: null or "" is any unit.
const std::string* unit_serial(const char* serial, std::string* held) {
    // The result points into *held, so the caller's string must outlive the call that uses the
    // pointer. Null means any unit here, unlike in unit_call, which passes an empty string.
    if (serial == nullptr || *serial == '\0') return nullptr;
    *held = serial;
    return held;
}

}  // namespace

int kestrum_unit_read_inputs(kestrum_bench* bench, unsigned int product_id, const char* serial, int timeout_ms,
                             kestrum_unit_report* reports, size_t capacity, size_t* count) {
    return on_bench(bench, [&](Bench& b) {
        if (count != nullptr) *count = 0;
        if (reports == nullptr || count == nullptr)
            return fail(KESTRUM_ERROR_ARGUMENT, "no place for the reports or their count (null pointer)");
        std::string held;
        std::vector<kestrum::host::QueuedReport> taken(std::min<size_t>(capacity, kestrum::host::InputQueues::kCapacity));
        const Failure failure = b.read_unit_inputs(product_id, unit_serial(serial, &held), timeout_ms, taken.data(),
                                                   capacity == 0 ? 0 : taken.size(), count);
        // Each entry is cleared before it is filled, so the serial is empty when the report has
        // none and ends in a zero when it had to be cut. unit_known is handed on separately as 1
        // or 0.
        for (size_t i = 0; i < *count; ++i) {
            kestrum_unit_report& out = reports[i];
            out = kestrum_unit_report{};
            out.report = c_report(taken[i]);
            out.unit_known = taken[i].unit_known ? 1 : 0;
            taken[i].serial.copy(out.serial, sizeof out.serial - 1);
        }
        return fail(failure);
    });
}

int kestrum_unit_discard_input(kestrum_bench* bench, unsigned int product_id, const char* serial) {
    return on_bench(bench, [&](Bench& b) {
        std::string held;
        return static_cast<int>(b.discard_unit_input(product_id, unit_serial(serial, &held)));
    });
}

unsigned long long kestrum_dropped_input(kestrum_bench* bench, unsigned int product_id) {
    // The return value is the count itself and has no room for an error code: a refused handle
    // also gives 0, and only the last error tells the two apart.
    unsigned long long dropped = 0;
    on_bench(bench, [&](Bench& b) {
        dropped = b.dropped_input(product_id);
        return KESTRUM_OK;
    });
    return dropped;
}

long long kestrum_time_us(kestrum_bench* bench) {
    // Stays at -1 when the handle is refused, since the body that reads the clock does not run
    // then.
    long long now = -1;
    on_bench(bench, [&](Bench& b) {
        now = b.now_us();
        return KESTRUM_OK;
    });
    return now;
}

int kestrum_virtual_plug(kestrum_bench* bench, unsigned int product_id, int attached) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        // Any value but 0 counts as attached; the other on/off arguments of the virtual calls are
        // read the same way.
        v.set_attached(m, attached != 0);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_set_serial(kestrum_bench* bench, unsigned int product_id, const char* serial) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        if (serial == nullptr) return fail(KESTRUM_ERROR_ARGUMENT, "no serial (null pointer)");
        v.set_serial(m, serial);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_deny_open(kestrum_bench* bench, unsigned int product_id, int deny) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        v.set_deny_open(m, deny != 0);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_fail_writes(kestrum_bench* bench, unsigned int product_id, int failing) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        v.set_fail_writes(m, failing != 0);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_unplug_after(kestrum_bench* bench, unsigned int product_id, unsigned long long reports) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        v.set_unplug_after(m, reports);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_answer_delay(kestrum_bench* bench, unsigned int product_id, unsigned int ms) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        v.set_answer_delay(m, ms);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_report_changes(kestrum_bench* bench, unsigned int product_id, int on) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        v.set_report_changes(m, on != 0);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_set_inputs(kestrum_bench* bench, unsigned int product_id, unsigned char lines) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        v.set_input_lines(m, lines);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_wire(kestrum_bench* bench, unsigned int product_id, int output, int line) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        if (output < 1 || output > 4) return fail(KESTRUM_ERROR_ARGUMENT, "outputs are 1 to 4");
        if (line < -1 || line > 7) return fail(KESTRUM_ERROR_ARGUMENT, "input lines are 0 to 7 (-1: no wire)");
        // C callers number outputs from 1, set_wire from 0, hence the shift: output 3 becomes
        // index 2. Lines count from 0 on both sides and go through unchanged, as does -1.
        v.set_wire(m, output - 1, line);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_stick_input(kestrum_bench* bench, unsigned int product_id, int line, int level) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        if (line < 0 || line > 7) return fail(KESTRUM_ERROR_ARGUMENT, "input lines are 0 to 7");
        // The level has three values, so unlike the on/off arguments it is checked and not reduced
        // to a bool; 2 is refused and does not count as 1.
        if (level < -1 || level > 1) return fail(KESTRUM_ERROR_ARGUMENT, "a stuck line is at 0 or 1 (-1 frees it)");
        v.set_stuck_input(m, line, level);
        return KESTRUM_OK;
    });
}

int kestrum_virtual_outputs(kestrum_bench* bench, unsigned int product_id, unsigned char* levels) {
    return control(bench, product_id, [&](kestrum::sim::VirtualBench& v, std::size_t m) {
        if (levels == nullptr) return fail(KESTRUM_ERROR_ARGUMENT, "no place for the levels (null pointer)");
        *levels = v.status_byte(m);
        return KESTRUM_OK;
    });
}

// ---- Edges and patterns ---------------------------------------------------------------

namespace {

// The edge calls, of a product ID (serial null) or of one unit.
int watch_edges(kestrum_bench* bench, unsigned int product_id, const std::string* serial, int debounce_ms) {
    return on_bench(bench, [&](Bench& b) {
        if (!module_id(product_id)) return not_a_module_id();
        // Must come before the cast to an unsigned type, which would turn -1 into 4294967295 ms, a
        // debounce time of more than 49 days.
        if (debounce_ms < 0) return fail(KESTRUM_ERROR_ARGUMENT, "the debounce time is negative");
        return fail(b.watch_unit_edges(static_cast<std::uint16_t>(product_id), serial,
                                       static_cast<std::uint32_t>(debounce_ms)));
    });
}

int wait_edge(kestrum_bench* bench, unsigned int product_id, const std::string* serial, int line, int edge,
              int timeout_ms, kestrum_edge* found) {
    return on_bench(bench, [&](Bench& b) {
        if (found == nullptr) return fail(KESTRUM_ERROR_ARGUMENT, "no place for the edge (null pointer)");
        if (!module_id(product_id)) return not_a_module_id();
        if (line < -1 || line > 7) return fail(KESTRUM_ERROR_ARGUMENT, "input lines are 0 to 7 (-1: any line)");
        // The kinds are bits, rising 1 and falling 2, with both as 3, so a plain range check
        // accepts exactly the valid combinations and refuses 0, which would ask for no edge at
        // all.
        if (edge < KESTRUM_EDGE_RISING || edge > KESTRUM_EDGE_BOTH) {
            return fail(KESTRUM_ERROR_ARGUMENT,
                        "the edge is KESTRUM_EDGE_RISING (1), KESTRUM_EDGE_FALLING (2) or KESTRUM_EDGE_BOTH (3)");
        }
        if (timeout_ms < 0) return fail(KESTRUM_ERROR_ARGUMENT, "the timeout is negative");
        kestrum::signal::EdgeEvent e;
        const Failure failure = b.wait_unit_edge(static_cast<std::uint16_t>(product_id), serial, line,
                                                 static_cast<unsigned>(edge), timeout_ms, &e);
        // The struct is filled by position, so these values must follow the order in which
        // kestrum_edge declares its fields. *found is written only when an edge was found; a
        // time-out leaves it alone.
        if (!failure) {
            *found = kestrum_edge{e.product_id, e.line,
                                  e.edge == kestrum::signal::Edge::Rising ? KESTRUM_EDGE_RISING : KESTRUM_EDGE_FALLING,
                                  e.level(), static_cast<long long>(e.t_us)};
        }
        return fail(failure);
    });
}

int edge_counts(kestrum_bench* bench, unsigned int product_id, const std::string* serial, int line,
                kestrum_line_counts* counts) {
    return on_bench(bench, [&](Bench& b) {
        if (counts == nullptr) return fail(KESTRUM_ERROR_ARGUMENT, "no place for the counts (null pointer)");
        if (!module_id(product_id)) return not_a_module_id();
        // Counts belong to a single line, so the -1 that wait_edge takes for any line is refused
        // here.
        if (line < 0 || line > 7) return fail(KESTRUM_ERROR_ARGUMENT, "input lines are 0 to 7");
        kestrum::signal::LineCounts n;
        const Failure failure = b.unit_edge_counts(static_cast<std::uint16_t>(product_id), serial, line, &n);
        // Also filled by position: rising, falling, glitches. On a failure the caller's counts
        // keep their values.
        if (!failure) *counts = kestrum_line_counts{n.rising, n.falling, n.glitches};
        return fail(failure);
    });
}

}  // namespace

int kestrum_watch_edges(kestrum_bench* bench, unsigned int product_id, int debounce_ms) {
    // A null serial is what unit_serial makes of an empty one, so this and
    // kestrum_unit_watch_edges with an empty serial do the same.
    return watch_edges(bench, product_id, nullptr, debounce_ms);
}

int kestrum_wait_edge(kestrum_bench* bench, unsigned int product_id, int line, int edge, int timeout_ms,
                      kestrum_edge* found) {
    return wait_edge(bench, product_id, nullptr, line, edge, timeout_ms, found);
}

int kestrum_edge_counts(kestrum_bench* bench, unsigned int product_id, int line, kestrum_line_counts* counts) {
    return edge_counts(bench, product_id, nullptr, line, counts);
}

int kestrum_unit_watch_edges(kestrum_bench* bench, unsigned int product_id, const char* serial, int debounce_ms) {
    // Declared out here because the pointer from unit_serial leads into it and has to stay good
    // until watch_edges returns.
    std::string held;
    return watch_edges(bench, product_id, unit_serial(serial, &held), debounce_ms);
}

int kestrum_unit_wait_edge(kestrum_bench* bench, unsigned int product_id, const char* serial, int line, int edge,
                           int timeout_ms, kestrum_edge* found) {
    std::string held;
    return wait_edge(bench, product_id, unit_serial(serial, &held), line, edge, timeout_ms, found);
}

int kestrum_unit_edge_counts(kestrum_bench* bench, unsigned int product_id, const char* serial, int line,
                             kestrum_line_counts* counts) {
    std::string held;
    return edge_counts(bench, product_id, unit_serial(serial, &held), line, counts);
}

int kestrum_play(kestrum_bench* bench, unsigned int product_id, int output, const char* steps, unsigned int repeat) {
    // Shares the checks of kestrum_unit_play; the null serial selects no particular unit.
    return kestrum_unit_play(bench, product_id, nullptr, output, steps, repeat);
}

int kestrum_unit_play(kestrum_bench* bench, unsigned int product_id, const char* serial, int output, const char* steps,
                      unsigned int repeat) {
    return on_bench(bench, [&](Bench& b) {
        if (steps == nullptr) return fail(KESTRUM_ERROR_ARGUMENT, "no steps (null pointer)");
        if (!module_id(product_id)) return not_a_module_id();
        // The output goes on with its C number, 1 to 4. There is no shift to an index as in
        // kestrum_virtual_wire.
        if (output < 1 || output > 4) return fail(KESTRUM_ERROR_ARGUMENT, "outputs are 1 to 4");
        std::string held;
        return fail(b.play_unit(static_cast<kestrum::ProductId>(product_id), unit_serial(serial, &held), output, steps,
                                repeat));
    });
}

int kestrum_play_wait(kestrum_bench* bench, int timeout_ms) {
    return on_bench(bench, [&](Bench& b) {
        // A negative timeout is passed on, where wait_edge would refuse it. The wait holds the
        // bench like any other call, so a kestrum_close on another thread does not finish before
        // it returns.
        return fail(b.play_wait(timeout_ms));
    });
}

int kestrum_play_stop(kestrum_bench* bench) {
    return on_bench(bench, [&](Bench& b) {
        return fail(b.play_stop());
    });
}

int kestrum_trace_start_flags(kestrum_bench* bench, const char* vcd_path, const char* jsonl_path,
                              const unsigned int* product_ids, size_t count, unsigned int flags) {
    return on_bench(bench, [&](Bench& b) {
        if (count != 0 && product_ids == nullptr) return fail(KESTRUM_ERROR_ARGUMENT, "product IDs: null pointer");
        // A bit outside the two known flags refuses the call before anything is started, so a
        // mistaken flag is not silently ignored.
        if ((flags & ~(KESTRUM_TRACE_REPLACE | KESTRUM_TRACE_NO_INITIAL_STATE)) != 0) {
            return fail(KESTRUM_ERROR_ARGUMENT,
                        "unknown trace flags: KESTRUM_TRACE_REPLACE and KESTRUM_TRACE_NO_INITIAL_STATE are known");
        }
        std::vector<std::uint16_t> modules;
        for (size_t i = 0; i < count; ++i) {
            if (product_ids[i] == 0 || product_ids[i] > 0xFFFF) {
                return fail(KESTRUM_ERROR_ARGUMENT, "a trace's modules need USB product IDs (1 to 0xFFFF)");
            }
            // Keeps the first of equal IDs and the order given: 0x10, 0x20, 0x10 becomes 0x10,
            // 0x20. A count of 0 leaves the list empty.
            if (std::find(modules.begin(), modules.end(), product_ids[i]) == modules.end())
                modules.push_back(static_cast<std::uint16_t>(product_ids[i]));
        }
        kestrum::host::TraceRecording::Settings settings;
        settings.tool = "libkestrum";
        settings.version = KESTRUM_VERSION_TEXT;
        settings.replace = (flags & KESTRUM_TRACE_REPLACE) != 0;
        // This flag switches something off, so its sense is reversed: with flags 0 the initial
        // state is asked for, while replace, which its flag switches on, is false.
        settings.initial_state = (flags & KESTRUM_TRACE_NO_INITIAL_STATE) == 0;
        // A path left out as null reaches the engine as an empty string.
        return fail(
            b.start_trace(vcd_path ? vcd_path : "", jsonl_path ? jsonl_path : "", std::move(modules), settings));
    });
}

int kestrum_trace_start(kestrum_bench* bench, const char* vcd_path, const char* jsonl_path,
                        const unsigned int* product_ids, size_t count) {
    // Flags 0 means that existing files are not to be replaced and the initial state is asked for.
    return kestrum_trace_start_flags(bench, vcd_path, jsonl_path, product_ids, count, 0);
}

int kestrum_trace_stop(kestrum_bench* bench) {
    return on_bench(bench, [&](Bench& b) {
        return fail(b.stop_trace());
    });
}

}  // extern "C"
