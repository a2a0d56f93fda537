// The battery-backed CMOS memory of the PC/AT real-time clock: 128 bytes behind index port 0x70
// and data port 0x71. Bit 7 of the byte written to the index port is the NMI mask, not part of the
// index.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Emulator/Core/Registers.h"
#include "Emulator/Devices/IndexDataPort.h"

namespace emu {

struct CmosIndexWrite {
  uint8_t index;    // the byte written, bit 7 taken out
  bool nmi_masked;  // bit 7 of the byte written
};

class Cmos final : public IndexDataPort {
 public:
  // A boot selects a handful of registers (the baud rate select, the print level's bytes): room
  // for them in one allocation, where growing the record a write at a time would take several.
  Cmos() : IndexDataPort(CMOS_INDEX_PORT, CMOS_DATA_PORT) { index_writes_.reserve(16); }

  // What the scenario leaves in CMOS, and what is there now; both throw std::out_of_range for an
  // index of 128 or more.
  void Set(uint8_t index, uint8_t value);
  uint8_t Get(uint8_t index) const;

  bool nmi_masked() const { return nmi_masked_; }
  // Every index port write, in order.
  const std::vector<CmosIndexWrite>& index_writes() const { return index_writes_; }
  // How often the data port was read or written while `index` was selected.
  unsigned reads(uint8_t index) const;
  unsigned writes(uint8_t index) const;

 protected:
  uint8_t SelectRegister(uint8_t written) override;
  // Port 0x70 is write-only on PC chipsets: the index (and the NMI mask in it) cannot be read.
  bool IndexPortReadable() const override { return false; }
  uint8_t ReadRegister(uint8_t index) override;
  void WriteRegister(uint8_t index, uint8_t value) override;

 private:
  std::array<uint8_t, CMOS_SIZE> bytes_{};
  std::array<unsigned, CMOS_SIZE> reads_{};
  std::array<unsigned, CMOS_SIZE> writes_{};
  bool nmi_masked_ = false;
  std::vector<CmosIndexWrite> index_writes_;
};

}  // namespace emu
