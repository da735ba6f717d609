// GPIO lines in a build without libgpiod.
#include "gpio_lines.h"

namespace kestrum::gadget {

std::unique_ptr<GpioLines> GpioLines::open(const std::string&, const std::vector<int>&, const std::vector<int>&,
                                           std::string* error) {
    *error = "this kestrum-gadget was built without libgpiod: --gpio-chip is not available";
    return nullptr;
}

}  // namespace kestrum::gadget
