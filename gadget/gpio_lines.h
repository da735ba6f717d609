// Real lines on a GPIO chip (Linux): the module's outputs drive lines, its input lines read
// lines. One file per back end, chosen by the build: libgpiod, or none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::gadget {

class GpioLines {
public:
    // `outputs`: the offsets outputs 1..4 drive; `inputs`: the offsets read as input lines
    // 0..7 (kNoGpioLine: none). nullptr with why otherwise.
    static std::unique_ptr<GpioLines> open(const std::string& chip, const std::vector<int>& outputs,
                                           const std::vector<int>& inputs, std::string* error);
    virtual ~GpioLines() = default;

    // Drives the output lines: bit i of `status` is output i+1's level.
    virtual void drive(std::uint8_t status) = 0;
    // The input lines read now, and which of the eight lines they are.
    virtual std::uint8_t read() = 0;
    virtual std::uint8_t mask() const = 0;
    // Descriptors that become readable when an input line changes; consume() drains them.
    virtual std::vector<int> event_fds() const = 0;
    virtual void consume(int fd) = 0;
};

}  // namespace kestrum::gadget
