// GPIO lines through libgpiod (1.6, Debian's libgpiod-dev).
#include <gpiod.h>

#include <cerrno>
#include <cstring>

#include "gpio_lines.h"
#include "options.h"

namespace kestrum::gadget {
namespace {

constexpr const char* kConsumer = "kestrum-gadget";

// Vector positions carry meaning: outputs_[i] is output i+1 and inputs_[i] is input line i, with a
// null pointer where no GPIO line is assigned. The object owns the chip and the requested lines.
class GpiodLines final : public GpioLines {
public:
    // Lines are released before the chip is closed, because the line objects belong to the chip.
    // This also cleans up after an open that failed halfway, since only lines obtained so far are
    // in the vectors.
    ~GpiodLines() override {
        for (gpiod_line* line : outputs_) {
            if (line != nullptr) gpiod_line_release(line);
        }
        for (gpiod_line* line : inputs_) {
            if (line != nullptr) gpiod_line_release(line);
        }
        if (chip_ != nullptr) gpiod_chip_close(chip_);
    }

    bool open(const std::string& chip, const std::vector<int>& outputs, const std::vector<int>& inputs,
              std::string* error) {
        chip_ = gpiod_chip_open_lookup(chip.c_str());
        if (chip_ == nullptr) {
            *error = "cannot open GPIO chip '" + chip + "': " + std::strerror(errno) + " (see gpiodetect)";
            return false;
        }
        for (int offset : outputs) {
            gpiod_line* line = nullptr;
            if (offset != kNoGpioLine) {
                // Requested with value 0, so the output is low until the first drive().
                line = request(offset, error, [](gpiod_line* l) { return gpiod_line_request_output(l, kConsumer, 0); });
                if (line == nullptr) return false;
            }
            // Null is stored too, so that later outputs keep their bit positions.
            outputs_.push_back(line);
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            gpiod_line* line = nullptr;
            if (inputs[i] != kNoGpioLine) {
                // Both edges are requested so that a rise and a fall each make the descriptor
                // readable.
                line = request(inputs[i], error,
                               [](gpiod_line* l) { return gpiod_line_request_both_edges_events(l, kConsumer); });
                if (line == nullptr) return false;
                // An input given at index 2 adds 0x04; unassigned lines stay 0 in the mask.
                mask_ = static_cast<std::uint8_t>(mask_ | (1u << i));
            }
            inputs_.push_back(line);
        }
        return true;
    }

    void drive(std::uint8_t status) override {
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            if (outputs_[i] != nullptr) gpiod_line_set_value(outputs_[i], (status >> i) & 1);
        }
    }

    std::uint8_t read() override {
        std::uint8_t lines = 0;
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            // A failed read returns -1, which counts as low here.
            if (inputs_[i] != nullptr && gpiod_line_get_value(inputs_[i]) == 1) {
                lines = static_cast<std::uint8_t>(lines | (1u << i));
            }
        }
        return lines;
    }

    std::uint8_t mask() const override { return mask_; }

    std::vector<int> event_fds() const override {
        std::vector<int> fds;
        for (gpiod_line* line : inputs_) {
            if (line != nullptr) fds.push_back(gpiod_line_event_get_fd(line));
        }
        return fds;
    }

    void consume(int fd) override {
        for (gpiod_line* line : inputs_) {
            if (line == nullptr || gpiod_line_event_get_fd(line) != fd) continue;
            gpiod_line_event event;
            // Takes one event off the queue. Without this the descriptor would stay readable and
            // poll would return at once, again and again; further queued events wake the loop
            // again.
            gpiod_line_event_read(line, &event);
        }
    }

private:
    // `how` makes the actual request and returns 0 on success. The line returned is released by
    // the destructor, once the caller has stored it.
    template <typename Request>
    gpiod_line* request(int offset, std::string* error, Request how) {
        gpiod_line* line = gpiod_chip_get_line(chip_, static_cast<unsigned>(offset));
        if (line == nullptr || how(line) != 0) {
            *error = "cannot use line " + std::to_string(offset) + " of " + gpiod_chip_name(chip_) + ": " +
                     std::strerror(errno);
            return nullptr;
        }
        return line;
    }

    gpiod_chip* chip_ = nullptr;
    std::vector<gpiod_line*> outputs_;
    std::vector<gpiod_line*> inputs_;
    std::uint8_t mask_ = 0;
};

}  // namespace

std::unique_ptr<GpioLines> GpioLines::open(const std::string& chip, const std::vector<int>& outputs,
                                           const std::vector<int>& inputs, std::string* error) {
    auto lines = std::make_unique<GpiodLines>();
    // On failure the unique_ptr destroys the half-opened object, which gives back what it had
    // taken.
    if (!lines->open(chip, outputs, inputs, error)) return nullptr;
    return lines;
}

}  // namespace kestrum::gadget
