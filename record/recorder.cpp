// Recording a run of modules: see recorder.h.
#include "recorder.h"

#include <cstdio>

#include "input_event.h"
#include "json_text.h"
#include "protocol/product_id.h"

namespace kestrum::record {

namespace {

const char* kind_name(Event::Kind kind) {
    switch (kind) {
    case Event::Kind::Input:
        return "input";
    case Event::Kind::Disconnected:
        return "disconnected";
    case Event::Kind::Reconnected:
        return "reconnected";
    case Event::Kind::Output:
        return "output";
    case Event::Kind::WriteFailed:
        return "write_failed";
    case Event::Kind::Edge:
        return "edge";
    case Event::Kind::EdgeCounts:
        return "edge_counts";
    }
    return "";
}

const char* mode_name(OutputMode mode) {
    switch (mode) {
    case OutputMode::Low:
        return "low";
    case OutputMode::High:
        return "high";
    case OutputMode::Blink:
        return "blink";
    case OutputMode::Unknown:
        break;
    }
    return "unknown";
}

}  // namespace

Recorder::Recorder(Outputs outputs, Clocks clocks)
    : outputs_(outputs), clocks_(std::move(clocks)), start_(clocks_.monotonic()) {}

Micros Recorder::now() const { return clocks_.monotonic() - start_; }

void Recorder::check(TraceOutput*& out, bool ok) {
    if (ok) return;
    if (error_.empty()) error_ = out->error();
    out = nullptr;  // written no more; the others go on
}

bool Recorder::check_vcd(bool ok) {
    if (ok) return true;
    if (error_.empty()) error_ = outputs_.vcd->error();
    outputs_.vcd = nullptr;
    return false;
}

bool Recorder::begin() { return outputs_.vcd == nullptr || check_vcd(outputs_.vcd->begin()); }

bool Recorder::record(const Event& event) { return record(event, now()); }

bool Recorder::record(const Event& event, Micros t) {
    const auto calendar = clocks_.calendar();
    const std::string local = local_text(calendar);

    const bool edges = event.kind == Event::Kind::Edge || event.kind == Event::Kind::EdgeCounts;
    if (outputs_.vcd != nullptr && !edges) {
        VcdWriter& vcd = *outputs_.vcd;
        if (!vcd.declared(event.product_id)) {
            if (std::find(undeclared_.begin(), undeclared_.end(), event.product_id) == undeclared_.end()) {
                undeclared_.push_back(event.product_id);
            }
        } else {
            bool ok = true;
            switch (event.kind) {
            case Event::Kind::Input:
                ok = vcd.input(t, event.product_id, event.status, event.button);
                break;
            case Event::Kind::Disconnected:
                ok = vcd.disconnected(t, event.product_id);
                break;
            case Event::Kind::Reconnected:
                break;  // values stay unknown until the module reports
            case Event::Kind::Output:
            case Event::Kind::WriteFailed:
                if (vcd.has_outputs()) {
                    ok = vcd.outputs(t, event.product_id, event.outputs, event.kind == Event::Kind::WriteFailed);
                }
                break;
            case Event::Kind::Edge:
            case Event::Kind::EdgeCounts:
                break;
            }
            check_vcd(ok);
        }
    }

    if (outputs_.json_lines != nullptr) {
        Json object;
        object["event"] = kind_name(event.kind);
        object["seq"] = seq_;
        object["t_us"] = t;
        object["utc"] = utc_text(calendar);
        switch (event.kind) {
        case Event::Kind::Input:
            object["time"] = local;
            input_json(object, event);
            break;
        case Event::Kind::Disconnected:
        case Event::Kind::Reconnected:
            object["pid"] = event.product_id;
            json_text(object, "path", event.path);
            break;
        case Event::Kind::Output:
        case Event::Kind::WriteFailed: {
            object["pid"] = event.product_id;
            Json outputs = Json::array();
            for (const OutputCommand& c : event.outputs) {
                Json o;
                o["mode"] = mode_name(c.mode);
                if (c.mode == OutputMode::Blink) {
                    o["high_tenths"] = c.high_tenths;
                    o["low_tenths"] = c.low_tenths;
                }
                outputs.push_back(o);
            }
            object["outputs"] = outputs;
            std::string bytes;
            char byte[4];
            for (const std::uint8_t b : event.report) {
                std::snprintf(byte, sizeof byte, bytes.empty() ? "%02X" : " %02X", b);
                bytes += byte;
            }
            object["report"] = bytes;
            object["command"] = event.command;
            break;
        }
        case Event::Kind::Edge:
            object["module"] = product_label(event.product_id);
            object["pid"] = event.product_id;
            object["line"] = event.input_line;
            object["edge"] = event.rising ? "rising" : "falling";
            object["level"] = event.rising ? 1 : 0;
            break;
        case Event::Kind::EdgeCounts:
            object["module"] = product_label(event.product_id);
            object["pid"] = event.product_id;
            object["line"] = event.input_line;
            object["rising"] = event.rising_edges;
            object["falling"] = event.falling_edges;
            object["glitches"] = event.glitches;
            break;
        }
        check(outputs_.json_lines, outputs_.json_lines->write(json_line(object) + "\n"));
    }

    if (outputs_.text != nullptr) {
        std::string line = local;
        switch (event.kind) {
        case Event::Kind::Input:
            line += event.line;
            break;
        case Event::Kind::Disconnected:
            line += " module " + product_label(event.product_id) + " disconnected: " + event.path;
            break;
        case Event::Kind::Reconnected:
            line += " module " + product_label(event.product_id) + " reconnected: " + event.path;
            break;
        case Event::Kind::Output:
            line += " " + event.command;
            break;
        case Event::Kind::WriteFailed:
            line += " module " + product_label(event.product_id) + " write failed: " + event.command;
            break;
        case Event::Kind::Edge:
            line += " module " + product_label(event.product_id) + " line " + std::to_string(event.input_line) +
                    (event.rising ? " rising" : " falling");
            break;
        case Event::Kind::EdgeCounts:
            line += " module " + product_label(event.product_id) + " line " + std::to_string(event.input_line) +
                    ": rising " + std::to_string(event.rising_edges) + ", falling " +
                    std::to_string(event.falling_edges) + ", glitches " + std::to_string(event.glitches);
            break;
        }
        check(outputs_.text, outputs_.text->write(line + "\n"));
    }
    ++seq_;
    return error_.empty();
}

bool Recorder::end() { return end(now()); }

bool Recorder::end(Micros at) {
    if (outputs_.vcd != nullptr) check_vcd(outputs_.vcd->end(at));
    return error_.empty();
}

}  // namespace kestrum::record
