// Both targets booted and compared.
#include "Tests/Support/BootTargets.h"

#include <filesystem>
#include <sstream>

namespace emu::testing {
namespace {

// The first place two sequences differ, for a message a person can act on.
template <typename T, typename Describe>
void ExpectSameSequence(const char* what, const std::vector<T>& host, const std::vector<T>& image,
                        Describe describe) {
  const size_t common = std::min(host.size(), image.size());
  for (size_t i = 0; i < common; ++i) {
    if (!(host[i] == image[i])) {
      ADD_FAILURE() << what << " differ first at entry " << i << ": host " << describe(host[i])
                    << ", image " << describe(image[i]);
      return;
    }
  }
  EXPECT_EQ(host.size(), image.size())
      << what << ": the host has " << host.size() << " entries, the image " << image.size();
}

std::string DescribeAccess(const Access& access) {
  std::ostringstream out;
  out << "t=" << access.time_ps << "ps " << (access.space == Space::kIo ? "io" : "mmio")
      << (access.write ? " w" : " r") << access.width << " 0x" << std::hex << access.address
      << " = 0x" << access.value;
  return out.str();
}

std::string DescribeEvent(const Event& event) {
  return std::to_string(event.time_ps) + "ps " + event.kind + " " + event.detail;
}

// A fault event without what names code.
Event WithoutCode(Event event) {
  if (event.kind != "fault") return event;
  event.detail.clear();
  std::erase_if(event.fields, [](const auto& field) {
    return field.first == "rip" || field.first == "symbol" || field.first == "bytes";
  });
  return event;
}

}  // namespace

bool ImageAvailable(const std::string& path) { return std::filesystem::exists(path); }

void ExpectSameReport(const BootReport& host, const BootReport& image) {
  EXPECT_EQ(host.status, image.status);
  EXPECT_EQ(host.halted, image.halted);
  EXPECT_EQ(host.name_buffer, image.name_buffer);
  EXPECT_EQ(host.boot_protocols, image.boot_protocols);
  EXPECT_EQ(host.smm_protocols, image.smm_protocols);
  EXPECT_EQ(host.boot_pool, image.boot_pool);
  EXPECT_EQ(host.smm_pool, image.smm_pool);
  ExpectSameSequence("service calls", host.service_calls, image.service_calls,
                     [](const ServiceCallRecord& call) { return call.service; });
  EXPECT_EQ(host.smm_notifications, image.smm_notifications);
  EXPECT_EQ(host.time_us, image.time_us);
  ExpectSameSequence("traces", host.trace, image.trace, DescribeAccess);
  std::vector<Event> host_events, image_events;
  for (const Event& event : host.events) host_events.push_back(WithoutCode(event));
  for (const Event& event : image.events) image_events.push_back(WithoutCode(event));
  ExpectSameSequence("events", host_events, image_events, DescribeEvent);
  EXPECT_EQ(host.post_codes, image.post_codes);
  EXPECT_EQ(host.com1, image.com1);
  EXPECT_EQ(host.com2, image.com2);
  EXPECT_EQ(host.superio_ld2, image.superio_ld2);
  EXPECT_EQ(host.superio_ld3, image.superio_ld3);
  EXPECT_EQ(host.sink, image.sink);
}

BootReport BootOn(Scenario::Target target, Scenario scenario) {
  scenario.target = target;
  BootReport report = BootOnce(scenario);
  if (target == Scenario::Target::kImage) {
    scenario.target = Scenario::Target::kHost;
    const BootReport host = BootOnce(scenario);
    SCOPED_TRACE("the image's report against the host build's");
    ExpectSameReport(host, report);
  }
  return report;
}

void BothTargets::SetUp() {
#if !NAMEBUFFER_REQUIRE_IMAGE
  if (GetParam() == Scenario::Target::kImage && !ImageAvailable()) {
    GTEST_SKIP() << "no image at " << DefaultImagePath();
  }
#endif
}

std::string TargetName(const ::testing::TestParamInfo<Scenario::Target>& info) {
  return info.param == Scenario::Target::kImage ? "Image" : "Host";
}

}  // namespace emu::testing
