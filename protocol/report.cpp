/*
 * Builds input reports, and decodes output reports in two parallel ways: commands_of_report into
 * one command per output, describe_report into log text. Both read the codes alike, so a change to
 * one belongs in the other. The blink functions then turn a command and the time since it was
 * given into a level. Nothing here keeps state.
 */
#include "report.h"

#include <cstdio>

namespace kestrum {
namespace {

std::string tenths(unsigned t) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u s", t / 10, t % 10);
    return text;
}

bool synced(const std::uint8_t* r) { return r[kOutputSync1At] == kReportSync1 && r[kOutputSync2At] == kReportSync2; }

}  // namespace

// The product ID goes high byte first, 0x0261 as 02 61. The report ID and the bytes past the mask
// stay 0.
std::array<std::uint8_t, kInputReportLength> input_report(ProductId product_id, std::uint8_t status,
                                                          std::uint8_t inputs, std::uint8_t mask) {
    std::array<std::uint8_t, kInputReportLength> r{};
    r[kInputPidHighAt] = static_cast<std::uint8_t>(product_id >> 8);
    r[kInputPidLowAt] = static_cast<std::uint8_t>(product_id);
    r[kInputStatusAt] = status;
    r[kInputLinesAt] = inputs;
    r[kInputMaskAt] = mask;
    return r;
}

bool operator==(const OutputCommand& a, const OutputCommand& b) {
    if (a.mode != b.mode) return false;
    // Blink times count only when both commands blink; in other modes they are ignored.
    return a.mode != OutputMode::Blink || (a.high_tenths == b.high_tenths && a.low_tenths == b.low_tenths);
}

// Takes no length, so the caller must supply kOutputReportLength readable bytes. Until a command
// is recognised, all outputs stay Unknown.
ReportCommands commands_of_report(const std::uint8_t* r) {
    ReportCommands c;
    if (!synced(r)) return c;
    const std::uint8_t argument = r[kOutputArgumentAt];
    if (r[kOutputCommandAt] == kCommandInput) {
        if (argument == kInputArgumentRequest) c.input_request = true;
        if (argument == kInputArgumentReset) {
            c.reset = true;
            for (OutputCommand& o : c.outputs) o = {OutputMode::Low, 0, 0};
        }
        return c;
    }
    if (r[kOutputCommandAt] != kCommandOutput) return c;
    for (std::size_t at = kOutputArgumentAt + 1; at < kOutputReportLength; ++at) {
        // The signed reading turns 0xFF into -1, which is output 1 low.
        const int code = static_cast<std::int8_t>(r[at]);
        // Zero-based index. Negating as int is sound even for -128, and code 0 gives -1, which the
        // next test must drop before the array is indexed.
        const int output = (code > 0 ? code : -code) - 1;
        if (code == 0 || output >= kOutputCount) continue;  // unknown codes are ignored
        // If a report names an output twice, the later code wins.
        OutputCommand& o = c.outputs[static_cast<std::size_t>(output)];
        if (code < 0) {
            o = {OutputMode::Low, 0, 0};
        } else if (argument == 0) {
            o = {OutputMode::High, 0, 0};
        } else {
            // An argument of 0x37 gives 3 tenths high and 7 tenths low.
            o = {OutputMode::Blink, static_cast<std::uint8_t>(argument >> 4),
                 static_cast<std::uint8_t>(argument & 0xF)};
        }
    }
    return c;
}

std::string describe_command(int output, const OutputCommand& c) {
    const std::string name = "output " + std::to_string(output);
    switch (c.mode) {
    case OutputMode::Low:
        return name + " low";
    case OutputMode::High:
        return name + " high";
    case OutputMode::Blink:
        return name + " blink " + tenths(c.high_tenths) + "/" + tenths(c.low_tenths);
    case OutputMode::Unknown:
        break;
    }
    return {};
}

std::string hex_text(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    char hex[4];
    for (std::size_t i = 0; i < length; ++i) {
        // The buffer holds exactly a blank, two digits and the NUL.
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += hex;
    }
    return text;
}

std::string describe_report(const std::uint8_t* r, std::size_t length) {
    // Comes first, since the checks below read fixed positions.
    if (length != kOutputReportLength) return "wrong length";
    if (!synced(r)) return "bad sync bytes";
    const std::uint8_t argument = r[kOutputArgumentAt];
    if (r[kOutputCommandAt] == kCommandInput) {
        if (argument == kInputArgumentRequest) return "input request";
        if (argument == kInputArgumentReset) return "reset";
        return "unknown 'G' argument";
    }
    if (r[kOutputCommandAt] != kCommandOutput) return "unknown command";
    // In the order of the codes, as the report names them.
    std::string text;
    // Unlike commands_of_report, this lists every nonzero code, including repeated and unknown
    // ones.
    for (std::size_t at = kOutputArgumentAt + 1; at < kOutputReportLength; ++at) {
        const int code = static_cast<std::int8_t>(r[at]);
        if (code == 0) continue;
        if (!text.empty()) text += ", ";
        const int output = code > 0 ? code : -code;
        if (output > kOutputCount) {
            text += "unknown code " + std::to_string(code);
            continue;
        }
        OutputCommand c{OutputMode::Low, 0, 0};
        if (code > 0) {
            c = argument == 0 ? OutputCommand{OutputMode::High, 0, 0}
                              : OutputCommand{OutputMode::Blink, static_cast<std::uint8_t>(argument >> 4),
                                              static_cast<std::uint8_t>(argument & 0xF)};
        }
        text += describe_command(output, c);
    }
    return text.empty() ? "no output named" : text;
}

BlinkPhase blink_phase(std::uint8_t high_tenths, std::uint8_t low_tenths, std::uint64_t elapsed_us) {
    // Tested before the low time, so 0/0 stays low. Past both tests the period is never 0, which
    // the remainder below needs.
    if (high_tenths == 0) return {false, 0};
    if (low_tenths == 0) return {true, 0};
    const std::uint64_t high = high_tenths * kMicrosPerTenth;
    const std::uint64_t period = high + low_tenths * kMicrosPerTenth;
    // For 3/7 the period is 1,000,000. At 1,250,000 the remainder is 250,000: high, with 50,000 to
    // go. At 1,400,000 it is 400,000: low, with 600,000 to go.
    const std::uint64_t in = elapsed_us % period;
    return in < high ? BlinkPhase{true, high - in} : BlinkPhase{false, period - in};
}

bool commanded_level(const OutputCommand& c, std::uint64_t elapsed_us) {
    switch (c.mode) {
    case OutputMode::High:
        return true;
    case OutputMode::Blink:
        return blink_phase(c.high_tenths, c.low_tenths, elapsed_us).high;
    case OutputMode::Low:
    case OutputMode::Unknown:
        break;
    }
    return false;
}

}  // namespace kestrum
