// Both targets booted and compared.
#include "Tests/Support/BootTargets.h"

#include <algorithm>
#include <filesystem>
#include <ios>
#include <vector>

namespace emu {
namespace {

// Addresses and register values read best in hex, counts and lengths in decimal.
struct Hex {
  uint64_t value;
};

std::ostream& operator<<(std::ostream& out, Hex hex) {
  const std::ios_base::fmtflags flags = out.flags();
  out << "0x" << std::hex << std::uppercase << hex.value;
  out.flags(flags);
  return out;
}

}  // namespace

void PrintTo(Scenario::Target target, std::ostream* out) {
  *out << (target == Scenario::Target::kImage ? "image" : "host");
}

void PrintTo(const NameBufferState& buffer, std::ostream* out) {
  *out << "{address " << Hex{buffer.address} << ", end " << Hex{buffer.end_address} << ", free "
       << Hex{buffer.free_address} << (buffer.data_zero ? ", data zero}" : ", data not zero}");
}

void PrintTo(const InstalledProtocol& protocol, std::ostream* out) {
  *out << "{" << protocol.guid << " on handle " << Hex{protocol.handle} << ", interface "
       << Hex{protocol.interface} << "}";
}

void PrintTo(const PoolBlock& block, std::ostream* out) {
  *out << "{type " << block.type << ", " << block.size << " bytes at " << Hex{block.address} << "}";
}

void PrintTo(const ServiceCallRecord& call, std::ostream* out) {
  *out << "t=" << call.time_ps << "ps " << call.service << "(";
  const char* separator = "";
  for (const auto& [name, value] : call.arguments) {
    *out << separator << name << " " << value;
    separator = ", ";
  }
  *out << ") -> " << Hex{call.status};
}

void PrintTo(const SerialPortState& port, std::ostream* out) {
  *out << "{base " << Hex{port.base} << ", divisor " << port.divisor << ", lcr " << Hex{port.lcr}
       << ", last fcr " << Hex{port.last_fcr} << ", ier " << Hex{port.ier} << ", mcr "
       << Hex{port.mcr} << ", fifo " << (port.fifo_enabled ? "on" : "off") << " of "
       << port.fifo_depth << ", lost " << port.lost_bytes << ", off line " << port.bytes_off_line
       << ", text " << ::testing::PrintToString(port.text) << "}";
}

void PrintTo(const SuperIoDeviceState& device, std::ostream* out) {
  *out << "{activate " << Hex{device.activate} << ", base " << Hex{device.base} << ", irq "
       << static_cast<unsigned>(device.irq) << "}";
}

void PrintTo(const SinkMessage& message, std::ostream* out) {
  *out << ::testing::PrintToString(message.text) << " (length " << message.length << ")";
}

void PrintTo(const LoadedImageState& image, std::ostream* out) {
  *out << "{" << image.path << ", " << image.size << " bytes at " << Hex{image.base} << "}";
}

void PrintTo(const Access& access, std::ostream* out) {
  *out << "t=" << access.time_ps << "ps " << (access.space == Space::kIo ? "io" : "mmio")
       << (access.write ? " w" : " r") << access.width << " " << Hex{access.address} << " = "
       << Hex{access.value} << (access.claimed ? "" : " unclaimed")
       << (access.misaligned ? " misaligned" : "");
}

void PrintTo(const Event& event, std::ostream* out) {
  *out << "t=" << event.time_ps << "ps " << event.kind;
  if (!event.detail.empty()) *out << " " << ::testing::PrintToString(event.detail);
  for (const auto& [name, value] : event.fields) *out << " " << name << "=" << value;
}

void PrintTo(const HobListCacheState& hob_list, std::ostream* out) {
  *out << "{cache " << hob_list.cache.value_or("NULL") << ", address ";
  if (hob_list.address) {
    *out << Hex{*hob_list.address} << "}";
  } else {
    *out << "NULL}";
  }
}

void PrintTo(const EntryPhase& phase, std::ostream* out) {
  auto time = [](const std::optional<uint64_t>& ps) {
    return ps ? std::to_string(*ps) + " ps" : std::string("unseen");
  };
  *out << "{" << phase.name << " from " << time(phase.start_ps) << " to " << time(phase.end_ps)
       << "}";
}

void PrintTo(const EndOfDxeState& end_of_dxe, std::ostream* out) {
  *out << "{" << end_of_dxe.notifications << " notifications, statuses";
  for (const uint64_t status : end_of_dxe.statuses) *out << " " << Hex{status};
  *out << "}";
}

void PrintTo(const FaultRecord& fault, std::ostream* out) {
  *out << "{" << fault.service << " " << Hex{fault.status} << " @"
       << (fault.nth ? std::to_string(*fault.nth) : "every") << ", fired " << fault.fired << "}";
}

void PrintTo(const PciFunctionState& function, std::ostream* out) {
  *out << "{" << Hex{function.bus} << ":" << Hex{function.device} << "." << Hex{function.function}
       << " command " << Hex{function.command} << ", bars";
  for (const uint32_t bar : function.bars) *out << " " << Hex{bar};
  *out << ", D" << static_cast<unsigned>(function.power_state) << ", fcr ";
  if (function.fcr) {
    *out << Hex{*function.fcr} << "}";
  } else {
    *out << "none}";
  }
}

namespace testing {
namespace {

// The first place two sequences differ, for a message a person can act on: a whole trace printed
// by EXPECT_EQ would bury it.
template <typename T>
void ExpectSameSequence(const char* what, const std::vector<T>& host, const std::vector<T>& image) {
  const size_t common = std::min(host.size(), image.size());
  for (size_t i = 0; i < common; ++i) {
    if (!(host[i] == image[i])) {
      ADD_FAILURE() << what << " differ first at entry " << i << " of " << host.size()
                    << " (host) and " << image.size() << " (image):\n  host  "
                    << ::testing::PrintToString(host[i]) << "\n  image "
                    << ::testing::PrintToString(image[i]);
      return;
    }
  }
  if (host.size() != image.size()) {
    const std::vector<T>& longer = host.size() > image.size() ? host : image;
    ADD_FAILURE() << what << ": the host has " << host.size() << " entries, the image "
                  << image.size() << "; the first extra one, on the "
                  << (&longer == &host ? "host" : "image") << ": "
                  << ::testing::PrintToString(longer[common]);
  }
}

bool IsFault(const Event& event) { return event.kind == "fault"; }

// A fault event without what names code, and a callout's without its readable detail (which
// names the symbol it was made from).
Event WithoutCode(Event event) {
  if (event.kind == "callout") event.detail.clear();
  if (!IsFault(event)) return event;
  event.detail.clear();
  std::erase_if(event.fields, [](const auto& field) {
    return field.first == "rip" || field.first == "symbol" || field.first == "bytes";
  });
  return event;
}

// A call without where its target placed the code it passes: the function itself, named by its
// place in the module's code, must agree.
ServiceCallRecord WithoutCode(ServiceCallRecord call) {
  call.function_address.reset();
  return call;
}

std::vector<ServiceCallRecord> WithoutCode(const std::vector<ServiceCallRecord>& calls) {
  std::vector<ServiceCallRecord> kept;
  for (const ServiceCallRecord& call : calls) kept.push_back(WithoutCode(call));
  return kept;
}

std::vector<Event> WithoutCode(const std::vector<Event>& events) {
  std::vector<Event> kept;
  for (const Event& event : events) kept.push_back(WithoutCode(event));
  return kept;
}

}  // namespace

bool ImageAvailable(const std::string& path) { return std::filesystem::exists(path); }

void ExpectSameReport(const BootReport& host, const BootReport& image) {
  EXPECT_EQ(host.status, image.status);
  EXPECT_EQ(host.halted, image.halted);
  // A fault's or callout's detail names the instruction pointer and the symbol it lies in.
  if ((host.halted != emu::HaltReason::kFault || image.halted != emu::HaltReason::kFault) &&
      (host.halted != emu::HaltReason::kCallout || image.halted != emu::HaltReason::kCallout)) {
    EXPECT_EQ(host.halt_detail, image.halt_detail);
  }
  EXPECT_EQ(host.name_buffer, image.name_buffer);
  EXPECT_EQ(host.boot_protocols, image.boot_protocols);
  EXPECT_EQ(host.smm_protocols, image.smm_protocols);
  EXPECT_EQ(host.boot_pool, image.boot_pool);
  EXPECT_EQ(host.smm_pool, image.smm_pool);
  ExpectSameSequence("service calls", WithoutCode(host.service_calls),
                     WithoutCode(image.service_calls));
  EXPECT_EQ(host.smm_notifications, image.smm_notifications);
  EXPECT_EQ(host.time_us, image.time_us);
  ExpectSameSequence("traces", host.trace, image.trace);
  ExpectSameSequence("events", WithoutCode(host.events), WithoutCode(image.events));
  EXPECT_EQ(host.post_codes, image.post_codes);
  EXPECT_EQ(host.com1, image.com1);
  EXPECT_EQ(host.com2, image.com2);
  EXPECT_EQ(host.superio_ld2, image.superio_ld2);
  EXPECT_EQ(host.superio_ld3, image.superio_ld3);
  EXPECT_EQ(host.sink, image.sink);
  EXPECT_EQ(host.hob_list, image.hob_list);
  EXPECT_EQ(host.end_of_dxe, image.end_of_dxe);
  EXPECT_EQ(host.entry_phases, image.entry_phases);
  EXPECT_EQ(host.pci, image.pci);
  EXPECT_EQ(host.faults, image.faults);
}

BootSession& TestSession() {
  // Never destroyed: a test may leave by exit with a platform of it still live.
  static auto* session = new BootSession;
  return *session;
}

BootReport BootOn(Scenario::Target target, Scenario scenario) {
  scenario.target = target;
  BootReport report = BootOnce(scenario, TestSession());
  if (target == Scenario::Target::kImage) {
    scenario.target = Scenario::Target::kHost;
    const BootReport host = BootOnce(scenario, TestSession());
    SCOPED_TRACE("the image's report against the host build's");
    ExpectSameReport(host, report);
  }
  return report;
}

void RequireBootable(Scenario::Target target) {
  if (target != Scenario::Target::kImage || ImageAvailable()) return;
#if NAMEBUFFER_REQUIRE_IMAGE
  FAIL() << "no image at " << DefaultImagePath() << ", and this build requires one";
#else
  GTEST_SKIP() << "no image at " << DefaultImagePath();
#endif
}

void BothTargets::SetUp() { RequireBootable(GetParam()); }

std::string RuntimePoolSuffix(RuntimePool pool) {
  return pool == RuntimePool::kEightBytes ? "_Pool8" : "";
}

void BothTargetsAndPools::SetUp() { RequireBootable(target()); }

BootReport BothTargetsAndPools::Boot(Scenario scenario) const {
  scenario.runtime_pool_alignment = runtime_pool();
  return BootOn(target(), std::move(scenario));
}

std::string TargetAndPoolName(
    const ::testing::TestParamInfo<std::tuple<Scenario::Target, RuntimePool>>& info) {
  return TargetNameOf(std::get<0>(info.param)) + RuntimePoolSuffix(std::get<1>(info.param));
}

std::string TargetNameOf(Scenario::Target target) {
  return target == Scenario::Target::kImage ? "Image" : "Host";
}

std::string TargetName(const ::testing::TestParamInfo<Scenario::Target>& info) {
  return TargetNameOf(info.param);
}

std::string RowOnTargetName(const std::string& row, Scenario::Target target) {
  return row + "_" + TargetNameOf(target);
}

}  // namespace testing
}  // namespace emu
