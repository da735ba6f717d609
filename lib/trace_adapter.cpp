/*
 * Turns the library's reports into recorder events, with times counted from the start of the
 * trace. One recorder receives them all and feeds the VCD writer, the JSON Lines file or both.
 * open() builds the files, then the VCD writer, then the recorder, because each step uses what the
 * one before made. close() goes the other way, ending the recording before it closes the files.
 */
#include "trace_adapter.h"

#include <algorithm>
#include <chrono>

#include "host/clock.h"
#include "record/input_event.h"
#include "protocol/report.h"

namespace kestrum::lib {

std::unique_ptr<Trace> Trace::open(const std::string& vcd_path, const std::string& jsonl_path,
                                   const std::vector<std::uint16_t>& modules,
                                   const std::map<std::uint16_t, OutputCommands>& commanded, long long start_us,
                                   std::string* error) {
    std::unique_ptr<Trace> trace(new Trace());
    trace->start_us_ = start_us;
    // An empty path leaves its pointer null, which later steps read as "format not wanted".
    if (!vcd_path.empty() && !(trace->vcd_file_ = record::FileOutput::create(vcd_path, error))) return nullptr;
    if (!jsonl_path.empty() && !(trace->jsonl_file_ = record::FileOutput::create(jsonl_path, error))) return nullptr;

    if (trace->vcd_file_) {
        record::VcdWriter::Settings settings;
        settings.outputs = true;
        settings.version = std::string("Kestrum ") + KESTRUM_VERSION_TEXT;
        settings.date = record::utc_text(std::chrono::system_clock::now());
        trace->vcd_ = std::make_unique<record::VcdWriter>(*trace->vcd_file_, modules, settings);
        for (const std::uint16_t pid : modules) {
            const auto it = commanded.find(pid);
            if (it == commanded.end()) continue;
            for (std::size_t i = 0; i < 4; ++i) {
                const Commanded& c = it->second[i];
                if (c.command.mode == OutputMode::Unknown) continue;
                // With a start of 5,000,000 and a command at 3,800,000, the writer is told
                // 1,200,000 us ago; a command stamped after the start counts as 0.
                const long long ago = start_us > c.since_us ? start_us - c.since_us : 0;
                trace->vcd_->commanded_before(pid, static_cast<int>(i + 1), c.command,
                                              static_cast<record::Micros>(ago));
            }
        }
    }
    // The recorder gets plain pointers; the trace keeps ownership, so its members must outlive the
    // recorder's use of them.
    record::Recorder::Outputs outputs;
    outputs.json_lines = trace->jsonl_file_.get();
    outputs.vcd = trace->vcd_.get();
    trace->recorder_ = std::make_unique<record::Recorder>(outputs, host::system_clocks());
    trace->recorder_->begin();  // a failure stops the recording; close() reports it
    return trace;
}

Trace::~Trace() = default;

record::Micros Trace::at(long long t_us) const {
    // Times at or before the start become 0, so the difference is never negative.
    return t_us > start_us_ ? static_cast<record::Micros>(t_us - start_us_) : 0;
}

void Trace::input(const usb_in_report& report, std::uint32_t count, long long t_us) {
    recorder_->record(record::input_event(report, static_cast<std::int32_t>(count)), at(t_us));
}

void Trace::output(std::uint16_t pid, const std::uint8_t* report, long long t_us) {
    recorder_->record(record::output_event(record::Event::Kind::Output, pid, report), at(t_us));
}

void Trace::write_failed(std::uint16_t pid, const std::uint8_t* report, long long t_us) {
    recorder_->record(record::output_event(record::Event::Kind::WriteFailed, pid, report), at(t_us));
}

bool Trace::close(long long t_us, std::string* error) {
    bool ok = recorder_->end(at(t_us));
    std::string why = recorder_->error();
    for (record::FileOutput* file : {vcd_file_.get(), jsonl_file_.get()}) {
        // close() is tested before ok, so the second file is closed even after an earlier failure,
        // while why keeps the first reason.
        if (file != nullptr && !file->close() && ok) {
            ok = false;
            why = file->error();
        }
    }
    if (!ok) *error = "the trace could not be written completely: " + why;
    return ok;
}

}  // namespace kestrum::lib
