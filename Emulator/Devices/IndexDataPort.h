// An index/data register pair: a byte written to the index port selects a register, and the data
// port reads or writes the selected register. The CMOS of the real-time clock (0x70/0x71) and the
// Super I/O configuration ports (0x4E/0x4F) are both built this way.
#pragma once

#include <cstdint>

#include "Emulator/Machine/Bus.h"

namespace emu {

class IndexDataPort : public BusDevice {
 public:
  uint16_t index_port() const { return index_port_; }
  uint16_t data_port() const { return data_port_; }
  // The register the index port currently selects.
  uint8_t index() const { return index_; }

  // Maps the two ports, one byte each, onto an I/O bus.
  void MapOnto(Bus& io) {
    io.Map(index_port_, 1, *this);
    io.Map(data_port_, 1, *this);
  }

  // A wider access is taken apart into bytes at ascending ports, as the processor's I/O cycles
  // reach an 8-bit device: a 16-bit write to the index port writes the index and then the data.
  // Bytes that fall on neither port read all ones and are dropped.
  uint64_t Read(uint64_t address, unsigned width) final {
    uint64_t value = 0;
    for (unsigned i = 0; i < width / 8; ++i) {
      value |= uint64_t{ReadByte(address + i)} << (8 * i);
    }
    return value;
  }

  void Write(uint64_t address, unsigned width, uint64_t value) final {
    for (unsigned i = 0; i < width / 8; ++i) {
      WriteByte(address + i, static_cast<uint8_t>(value >> (8 * i)));
    }
  }

 protected:
  IndexDataPort(uint16_t index_port, uint16_t data_port)
      : index_port_(index_port), data_port_(data_port) {}

  // The register that a byte written to the index port selects; a device that keeps other state
  // in the index byte (the CMOS's NMI mask) takes it out here.
  virtual uint8_t SelectRegister(uint8_t written) { return written; }
  // Whether a read of the index port gives the index back; where it is write-only, the read
  // reaches nothing that drives the bus and gives all ones.
  virtual bool IndexPortReadable() const { return true; }
  virtual uint8_t ReadRegister(uint8_t index) = 0;
  virtual void WriteRegister(uint8_t index, uint8_t value) = 0;

 private:
  uint8_t ReadByte(uint64_t port) {
    if (port == index_port_) return IndexPortReadable() ? index_ : 0xFF;
    if (port == data_port_) return ReadRegister(index_);
    return 0xFF;
  }

  void WriteByte(uint64_t port, uint8_t value) {
    if (port == index_port_) {
      index_ = SelectRegister(value);
    } else if (port == data_port_) {
      WriteRegister(index_, value);
    }
  }

  uint16_t index_port_;
  uint16_t data_port_;
  uint8_t index_ = 0;
};

}  // namespace emu
