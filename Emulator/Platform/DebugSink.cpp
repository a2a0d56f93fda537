// The emulated SMM debug sink protocol.
#include "Emulator/Platform/DebugSink.h"

#include <stdexcept>
#include <type_traits>

#include "Emulator/Core/CoreServices.h"
#include "Emulator/Platform/StackSwitch.h"
#include "Emulator/Services/ReachedOnlyGlobally.h"

namespace emu {

// Fills a protocol table with static functions and keeps the messages passed to them. The table's
// functions take no object argument, so they find the sink through g_debug_sink, which the
// constructors set and the destructor clears. A call made while that pointer is null drops the
// message or answers a mask of 0.
static_assert(std::is_same_v<decltype(&DebugSink::WriteMessage), SMM_DEBUG_SINK_WRITE_MESSAGE>);
static_assert(
    std::is_same_v<decltype(&DebugSink::GetErrorLevelMask), SMM_DEBUG_SINK_GET_ERROR_LEVEL_MASK>);

DebugSink::DebugSink(uint32_t mask, Machine& machine, SMM_DEBUG_SINK_PROTOCOL& storage)
    : mask_(mask), machine_(machine), protocol_(&storage) {
  Fill();
}

// The protocol pointer is taken from the owning pointer, so owned_ has to stay declared before
// protocol_: members are initialised in declaration order.
DebugSink::DebugSink(uint32_t mask, Machine& machine)
    : mask_(mask),
      machine_(machine),
      owned_(std::make_unique<SMM_DEBUG_SINK_PROTOCOL>()),
      protocol_(owned_.get()) {
  Fill();
}

void DebugSink::Fill() {
  // Thrown before the pointer changes, and a constructor that throws runs no destructor, so the
  // sink already live stays registered.
  if (g_debug_sink != nullptr) throw std::logic_error("a debug sink is already live");
  g_debug_sink = this;
  *protocol_ = SMM_DEBUG_SINK_PROTOCOL{};
  protocol_->WriteMessage = &DebugSink::WriteMessage;
  for (VOID*& entry : protocol_->Reserved) {
    entry = reinterpret_cast<VOID*>(&DebugSink::Unused);
  }
  protocol_->GetErrorLevelMask = &DebugSink::GetErrorLevelMask;
}

DebugSink::~DebugSink() { g_debug_sink = nullptr; }

VOID EFIAPI DebugSink::WriteMessage(CHAR8* message, UINTN length) {
  // Before the string is copied: a copy with DF set would run backwards.
  if (CoreClearDirectionFlag()) {
    // The return address is taken here, not in a helper, so that it names the caller of this
    // protocol function.
    LeaveOnDirectionFlag("WriteMessage", reinterpret_cast<uint64_t>(__builtin_return_address(0)));
  }
  if (g_debug_sink == nullptr) return;
  std::string text = message == nullptr ? std::string() : std::string(message);
  g_debug_sink->machine_.log().RecordEvent(
      {g_debug_sink->machine_.clock().now_ps(), "sink_write", text});
  // The text is moved only now, after the event above has used it.
  g_debug_sink->messages_.push_back(
      {std::move(text), length, g_debug_sink->machine_.clock().now_ps()});
}

UINT32 EFIAPI DebugSink::GetErrorLevelMask(UINT8) {
  if (CoreClearDirectionFlag()) {
    LeaveOnDirectionFlag("GetErrorLevelMask",
                         reinterpret_cast<uint64_t>(__builtin_return_address(0)));
  }
  if (g_debug_sink == nullptr) return 0;
  ++g_debug_sink->mask_queries_;
  return g_debug_sink->mask_;
}

EFI_STATUS EFIAPI DebugSink::Unused() { return EFI_UNSUPPORTED; }

}  // namespace emu
