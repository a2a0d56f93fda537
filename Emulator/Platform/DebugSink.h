// An SMM debug sink as another platform module would install it: it answers the mask the
// scenario sets and keeps every message it is handed, with its length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Emulator/Machine/Machine.h"

extern "C" {
#include "Library/SmmDebugSinkLib/SmmDebugSink.h"
}

namespace emu {

class DebugSink {
 public:
  struct Message {
    std::string text;  // the zero-terminated text at the pointer
    uint64_t length;   // the length the caller passed
    uint64_t time_ps;
  };

  // At most one live sink per process: the protocol's functions reach it through a static pointer.
  // The protocol instance is built in `storage`, which the platform takes from SMRAM as the
  // driver that installs a sink would, and which outlives the sink.
  DebugSink(uint32_t mask, Machine& machine, SMM_DEBUG_SINK_PROTOCOL& storage);
  // A sink whose protocol instance lives in host memory, for tests that build no SMRAM.
  DebugSink(uint32_t mask, Machine& machine);
  ~DebugSink();
  DebugSink(const DebugSink&) = delete;
  DebugSink& operator=(const DebugSink&) = delete;

  SMM_DEBUG_SINK_PROTOCOL* protocol() { return protocol_; }
  const std::vector<Message>& messages() const { return messages_; }
  unsigned mask_queries() const { return mask_queries_; }

  // The protocol's entries, reaching the live sink.
  static VOID EFIAPI WriteMessage(CHAR8* message, UINTN length);
  static UINT32 EFIAPI GetErrorLevelMask(UINT8 argument);
  static EFI_STATUS EFIAPI Unused();

 private:
  void Fill();

  uint32_t mask_;
  Machine& machine_;
  std::unique_ptr<SMM_DEBUG_SINK_PROTOCOL> owned_;
  SMM_DEBUG_SINK_PROTOCOL* protocol_;
  std::vector<Message> messages_;
  unsigned mask_queries_ = 0;
};

}  // namespace emu
