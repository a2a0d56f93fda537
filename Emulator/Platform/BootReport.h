// What one boot left behind, as a person or a script checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Machine/AccessLog.h"

namespace emu {

struct NameBufferState {
  uint64_t address;
  uint64_t end_address;   // the 64-bit word at offset 0
  uint64_t free_address;  // the 64-bit word at offset 8
  bool data_zero;         // the bytes from offset 16 to the end are all 0
};

struct InstalledProtocol {
  std::string guid;  // registry form, upper case
  uint64_t handle;
  uint64_t interface;
};

struct PoolBlock {
  uint32_t type;
  uint64_t size;
  uint64_t address;
};

struct ServiceCallRecord {
  std::string service;
  uint64_t status;
};

struct BootReport {
  std::optional<uint64_t> status;  // empty when the boot did not return
  std::optional<std::string> halted;  // "breakpoint", "dead_loop" or "exception"
  std::string halt_detail;            // e.g. the signal of a processor exception
  std::optional<NameBufferState> name_buffer;
  std::vector<InstalledProtocol> boot_protocols;
  std::vector<InstalledProtocol> smm_protocols;
  std::vector<PoolBlock> boot_pool;
  std::vector<PoolBlock> smm_pool;
  std::vector<ServiceCallRecord> service_calls;
  std::vector<std::string> smm_notifications;  // protocol GUIDs with an active notification
  double time_us = 0.0;
  std::vector<Access> trace;
  std::vector<Event> events;
  std::vector<uint8_t> post_codes;
};

}  // namespace emu
