// The scenario file's "pci" key: PCI functions beside the platform's own host bridge, each with
// its address, registers at reset, power register and state, BARs and the BAR a 16550 answers at.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Boot/Scenario.h"

namespace runner {

// The functions `value` describes. `place` starts every message ("scenario file a.json: pci");
// throws BadValue, one line naming the key path ("pci[1].registers.0x1000"), for a value of the
// wrong kind, an unknown key, an address that does not parse, two functions at one address, or a
// register offset past 0xFFF.
// The keys a function's object may hold, and those of an entry of its "bars".
std::span<const std::string_view> PciFunctionKeys();
std::span<const std::string_view> PciBarKeys();

// A JSON value as a message names it ("a list", "the string \"abc\""), never the whole of it.
std::string KindOf(const nlohmann::ordered_json& value);

std::vector<emu::PciFunctionSpec> PciFunctionsOf(const nlohmann::ordered_json& value,
                                                 const std::string& place);

}  // namespace runner
