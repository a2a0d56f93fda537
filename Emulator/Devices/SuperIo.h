// The Super I/O's configuration interface: index port 0x4E and data port 0x4F, with the register
// layout of Plug and Play ISA 1.0a. Registers below 0x30 are the chip's global
// registers (0x07 selects the logical device); registers 0x30 and above belong to the selected
// logical device. The chip needs no key sequence to enter configuration mode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Emulator/Core/Registers.h"
#include "Emulator/Devices/IndexDataPort.h"
#include "Emulator/Machine/Bus.h"

namespace emu {

class DecodedBySuperIo;

class SuperIo final : public IndexDataPort {
 public:
  // Every register starts at 0: all logical devices inactive, base 0, interrupt 0.
  SuperIo() : IndexDataPort(SUPER_IO_INDEX_PORT, SUPER_IO_DATA_PORT) { followers_.reserve(2); }

  // A register as earlier firmware left it. For a global register (below 0x30) the logical
  // device is ignored. Throws std::out_of_range for a logical device of 16 or more.
  void SetRegister(uint8_t logical_device, uint8_t reg, uint8_t value);
  uint8_t GetRegister(uint8_t logical_device, uint8_t reg) const;

  uint8_t selected_logical_device() const { return global_[SUPER_IO_LOGICAL_DEVICE_SELECT]; }
  // Decoding follows bit 0 of the activate register; the other bits are kept but do nothing.
  // Throw std::out_of_range for a logical device of 16 or more.
  bool active(uint8_t logical_device) const {
    return (Device(logical_device)[SUPER_IO_ACTIVATE] & SUPER_IO_ACTIVATE_DECODE) != 0;
  }
  uint16_t base(uint8_t logical_device) const {
    const Registers& device = Device(logical_device);
    return static_cast<uint16_t>(device[SUPER_IO_IO_BASE_HIGH] << 8 | device[SUPER_IO_IO_BASE_LOW]);
  }
  uint8_t irq(uint8_t logical_device) const;  // bits 3:0 of the interrupt select register

  [[noreturn]] static void ThrowNoSuchDevice(uint8_t logical_device);

  // What decodes behind a logical device moves with its activate and I/O base registers: each
  // adaptor is told when those of its device change (by the bus or by SetRegister).
  void Follow(DecodedBySuperIo* decoder) const { followers_.push_back(decoder); }
  void Unfollow(const DecodedBySuperIo* decoder) const;

  // Whether the board decodes `logical_device` at exactly `port_base` right now.
  bool Decodes(uint16_t port_base, uint8_t logical_device) const;

 protected:
  uint8_t ReadRegister(uint8_t index) override;
  void WriteRegister(uint8_t index, uint8_t value) override;

 private:
  using Registers = std::array<uint8_t, 256>;
  // Every bus access asks whether a UART behind a logical device answers: kept inline.
  const Registers& Device(uint8_t logical_device) const {
    if (logical_device >= SUPER_IO_LOGICAL_DEVICES) ThrowNoSuchDevice(logical_device);
    return devices_[logical_device];
  }

  // Tells the followers of `logical_device` when `reg` is one that decides where it decodes.
  void DecodeMayHaveMoved(uint8_t logical_device, uint8_t reg) const;

  Registers global_{};                                         // only 0x00-0x2F are used
  std::array<Registers, SUPER_IO_LOGICAL_DEVICES> devices_{};  // only 0x30-0xFF are used
  // Not the chip's state: the adaptors that follow it, which it does not own (a board has two).
  mutable std::vector<DecodedBySuperIo*> followers_;
};

// A device behind one of the Super I/O's logical devices, e.g. a UART: it answers on its eight
// ports wherever the Super I/O decodes that logical device, at the base its registers 0x60/0x61
// hold, and nowhere while the device is inactive. Nothing else claims those ports then, so reads
// give all ones and writes are lost, as on the real board. The device is wired at `device_base`
// (the base it decodes its register offsets from). The Super I/O and the device are not owned and
// must outlive this adaptor.
class DecodedBySuperIo final : public BusDevice {
 public:
  static constexpr uint64_t kSpan = 8;

  DecodedBySuperIo(const SuperIo& super_io, uint8_t logical_device, uint16_t device_base,
                   BusDevice& device)
      : super_io_(super_io),
        logical_device_(logical_device),
        device_base_(device_base),
        device_(device) {
    super_io_.Follow(this);
    decoded_ = DecodedBase();
  }

  // Maps its eight ports where the Super I/O decodes the logical device now, and moves them
  // whenever the Super I/O's registers move that.
  void MapOnto(Bus& io);
  ~DecodedBySuperIo() override { super_io_.Unfollow(this); }
  DecodedBySuperIo(const DecodedBySuperIo&) = delete;
  DecodedBySuperIo& operator=(const DecodedBySuperIo&) = delete;
  // Takes the base the Super I/O decodes the logical device at now, and puts its mapping there.
  void FollowSuperIo();
  uint8_t logical_device() const { return logical_device_; }

  bool Claims(uint64_t address) const override {
    const std::optional<uint64_t> at = DeviceAddress(address);
    return at && device_.Claims(*at);
  }
  uint64_t Read(uint64_t address, unsigned width) override {
    return device_.Read(*DeviceAddress(address), width);
  }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    device_.Write(*DeviceAddress(address), width, value);
  }
  uint64_t ReadStableUntil(uint64_t address, unsigned width) const override {
    const std::optional<uint64_t> at = DeviceAddress(address);
    if (!at) return kNotStable;
    return device_.ReadStableUntil(*at, width);
  }
  bool ReadFixedUntilWritten(uint64_t address, unsigned width) const override {
    const std::optional<uint64_t> at = DeviceAddress(address);
    return at && device_.ReadFixedUntilWritten(*at, width);
  }

 private:
  static constexpr uint64_t kPortSpace = uint64_t{1} << 16;  // 16-bit port numbers

  // The base the logical device is decoded at now, from the Super I/O's registers; empty while it
  // is not decoded.
  std::optional<uint16_t> DecodedBase() const {
    if (logical_device_ >= SUPER_IO_LOGICAL_DEVICES || !super_io_.active(logical_device_)) {
      return std::nullopt;
    }
    return super_io_.base(logical_device_);
  }
  // Where `address` falls in the device's own ports, while the logical device decodes there.
  // Every access asks, so it reads the base kept by FollowSuperIo, which the Super I/O calls at
  // every change of the registers that decide it.
  std::optional<uint64_t> DeviceAddress(uint64_t address) const {
    if (!decoded_ || address < *decoded_ || address - *decoded_ >= kSpan) return std::nullopt;
    return device_base_ + (address - *decoded_);
  }

  const SuperIo& super_io_;
  uint8_t logical_device_;
  uint16_t device_base_;
  BusDevice& device_;
  std::optional<uint16_t> decoded_;  // DecodedBase as of the last change of the registers
  Bus* bus_ = nullptr;
  size_t mapping_ = 0;
};

}  // namespace emu
