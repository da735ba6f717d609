// A monitor's recording (host/monitoring.h) over a virtual module: its state comes first,
// a report that came while the state was asked for follows it, and a module back from an
// unplug is asked again, its answer a state and not an input report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/monitoring.h"
#include "record/output.h"

namespace kestrum::host {
namespace {

// The events of a JSON Lines recording as "event pid button" (button and pid when it has them).
std::vector<std::string> events_of(const std::string& text) {
    std::vector<std::string> events;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const nlohmann::json object = nlohmann::json::parse(line);
        if (object.contains("event")) {
            const std::string event = object["event"].get<std::string>();
            if (object.contains("button")) {
                char pid[8];
                std::snprintf(pid, sizeof pid, "%X", object["pid"].get<unsigned>());
                events.push_back(event + " " + pid + " " + object["button"].dump());
            } else {
                events.push_back(event);
            }
        }
    }
    return events;
}

TEST(Monitoring, the_states_come_first_then_what_came_meanwhile_and_a_replugged_module_is_asked_again) {
    SimulatedBackend backend({0x261, 0x289}, false);
    backend.bench().set_input_lines(0, 0x21);  // the levels before anyone listens
    backend.bench().set_input_lines(1, 0x02);
    Session session(backend);
    Failure failure;
    std::unique_ptr<InputSource> source = session.listen(&failure);
    ASSERT_TRUE(source) << failure.message;
    std::int32_t count = 0;
    const auto next = [&] {
        usb_in_report report{};
        EXPECT_TRUE(source->next(&report, std::chrono::milliseconds(2000))) << "no report";
        return report;
    };

    std::ostringstream out;
    record::StreamOutput standard_output(out, "standard output");
    record::Recorder::Outputs outputs;
    outputs.json_lines = &standard_output;
    Monitoring::Settings settings;
    settings.tool = "test";
    settings.version = "1";
    std::vector<std::string> warnings;
    Monitoring monitoring(session.present_modules(&failure), settings, outputs, {}, [&](const std::string& w) { warnings.push_back(w); });
    ASSERT_TRUE(monitoring.asks());
    monitoring.ask();
    const usb_in_report answer_261 = next();
    const usb_in_report answer_289 = next();
    backend.bench().set_input_lines(0, 0x04);
    const usb_in_report input_261 = next();
    // 0x289 answers late, after an input report of 0x261: that report is held back.
    EXPECT_FALSE(monitoring.early_report(answer_261, ++count));
    EXPECT_FALSE(monitoring.early_report(input_261, ++count));
    EXPECT_TRUE(monitoring.early_report(answer_289, ++count)) << "every module has answered";
    EXPECT_EQ(out.str(), "") << "nothing is written before the states are known";
    ASSERT_TRUE(monitoring.begin());

    // Unplugged and back: asked again, its answer is a state.
    ASSERT_TRUE(monitoring.change({false, 0x261, "virtual"}));
    ASSERT_TRUE(monitoring.change({true, 0x261, "virtual"}));
    EXPECT_FALSE(monitoring.report(next(), ++count));
    backend.bench().set_input_lines(0, 0x01);
    EXPECT_FALSE(monitoring.report(next(), ++count));
    ASSERT_TRUE(monitoring.finish(false)) << monitoring.error();

    const std::vector<std::string> expected = {"session",      "state 261 33", "state 289 2",  "input 261 4",
                                               "disconnected", "reconnected",  "state 261 4", "input 261 1"};
    EXPECT_EQ(events_of(out.str()), expected) << out.str();
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(monitoring.shortfall(false, 0));
}

}  // namespace
}  // namespace kestrum::host
