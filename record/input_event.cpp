/*
 * Copies a decoded input report and its running count into an event, and writes such an event's
 * fields into a JSON object.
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

// Json keeps insertion order, so reordering these assignments reorders the members in the output.
void input_json(Json& object, const Event& event) {
    object["line"] = event.line;
    object["pid"] = event.product_id;
    object["status"] = event.status;
    object["button"] = event.button;
    object["mask"] = event.mask;
    object["count"] = event.count;
}

}  // namespace kestrum::record
