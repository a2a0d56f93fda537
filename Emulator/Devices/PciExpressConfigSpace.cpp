// The ECAM window: where each function's 4 KiB lie, the host bridge every board has, and the
// platform marker byte in it.
#include "Emulator/Devices/PciExpressConfigSpace.h"

#include <stdexcept>
#include <string>

namespace emu {
namespace {

constexpr uint32_t kClassHostBridge = 0x060000;  // bridge device, host bridge

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument(why); }

}  // namespace

PciExpressConfigSpace::PciExpressConfigSpace(uint64_t base) : base_(base) {
  if (base % kSegmentWindowSize != 0) Refuse("the ECAM window must lie on a 256 MiB boundary");
  PciFunctionConfig host_bridge;
  host_bridge.vendor_id = kHostBridgeVendorId;
  host_bridge.device_id = kHostBridgeDeviceId;
  host_bridge.class_code = kClassHostBridge;
  AddFunction(kHostBridge, host_bridge);
}

namespace {

void CheckAddress(const PciFunction& function) {
  if (function.device > PCI_MAX_DEVICE || function.function > PCI_MAX_FUNCTION ||
      function.segment >= PciExpressConfigSpace::kSegments) {
    Refuse("no such function in the window: segment " + std::to_string(function.segment) +
           ", device " + std::to_string(function.device) + ", function " +
           std::to_string(function.function));
  }
}

uint64_t WindowOffset(const PciFunction& function, uint16_t reg) {
  return uint64_t{function.segment} << PCI_ECAM_SEGMENT_SHIFT |
         uint64_t{function.bus} << PCI_ECAM_BUS_SHIFT |
         uint64_t{function.device} << PCI_ECAM_DEVICE_SHIFT |
         uint64_t{function.function} << PCI_ECAM_FUNCTION_SHIFT | reg;
}

}  // namespace

void PciExpressConfigSpace::AddFunction(const PciFunction& function,
                                        const PciFunctionConfig& config) {
  CheckAddress(function);
  // Built where it stays: a function's space is two 4 KiB arrays, and every platform adds one.
  auto previous = functions_.extract(function);
  PciConfigFunction& space = functions_.try_emplace(function, config).first->second;
  if (function == kHostBridge) {
    const std::optional<uint8_t> pm = space.power_management_offset();
    if (pm && kPlatformMarkerRegister >= *pm &&
        kPlatformMarkerRegister < *pm + PCI_PM_CAPABILITY_SIZE) {
      functions_.erase(function);
      if (previous) functions_.insert(std::move(previous));
      Refuse("the host bridge's power-management capability covers the platform marker");
    }
    space.SetReadOnlyByte(kPlatformMarkerRegister, marker_);
  }
}

bool PciExpressConfigSpace::HasFunction(const PciFunction& function) const {
  return functions_.contains(function);
}

bool PciExpressConfigSpace::AnyRecovering() const {
  for (const auto& [function, space] : functions_) {
    if (Recovering(space)) return true;
  }
  return false;
}

void PciExpressConfigSpace::SetPlatformMarker(uint8_t value) {
  marker_ = value;
  auto it = functions_.find(kHostBridge);
  if (it != functions_.end()) it->second.SetReadOnlyByte(kPlatformMarkerRegister, value);
}

std::optional<PciExpressConfigSpace::Located> PciExpressConfigSpace::Locate(uint64_t offset) const {
  if (offset >= kWindowSize) return std::nullopt;
  return Located{
      {.bus = static_cast<uint8_t>((offset >> PCI_ECAM_BUS_SHIFT) & PCI_ECAM_BUS_MASK),
       .device = static_cast<uint8_t>((offset >> PCI_ECAM_DEVICE_SHIFT) & PCI_ECAM_DEVICE_MASK),
       .function =
           static_cast<uint8_t>((offset >> PCI_ECAM_FUNCTION_SHIFT) & PCI_ECAM_FUNCTION_MASK),
       .segment = static_cast<uint8_t>(offset >> PCI_ECAM_SEGMENT_SHIFT)},
      static_cast<uint16_t>(offset & PCI_EXPRESS_CONFIG_OFFSET_MASK)};
}

uint8_t PciExpressConfigSpace::ReadWindowByte(uint64_t offset) const {
  const std::optional<Located> at = Locate(offset);
  if (!at || !Reaches(at->function)) return 0xFF;
  auto it = functions_.find(at->function);
  if (it == functions_.end() || Recovering(it->second)) return 0xFF;
  uint8_t value = it->second.ReadByte(at->reg);
  if (at->reg == PCI_HEADER_TYPE) {
    // Every function of a device with more than one function says so.
    for (uint8_t f = 0; f < PCI_FUNCTIONS_PER_DEVICE; ++f) {
      PciFunction sibling = at->function;
      sibling.function = f;
      if (f != at->function.function && functions_.contains(sibling)) {
        value |= PCI_HEADER_TYPE_MULTI_FUNCTION;
        break;
      }
    }
  }
  return value;
}

void PciExpressConfigSpace::WriteWindowByte(uint64_t offset, uint8_t value) {
  const std::optional<Located> at = Locate(offset);
  if (!at || !Reaches(at->function)) return;
  auto it = functions_.find(at->function);
  if (it == functions_.end() || Recovering(it->second)) return;
  it->second.WriteByte(at->reg, value, clock_ != nullptr ? clock_->now_ps() : 0);
}

// Wider accesses are served byte by byte, so a misaligned one (which the machine flags) still
// reads the bytes it covers, even across a function's end.
uint64_t PciExpressConfigSpace::Read(uint64_t address, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    value |= uint64_t{ReadWindowByte(address - base_ + i)} << (8 * i);
  }
  return value;
}

void PciExpressConfigSpace::Write(uint64_t address, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width / 8; ++i) {
    WriteWindowByte(address - base_ + i, static_cast<uint8_t>(value >> (8 * i)));
  }
}

// Sees what software would see through the window, all ones for an unreachable function included,
// while command, bar and pmcsr look at the stored registers whatever the bridges do.
uint64_t PciExpressConfigSpace::ConfigRead(const PciFunction& function, uint16_t reg,
                                           unsigned width) const {
  CheckAddress(function);
  const uint64_t offset = WindowOffset(function, reg);
  uint64_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    value |= uint64_t{ReadWindowByte(offset + i)} << (8 * i);
  }
  return value;
}

const PciConfigFunction& PciExpressConfigSpace::Present(const PciFunction& function) const {
  auto it = functions_.find(function);
  if (it == functions_.end()) throw std::out_of_range("no function there");
  return it->second;
}

uint16_t PciExpressConfigSpace::command(const PciFunction& function) const {
  return static_cast<uint16_t>(Present(function).Register(PCI_HEADER_COMMAND, 16));
}

uint32_t PciExpressConfigSpace::bar(const PciFunction& function, unsigned index) const {
  const PciConfigFunction& space = Present(function);
  if (index >= PCI_MAX_BARS) throw std::out_of_range("BARs are numbered 0 to 5");
  return space.Register(static_cast<uint16_t>(PCI_HEADER_BAR0 + 4 * index), 32);
}

uint16_t PciExpressConfigSpace::pmcsr(const PciFunction& function) const {
  const PciConfigFunction& space = Present(function);
  const std::optional<uint8_t> pm = space.power_management_offset();
  if (!pm) throw std::out_of_range("the function has no power-management capability");
  return static_cast<uint16_t>(space.Register(static_cast<uint16_t>(*pm + PCI_PM_PMCSR), 16));
}

PciConfigFunction& PciExpressConfigSpace::Function(const PciFunction& function) {
  auto it = functions_.find(function);
  if (it == functions_.end()) throw std::out_of_range("no function there");
  return it->second;
}

}  // namespace emu
