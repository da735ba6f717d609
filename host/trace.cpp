/*
 * Turns time-stamped module events into a VCD, a JSON Lines file or both. open() creates the
 * files, begin() writes the header and fixes time 0, and close() ends the trace. On its way to the
 * recorder an event can be held twice: note() keeps it behind an output report whose write is
 * still undecided, and record() keeps it in early_ until begin() has run. Nothing here locks, so
 * callers on several threads must take turns.
 */
#include "trace.h"

#include <algorithm>
#include <chrono>

#include "clock.h"
#include "record/input_event.h"
#include "protocol/report.h"

namespace kestrum::host {

std::unique_ptr<Trace> Trace::open(const std::string& vcd_path, const std::string& jsonl_path, record::Header header,
                                   record::Existing existing, std::string* error) {
    std::unique_ptr<Trace> trace(new Trace());
    if (!vcd_path.empty() && vcd_path == jsonl_path) {
        *error = "the VCD and the JSON Lines need a file each, not both " + vcd_path;
        return nullptr;
    }
    std::vector<std::string> paths;
    for (const std::string& path : {vcd_path, jsonl_path}) {
        if (!path.empty()) paths.push_back(path);
    }
    // Neither file is emptied (or, refused, touched) before both can be created.
    std::vector<std::unique_ptr<record::FileOutput>> files = record::FileOutput::create_all(paths, existing, error);
    if (files.empty()) {
        // The hint depends on the wording of the error, so it disappears if create_all() changes
        // its " exists already" text.
        if (existing == record::Existing::Refuse && error->find(" exists already") != std::string::npos) {
            *error += "; a trace replaces a file only when told to (KESTRUM_TRACE_REPLACE; Python: replace=True)";
        }
        return nullptr;
    }
    std::size_t next = 0;
    if (!vcd_path.empty()) trace->vcd_file_ = std::move(files[next++]);
    if (!jsonl_path.empty()) trace->jsonl_file_ = std::move(files[next++]);

    if (trace->vcd_file_) {
        record::VcdWriter::Settings settings;
        settings.outputs = true;
        settings.version = "Kestrum " + header.version;
        settings.date = record::utc_text(std::chrono::system_clock::now());
        std::vector<std::uint16_t> modules;
        for (const record::RecordedModule& m : header.modules) modules.push_back(m.product_id);
        trace->vcd_ = std::make_unique<record::VcdWriter>(*trace->vcd_file_, modules, settings);
    }
    trace->header_ = std::move(header);
    return trace;
}

void Trace::begin(const std::vector<record::Event>& states, const std::map<std::uint16_t, OutputCommands>& commanded,
                  long long start_us) {
    if (begun_) return;
    start_us_ = start_us;
    if (vcd_) {
        for (const record::RecordedModule& m : header_.modules) {
            const auto it = commanded.find(m.product_id);
            if (it == commanded.end()) continue;
            for (std::size_t i = 0; i < 4; ++i) {
                const Commanded& c = it->second[i];
                if (c.command.mode == OutputMode::Unknown) continue;
                // Age of the command at time 0: given at 400 with a start at 1000, it is 600
                // microseconds old. One stamped after the start counts as 0, so the cast below
                // never sees a negative value.
                const long long ago = start_us > c.since_us ? start_us - c.since_us : 0;
                vcd_->commanded_before(m.product_id, static_cast<int>(i + 1), c.command,
                                       static_cast<record::Micros>(ago));
            }
        }
    }
    record::Recorder::Outputs outputs;
    outputs.json_lines = jsonl_file_.get();
    outputs.vcd = vcd_.get();
    recorder_ = std::make_unique<record::Recorder>(outputs, host::system_clocks());
    recorder_->begin(header_, states);  // a failure is reported by failure() and close()
    // Set before the replay: otherwise record() would append to early_ while the loop walks it,
    // and the events would not reach the recorder.
    begun_ = true;
    for (const auto& [event, t_us] : early_) record(event, t_us);
    early_.clear();
}

std::unique_ptr<Trace> Trace::open(const std::string& vcd_path, const std::string& jsonl_path,
                                   const std::vector<std::uint16_t>& modules,
                                   const std::map<std::uint16_t, OutputCommands>& commanded, long long start_us,
                                   std::string* error) {
    record::Header header;
    header.tool = "libkestrum";
    header.version = KESTRUM_VERSION_TEXT;
    header.initial_state = false;
    for (const std::uint16_t pid : modules) header.modules.push_back({pid, {}, true});
    std::unique_ptr<Trace> trace = open(vcd_path, jsonl_path, header, record::Existing::Replace, error);
    if (trace) trace->begin({}, commanded, start_us);
    return trace;
}

Trace::~Trace() = default;

record::Micros Trace::at(long long t_us) const {
    // Earlier times become 0, which matters for events held in early_: with a start at 5000, one
    // from 4200 lands at 0 and one from 5300 at 300.
    return t_us > start_us_ ? static_cast<record::Micros>(t_us - start_us_) : 0;
}

void Trace::record(const record::Event& event, long long t_us) {
    if (!begun_) {
        early_.emplace_back(event, t_us);
        return;
    }
    recorder_->record(event, at(t_us));
}

void Trace::dropped(std::uint16_t pid, std::uint32_t count, unsigned long long total, long long t_us) {
    record::Event event;
    event.kind = record::Event::Kind::Dropped;
    event.product_id = pid;
    event.count = static_cast<std::int32_t>(count);
    event.dropped = total;
    note(std::move(event), t_us);
}

void Trace::input(const usb_in_report& report, std::uint32_t count, long long t_us) {
    note(record::input_event(report, static_cast<std::int32_t>(count)), t_us);
}

void Trace::changed(std::uint16_t pid, bool present, const std::string& path, long long t_us) {
    record::Event event;
    event.kind = present ? record::Event::Kind::Reconnected : record::Event::Kind::Disconnected;
    event.product_id = pid;
    event.path = path;
    note(std::move(event), t_us);
}

void Trace::state(const record::Event& state, long long t_us) { note(state, t_us); }

void Trace::note(record::Event event, long long t_us) {
    if (pending_) {
        pending_->inputs.emplace_back(std::move(event), t_us);
    } else {
        record(event, t_us);
    }
}

void Trace::sending(std::uint16_t pid, const std::uint8_t* report, long long t_us) {
    if (pending_) sent(true);  // a result that never came: the report went out
    pending_ = std::make_unique<Pending>();
    pending_->pid = pid;
    // Copied, because the bytes are recorded only in sent(), when the caller's buffer may be gone.
    pending_->report.assign(report, report + kOutputReportLength);
    pending_->t_us = t_us;
}

void Trace::sent(bool written) {
    if (!pending_) return;
    // The output goes first, with the time given to sending(), then the held events in arrival
    // order. A report sent at 100 and an input at 130 come out in that order even if the result is
    // known only at 150.
    const std::unique_ptr<Pending> done = std::move(pending_);
    const auto kind = written ? record::Event::Kind::Output : record::Event::Kind::WriteFailed;
    record(record::output_event(kind, done->pid, done->report.data()), done->t_us);
    for (const auto& [event, t_us] : done->inputs) record(event, t_us);
}

std::string Trace::failure() {
    // failure_told_ is never cleared, so a trace tells at most one failure here; before begin()
    // there is no recorder and the answer is empty.
    if (failure_told_ || !recorder_ || recorder_->error().empty()) return {};
    failure_told_ = true;
    return "the trace could not be written: " + recorder_->error();
}

bool Trace::close(long long t_us, std::string* error) {
    // Does nothing once begun; otherwise it creates recorder_, which the lines below use without a
    // test, and replays early_.
    begin({}, {}, t_us);  // stopped before it began: the header at least
    // A report still without a result counts as written; it and the events held behind it must be
    // recorded before end().
    sent(true);
    bool ok = recorder_->end(at(t_us)) && recorder_->error().empty();
    std::string why = recorder_->error();
    for (record::FileOutput* file : {vcd_file_.get(), jsonl_file_.get()}) {
        // close() is tested before ok so that both files are closed even after an earlier failure,
        // while why keeps the first reason.
        if (file != nullptr && !file->close() && ok) {
            ok = false;
            why = file->error();
        }
    }
    if (!ok) *error = "the trace could not be written completely: " + why;
    return ok;
}

}  // namespace kestrum::host
