// The command line, read with CLI11; the numbers are taken as text and checked here, so that a
// refusal says which value is wrong and why.
#include "Tools/namebuffer-patch/Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "Emulator/Boot/PciExpressWindowRule.h"

namespace patch {
namespace {

// A value that CLI11 accepted as text but that means nothing; the message is one line.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<uint64_t> WholeNumber(std::string_view digits, int base) {
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  if (digits.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "0x" and hex digits, or decimal digits; nothing else, no sign, at most 64 bits.
uint64_t NumberOf(std::string_view option, std::string_view text) {
  const std::optional<uint64_t> value = text.starts_with("0x") || text.starts_with("0X")
                                            ? WholeNumber(text.substr(2), 16)
                                            : WholeNumber(text, 10);
  if (!value) {
    throw BadValue(std::string(option) + ": \"" + std::string(text) +
                   "\" is not a 64-bit number (decimal, or 0x and hex digits)");
  }
  return *value;
}

// PciExpressLib asserts nothing about its base: it checks only that the address it is given has
// no bit above 28 set, then adds that address to the base. A base that the runner would refuse
// as a window is refused here too, so that a patched image is one the runner can boot: off a
// 256 MiB boundary the bus, device and function bits would not land where an ECAM window decodes
// them, and at 0 or over the platform's memory the window would cover RAM.
uint64_t PciExpressBase(std::string_view text) {
  const uint64_t base = NumberOf("--pcie-base", text);
  if (const std::optional<std::string> problem = emu::PciExpressWindowProblem(base)) {
    throw BadValue("--pcie-base: " + std::string(text) + " " + *problem);
  }
  return base;
}

uint32_t PrintLevel(std::string_view text) {
  const uint64_t level = NumberOf("--print-level-override", text);
  if (level > UINT32_MAX) {
    throw BadValue("--print-level-override: " + std::string(text) +
                   " does not fit the 32 bits of a print level");
  }
  return static_cast<uint32_t>(level);
}

// CLI11 messages may span lines; the contract allows exactly one.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CLI::App app(
      "Changes the settings that the name buffer module keeps in writable data, in a built image, "
      "at the places its link map names.",
      "namebuffer-patch");
  app.footer(
      "Numbers: decimal or 0x and hex digits\nExit status: 0 patched, 1 the output could not be "
      "written, 2 refused (a wrong command line, an image that is not PE32+, or a map that does "
      "not match it); nothing is written unless the status is 0");

  PatchOptions options;
  std::optional<std::string> pcie_base;
  std::optional<std::string> print_level;
  std::optional<std::string> map;
  std::optional<std::string> output;
  const auto keep = [&app](const std::string& name, std::optional<std::string>& text,
                           const std::string& description) {
    return app.add_option_function<std::string>(
        name, [&text](const std::string& value) { text = value; }, description);
  };
  keep("--pcie-base", pcie_base,
       "the base of the PCI Express configuration window (PcdPciExpressBaseAddress), a multiple "
       "of 256 MiB")
      ->type_name("ADDRESS");
  keep("--print-level-override", print_level,
       "the print level that the module uses whatever CMOS says (0: CMOS decides)")
      ->type_name("MASK");
  keep("--map", map, "the link map of the image (default: IMAGE with the extension .map)")
      ->type_name("FILE");
  keep("-o,--output", output, "where to write the patched image (default: IMAGE itself)")
      ->type_name("OUT");
  app.add_flag("--verbose", options.verbose, "print each value before and after")
      ->disable_flag_override();
  std::string image;
  app.add_option("IMAGE", image, "the built image, PE32+")->required();

  try {
    app.parse(argc, argv);
    if (!pcie_base && !print_level) {
      throw BadValue("nothing to change: give --pcie-base, --print-level-override or both");
    }
    if (pcie_base) options.pcie_base = PciExpressBase(*pcie_base);
    if (print_level) options.print_level_override = PrintLevel(*print_level);
  } catch (const CLI::CallForHelp&) {
    return HelpRequest{app.help()};
  } catch (const CLI::ParseError& error) {
    return UsageError{OneLine(std::string(error.what()) + " (see --help)")};
  } catch (const BadValue& error) {
    return UsageError{OneLine(error.what())};
  }

  options.image = image;
  if (map) {
    options.map = *map;
  } else {
    options.map = options.image;
    options.map.replace_extension(".map");
  }
  options.output = output ? std::filesystem::path(*output) : options.image;
  return options;
}

}  // namespace patch
