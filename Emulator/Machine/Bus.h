// An address space (I/O ports or memory) that routes each access to the device model that claims
// it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace emu {

enum class Space { kIo, kMmio };

// What ReadStableUntil answers for a read that answers the same however long one waits.
inline constexpr uint64_t kStableForever = UINT64_MAX;
// What ReadStableUntil answers when the next read may answer otherwise; any time at or before now
// says the same. A plain time rather than an optional one: it comes back in a register, where an
// optional went through the stack on every read of a polled port and stalled the load.
inline constexpr uint64_t kNotStable = 0;

// A device model on a bus. Addresses passed in are absolute bus addresses; width is in bits
// (8, 16, 32 or 64).
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  // Whether the device answers at `address` right now; a device whose decoding depends on its
  // own or another device's state (a UART behind a Super I/O) overrides this.
  virtual bool Claims(uint64_t address) const {
    (void)address;
    return true;
  }
  // Whether Claims answers the same at each address for as long as every mapping on the bus stays
  // where it is: the bus then keeps the routes it found through this device. A device whose
  // decoding follows registers its mapping does not (a BAR, a command register, a function still
  // recovering from D3hot) answers false and is asked again at every access.
  virtual bool ClaimsFollowMapping() const { return true; }
  virtual uint64_t Read(uint64_t address, unsigned width) = 0;
  // Right after a read at `address`: the time, in picoseconds, before which another read there
  // would answer the same (a status register waiting on a timed event), when the device knows
  // one, kStableForever when no time would change it (a transmitter that never empties), else
  // kNotStable (or any time not after now). Machines that leap over polls move their clock to a
  // time ahead, or past the watchdog for ever.
  virtual uint64_t ReadStableUntil(uint64_t address, unsigned width) const {
    (void)address;
    (void)width;
    return kNotStable;
  }
  // Right after a read at `address`: whether another read there answers the same until something
  // is written (to any device, as a write may move what decodes here), however much time passes.
  // Weaker than kStableForever, which says that the read is a wait that cannot end: this says
  // nothing of whether the code waits, so machines that leap over polls leap only once the same
  // read repeats (see Machine).
  virtual bool ReadFixedUntilWritten(uint64_t address, unsigned width) const {
    (void)address;
    (void)width;
    return false;
  }
  // Whether what this device claims at `address` can change only through a write; false for a
  // device whose decoding waits on time (a PCI function recovering from D3hot decodes nothing
  // until it has recovered).
  virtual bool DecodingFixedUntilWritten(uint64_t address) const {
    (void)address;
    return true;
  }
  virtual void Write(uint64_t address, unsigned width, uint64_t value) = 0;
};

class Bus {
 public:
  struct Range {
    uint64_t base;
    uint64_t size;
    BusDevice* device;
    bool claims_follow_mapping;  // the device's ClaimsFollowMapping, asked once when mapped
  };

  // A board maps about ten devices on each bus.
  Bus() { ranges_.reserve(16); }

  // Maps [base, base + size) to `device`; later mappings take precedence over earlier ones.
  // Returns the mapping's number, for Remap.
  size_t Map(uint64_t base, uint64_t size, BusDevice& device) {
    ranges_.push_back({base, size, &device, device.ClaimsFollowMapping()});
    DecodingChanged();
    return ranges_.size() - 1;
  }
  // Moves mapping `number` to [base, base + size), nowhere for a size of 0, keeping its
  // precedence: for a device whose ports are where another device's registers say.
  void Remap(size_t number, uint64_t base, uint64_t size) {
    Range& range = ranges_.at(number);
    range.base = base;
    range.size = size;
    DecodingChanged();
  }
  // Forgets every route found so far: for a device whose claims moved without a Remap.
  void DecodingChanged() { ++generation_; }

  // The device that answers at `address`, if any: the latest mapping holding the address whose
  // device claims it. A console prints byte by byte, a status poll and a data write each, so the
  // answer is kept per address until a mapping moves, unless a device asked on the way decodes by
  // state the bus does not see.
  BusDevice* Route(uint64_t address) const {
    KeptRoute& kept = kept_[Slot(address)];
    if (kept.generation == generation_ && kept.address == address) return kept.device;
    bool keep = true;
    BusDevice* found = nullptr;
    for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
      if (address < it->base || address - it->base >= it->size) continue;
      keep = keep && it->claims_follow_mapping;
      if (it->device->Claims(address)) {
        found = it->device;
        break;
      }
    }
    if (keep) kept = {address, found, generation_};
    return found;
  }

  // Whether no time can change which device answers at `address`: every mapping over it decodes
  // the same until something is written.
  bool DecodingFixedUntilWritten(uint64_t address) const {
    for (const Range& range : ranges_) {
      if (address >= range.base && address - range.base < range.size &&
          !range.device->DecodingFixedUntilWritten(address)) {
        return false;
      }
    }
    return true;
  }

  // Every mapping, in the order made.
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  struct KeptRoute {
    uint64_t address;
    BusDevice* device;  // nullptr: nothing claims the address
    uint64_t generation;
  };
  // Enough for every port a boot touches (two consoles, the CMOS, the Super I/O, the fixed ports)
  // to keep its own slot most of the time.
  static constexpr size_t kKeptRoutes = 64;
  static size_t Slot(uint64_t address) {
    // Fibonacci hashing: nearby ports (a UART's eight) and ports 0x100 apart (COM1 and COM2)
    // spread over different slots.
    return static_cast<size_t>((address * 0x9E3779B97F4A7C15ULL) >> 58);
  }
  static_assert(kKeptRoutes == size_t{1} << (64 - 58));

  std::vector<Range> ranges_;
  // Routes found since the mappings last moved; a slot from an older generation is empty.
  mutable std::array<KeptRoute, kKeptRoutes> kept_{};
  uint64_t generation_ = 1;
};

// All ones of the given width: what a read where nothing decodes returns.
constexpr uint64_t AllOnes(unsigned width) {
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

}  // namespace emu
