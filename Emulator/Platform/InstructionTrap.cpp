// Decoding the trapped instruction (with the Zydis decoder) and doing its work on the machine, with
// the register results an x86-64 processor would leave (Intel SDM vol. 1, 3.4.1.1: a 32-bit
// destination clears bits 63:32, an 8- or 16-bit one keeps the rest).
#include "Emulator/Platform/InstructionTrap.h"

#include <sys/prctl.h>

#include <cstring>
#include <optional>

namespace emu {
namespace {

// Turns signals raised by the image's privileged instructions and device-window accesses into
// calls on the machine. Interpret sorts each signal by its number, code and instruction address; a
// fault in the image's code goes to EmulateAt, which decodes one instruction, has it carried out
// and then moves RIP past it. Registers are read from and written to the saved context, so results
// take effect when the signal handler returns. A counter read by host code takes two signals,
// linked by host_read_pending_: LetHostReadCounter enables the counter and sets a single step, and
// RearmAfterHostRead answers the trap that follows.
constexpr uint8_t kInt3 = 0xCC;

// The general-purpose register of the saved context that holds `reg` (or a part of it).
std::optional<int> ContextSlot(ZydisRegister reg) {
  // Any part of a register is widened to its 64-bit parent first, so AL, AH, AX and EAX all give
  // REG_RAX. A register without a case here, such as a vector or control register, gives nullopt,
  // and callers decline the instruction.
  switch (ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg)) {
    case ZYDIS_REGISTER_RAX:
      return REG_RAX;
    case ZYDIS_REGISTER_RCX:
      return REG_RCX;
    case ZYDIS_REGISTER_RDX:
      return REG_RDX;
    case ZYDIS_REGISTER_RBX:
      return REG_RBX;
    case ZYDIS_REGISTER_RSP:
      return REG_RSP;
    case ZYDIS_REGISTER_RBP:
      return REG_RBP;
    case ZYDIS_REGISTER_RSI:
      return REG_RSI;
    case ZYDIS_REGISTER_RDI:
      return REG_RDI;
    case ZYDIS_REGISTER_R8:
      return REG_R8;
    case ZYDIS_REGISTER_R9:
      return REG_R9;
    case ZYDIS_REGISTER_R10:
      return REG_R10;
    case ZYDIS_REGISTER_R11:
      return REG_R11;
    case ZYDIS_REGISTER_R12:
      return REG_R12;
    case ZYDIS_REGISTER_R13:
      return REG_R13;
    case ZYDIS_REGISTER_R14:
      return REG_R14;
    case ZYDIS_REGISTER_R15:
      return REG_R15;
    case ZYDIS_REGISTER_RIP:
      return REG_RIP;
    default:
      return std::nullopt;
  }
}

// These four lie in bits 15:8 of their parent, so masking by width alone would pick the low byte
// instead.
bool IsHighByte(ZydisRegister reg) {
  return reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH ||
         reg == ZYDIS_REGISTER_BH;
}

unsigned WidthOf(ZydisRegister reg) {
  return ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, reg);
}

// A shift by 64 is undefined in C++, so full width is answered separately. Width 8 gives 0xFF.
uint64_t Mask(unsigned width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// The result is zero-extended to 64 bits: with RAX = 0x1234, AH reads 0x12 and AL reads 0x34.
std::optional<uint64_t> ReadRegister(const ucontext_t& context, ZydisRegister reg) {
  const std::optional<int> slot = ContextSlot(reg);
  if (!slot) return std::nullopt;
  const auto full = static_cast<uint64_t>(context.uc_mcontext.gregs[*slot]);
  if (IsHighByte(reg)) return (full >> 8) & 0xFF;
  return full & Mask(WidthOf(reg));
}

// Returns false, with the context unchanged, for a register without a slot and for RIP and RSP.
// EmulateAt then leaves RIP where it is, and Interpret goes on to report the fault.
bool WriteRegister(ucontext_t& context, ZydisRegister reg, uint64_t value) {
  const std::optional<int> slot = ContextSlot(reg);
  if (!slot || *slot == REG_RIP || *slot == REG_RSP) return false;
  auto full = static_cast<uint64_t>(context.uc_mcontext.gregs[*slot]);
  const unsigned width = WidthOf(reg);
  if (IsHighByte(reg)) {
    // Only bits 15:8 change: with RAX = 0x1122, writing 0x33 to AH gives 0x3322.
    full = (full & ~uint64_t{0xFF00}) | ((value & 0xFF) << 8);
  } else if (width == 64 || width == 32) {
    full = value & Mask(width);
  } else {
    full = (full & ~Mask(width)) | (value & Mask(width));
  }
  context.uc_mcontext.gregs[*slot] = static_cast<greg_t>(full);
  return true;
}

// Flipping the sign bit and then subtracting it carries it into the higher bits. For 8 bits, 0x80
// becomes 0 and then 0xFFFFFFFFFFFFFF80, while 0x7F becomes 0xFF and then 0x7F again. The width
// must be 1 to 64, or the shift is undefined.
uint64_t SignExtend(uint64_t value, unsigned from_width) {
  const uint64_t sign = uint64_t{1} << (from_width - 1);
  value &= Mask(from_width);
  return (value ^ sign) - sign;
}

// The effective address of a memory operand (no segment override is honoured: the image uses
// none, and FS and GS are the host's).
std::optional<uint64_t> EffectiveAddress(const ZydisDecodedInstruction& instruction,
                                         const ZydisDecodedOperand& operand, uint64_t rip,
                                         const ucontext_t& context) {
  if (operand.mem.segment == ZYDIS_REGISTER_FS || operand.mem.segment == ZYDIS_REGISTER_GS) {
    return std::nullopt;
  }
  // The displacement is signed; as an unsigned number it still adds correctly modulo 2^64, so -8
  // lowers the address by 8.
  uint64_t address = static_cast<uint64_t>(operand.mem.disp.value);
  if (operand.mem.base == ZYDIS_REGISTER_RIP) {
    // A RIP-relative displacement counts from the next instruction: 7 bytes at 0x1000 with
    // displacement 0x20 address 0x1027.
    address += rip + instruction.length;
  } else if (operand.mem.base != ZYDIS_REGISTER_NONE) {
    const std::optional<uint64_t> base = ReadRegister(context, operand.mem.base);
    if (!base) return std::nullopt;
    address += *base;
  }
  if (operand.mem.index != ZYDIS_REGISTER_NONE) {
    const std::optional<uint64_t> index = ReadRegister(context, operand.mem.index);
    if (!index) return std::nullopt;
    address += *index * operand.mem.scale;
  }
  return address;
}

}  // namespace

InstructionTrap::InstructionTrap(Machine& machine, Settings settings)
    : machine_(machine), settings_(std::move(settings)) {
  ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
}

bool InstructionTrap::Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                                FaultReport& fault) {
  const auto rip = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
  // While a host read is pending, SIGTRAP is its single step. This test comes first so that the
  // step is not examined as an INT3.
  if (signal == SIGTRAP && host_read_pending_) return RearmAfterHostRead(context);
  // A trapped RDTSC is a general-protection fault (SI_KERNEL, no address) at an instruction the
  // processor fetched; any other fault outside the image may be at an address without code.
  if (signal == SIGSEGV && info.si_code == SI_KERNEL && !settings_.code.Contains(rip) &&
      LetHostReadCounter(rip, context)) {
    return true;
  }
  // The range test on rip - 1 must come before the read of that byte, which may not be mapped for
  // a trap elsewhere. The saved RIP is already past the INT3, so it needs no change.
  if (signal == SIGTRAP && settings_.code.Contains(rip - 1) &&
      *reinterpret_cast<const uint8_t*>(rip - 1) == kInt3) {
    // INT3 traps after the instruction; a halting breakpoint leaves the boot from in here.
    machine_.Breakpoint();
    return true;
  }
  if (signal == SIGSEGV && settings_.code.Contains(rip) && EmulateAt(rip, context)) return true;
  fault = DescribeFault(signal, info, context);
  // The guard is tested before the code range, so touching it counts as a stack fault whichever
  // code did it. Where no case applies, the kind stays as DescribeFault set it.
  if (signal == SIGSEGV && settings_.stack_guard.Contains(fault.address)) {
    fault.kind = FaultKind::kStack;
  } else if (signal == SIGSEGV && !settings_.code.Contains(rip)) {
    fault.kind = FaultKind::kExecute;
  } else if (signal == SIGSEGV && fault.address == 0 && !fault.bytes.empty()) {
    // A general-protection fault with no address: an instruction user mode may not run and the
    // platform does not emulate.
    fault.kind = FaultKind::kInstruction;
  }
  return false;
}

namespace {

constexpr greg_t kTrapFlag = 0x100;  // EFLAGS.TF: a debug trap after the next instruction

// RDTSC (0F 31) or RDTSCP (0F 01 F9) at `rip`, in code the platform's process runs.
bool ReadsTimeStampCounter(uint64_t rip) {
  // The third byte is looked at only after 0F 01, so nothing beyond a two-byte RDTSC is read.
  const auto* code = reinterpret_cast<const uint8_t*>(rip);
  return code[0] == 0x0F && (code[1] == 0x31 || (code[1] == 0x01 && code[2] == 0xF9));
}

}  // namespace

bool InstructionTrap::LetHostReadCounter(uint64_t rip, ucontext_t& context) {
  if (!ReadsTimeStampCounter(rip)) return false;
  // The counter is enabled before anything else changes, so a failure leaves the context and the
  // pending flag as they were. RIP stays put: resuming runs the same instruction again, which now
  // succeeds and then traps.
  if (prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0) != 0) return false;
  context.uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  host_read_pending_ = true;
  return true;
}

bool InstructionTrap::RearmAfterHostRead(ucontext_t& context) {
  host_read_pending_ = false;
  // The flag must go from the saved context, or each following instruction would trap as well.
  context.uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  return prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) == 0;
}

bool InstructionTrap::EmulateAt(uint64_t rip, ucontext_t& context) {
  ZydisDecodedInstruction instruction;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  // Interpret has checked that rip lies in the code range, so at least 1 byte is available. The
  // limit keeps the decoder from reading past the image's code: 3 bytes before its end, it gets 3.
  const uint64_t available = settings_.code.base + settings_.code.size - rip;
  if (ZYAN_FAILED(ZydisDecoderDecodeFull(
          &decoder_, reinterpret_cast<const void*>(rip),
          std::min<uint64_t>(available, ZYDIS_MAX_INSTRUCTION_LENGTH), &instruction, operands))) {
    return false;
  }
  bool emulated = false;
  switch (instruction.mnemonic) {
    case ZYDIS_MNEMONIC_IN:
    case ZYDIS_MNEMONIC_OUT:
      emulated = EmulatePort(instruction, operands, context);
      break;
    case ZYDIS_MNEMONIC_RDTSC: {
      // The counter is split over two registers, each with its upper half cleared: 0x123456789
      // gives RAX = 0x23456789 and RDX = 1.
      const uint64_t tsc = machine_.ReadTsc();
      context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(tsc & 0xFFFFFFFF);
      context.uc_mcontext.gregs[REG_RDX] = static_cast<greg_t>(tsc >> 32);
      emulated = true;
      break;
    }
    case ZYDIS_MNEMONIC_MOV:
      // Only a MOV from CR4 is answered here. A MOV to CR4 falls through and is declined by
      // EmulateWindowAccess, since neither operand is memory.
      if (operands[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
          operands[1].reg.value == ZYDIS_REGISTER_CR4) {
        emulated = WriteRegister(context, operands[0].reg.value, settings_.cr4);
        break;
      }
      [[fallthrough]];
    case ZYDIS_MNEMONIC_MOVZX:
    case ZYDIS_MNEMONIC_MOVSX:
    case ZYDIS_MNEMONIC_MOVSXD:
      emulated = EmulateWindowAccess(instruction, operands, rip, context);
      break;
    default:
      break;
  }
  if (emulated) context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + instruction.length);
  return emulated;
}

bool InstructionTrap::EmulatePort(const ZydisDecodedInstruction& instruction,
                                  const ZydisDecodedOperand* operands, ucontext_t& context) {
  const bool in = instruction.mnemonic == ZYDIS_MNEMONIC_IN;
  // IN names the data register first and the port second; OUT does the reverse.
  const ZydisDecodedOperand& data = in ? operands[0] : operands[1];
  const ZydisDecodedOperand& port = in ? operands[1] : operands[0];
  if (data.type != ZYDIS_OPERAND_TYPE_REGISTER) return false;
  uint64_t port_number;
  if (port.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
    port_number = port.imm.value.u & 0xFF;
  } else if (port.type == ZYDIS_OPERAND_TYPE_REGISTER && port.reg.value == ZYDIS_REGISTER_DX) {
    port_number = *ReadRegister(context, ZYDIS_REGISTER_DX);
  } else {
    return false;
  }
  // The data register of IN and OUT is AL, AX or EAX, so the width is 8, 16 or 32 and the register
  // has a context slot, which lets the OUT path dereference without a check.
  const unsigned width = WidthOf(data.reg.value);
  if (in) return WriteRegister(context, data.reg.value, machine_.IoRead(port_number, width));
  machine_.IoWrite(port_number, width, *ReadRegister(context, data.reg.value));
  return true;
}

bool InstructionTrap::EmulateWindowAccess(const ZydisDecodedInstruction& instruction,
                                          const ZydisDecodedOperand* operands, uint64_t rip,
                                          ucontext_t& context) {
  const ZydisDecodedOperand& destination = operands[0];
  const ZydisDecodedOperand& source = operands[1];
  if (destination.type == ZYDIS_OPERAND_TYPE_MEMORY) {
    if (instruction.mnemonic != ZYDIS_MNEMONIC_MOV) return false;
    const std::optional<uint64_t> address =
        EffectiveAddress(instruction, destination, rip, context);
    // Zydis gives operand sizes in bits, the unit InWindow expects.
    const unsigned width = destination.size;
    if (!address || !InWindow(*address, width)) return false;
    uint64_t value;
    if (source.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      const std::optional<uint64_t> read = ReadRegister(context, source.reg.value);
      if (!read) return false;
      value = *read;
    } else if (source.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
      value = source.imm.value.u;
    } else {
      return false;
    }
    // The mask drops what lies above the store's width: an immediate held as 64 one bits reaches
    // the device as 0xFFFF in a 16-bit store.
    machine_.MmioWrite(*address, width, value & Mask(width));
    return true;
  }
  if (destination.type != ZYDIS_OPERAND_TYPE_REGISTER || source.type != ZYDIS_OPERAND_TYPE_MEMORY) {
    return false;
  }
  const std::optional<uint64_t> address = EffectiveAddress(instruction, source, rip, context);
  // The width is the memory operand's, not the register's: a MOVZX from a byte into EAX reads 8
  // bits from the device.
  const unsigned width = source.size;
  if (!address || !InWindow(*address, width)) return false;
  uint64_t value = machine_.MmioRead(*address, width);
  if (instruction.mnemonic == ZYDIS_MNEMONIC_MOVSX ||
      instruction.mnemonic == ZYDIS_MNEMONIC_MOVSXD) {
    // Extended to 64 bits here and cut to the destination by WriteRegister: byte 0x80 loaded into
    // EAX gives 0xFFFFFF80.
    value = SignExtend(value, width);
  }
  return WriteRegister(context, destination.reg.value, value);
}

bool InstructionTrap::InWindow(uint64_t address, unsigned width) const {
  for (const AddressRange& window : settings_.windows) {
    // The first and last byte must lie in the same window. In a window of 0x1000 bytes, a 32-bit
    // access at offset 0xFFC fits, while one at 0xFFD ends at 0x1000 and is refused.
    if (window.Contains(address) && window.Contains(address + width / 8 - 1)) return true;
  }
  return false;
}

}  // namespace emu
