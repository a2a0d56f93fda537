// The settings of one run as they were given, on the command line or in a scenario file, and the
// one set of checks that turns them into the run's options, so that a bad value reads the same
// wherever it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Tools/namebuffer-run/MessageText.h"
#include "Tools/namebuffer-run/Options.h"

namespace runner {

// A value that the run cannot take; the message is one line.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One value as it was given, and where, as the start of a message that refuses it.
struct Given {
  std::string text;     // as the option takes it: "0x6F=6"
  std::string context;  // "--cmos 0x6F=6", or "scenario file a.json: cmos.0x6F"
};

// What a number of one setting may be, for its check and its message.
struct NumberKind {
  const char* name;  // "a CMOS index"
  uint64_t max;
};

// `part` of a value as a number of `kind`; a BadValue that starts with `context` when it is not
// one.
uint64_t NumberOf(std::string_view context, std::string_view part, const NumberKind& kind);

// The services --fail may name, as a list for a message.
std::string KnownServices();
// The services whose failing call --fail ...,writes= can make store a value, as a list.
std::string WritingServices();

// The SMM configuration table entries a scenario may name.
const std::vector<std::string>& SmmConfigurationEntryNames();

struct GivenSettings {
  // Where the settings come from, as the start of a message about two of them: empty for the
  // command line.
  std::string origin;

  std::optional<bool> json;
  std::optional<bool> trace;
  std::optional<Given> timeline;  // FILE

  std::vector<Given> faults;  // SERVICE[=STATUS][@N][,writes=VALUE]

  std::vector<Given> cmos;  // INDEX=VALUE
  std::optional<Given> baud_select;
  std::vector<Given> superio;      // LD:REG=VALUE
  std::vector<Given> uarts;        // PORT=STATE
  std::vector<Given> uart_models;  // PORT=16550|16450|16550-early
  std::optional<Given> marker;

  std::optional<Given> print_level;
  std::optional<Given> sink;
  std::optional<Given> breakpoint;

  std::optional<Given> image;  // the image file; an empty text: this tree's
  std::optional<Given> qemu;   // the image file to boot on QEMU's board; an empty text: this tree's
  std::optional<Given> module_path;
  std::optional<Given> pcie_window;
  std::optional<Given> cr4;
  std::optional<Given> image_io;                // trapped|direct
  std::optional<Given> runtime_pool_alignment;  // page|8

  // "default" or "none", or a list a scenario file described HOB by HOB (its reader checked it).
  using HobList = std::variant<Given, emu::HobListSetting>;
  std::optional<HobList> hob_list;
  std::optional<HobList> smm_hob_list;
  std::optional<Given> tsc_frequency_hob;  // HZ or none
  std::optional<bool> end_of_dxe;
  std::optional<Given> pm_timer_start;
  // No option gives it; the scenario file's reader checked the names.
  std::optional<std::vector<std::string>> smm_configuration_table;
  // No option gives them either; the scenario file's reader checked their form.
  std::optional<std::vector<emu::PciFunctionSpec>> pci;
  // Protocol GUIDs installed in the SMM handle database before dispatch (scenario file only).
  std::optional<std::vector<Given>> installed_before_dispatch;

  std::optional<Given> watchdog;    // US
  std::optional<Given> wall_limit;  // SECONDS
  std::optional<bool> leap_polls;
  std::optional<Given> boots;  // N
};

// Checks every value of `given` and sets what they describe in `options`, over what is there
// already, so that settings applied later win. Throws BadValue.
void ApplySettings(const GivenSettings& given, RunOptions& options);

// Once every origin is applied (`file` null when there is none): throws BadValue for a setting
// that the run as it stands cannot apply, so that it is not taken in silence: an image access
// mode or a CR4 value for a target without the emulated image, a frequency HOB when neither HOB
// list is the default one that carries it, a UART part at a port where nothing decodes. The line's
// setting is named where both origins give one, as it is the one that won.
void RefuseWhatCannotApply(const RunOptions& options, const GivenSettings* file,
                           const GivenSettings& line);

}  // namespace runner
