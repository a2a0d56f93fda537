// PCI functions read from a scenario file.
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <string_view>

// Last: the firmware kit's headers behind them define IN, OUT, CONST and NULL.
#include "Tools/namebuffer-run/PciScenario.h"
#include "Tools/namebuffer-run/Settings.h"

namespace runner {
namespace {

using Json = nlohmann::ordered_json;

// Each kind pairs the words a refusal uses with the largest number taken. The casts further down
// rely on these limits: 0xFFF fits the uint16_t of a register offset, 3 the uint8_t of a power
// state and 0x80000000 the uint32_t of a BAR size. Raise a limit only together with the field it
// fills.
constexpr NumberKind kRegisterOffset{"a register offset", 0xFFF};
constexpr NumberKind kRegisterValue{"a register value", 0xFFFFFFFF};
constexpr NumberKind kPowerState{"a power state", 3};
constexpr NumberKind kBarIndex{"a BAR index", 5};
constexpr NumberKind kBarSize{"a BAR size", 0x80000000};
constexpr NumberKind kBarValue{"a BAR value", ~uint64_t{0}};

// The keys each object may hold: the reader refuses any other, and the contract's test reads them.
constexpr std::string_view kFunctionKeys[] = {"address",     "registers",     "power_management",
                                              "power_state", "no_soft_reset", "io_decode",
                                              "bars",        "uart"};
constexpr std::string_view kBarKeys[] = {"index", "kind", "size", "value"};

// Being noreturn lets callers such as Number end on a refusal without a return value, and lets the
// lines after a check take it as passed.
[[noreturn]] void Refuse(const std::string& place, const std::string& what) {
  throw BadValue(place + ": " + what);
}

// A number as a JSON number or as a string, decimal or 0x and hex digits.
uint64_t Number(const Json& value, const std::string& place, const NumberKind& kind) {
  // A JSON number becomes text first, so both spellings meet the same range check: 4096 as a
  // register offset is refused just as "0x1000" is. Negative numbers and fractions are not
  // unsigned, so they fall through to the refusal at the end.
  if (value.is_number_unsigned())
    return NumberOf(place, std::to_string(value.get<uint64_t>()), kind);
  if (value.is_string()) return NumberOf(place, value.get<std::string>(), kind);
  Refuse(place, std::string("expected ") + kind.name + " as a number or a string");
}

// Checks the shape before a caller looks up any key. An unknown key is an error rather than
// ignored, since a misspelt "power_sate" would otherwise leave the default in force with no
// message. `what` lists the accepted keys for the reader and must be kept in step with `keys`.
const Json& Object(const Json& value, const std::string& place,
                   std::span<const std::string_view> keys, const char* what) {
  if (!value.is_object()) Refuse(place, std::string("expected an object (") + what + ")");
  for (const auto& [key, entry] : value.items()) {
    bool known = false;
    for (const std::string_view name : keys) known = known || key == name;
    if (!known) Refuse(place + "." + Printable(key), std::string("unknown key (") + what + ")");
  }
  return value;
}

emu::PciFunction Address(const Json& value, const std::string& place) {
  // Static, so the expression is compiled once and not for each function read.
  static const std::regex kAddress(R"(([0-9A-Fa-f]{1,2}):([0-9A-Fa-f]{1,2})\.([0-7]))");
  if (!value.is_string()) {
    Refuse(place, "expected an address bus:device.function in hex (0:1C.0), not " + KindOf(value));
  }
  std::smatch match;
  // The match holds iterators into this string, so it must be a named variable that outlives
  // `match`.
  const std::string text = value.get<std::string>();
  // The pattern bounds the function to 0-7 but lets the device run to FF, hence the second test:
  // "0:1C.0" gives device 28, while "0:20.0" matches the pattern and is refused because 0x20 is
  // past 0x1F. The test runs only after a match, when match[2] holds digits for stoul.
  if (!std::regex_match(text, match, kAddress) || std::stoul(match[2], nullptr, 16) > 0x1F) {
    Refuse(place, Quoted(text) + " is not an address bus:device.function in hex (0:1C.0)");
  }
  return {.bus = static_cast<uint8_t>(std::stoul(match[1], nullptr, 16)),
          .device = static_cast<uint8_t>(std::stoul(match[2], nullptr, 16)),
          .function = static_cast<uint8_t>(std::stoul(match[3], nullptr, 16))};
}

// Writes an address back in the form Address reads, whatever spelling the file used: "00:1c.0" is
// shown as "0:1C.0". The longest valid text, "FF:1F.7", fits the buffer with room to spare.
std::string Named(const emu::PciFunction& function) {
  char text[16];
  std::snprintf(text, sizeof text, "%X:%02X.%X", function.bus, function.device, function.function);
  return text;
}

emu::PciBarSpec Bar(const Json& value, const std::string& place) {
  Object(value, place, kBarKeys, "a BAR has index, kind, size and value");
  emu::PciBarSpec bar;
  // This must come before the lookups below: operator[] on a const JSON object has no defined
  // result for a key that is absent.
  if (!value.contains("index") || !value.contains("kind") || !value.contains("size")) {
    Refuse(place, "a BAR needs an index, a kind and a size");
  }
  bar.index = static_cast<unsigned>(Number(value["index"], place + ".index", kBarIndex));
  const Json& kind = value["kind"];
  if (!kind.is_string()) {
    Refuse(place + ".kind", "expected a BAR kind (io, memory, memory64), not " + KindOf(kind));
  }
  const std::string kind_text = kind.get<std::string>();
  if (kind_text == "io") {
    bar.kind = emu::PciBarSpec::Kind::kIo;
  } else if (kind_text == "memory") {
    bar.kind = emu::PciBarSpec::Kind::kMemory;
  } else if (kind_text == "memory64") {
    bar.kind = emu::PciBarSpec::Kind::kMemory64;
  } else {
    Refuse(place + ".kind", Quoted(kind_text) + " is not a BAR kind (io, memory, memory64)");
  }
  // The limit of kBarSize is what keeps this narrowing from losing bits.
  bar.size = static_cast<uint32_t>(Number(value["size"], place + ".size", kBarSize));
  // Optional: without the key, the BAR keeps the value PciBarSpec starts with.
  if (value.contains("value")) bar.value = Number(value["value"], place + ".value", kBarValue);
  return bar;
}

// Only the address is required. Each other key is read when present and otherwise leaves the field
// as PciFunctionSpec initialises it, so an omitted key means that default and not zero.
emu::PciFunctionSpec Function(const Json& value, const std::string& place) {
  Object(value, place, kFunctionKeys,
         "a PCI function has address, registers, power_management, power_state, no_soft_reset, "
         "io_decode, bars and uart");
  if (!value.contains("address")) Refuse(place, "a PCI function needs an address");
  emu::PciFunctionSpec function;
  function.address = Address(value["address"], place + ".address");
  if (value.contains("registers")) {
    const std::string at = place + ".registers";
    if (!value["registers"].is_object()) Refuse(at, "expected an object of \"OFFSET\": VALUE");
    for (const auto& [key, entry] : value["registers"].items()) {
      const std::string named = at + "." + Printable(key);
      // JSON keys are text, so the offset goes straight to NumberOf; "64" and "0x40" name the same
      // register.
      const auto reg = static_cast<uint16_t>(NumberOf(named, key, kRegisterOffset));
      function.registers[reg] = static_cast<uint32_t>(Number(entry, named, kRegisterValue));
    }
  }
  if (value.contains("power_management")) {
    // The value is itself an offset in configuration space, so it shares the limit and the wording
    // of a register offset.
    function.power_management = static_cast<uint16_t>(
        Number(value["power_management"], place + ".power_management", kRegisterOffset));
  }
  if (value.contains("power_state")) {
    function.power_state =
        static_cast<uint8_t>(Number(value["power_state"], place + ".power_state", kPowerState));
  }
  if (value.contains("no_soft_reset")) {
    // Tested here because get<bool>() on another type throws the JSON library's own exception,
    // which would not name the key path.
    if (!value["no_soft_reset"].is_boolean())
      Refuse(place + ".no_soft_reset", "expected true or false");
    function.no_soft_reset = value["no_soft_reset"].get<bool>();
  }
  if (value.contains("io_decode")) {
    const Json& decode = value["io_decode"];
    // The type test stands first so that get<unsigned>() is not reached for a string. Unlike the
    // fields read through Number, this one takes no text: "16" in quotes is refused.
    if (!decode.is_number_unsigned() ||
        (decode.get<unsigned>() != 16 && decode.get<unsigned>() != 32)) {
      Refuse(place + ".io_decode", "expected 16 or 32");
    }
    function.io_decode = decode.get<unsigned>();
  }
  if (value.contains("bars")) {
    const Json& bars = value["bars"];
    if (!bars.is_array()) Refuse(place + ".bars", "expected a list of BARs");
    // The index goes into the place, so a fault in the first BAR of the second function reads
    // "pci[1].bars[0].size".
    for (size_t index = 0; index < bars.size(); ++index) {
      function.bars.push_back(Bar(bars[index], place + ".bars[" + std::to_string(index) + "]"));
    }
  }
  if (value.contains("uart")) {
    // This number selects a BAR, hence the same limit of 5 as a BAR's own index.
    function.uart = static_cast<unsigned>(Number(value["uart"], place + ".uart", kBarIndex));
  }
  return function;
}

}  // namespace

// Both spans view arrays that last as long as the program, so callers may keep them.
std::span<const std::string_view> PciFunctionKeys() { return kFunctionKeys; }
std::span<const std::string_view> PciBarKeys() { return kBarKeys; }

// Scalars are shown with their value, lists and objects by kind alone, which keeps a message to
// one short line. How the number was written decides its name: 1000 is "the number 1000", but 1e3
// is parsed as floating point and becomes "the fraction 1000.0".
std::string KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_float:
      return "the fraction " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "the number " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::string:
      return "the string " + Quoted(value.get<std::string>());
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a " + std::string(value.type_name());
  }
}

// Returns the functions in the file's order. The first bad entry throws, so a caller never
// receives part of a list.
std::vector<emu::PciFunctionSpec> PciFunctionsOf(const Json& value, const std::string& place) {
  if (!value.is_array()) Refuse(place, "expected a list of PCI functions");
  std::vector<emu::PciFunctionSpec> functions;
  std::map<emu::PciFunction, size_t> seen;
  for (size_t index = 0; index < value.size(); ++index) {
    const std::string at = place + "[" + std::to_string(index) + "]";
    emu::PciFunctionSpec function = Function(value[index], at);
    // emplace leaves an existing entry alone and returns it, which supplies the index of the first
    // description. With entries 0 and 2 both at 0:1C.0, the message is "pci[2].address: 0:1C.0 is
    // described twice (first as entry 0)". Parsed addresses are compared, so "00:1c.0" and
    // "0:1C.0" collide too.
    const auto [earlier, inserted] = seen.emplace(function.address, index);
    if (!inserted) {
      Refuse(at + ".address", Named(function.address) + " is described twice (first as entry " +
                                  std::to_string(earlier->second) + ")");
    }
    functions.push_back(std::move(function));
  }
  return functions;
}

}  // namespace runner
