// CMOS memory of the real-time clock.
#include "Emulator/Devices/Cmos.h"

#include <stdexcept>
#include <string>

namespace emu {
namespace {

// The argument can run to 255, while each array has CMOS_SIZE entries, so Set, Get and both
// counters go through this check before indexing.
unsigned Checked(uint8_t index) {
  if (index >= CMOS_SIZE) {
    throw std::out_of_range("CMOS index " + std::to_string(index) + " is beyond 127");
  }
  return index;
}

}  // namespace

void Cmos::Set(uint8_t index, uint8_t value) { bytes_[Checked(index)] = value; }

uint8_t Cmos::Get(uint8_t index) const { return bytes_[Checked(index)]; }

unsigned Cmos::reads(uint8_t index) const { return reads_[Checked(index)]; }

unsigned Cmos::writes(uint8_t index) const { return writes_[Checked(index)]; }

// A written 0x8F selects register 0x0F and leaves the NMI masked.
uint8_t Cmos::SelectRegister(uint8_t written) {
  nmi_masked_ = (written & CMOS_NMI_MASK) != 0;
  const auto index = static_cast<uint8_t>(written & CMOS_INDEX_MASK);
  index_writes_.push_back({index, nmi_masked_});
  return index;
}

// Needs no range check: the index starts at 0 and otherwise comes from SelectRegister, which masks
// it.
uint8_t Cmos::ReadRegister(uint8_t index) {
  ++reads_[index];
  return bytes_[index];
}

void Cmos::WriteRegister(uint8_t index, uint8_t value) {
  ++writes_[index];
  bytes_[index] = value;
}

}  // namespace emu
