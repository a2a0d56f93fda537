// Routes of port accesses that the bus keeps between accesses: whatever moves a decoding (the
// Super I/O's registers, a BAR, a command register, a power state's recovery, a mapping made or
// moved) sends the very next access at the port to its new owner, first claimant first.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "Emulator/Devices/BehindPciBar.h"
#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Devices/SuperIo.h"
#include "Emulator/Machine/Machine.h"

namespace emu {
namespace {

constexpr uint64_t kEcam = BOARD_DEFAULT_PCIE_WINDOW;
constexpr PciFunction kBridge{.bus = 0, .device = 0x1C};
constexpr PciFunction kFunction{.bus = 1, .device = 0};
constexpr uint16_t kFunctionPmcsr = 0x44;
constexpr uint8_t kCom1 = 3;  // the Super I/O's logical device

// Who answers a read: each device reads back its own tag, nobody reads all ones.
enum Owner : uint8_t {
  kNobody = 0xFF,
  kBridgeWindow = 0x10,  // a catch-all for the bridge's I/O window, mapped first
  kSuperIoDevice = 0x20,
  kPciDevice = 0x30,
  kLaterMapping = 0x40,  // mapped last, over COM1's base
};

// Eight ports at offsets 0-7 from where a decoder puts it, or any port when mapped directly.
class Tagged final : public BusDevice {
 public:
  Tagged(Owner tag, uint64_t span) : tag_(tag), span_(span) {}
  bool Claims(uint64_t address) const override { return address < span_; }
  uint64_t Read(uint64_t, unsigned) override { return tag_; }
  void Write(uint64_t, unsigned, uint64_t) override {}

 private:
  Owner tag_;
  uint64_t span_;
};

PciFunctionConfig Function() {
  PciFunctionConfig config;
  config.vendor_id = 0x1234;
  config.bars[0] = {PciBar::Kind::kIo, 8, false, 0xE000};
  config.command = PCI_COMMAND_IO_SPACE;
  config.power_management = PciPowerManagement{.offset = 0x40, .no_soft_reset = true};
  return config;
}

// Bus 1 behind the bridge, ports 0xE000-0xEFFF forwarded.
PciFunctionConfig Bridge() {
  PciFunctionConfig config;
  config.vendor_id = 0x1234;
  config.header = PciFunctionConfig::Header::kBridge;
  config.command = PCI_COMMAND_IO_SPACE;
  config.bridge = {.secondary_bus = 1, .subordinate_bus = 1, .io_base = 0xE0, .io_limit = 0xE0};
  return config;
}

// A machine with one device behind the Super I/O (COM1's logical device, active at 0x3F8), one
// behind an I/O BAR at 0xE000 under a bridge, and a catch-all under both for the bridge's window.
class Board {
 public:
  Board() {
    pci_.set_bus_routing(PciExpressConfigSpace::BusRouting::kThroughBridges);
    pci_.set_clock(&machine_.clock());
    pci_.MapOnto(machine_.mmio());
    pci_.AddFunction(kBridge, Bridge());
    pci_.AddFunction(kFunction, Function());
    machine_.io().Map(0xE000, 0x1000, bridge_window_);
    machine_.io().Map(0, 0x10000, behind_bar_);
    super_io_.MapOnto(machine_.io());
    super_io_.SetRegister(kCom1, SUPER_IO_IO_BASE_HIGH, 0x03);
    super_io_.SetRegister(kCom1, SUPER_IO_IO_BASE_LOW, 0xF8);
    super_io_.SetRegister(kCom1, SUPER_IO_ACTIVATE, SUPER_IO_ACTIVATE_DECODE);
    behind_super_io_.MapOnto(machine_.io());
  }

  Machine& machine() { return machine_; }
  SuperIo& super_io() { return super_io_; }

  // A Super I/O register of COM1's logical device, written through ports 0x4E/0x4F as firmware
  // writes it.
  void WriteCom1Register(uint8_t reg, uint8_t value) {
    machine_.IoWrite(SUPER_IO_INDEX_PORT, 8, SUPER_IO_LOGICAL_DEVICE_SELECT);
    machine_.IoWrite(SUPER_IO_DATA_PORT, 8, kCom1);
    machine_.IoWrite(SUPER_IO_INDEX_PORT, 8, reg);
    machine_.IoWrite(SUPER_IO_DATA_PORT, 8, value);
  }
  void WriteConfig(const PciFunction& function, uint16_t reg, unsigned width, uint64_t value) {
    machine_.MmioWrite(kEcam + (uint64_t{function.bus} << 20 | uint64_t{function.device} << 15 |
                                uint64_t{function.function} << 12 | reg),
                       width, value);
  }
  void MapOverCom1() { later_ = machine_.io().Map(0x3F8, 8, later_mapping_); }
  void UnmapOverCom1() { machine_.io().Remap(later_, 0, 0); }

 private:
  Machine machine_;
  SuperIo super_io_;
  PciExpressConfigSpace pci_;
  Tagged bridge_window_{kBridgeWindow, UINT64_MAX};
  Tagged on_bar_{kPciDevice, 8};
  BehindPciBar behind_bar_{pci_, kFunction, 0, Space::kIo, on_bar_};
  Tagged on_super_io_{kSuperIoDevice, 8};
  DecodedBySuperIo behind_super_io_{super_io_, kCom1, 0, on_super_io_};
  Tagged later_mapping_{kLaterMapping, UINT64_MAX};
  size_t later_ = 0;
};

struct MoveCase {
  const char* name;
  uint16_t port;
  void (*prepare)(Board&);  // before the first accesses, may be null
  Owner before;
  void (*move)(Board&);
  Owner after;
};

void PrintTo(const MoveCase& test, std::ostream* out) { *out << test.name; }

class PortRoutingTest : public ::testing::TestWithParam<MoveCase> {};

// Each port is read twice before the change, so that its route is one the bus kept, and twice
// after it: the first read after the change already reaches the new owner, and the log says
// whether anything claimed each read.
TEST_P(PortRoutingTest, TheAccessAfterADecodingMovesReachesTheNewOwner) {
  const MoveCase& test = GetParam();
  Board board;
  if (test.prepare != nullptr) test.prepare(board);
  auto read = [&] {
    const uint64_t value = board.machine().IoRead(test.port, 8);
    EXPECT_EQ(board.machine().log().accesses().back().claimed, value != kNobody);
    return value;
  };
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read(), test.before) << "before, read " << i;
  test.move(board);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read(), test.after) << "after, read " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PortRoutingTest,
    ::testing::Values(
        MoveCase{"SuperIoMovesTheDeviceAway", 0x3F8, nullptr, kSuperIoDevice,
                 [](Board& b) {
                   b.WriteCom1Register(SUPER_IO_IO_BASE_HIGH, 0x02);
                   b.WriteCom1Register(SUPER_IO_IO_BASE_LOW, 0xE8);
                 },
                 kNobody},
        MoveCase{"SuperIoMovesTheDeviceThere", 0x2EF, nullptr, kNobody,
                 [](Board& b) {
                   b.WriteCom1Register(SUPER_IO_IO_BASE_HIGH, 0x02);
                   b.WriteCom1Register(SUPER_IO_IO_BASE_LOW, 0xE8);
                 },
                 kSuperIoDevice},
        MoveCase{"SuperIoMovesTheDeviceIntoTheBridgeWindow", 0xE800, nullptr, kBridgeWindow,
                 [](Board& b) {
                   b.super_io().SetRegister(kCom1, SUPER_IO_IO_BASE_HIGH, 0xE8);
                   b.super_io().SetRegister(kCom1, SUPER_IO_IO_BASE_LOW, 0x00);
                 },
                 kSuperIoDevice},
        MoveCase{"SuperIoTurnsTheDeviceOff", 0x3FD, nullptr, kSuperIoDevice,
                 [](Board& b) { b.WriteCom1Register(SUPER_IO_ACTIVATE, 0); }, kNobody},
        MoveCase{"SuperIoTurnsTheDeviceOn", 0x3FD,
                 [](Board& b) { b.super_io().SetRegister(kCom1, SUPER_IO_ACTIVATE, 0); }, kNobody,
                 [](Board& b) { b.WriteCom1Register(SUPER_IO_ACTIVATE, SUPER_IO_ACTIVATE_DECODE); },
                 kSuperIoDevice},
        MoveCase{"BarMovesOntoThePort", 0xE100, nullptr, kBridgeWindow,
                 [](Board& b) { b.WriteConfig(kFunction, PCI_HEADER_BAR0, 32, 0xE100); },
                 kPciDevice},
        MoveCase{"BarMovesOffThePort", 0xE000, nullptr, kPciDevice,
                 [](Board& b) { b.WriteConfig(kFunction, PCI_HEADER_BAR0, 32, 0xE100); },
                 kBridgeWindow},
        MoveCase{"FunctionStopsDecodingIo", 0xE004, nullptr, kPciDevice,
                 [](Board& b) { b.WriteConfig(kFunction, PCI_HEADER_COMMAND, 16, 0); },
                 kBridgeWindow},
        MoveCase{"BridgeStopsForwardingIo", 0xE004, nullptr, kPciDevice,
                 [](Board& b) { b.WriteConfig(kBridge, PCI_HEADER_COMMAND, 16, 0); },
                 kBridgeWindow},
        // Nothing is written in between: only time passes.
        MoveCase{"FunctionRecoversFromD3Hot", 0xE000,
                 [](Board& b) {
                   b.WriteConfig(kFunction, kFunctionPmcsr, 16, PCI_POWER_STATE_D3_HOT);
                   b.WriteConfig(kFunction, kFunctionPmcsr, 16, PCI_POWER_STATE_D0);
                 },
                 kBridgeWindow,
                 [](Board& b) { b.machine().clock().Advance(PciConfigFunction::kD3HotRecoveryPs); },
                 kPciDevice},
        MoveCase{"ALaterMappingTakesThePort", 0x3F8, nullptr, kSuperIoDevice,
                 [](Board& b) { b.MapOverCom1(); }, kLaterMapping},
        MoveCase{"ALaterMappingLeavesThePort", 0x3F8, [](Board& b) { b.MapOverCom1(); },
                 kLaterMapping, [](Board& b) { b.UnmapOverCom1(); }, kSuperIoDevice}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// Ports that share a kept slot, or sit side by side, keep their own owners: a board's ports read
// round after round, in an order that makes them take each other's slots.
TEST(PortRoutingKept, EveryPortKeepsItsOwnRoute) {
  Board board;
  constexpr struct {
    uint16_t port;
    Owner owner;
  } kPorts[] = {{0x3F8, kSuperIoDevice}, {0x3FF, kSuperIoDevice}, {0x400, kNobody},
                {0x3F7, kNobody},        {0xE000, kPciDevice},    {0xE008, kBridgeWindow},
                {0xEFFF, kBridgeWindow}, {0xF000, kNobody},       {0x2F8, kNobody}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& [port, owner] : kPorts) {
      EXPECT_EQ(board.machine().IoRead(port, 8), owner) << "port " << port << ", round " << round;
    }
  }
  for (uint32_t port = 0; port < 0x10000; port += 0x101) {
    const bool com1 = port >= 0x3F8 && port < 0x400;
    const bool bar = port >= 0xE000 && port < 0xE008;
    const bool window = port >= 0xE000 && port < 0xF000;
    const Owner owner = com1 ? kSuperIoDevice : bar ? kPciDevice : window ? kBridgeWindow : kNobody;
    EXPECT_EQ(board.machine().IoRead(port, 8), owner) << "port " << port;
  }
}

}  // namespace
}  // namespace emu
