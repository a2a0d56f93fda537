// A device that answers behind a BAR of a PCI function: only where and while the configuration
// space routes an access there (the BAR holds the address, decoding is enabled, the function and
// every bridge above it pass it), at the device's own offsets from the BAR's base.
#pragma once

#include <cstdint>

#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Machine/Bus.h"

namespace emu {

class BehindPciBar final : public BusDevice {
 public:
  // `device` decodes from address 0: its registers lie at offsets from the BAR's base.
  BehindPciBar(const PciExpressConfigSpace& pci, const PciFunction& function, unsigned bar,
               Space space, BusDevice& device)
      : pci_(pci), function_(function), bar_(bar), space_(space), device_(device) {}

  bool Claims(uint64_t address) const override {
    if (!pci_.Decodes(function_, bar_, space_, address)) return false;
    return device_.Claims(address - Base());
  }
  // The configuration space moves it, and time does while the function recovers from D3hot.
  bool ClaimsFollowMapping() const override { return false; }
  uint64_t Read(uint64_t address, unsigned width) override {
    return device_.Read(address - Base(), width);
  }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    device_.Write(address - Base(), width, value);
  }
  bool ReadFixedUntilWritten(uint64_t address, unsigned width) const override {
    return !pci_.AnyRecovering() && device_.ReadFixedUntilWritten(address - Base(), width);
  }
  bool DecodingFixedUntilWritten(uint64_t) const override { return !pci_.AnyRecovering(); }

 private:
  uint64_t Base() const { return pci_.BarRangeOf(function_, bar_)->base; }

  const PciExpressConfigSpace& pci_;
  PciFunction function_;
  unsigned bar_;
  Space space_;
  BusDevice& device_;
};

}  // namespace emu
