// The table itself. A reason says what the target lacks, so that a reader of a refusal knows the
// setting is not merely unimplemented there.
#include "Emulator/Boot/Targets.h"

#include <ostream>
#include <stdexcept>

namespace emu {
namespace {

constexpr size_t Index(Target target) { return static_cast<size_t>(target); }

// Host, image, qemu.
constexpr SettingRow kSettings[] = {
    {Setting::kHostModule,
     "a host build of the module",
     {"", "", "QEMU boots the image, not a host build"}},
    {Setting::kTrace, "a bus trace", {"", "", "the board does not show its bus accesses"}},
    {Setting::kTimeline, "a timeline", {"", "", "the board keeps no virtual time"}},
    {Setting::kUartState,
     "a UART left by earlier firmware, stuck or absent",
     {"", "", "q35's 16550s are at reset and always decode"}},
    {Setting::kUartModel, "another UART part", {"", "", "q35's UARTs are 16550s with FIFOs"}},
    {Setting::kSuperIo, "a Super I/O register", {"", "", "q35 has no Super I/O"}},
    {Setting::kPlatformMarker,
     "the platform marker",
     {"", "", "register 0xFC of q35's host bridge is the board's own"}},
    {Setting::kPciFunctions, "PCI functions", {"", "", "q35 has its own PCI devices"}},
    {Setting::kPcieWindow,
     "another PCI Express window",
     {"", "", "the guest places q35's window at 0xB0000000"}},
    {Setting::kCr4, "what CR4 reads", {"", "", "the processor's own CR4 is read"}},
    {Setting::kDescribedHobList,
     "a HOB list described HOB by HOB",
     {"", "", "the guest builds the default lists or none, not one described HOB by HOB"}},
    {Setting::kOtherSmmConfigurationEntries,
     "an SMM configuration table entry other than the HOB list's",
     {"", "", "the guest has none"}},
    {Setting::kPmTimerStart, "the PM timer's start", {"", "", "q35's PM timer runs on its own"}},
    {Setting::kInstalledBeforeDispatch, "protocols installed before dispatch", {"", "", ""}},
    {Setting::kLeapPolls, "leaping over polls", {"", "", "the board's time cannot leap"}},
    {Setting::kRepeatedBoots,
     "repeated boots",
     {"", "", "each boot on the board is a QEMU process"}},
};

// Host, image, qemu. The board shows what the guest can read back at the end of a boot; what the
// emulated platform learns by watching each access or counting virtual time is not there. FCR is
// write-only on a 16550: only the emulated part remembers the last value written.
constexpr ReportFieldRow kReportFields[] = {
    {ReportField::kVirtualTime, {true, true, false}},
    {ReportField::kTrace, {true, true, false}},
    {ReportField::kPostCodes, {true, true, false}},
    {ReportField::kSuperIo, {true, true, false}},
    {ReportField::kPciFunctions, {true, true, false}},
    {ReportField::kHobListCache, {true, true, false}},
    {ReportField::kEndOfDxe, {true, true, false}},
    {ReportField::kFcr, {true, true, false}},
    {ReportField::kCallArguments, {true, true, false}},
};

// Each table lists its enum in order, so that a row is found by its value.
constexpr bool InEnumOrder() {
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    if (static_cast<size_t>(kSettings[i].setting) != i) return false;
  }
  for (size_t i = 0; i < std::size(kReportFields); ++i) {
    if (static_cast<size_t>(kReportFields[i].field) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder());
static_assert(std::size(kSettings) == static_cast<size_t>(Setting::kRepeatedBoots) + 1);
static_assert(std::size(kReportFields) == static_cast<size_t>(ReportField::kCallArguments) + 1);

}  // namespace

std::string_view TargetName(Target target) {
  switch (target) {
    case Target::kHost:
      return "host";
    case Target::kImage:
      return "image";
    case Target::kQemu:
      return "qemu";
  }
  throw std::invalid_argument("not a boot target");
}

std::string_view TargetTitle(Target target) {
  return target == Target::kQemu ? "QEMU" : TargetName(target);
}

std::ostream& operator<<(std::ostream& out, Target target) { return out << TargetName(target); }

std::span<const SettingRow> SettingTable() { return kSettings; }
std::span<const ReportFieldRow> ReportFieldTable() { return kReportFields; }

const SettingRow& RowOf(Setting setting) { return kSettings[static_cast<size_t>(setting)]; }

std::string_view WhyNotTaken(Target target, Setting setting) {
  return RowOf(setting).lacks[Index(target)];
}

bool Reports(Target target, ReportField field) {
  return kReportFields[static_cast<size_t>(field)].reported[Index(target)];
}

}  // namespace emu
