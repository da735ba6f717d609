// The module interface's operations on one unit among modules of one product ID (the
// library's kestrum_unit_* calls, an engine's part). The module layer keeps one slot, one open node, per product ID:
// each call selects its unit, searches again when the slot does not hold that unit's node,
// and runs the operation, all under the module lock, so that no other thread's selection
// or call comes between. A product ID's selection (kestrum_select_unit) is as it was after
// the call.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "failure.h"
#include "session.h"
#include "protocol/identity.h"

namespace kestrum::host {

class Units {
public:
    enum class Operation { Init, Output, Request, Reset };
    struct Call {
        Operation operation = Operation::Init;
        std::uint8_t blink_time = 0;                 // Output only
        signed char outputs[4] = {0, 0, 0, 0};        // Output only: out1..out4
    };

    explicit Units(Session& session) : session_(session) {}

    // Runs `call` on the unit of `product_id` with `serial` ("": the first found). Returns
    // the module interface's result; *failure says why when the operation did not succeed.
    int run(ProductId product_id, const std::string& serial, const Call& call, Failure* failure);

    // Drives every output low on each unit an output call may have left driven (since its
    // latest call that drove all four low, or its latest reset), each on its own node.
    void all_low();

private:
    bool holds(ProductId product_id, const std::string& serial);
    void note_outputs(ProductId product_id, const std::string& serial, const Call& call, int result);

    Session& session_;
    // Under the module lock: the unit whose node each product ID's slot holds, as a unit
    // call opened it (serial as the call named it, and the node's path).
    std::map<ProductId, std::pair<std::string, std::string>> opened_;
    std::set<std::pair<ProductId, std::string>> driven_;  // units that may have an output on
};

}  // namespace kestrum::host
