/*
 * Turns a decoded input report into an event and writes that event's JSON in two ways: member by
 * member into a Json object, or straight into a string. The string path handles plain ASCII texts
 * and gives way to the object path for any other. Both have to yield the same bytes, so a member
 * added, renamed or moved in one must change in the other too.
 */
#include "input_event.h"

namespace kestrum::record {

Event input_event(const usb_in_report& report, std::int32_t count) {
    Event event;
    event.kind = Event::Kind::Input;
    event.product_id = static_cast<std::uint16_t>(report.pid);
    event.status = report.status;
    event.button = report.button;
    event.mask = report.mask;
    event.count = count;
    event.line = usb_in_line(report, count);
    return event;
}

// The ordered Json type keeps members as they are added, so these assignments fix the order that
// the appends in input_json_line() follow.
void input_json(Json& object, const Event& event) {
    object["line"] = event.line;
    object["pid"] = event.product_id;
    object["status"] = event.status;
    object["button"] = event.button;
    object["mask"] = event.mask;
    object["count"] = event.count;
}

namespace {

// A JSON string of printable ASCII as json_line() writes it; false for anything else (left
// to the JSON library: its escapes and its handling of bytes that are not UTF-8).
bool append_plain_string(std::string* out, const std::string& text) {
    // On false, `out` keeps the opening quote and the characters before the bad one, so the caller
    // has to drop the whole string.
    out->push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') return false;
        out->push_back(c);
    }
    out->push_back('"');
    return true;
}

}  // namespace

std::string input_json_line(const Event& event, std::uint64_t seq, std::uint64_t t_us, const std::string& utc,
                            const std::string& time) {
    std::string line;
    line.reserve(96 + event.line.size() + utc.size() + time.size());
    line += "{\"event\":\"input\",\"seq\":";
    line += std::to_string(seq);
    line += ",\"t_us\":";
    line += std::to_string(t_us);
    line += ",\"utc\":";
    bool plain = append_plain_string(&line, utc);
    line += ",\"time\":";
    // Once one text has failed, && skips the later ones; the broken line is never returned.
    plain = plain && append_plain_string(&line, time);
    line += ",\"line\":";
    plain = plain && append_plain_string(&line, event.line);
    // Starts again from the event: a line holding a quote, say, comes out escaped by the JSON
    // library.
    if (!plain) {
        Json object;
        object["event"] = "input";
        object["seq"] = seq;
        object["t_us"] = t_us;
        object["utc"] = utc;
        object["time"] = time;
        input_json(object, event);
        return json_line(object);
    }
    line += ",\"pid\":";
    line += std::to_string(event.product_id);
    line += ",\"status\":";
    line += std::to_string(event.status);
    line += ",\"button\":";
    line += std::to_string(event.button);
    line += ",\"mask\":";
    line += std::to_string(event.mask);
    line += ",\"count\":";
    line += std::to_string(event.count);
    line += '}';
    return line;
}

}  // namespace kestrum::record
