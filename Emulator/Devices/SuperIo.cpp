// Super I/O configuration registers.
#include "Emulator/Devices/SuperIo.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace emu {

namespace {

uint8_t Checked(uint8_t logical_device) {
  if (logical_device >= SUPER_IO_LOGICAL_DEVICES) SuperIo::ThrowNoSuchDevice(logical_device);
  return logical_device;
}

}  // namespace

void SuperIo::ThrowNoSuchDevice(uint8_t logical_device) {
  throw std::out_of_range("Super I/O logical device " + std::to_string(logical_device) +
                          " does not exist");
}

void SuperIo::SetRegister(uint8_t logical_device, uint8_t reg, uint8_t value) {
  if (reg < SUPER_IO_FIRST_DEVICE_REGISTER) {
    global_[reg] = value;
  } else {
    devices_[Checked(logical_device)][reg] = value;
    DecodeMayHaveMoved(logical_device, reg);
  }
}

void SuperIo::DecodeMayHaveMoved(uint8_t logical_device, uint8_t reg) const {
  if (reg != SUPER_IO_ACTIVATE && reg != SUPER_IO_IO_BASE_HIGH && reg != SUPER_IO_IO_BASE_LOW)
    return;
  for (DecodedBySuperIo* decoder : followers_) {
    if (decoder->logical_device() == logical_device) decoder->FollowSuperIo();
  }
}

void SuperIo::Unfollow(const DecodedBySuperIo* decoder) const { std::erase(followers_, decoder); }

void DecodedBySuperIo::MapOnto(Bus& io) {
  if (bus_ != nullptr) throw std::logic_error("a Super I/O adaptor is mapped onto one bus");
  bus_ = &io;
  mapping_ = io.Map(0, 0, *this);
  FollowSuperIo();
}

void DecodedBySuperIo::FollowSuperIo() {
  decoded_ = DecodedBase();
  if (bus_ == nullptr) return;
  if (!decoded_) {
    bus_->Remap(mapping_, 0, 0);
    return;
  }
  bus_->Remap(mapping_, *decoded_, std::min<uint64_t>(kSpan, kPortSpace - *decoded_));
}

uint8_t SuperIo::GetRegister(uint8_t logical_device, uint8_t reg) const {
  return reg < SUPER_IO_FIRST_DEVICE_REGISTER ? global_[reg] : Device(logical_device)[reg];
}

uint8_t SuperIo::irq(uint8_t logical_device) const {
  return Device(logical_device)[SUPER_IO_INTERRUPT_SELECT] & SUPER_IO_INTERRUPT_LEVEL;
}

bool SuperIo::Decodes(uint16_t port_base, uint8_t logical_device) const {
  return logical_device < SUPER_IO_LOGICAL_DEVICES && active(logical_device) &&
         base(logical_device) == port_base;
}

// A logical device number that names no device leaves its registers floating.
uint8_t SuperIo::ReadRegister(uint8_t index) {
  if (index < SUPER_IO_FIRST_DEVICE_REGISTER) return global_[index];
  const uint8_t selected = selected_logical_device();
  return selected < SUPER_IO_LOGICAL_DEVICES ? devices_[selected][index] : 0xFF;
}

void SuperIo::WriteRegister(uint8_t index, uint8_t value) {
  if (index < SUPER_IO_FIRST_DEVICE_REGISTER) {
    global_[index] = value;
    return;
  }
  const uint8_t selected = selected_logical_device();
  if (selected < SUPER_IO_LOGICAL_DEVICES) {
    devices_[selected][index] = value;
    DecodeMayHaveMoved(selected, index);
  }
}

}  // namespace emu
