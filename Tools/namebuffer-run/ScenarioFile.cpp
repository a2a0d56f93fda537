// The file is read into the options' own texts, so that every value meets the command line's
// checks; only the forms no option has (HOBs, the SMM table's entries) are checked here.
#include "Tools/namebuffer-run/ScenarioFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

// Last: the firmware kit's headers behind it define IN, OUT, CONST and NULL.
#include "Emulator/Image/InputFile.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HobList.h"
#include "Tools/namebuffer-run/PciScenario.h"

namespace runner {
namespace {

using Json = nlohmann::ordered_json;

// The name also lists the words "guid" and "end", because a message about a bad type has to offer
// every form the key takes. The type and length fields of a HOB header are 16 bits wide, hence
// both limits.
constexpr NumberKind kHobType{"guid, end or a HOB type number", 0xFFFF};
constexpr NumberKind kHobLength{"a HOB length", 0xFFFF};

// A HOB whose HobLength is left to the list builder must fit it: header, name and data, padded to
// eight bytes, in 16 bits.
constexpr size_t kLongestAlignedHob = 0xFFF8;
constexpr size_t kHobHeaderSize = sizeof(EFI_HOB_GENERIC_HEADER);

// The keys a described HOB may hold.
constexpr std::string_view kHobKeys[] = {"type", "name", "data", "length"};

// Where a value stands in the file, for the messages about it.
class Place {
 public:
  Place(const std::string& origin, std::string path) : origin_(origin), path_(std::move(path)) {}

  Place Key(std::string_view key) const { return {origin_, path_ + "." + Printable(key)}; }
  Place Index(size_t index) const { return {origin_, path_ + "[" + std::to_string(index) + "]"}; }
  std::string Context() const { return origin_ + path_; }
  [[noreturn]] void Refuse(const std::string& what) const {
    throw BadValue(Context() + ": " + what);
  }

 private:
  // Held by reference, so the string must outlive each Place made from it; ScenarioSettings uses
  // settings.origin, which lasts for the whole read.
  const std::string& origin_;  // "scenario file a.json: "
  std::string path_;           // "hob_list[2].length"
};

// A number as the option's text: JSON numbers in decimal, strings as they stand.
Given Number(const Json& value, const Place& place) {
  // Unsigned is tested first because the library counts unsigned numbers as integers too, and a
  // value above the signed 64-bit range would not survive get<int64_t>.
  if (value.is_number_unsigned()) {
    return {std::to_string(value.get<uint64_t>()), place.Context()};
  }
  // Only negative numbers get here. They are passed on with their sign, as "-1", for the option's
  // own check to judge. A fraction matches none of the tests and is refused below.
  if (value.is_number_integer()) return {std::to_string(value.get<int64_t>()), place.Context()};
  if (value.is_string()) return {value.get<std::string>(), place.Context()};
  place.Refuse("expected a number or a string, not " + KindOf(value));
}

Given Word(const Json& value, const Place& place) {
  if (!value.is_string()) place.Refuse("expected a string, not " + KindOf(value));
  return {value.get<std::string>(), place.Context()};
}

bool Flag(const Json& value, const Place& place) {
  if (!value.is_boolean()) place.Refuse("expected true or false, not " + KindOf(value));
  return value.get<bool>();
}

const Json& List(const Json& value, const Place& place) {
  if (!value.is_array()) place.Refuse("expected a list, not " + KindOf(value));
  return value;
}

// Checks the kind of value only; `keys` is text for the message, and callers that know a fixed set
// of keys check them on their own.
const Json& Object(const Json& value, const Place& place, std::string_view keys) {
  if (!value.is_object()) {
    place.Refuse("expected an object of " + std::string(keys) + ", not " + KindOf(value));
  }
  return value;
}

// {"KEY": VALUE, ...} as the texts "KEY=VALUE" of a repeatable option, in the file's order.
std::vector<Given> Assignments(const Json& value, const Place& place, std::string_view keys) {
  std::vector<Given> given;
  // Going through the object in file order matters where a later entry wins, as it does for a UART
  // port. {"com1": 9600} becomes the text "com1=9600" with a context ending in "uart.com1", just
  // what --uart would have given.
  for (const auto& [key, entry] : Object(value, place, keys).items()) {
    const Place at = place.Key(key);
    const Given text = Number(entry, at);
    given.push_back({key + "=" + text.text, at.Context()});
  }
  return given;
}

EFI_GUID Guid(const Json& value, const Place& place) {
  const Given text = Word(value, place);
  if (const std::optional<EFI_GUID> guid = emu::GuidFromString(text.text)) return *guid;
  place.Refuse(Quoted(text.text) +
               " is not a GUID (registry form, e.g. 3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA)");
}

// Two hex digits a byte, in memory order.
std::vector<uint8_t> Bytes(const Json& value, const Place& place) {
  const std::string digits = Word(value, place).text;
  // Checked before the digits are read, so that each byte below has both its digits. An empty
  // string is even and gives no bytes.
  if (digits.size() % 2 != 0) {
    place.Refuse(std::to_string(digits.size()) +
                 " hex digits: two a byte, so the count must be even");
  }
  for (size_t at = 0; at < digits.size(); ++at) {
    // The cast is needed because isxdigit is undefined for a negative char, which a byte of 0x80
    // or more can be.
    if (std::isxdigit(static_cast<unsigned char>(digits[at])) == 0) {
      place.Refuse(Quoted(digits.substr(at, 1)) + " at offset " + std::to_string(at) +
                   " is not a hex digit (two a byte, in memory order, no 0x)");
    }
  }
  std::vector<uint8_t> bytes(digits.size() / 2);
  for (size_t byte = 0; byte < bytes.size(); ++byte) {
    // Every character is known to be a hex digit by now, so stoul cannot throw, and two digits
    // never exceed 0xFF. "0A1B" becomes 0x0A, 0x1B.
    bytes[byte] = static_cast<uint8_t>(std::stoul(digits.substr(2 * byte, 2), nullptr, 16));
  }
  return bytes;
}

// {"type": "guid", "name": GUID, "data": HEX, "length": N}, {"type": N, "length": N, "data": HEX}
// or {"type": "end"}; a given "length" is written as HobLength whatever the HOB holds.
emu::HobSpec Hob(const Json& value, const Place& place) {
  const Json& hob = Object(value, place, "type, name, data and length");
  for (const auto& [key, entry] : hob.items()) {
    if (std::find(std::begin(kHobKeys), std::end(kHobKeys), key) == std::end(kHobKeys)) {
      place.Key(key).Refuse("unknown key (a HOB has type, name, data and length)");
    }
  }
  if (!hob.contains("type")) place.Refuse("a HOB needs a type (guid, end or a number)");
  const Json& type = hob["type"];
  const bool guid = type == "guid";
  const bool end = type == "end";
  if (hob.contains("name") && !guid) place.Key("name").Refuse("only a guid HOB has a name");
  if (hob.contains("data") && end) place.Key("data").Refuse("the end-of-list HOB holds no data");
  if (guid && !hob.contains("name")) place.Refuse("a guid HOB needs a name");

  const std::vector<uint8_t> data =
      hob.contains("data") ? Bytes(hob["data"], place.Key("data")) : std::vector<uint8_t>{};
  std::optional<uint16_t> length;
  if (hob.contains("length")) {
    const Given text = Number(hob["length"], place.Key("length"));
    length = static_cast<uint16_t>(NumberOf(text.context, text.text, kHobLength));
  }

  emu::HobSpec described;
  if (guid) {
    described = emu::GuidExtensionHob(Guid(hob["name"], place.Key("name")), data);
  } else if (end) {
    described = emu::EndOfHobList();
  } else {
    const Given text = Number(type, place.Key("type"));
    const auto number = static_cast<uint16_t>(NumberOf(text.context, text.text, kHobType));
    described = length && data.empty() ? emu::HobOfLength(number, *length)
                                       : emu::HobSpec{number, std::nullopt, std::nullopt, data};
  }
  if (length) {
    described.length = length;
  } else {
    const size_t name_size = guid ? sizeof(EFI_GUID) : 0;
    const size_t longest = kLongestAlignedHob - kHobHeaderSize - name_size;
    if (data.size() > longest) {
      place.Key("data").Refuse(std::to_string(data.size()) + " bytes do not fit one HOB (at most " +
                               std::to_string(longest) +
                               " here; give a length to describe a damaged one)");
    }
  }
  return described;
}

// "default", "none", or the list described HOB by HOB.
GivenSettings::HobList HobList(const Json& value, const Place& place) {
  // The word is passed on unchecked, as --hob-list does, so a wrong one meets the same check as on
  // the command line.
  if (value.is_string()) return Word(value, place);
  if (!value.is_array()) {
    place.Refuse("expected \"default\", \"none\" or a list of HOBs, not " + KindOf(value));
  }
  // An empty JSON list is accepted and gives a described list without HOBs, which is a different
  // setting from "none".
  emu::HobListSetting setting{.kind = emu::HobListSetting::Kind::kDescribed, .hobs = {}};
  for (size_t index = 0; index < value.size(); ++index) {
    setting.hobs.push_back(Hob(value[index], place.Index(index)));
  }
  return setting;
}

std::vector<std::string> SmmConfigurationTable(const Json& value, const Place& place) {
  // No option gives these entries, so the names are checked here. Accepted entries keep the file's
  // order, and a name given twice is kept twice.
  const std::vector<std::string>& known = SmmConfigurationEntryNames();
  std::string names;
  for (const std::string& name : known) names += (names.empty() ? "" : ", ") + name;
  std::vector<std::string> entries;
  const Json& list = List(value, place);
  for (size_t index = 0; index < list.size(); ++index) {
    const Given entry = Word(list[index], place.Index(index));
    if (std::find(known.begin(), known.end(), entry.text) == known.end()) {
      place.Index(index).Refuse(Quoted(entry.text) + " is not an entry name (" + names + ")");
    }
    entries.push_back(entry.text);
  }
  return entries;
}

std::optional<Given> Image(const Json& value, const Place& place) {
  if (value.is_boolean()) {
    // true acts like --image without FILE: a setting with an empty path. false acts as if the key
    // were absent, so it does not count as a second target beside QEMU.
    return value.get<bool>() ? std::optional<Given>(Given{"", place.Context()}) : std::nullopt;
  }
  if (!value.is_string()) {
    place.Refuse("expected true, false or an image file, not " + KindOf(value));
  }
  return Word(value, place);
}

using Reader = void (*)(const Json& value, const Place& place, GivenSettings& settings);

struct Key {
  const char* name;
  // A plain function pointer, so the readers in the table must be lambdas without captures; all
  // they need comes in as arguments.
  Reader read;
};

const Key kKeys[] = {
    {"json", [](const Json& v, const Place& p, GivenSettings& s) { s.json = Flag(v, p); }},
    {"trace", [](const Json& v, const Place& p, GivenSettings& s) { s.trace = Flag(v, p); }},
    {"timeline", [](const Json& v, const Place& p, GivenSettings& s) { s.timeline = Word(v, p); }},
    {"fail",
     [](const Json& v, const Place& p, GivenSettings& s) {
       const Json& list = List(v, p);
       for (size_t index = 0; index < list.size(); ++index) {
         s.faults.push_back(Word(list[index], p.Index(index)));
       }
     }},
    {"cmos", [](const Json& v, const Place& p,
                GivenSettings& s) { s.cmos = Assignments(v, p, "INDEX: VALUE"); }},
    {"baud_select",
     [](const Json& v, const Place& p, GivenSettings& s) { s.baud_select = Number(v, p); }},
    {"superio", [](const Json& v, const Place& p,
                   GivenSettings& s) { s.superio = Assignments(v, p, "\"LD:REG\": VALUE"); }},
    {"uart",
     [](const Json& v, const Place& p, GivenSettings& s) {
       // A rate alone may be a JSON number too: "com1": 9600.
       s.uarts = Assignments(v, p, "PORT: STATE");
     }},
    {"uart_model", [](const Json& v, const Place& p,
                      GivenSettings& s) { s.uart_models = Assignments(v, p, "PORT: MODEL"); }},
    {"marker", [](const Json& v, const Place& p, GivenSettings& s) { s.marker = Number(v, p); }},
    {"print_level",
     [](const Json& v, const Place& p, GivenSettings& s) { s.print_level = Number(v, p); }},
    {"sink", [](const Json& v, const Place& p, GivenSettings& s) { s.sink = Number(v, p); }},
    {"breakpoint",
     [](const Json& v, const Place& p, GivenSettings& s) { s.breakpoint = Word(v, p); }},
    {"image", [](const Json& v, const Place& p, GivenSettings& s) { s.image = Image(v, p); }},
    {"qemu", [](const Json& v, const Place& p, GivenSettings& s) { s.qemu = Image(v, p); }},
    {"module", [](const Json& v, const Place& p, GivenSettings& s) { s.module_path = Word(v, p); }},
    {"pcie_window",
     [](const Json& v, const Place& p, GivenSettings& s) { s.pcie_window = Number(v, p); }},
    {"cr4", [](const Json& v, const Place& p, GivenSettings& s) { s.cr4 = Number(v, p); }},
    {"image_io", [](const Json& v, const Place& p, GivenSettings& s) { s.image_io = Word(v, p); }},
    {"runtime_pool_alignment", [](const Json& v, const Place& p,
                                  GivenSettings& s) { s.runtime_pool_alignment = Word(v, p); }},
    {"hob_list",
     [](const Json& v, const Place& p, GivenSettings& s) { s.hob_list = HobList(v, p); }},
    {"smm_hob_list",
     [](const Json& v, const Place& p, GivenSettings& s) { s.smm_hob_list = HobList(v, p); }},
    {"tsc_frequency_hob",
     [](const Json& v, const Place& p, GivenSettings& s) { s.tsc_frequency_hob = Number(v, p); }},
    {"end_of_dxe",
     [](const Json& v, const Place& p, GivenSettings& s) { s.end_of_dxe = Flag(v, p); }},
    {"installed_before_dispatch",
     [](const Json& v, const Place& p, GivenSettings& s) {
       const Json& list = List(v, p);
       std::vector<Given> guids;
       for (size_t index = 0; index < list.size(); ++index) {
         guids.push_back(Word(list[index], p.Index(index)));
       }
       s.installed_before_dispatch = std::move(guids);
     }},
    {"pm_timer_start",
     [](const Json& v, const Place& p, GivenSettings& s) { s.pm_timer_start = Number(v, p); }},
    {"watchdog",
     [](const Json& v, const Place& p, GivenSettings& s) { s.watchdog = Number(v, p); }},
    {"wall_limit",
     [](const Json& v, const Place& p, GivenSettings& s) { s.wall_limit = Number(v, p); }},
    {"leap_polls",
     [](const Json& v, const Place& p, GivenSettings& s) { s.leap_polls = Flag(v, p); }},
    {"boots", [](const Json& v, const Place& p, GivenSettings& s) { s.boots = Number(v, p); }},
    {"smm_configuration_table",
     [](const Json& v, const Place& p, GivenSettings& s) {
       s.smm_configuration_table = SmmConfigurationTable(v, p);
     }},
    {"pci", [](const Json& v, const Place& p,
               GivenSettings& s) { s.pci = PciFunctionsOf(v, p.Context()); }},
};

const std::string& KeyList() {
  static const std::string kList = [] {
    std::string list;
    for (const Key& key : kKeys) list += (list.empty() ? "" : ", ") + std::string(key.name);
    return list;
  }();
  return kList;
}

// A relative file name in a scenario file names a file beside it, so that a file and what it names
// can move together and be booted from any directory. An empty name stands for this tree's image.
void ResolveBeside(const std::filesystem::path& folder, std::optional<Given>& given) {
  if (!given || given->text.empty() || folder.empty()) return;
  const std::filesystem::path named(given->text);
  if (named.is_relative()) given->text = (folder / named).string();
}

// Far deeper than any setting goes (a BAR of a PCI function is four levels down), and shallow
// enough that nothing that walks a value recursively can run out of stack.
constexpr size_t kDeepestNesting = 16;

// Where the parser stands, as the key path of a message: one frame per open object or list.
class ParsePath {
 public:
  explicit ParsePath(const std::string& origin) : origin_(origin) {}

  // What the JSON library reports while it parses; refuses a value nested too deep or a key given
  // twice in one object, which the library would take with the last one winning.
  bool Saw(Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (frames_.size() >= kDeepestNesting) {
          Refuse("nested deeper than " + std::to_string(kDeepestNesting) +
                 " objects and lists; no setting goes that deep");
        }
        frames_.push_back({event == Json::parse_event_t::array_start, 0, "", {}});
        break;
      case Json::parse_event_t::key: {
        Frame& object = frames_.back();
        object.key = parsed.get<std::string>();
        if (std::find(object.keys.begin(), object.keys.end(), object.key) != object.keys.end()) {
          Refuse("the key is given twice in one object; give each once");
        }
        object.keys.push_back(object.key);
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames_.pop_back();
        Completed();
        break;
      case Json::parse_event_t::value:
        Completed();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool list;
    size_t index;     // of the entry being read, in a list
    std::string key;  // being read, in an object
    std::vector<std::string> keys;
  };

  void Completed() {
    if (!frames_.empty() && frames_.back().list) ++frames_.back().index;
  }

  [[noreturn]] void Refuse(const std::string& what) const {
    std::string path;
    for (const Frame& frame : frames_) {
      if (frame.list) {
        path += "[" + std::to_string(frame.index) + "]";
      } else {
        path += (path.empty() ? "" : ".") + Printable(frame.key);
      }
    }
    throw BadValue(origin_ + path + ": " + what);
  }

  const std::string& origin_;
  std::vector<Frame> frames_;
};

// A NUL byte has no place in JSON text, nor after it.
void RefuseNul(const std::string& origin, std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string::npos) return;
  const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
  throw BadValue(origin + "a NUL byte at offset " + std::to_string(nul) + " (line " +
                 std::to_string(line) + "): a scenario file is JSON text and nothing after it");
}

// What the JSON library says is wrong, without its own error numbering.
std::string ParseProblem(const Json::exception& error) {
  const std::string what = error.what();
  // The library's messages begin with a bracketed identifier followed by "] ". Everything up to
  // and including that is dropped; a message without it is returned whole.
  const size_t numbering = what.find("] ");
  return numbering == std::string::npos ? what : what.substr(numbering + 2);
}

// The settings of a parsed file whose messages start with `origin`.
GivenSettings SettingsOf(const Json& file, std::string origin) {
  GivenSettings settings;
  settings.origin = std::move(origin);
  if (!file.is_object()) {
    throw BadValue(settings.origin + "holds " + KindOf(file) + ", not one JSON object");
  }
  for (const auto& [key, value] : file.items()) {
    const Key* found = nullptr;
    for (const Key& known : kKeys) {
      if (key == known.name) found = &known;
    }
    const Place place(settings.origin, Printable(key));
    if (found == nullptr) place.Refuse("unknown key (the keys are " + KeyList() + ")");
    found->read(value, place, settings);
  }
  return settings;
}

}  // namespace

const std::vector<std::string>& ScenarioFileKeys() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const Key& key : kKeys) names.emplace_back(key.name);
    return names;
  }();
  return kNames;
}

const std::vector<std::string>& ScenarioFileKeyPaths() {
  static const std::vector<std::string> kPaths = [] {
    std::vector<std::string> paths = ScenarioFileKeys();
    for (const std::string_view key : kHobKeys) paths.push_back("hob_list[]." + std::string(key));
    for (const std::string_view key : PciFunctionKeys()) {
      paths.push_back("pci[]." + std::string(key));
    }
    for (const std::string_view key : PciBarKeys()) {
      paths.push_back("pci[].bars[]." + std::string(key));
    }
    return paths;
  }();
  return kPaths;
}

GivenSettings ScenarioSettings(const Json& file, std::string_view name) {
  return SettingsOf(file, "scenario file " + ShownPath(name) + ": ");
}

GivenSettings ReadScenarioFile(const std::string& path) {
  const std::string origin = "scenario file " + ShownPath(path) + ": ";
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw BadValue(origin + "cannot be read: it is a directory");
  }
  std::string text;
  try {
    text = emu::ReadInputFile(path, emu::kMostScenarioFileBytes, "scenario file");
  } catch (const emu::InputFileError& error) {
    throw BadValue(origin + "cannot be read: " + error.reason());
  }
  return ScenarioFileSettings(text, path);
}

GivenSettings ScenarioFileSettings(std::string_view text, const std::string& path) {
  const std::string origin = "scenario file " + ShownPath(path) + ": ";
  if (text.size() > emu::kMostScenarioFileBytes) {
    throw BadValue(origin + "cannot be read: " +
                   emu::LargerThanCap(emu::kMostScenarioFileBytes, "scenario file"));
  }
  RefuseNul(origin, text);
  Json file;
  ParsePath at(origin);
  try {
    file = Json::parse(text, [&at](int, Json::parse_event_t event, Json& parsed) {
      return at.Saw(event, parsed);
    });
  } catch (const Json::exception& error) {
    // A syntax error, or a number the library cannot hold (out_of_range: 1e999999).
    throw BadValue(origin + "not JSON: " + ParseProblem(error));
  }
  GivenSettings settings = SettingsOf(file, origin);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (std::optional<Given>* named :
       {&settings.timeline, &settings.image, &settings.qemu, &settings.module_path}) {
    ResolveBeside(folder, *named);
  }
  return settings;
}

}  // namespace runner
