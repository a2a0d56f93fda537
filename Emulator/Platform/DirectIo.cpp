// Routing the image's lowest access routines to the machine through jumps and stubs.
#include "Emulator/Platform/DirectIo.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Uefi.h>

#include "Emulator/Core/Board.h"
#include "Emulator/Platform/BootExit.h"
#include "Emulator/Services/ReachedOnlyGlobally.h"

namespace emu {
namespace {

// Redirects the image's lowest access routines to the machine by overwriting their first bytes
// with a jump. Control goes from the routine to a small stub, from there to a static function
// here, and through g_direct_io to the active object's method. The two hops are needed because the
// five-byte jump reaches only 2 GiB either way, while the stub can load a full 64-bit address.
// Activate has to come before the image runs, as a stub called with no active object aborts the
// process.
constexpr size_t kJumpSize = 5;   // E9 rel32
// The two instructions take 10 and 2 bytes; the other 4 are filled with INT3.
constexpr size_t kStubSize = 16;  // movabs rax, imm64; jmp rax; padded

DirectIo& Current() {
  if (g_direct_io == nullptr) std::abort();  // a stub ran outside a boot: nothing to answer it
  return *g_direct_io;
}

UINT64 EFIAPI PortReadStub(UINTN port, UINT8 width) { return Current().PortRead(port, width); }
VOID EFIAPI PortWriteStub(UINTN port, UINT8 width, UINT64 value) {
  Current().PortWrite(port, width, value);
}
UINT64 EFIAPI MemoryReadStub(UINTN address, UINT8 width) {
  return Current().MemoryRead(address, width);
}
VOID EFIAPI MemoryWriteStub(UINTN address, UINT8 width, UINT64 value) {
  Current().MemoryWrite(address, width, value);
}
UINT64 EFIAPI ReadTscStub() { return Current().ReadTsc(); }

struct Target {
  const char* name;
  uint64_t function;
};

// The order matters for stub placement: slots are handed out in this order to the routines that
// qualify.
const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"InternalIoLibPortRead", reinterpret_cast<uint64_t>(&PortReadStub)},
      {"InternalIoLibPortWrite", reinterpret_cast<uint64_t>(&PortWriteStub)},
      {"InternalIoLibMemoryRead", reinterpret_cast<uint64_t>(&MemoryReadStub)},
      {"InternalIoLibMemoryWrite", reinterpret_cast<uint64_t>(&MemoryWriteStub)},
      {"AsmReadTsc", reinterpret_cast<uint64_t>(&ReadTscStub)},
  };
  return targets;
}

// The IoLib routines take widths of 8, 16 and 32 bits for ports, anything else meaning 32, and
// of 8 to 64 bits for memory, anything else meaning 64 (see the kit's IoLibX64).
unsigned PortWidth(uint8_t width) { return width == 8 || width == 16 ? width : 32; }
unsigned MemoryWidth(uint8_t width) {
  return width == 8 || width == 16 || width == 32 ? width : 64;
}
// Shifting a 64-bit value by 64 is undefined, hence the separate case. A width of 8 gives 0xFF.
uint64_t Mask(unsigned width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

}  // namespace

DirectIo::DirectIo(Machine& machine, Settings settings, const PlacedImage& image,
                   const pe::LinkMap& map, void* stub_page, bool already_patched)
    : machine_(machine), settings_(std::move(settings)) {
  auto* stubs = static_cast<uint8_t*>(stub_page);
  size_t used = 0;
  for (const Target& target : Targets()) {
    const std::vector<pe::MapSymbol> found = map.Find(target.name);
    // A name found twice leaves it open which routine is meant, so it is skipped like a name not
    // found.
    if (found.size() != 1) continue;
    const std::optional<uint64_t> next = map.NextAddressAbove(found.front().address);
    // If the next symbol starts 3 bytes on, a five-byte jump would overwrite the first 2 bytes of
    // whatever lies there.
    if (next && *next - found.front().address < kJumpSize) continue;
    // Bounded whatever the map says (the map is checked against the image before it gets here).
    if (found.front().address < image.preferred_base()) continue;
    const uint64_t rva = found.front().address - image.preferred_base();
    // Compared by subtraction so that a huge rva cannot wrap round. In an image of 0x1000 bytes,
    // rva 0xFFC leaves 4 bytes, too few for the jump.
    if (rva > image.size() || kJumpSize > image.size() - rva || !image.InCode(image.base() + rva)) {
      continue;
    }
    uint8_t* stub = stubs + used;
    used += kStubSize;
    auto* routine = reinterpret_cast<uint8_t*>(image.base() + rva);
    // Recorded even when the code is already patched, because Routes and Fault look routines up
    // here.
    entries_.emplace_back(target.name, reinterpret_cast<uint64_t>(routine));
    if (already_patched) continue;
    stub[0] = 0x48;  // movabs rax, imm64
    stub[1] = 0xB8;
    std::memcpy(stub + 2, &target.function, sizeof target.function);
    stub[10] = 0xFF;  // jmp rax
    stub[11] = 0xE0;
    std::memset(stub + 12, 0xCC, kStubSize - 12);
    // The processor counts the displacement from the end of the jump: a routine at 0x1000 and a
    // stub at 0x3000 give 0x3000 - 0x1005 = 0x1FFB.
    const int64_t displacement =
        reinterpret_cast<int64_t>(stub) - reinterpret_cast<int64_t>(routine + kJumpSize);
    if (displacement < INT32_MIN || displacement > INT32_MAX) {
      throw std::invalid_argument("the direct-access stubs lie out of a jump's reach");
    }
    const auto rel32 = static_cast<int32_t>(displacement);
    routine[0] = 0xE9;
    std::memcpy(routine + 1, &rel32, sizeof rel32);
  }
  // Done once the last stub is written, since the page loses write access here.
  if (!already_patched && mprotect(stub_page, BOARD_PAGE_SIZE, PROT_READ | PROT_EXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "making the direct-access stubs run");
  }
}

DirectIo::~DirectIo() { Deactivate(); }

void DirectIo::Activate() { g_direct_io = this; }

void DirectIo::Deactivate() {
  // Another object may have been activated since; destroying this one must not disconnect it.
  if (g_direct_io == this) g_direct_io = nullptr;
}

uint64_t DirectIo::PortRead(uint64_t port, uint8_t width) {
  const unsigned bits = PortWidth(width);
  // Port numbers have 16 bits, so 0x103F8 reaches port 0x3F8.
  return machine_.IoRead(port & 0xFFFF, bits) & Mask(bits);
}

void DirectIo::PortWrite(uint64_t port, uint8_t width, uint64_t value) {
  const unsigned bits = PortWidth(width);
  machine_.IoWrite(port & 0xFFFF, bits, value & Mask(bits));
}

uint64_t DirectIo::MemoryRead(uint64_t address, uint8_t width) {
  const unsigned bits = MemoryWidth(width);
  // Windows are tested before memory, so an address listed in both goes to the machine. An access
  // in neither ends the boot through Fault.
  if (InWindow(address, bits)) return machine_.MmioRead(address, bits) & Mask(bits);
  if (!InMemory(address, bits)) Fault("InternalIoLibMemoryRead", address);
  // Starting from zero makes narrow reads zero-extended: an 8-bit read fills just the lowest byte.
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const void*>(address), bits / 8);
  return value;
}

void DirectIo::MemoryWrite(uint64_t address, uint8_t width, uint64_t value) {
  const unsigned bits = MemoryWidth(width);
  if (InWindow(address, bits)) {
    machine_.MmioWrite(address, bits, value & Mask(bits));
    return;
  }
  if (!InMemory(address, bits)) Fault("InternalIoLibMemoryWrite", address);
  std::memcpy(reinterpret_cast<void*>(address), &value, bits / 8);
}

uint64_t DirectIo::ReadTsc() { return machine_.ReadTsc(); }

bool DirectIo::Routes(std::string_view routine) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [routine](const auto& entry) { return entry.first == routine; });
}

bool DirectIo::InWindow(uint64_t address, unsigned width) const {
  for (const AddressRange& window : settings_.windows) {
    // The first and last bytes must lie in the same window. A 32-bit access at 0x1FFE tests 0x1FFE
    // and 0x2001, so a window ending at 0x1FFF does not take it.
    if (window.Contains(address) && window.Contains(address + width / 8 - 1)) return true;
  }
  return false;
}

bool DirectIo::InMemory(uint64_t address, unsigned width) const {
  for (const AddressRange& range : settings_.memory) {
    if (range.Contains(address) && range.Contains(address + width / 8 - 1)) return true;
  }
  return false;
}

void DirectIo::Fault(const char* routine, uint64_t address) {
  FaultReport fault;
  fault.kind = FaultKind::kAccess;
  fault.address = address;
  for (const auto& [name, entry] : entries_) {
    // Reports the routine's own address in the image, not that of the stub or of this code.
    if (name == routine) fault.rip = entry;
  }
  BootExit::LeaveWithFault(fault);
  std::abort();  // no boot was running: a stub cannot have been called
}

}  // namespace emu
