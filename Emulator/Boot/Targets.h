// What each boot target (the host build, the image, the image on QEMU's q35 board) can take and
// report: the one table that the runner's refusals, the QEMU guest's scenario checks and the
// report writers read, so that a target's reach is said once.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <span>
#include <string_view>

namespace emu {

// Which build of the module boots, and where: the host build (a shared object linked to the
// emulated machine), the PE32+ image run natively on the emulated platform with its privileged
// instructions trapped, or the image on QEMU's q35 board through our ring-0 guest.
enum class Target { kHost, kImage, kQemu };
inline constexpr size_t kTargetCount = 3;

// "host", "image", "qemu": as reports and scenario files write it.
std::string_view TargetName(Target target);
// "host", "image", "QEMU": as a sentence names it ("the QEMU target").
std::string_view TargetTitle(Target target);
// Its name, for a test's or a log's message.
std::ostream& operator<<(std::ostream& out, Target target);

// The settings of a boot that not every target can take, in the order a refusal looks at them.
enum class Setting {
  kHostModule,                    // a host build of the module to boot
  kTrace,                         // every bus access recorded
  kTimeline,                      // the boot drawn on the virtual clock
  kUartState,                     // a UART left by earlier firmware, stuck or absent
  kUartModel,                     // a UART part other than a 16550 with FIFOs
  kSuperIo,                       // Super I/O registers before the boot
  kPlatformMarker,                // register 0xFC of the host bridge
  kPciFunctions,                  // PCI functions beside the host bridge
  kPcieWindow,                    // another PCI Express configuration window
  kCr4,                           // what a read of CR4 answers
  kDescribedHobList,              // a HOB list described HOB by HOB
  kOtherSmmConfigurationEntries,  // SMM configuration table entries other than the HOB list's
  kPmTimerStart,                  // the ACPI PM timer's count at the entry
  kInstalledBeforeDispatch,       // protocols another driver installed before dispatch
  kLeapPolls,                     // virtual time leaping over a status poll
  kRepeatedBoots,                 // many boots in one process
};

// What a report holds that not every target can give. A field a target cannot give is null in
// its report, not the zeros of the report's types, so that a script never takes it for a fact.
enum class ReportField {
  kVirtualTime,    // the boot's time and each call's and event's
  kTrace,          // the bus accesses
  kPostCodes,      // the progress codes
  kSuperIo,        // the Super I/O's two serial devices
  kPciFunctions,   // the scenario's PCI functions after the run
  kHobListCache,   // the module's HOB list cache
  kEndOfDxe,       // what the End-of-DXE notifications did
  kFcr,            // each port's last FCR written
  kCallArguments,  // what each service call was given
};

struct SettingRow {
  Setting setting;
  std::string_view what;  // as a refusal names it: "a Super I/O register"
  // Why each target cannot take it, by Target; empty where the target can.
  std::array<std::string_view, kTargetCount> lacks;
};

struct ReportFieldRow {
  ReportField field;
  std::array<bool, kTargetCount> reported;  // by Target
};

// Every setting a target may lack, in Setting's order.
std::span<const SettingRow> SettingTable();
std::span<const ReportFieldRow> ReportFieldTable();

// Why `target` cannot take `setting`; empty when it can.
std::string_view WhyNotTaken(Target target, Setting setting);
const SettingRow& RowOf(Setting setting);

// Whether a report of `target` holds `field`, or leaves it null.
bool Reports(Target target, ReportField field);

}  // namespace emu
