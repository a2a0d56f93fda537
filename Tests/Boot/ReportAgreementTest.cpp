// The comparison of the host build's and the image's reports: a field changed on one side is
// caught and named, and what the targets cannot share is not taken for a difference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Emulator/Boot/ReportAgreement.h"

namespace emu {
namespace {

using ::testing::HasSubstr;

// A report with something in every field the comparison reads, as a boot that failed its
// allocation after printing leaves one.
BootReport FilledReport() {
  BootReport report;
  report.status = 0x8000000000000009;
  report.name_buffer = NameBufferState{0x7F000000, 0x7F010000, 0x7F000010, true};
  report.boot_protocols = {{"11111111-2222-3333-4444-555555555555", 0x100, 0x7F000000}};
  report.smm_protocols = {{"66666666-7777-8888-9999-AAAAAAAAAAAA", 0x200, 0x7F000000}};
  report.boot_pool = {{6, 0x10000, 0x7F000000}};
  report.smm_pool = {{6, 0x40, 0x8F000000}};
  report.service_calls = {
      {"AllocatePool", 0, 1000, {{"type", "6"}, {"size", "65536"}}},
      {"SmmRegisterProtocolNotify",
       0,
       2000,
       {{"protocol", "24E70042-D5C5-4260-8C39-0AD3AA32E93D"},
        {"function", "SmmHobLibEndOfDxeCallback+0x0"}},
       2100,
       true,
       false,
       0x7F7F1234},
  };
  report.faults = {{Service::kAllocatePool, 0x8000000000000009, 1, std::nullopt, 1}};
  report.smm_notifications = {"24E70042-D5C5-4260-8C39-0AD3AA32E93D"};
  report.time_us = 123.5;
  report.trace = {{10, Space::kIo, true, 1, 0x3FB, 0x83, true, false},
                  {20, Space::kIo, false, 1, 0x3FD, 0x60, true, false}};
  report.events = {{30, "sink_write", "text", {{"length", "4"}}}};
  report.post_codes = {0xD2};
  report.pci = {{0, 0x1C, 0, 0x7, {0xE001, 0, 0, 0, 0, 0}, 0, 0x07}};
  report.com1 = SerialPortState{0x3F8, "hello\r\n", 1, 0x03, 0x07, 0, 0x03, true, 16, 0, 0};
  report.superio_ld2 = {1, 0x3F8, 4};
  report.superio_ld3 = {0, 0x2F8, 3};
  report.sink = std::vector<SinkMessage>{{"text", 4}};
  report.hob_list = HobListCacheState{"boot", 0x7E000000};
  report.end_of_dxe = EndOfDxeState{1, {0}};
  report.entry_returned_ps = 5000;
  report.entry_phases =
      std::vector<EntryPhase>{{"constructors", 100, 900}, {"driver_entry", 1000, 4900}};
  return report;
}

struct Change {
  const char* name;
  std::function<void(BootReport&)> change;
  const char* field;   // the one field named
  const char* detail;  // a part of what the difference says
};

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class OneFieldChanged : public ::testing::TestWithParam<Change> {};

TEST_P(OneFieldChanged, IsTheOneDifferenceNamed) {
  const BootReport host = FilledReport();
  BootReport image = host;
  image.target = Target::kImage;
  GetParam().change(image);
  const std::vector<ReportDifference> differences = TargetDifferences(host, image);
  ASSERT_EQ(differences.size(), 1u) << DescribeDifferences(differences);
  EXPECT_EQ(differences[0].field, GetParam().field);
  EXPECT_THAT(differences[0].detail, HasSubstr(GetParam().detail));
  // And the other way round, with the sides' names swapped in the detail.
  EXPECT_EQ(TargetDifferences(image, host).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ReportAgreement, OneFieldChanged,
    ::testing::Values(
        Change{"Status", [](BootReport& r) { r.status = 0; }, "status",
               "host 0x8000000000000009, image 0x0"},
        Change{"NameBufferEnd", [](BootReport& r) { r.name_buffer->end_address += 8; },
               "name_buffer", "end 0x7F010008"},
        Change{"NoNameBuffer", [](BootReport& r) { r.name_buffer.reset(); }, "name_buffer",
               "image null"},
        Change{"SmmProtocolInterface", [](BootReport& r) { r.smm_protocols[0].interface = 0; },
               "smm_protocols", "interface 0x0"},
        Change{"BootPoolSize", [](BootReport& r) { r.boot_pool[0].size = 0x1000; }, "boot_pool",
               "4096 bytes"},
        Change{"CallStatus", [](BootReport& r) { r.service_calls[1].status = 0x3; },
               "service_calls", "first at entry 1 of 2 (host) and 2 (image)"},
        Change{"CallArgument",
               [](BootReport& r) { r.service_calls[0].arguments[1].second = "65528"; },
               "service_calls", "size 65528"},
        Change{"CallHandedAnotherFunction",
               [](BootReport& r) {
                 r.service_calls[1].arguments[1].second = "SmmHobLibEndOfDxeCallback+0x4";
               },
               "service_calls", "SmmHobLibEndOfDxeCallback+0x4"},
        Change{"ExtraCall",
               [](BootReport& r) {
                 r.service_calls.push_back({"FreePool", 0});
               },
               "service_calls", "the first extra one, on the image: t=0ps FreePool"},
        Change{"FaultFiredTwice", [](BootReport& r) { r.faults[0].fired = 2; }, "faults",
               "fired 2"},
        Change{"SmmNotificationGone", [](BootReport& r) { r.smm_notifications.clear(); },
               "smm_notifications", "image []"},
        Change{"VirtualTime", [](BootReport& r) { r.time_us = 124.0; }, "time_us",
               "host 123.5, image 124"},
        Change{"TracedValue", [](BootReport& r) { r.trace[1].value = 0x20; }, "trace",
               "first at entry 1"},
        Change{"TraceCutShort", [](BootReport& r) { r.trace.pop_back(); }, "trace",
               "the first extra one, on the host"},
        Change{"EventDetail", [](BootReport& r) { r.events[0].detail = "other"; }, "events",
               "\"other\""},
        Change{"PostCode", [](BootReport& r) { r.post_codes = {0xD3}; }, "post_codes",
               "image [0xD3]"},
        Change{"PciCommand", [](BootReport& r) { r.pci[0].command = 0; }, "pci", "command 0x0"},
        Change{"Com1Text", [](BootReport& r) { r.com1->text = "hellO\r\n"; }, "com1",
               "\"hellO\\r\\n\""},
        Change{"Com1Divisor", [](BootReport& r) { r.com1->divisor = 12; }, "com1", "divisor 12"},
        Change{"Com2Present", [](BootReport& r) { r.com2 = r.com1; }, "com2", "host null"},
        Change{"SuperIoBase", [](BootReport& r) { r.superio_ld2.base = 0x2E8; }, "superio_ld2",
               "base 0x2E8"},
        Change{"SuperIoActivate", [](BootReport& r) { r.superio_ld3.activate = 1; }, "superio_ld3",
               "activate 0x1"},
        Change{"SinkText", [](BootReport& r) { (*r.sink)[0].length = 5; }, "sink", "length 5"},
        Change{"HobListCache", [](BootReport& r) { r.hob_list->cache = "smm"; }, "hob_list",
               "cache smm"},
        Change{"EndOfDxeStatus", [](BootReport& r) { r.end_of_dxe->statuses = {0x3}; },
               "end_of_dxe", "statuses 0x3"},
        Change{"EntryReturnedLater", [](BootReport& r) { r.entry_returned_ps = 6000; },
               "entry_returned_ps", "image 0x1770"},
        Change{"EntryStepUnseen", [](BootReport& r) { (*r.entry_phases)[1].end_ps.reset(); },
               "entry_phases", "driver_entry from 1000 ps to unseen"},
        Change{"HaltDetailOfADeadLoop",
               [](BootReport& r) { r.halt_detail = "dead loop at another line"; }, "halt_detail",
               "image \"dead loop at another line\""}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// What only one target gives, or what names code that is not the same code on both, changed on
// the image's side: the reports still agree.
class TargetOwnField : public ::testing::TestWithParam<Change> {};

TEST_P(TargetOwnField, IsNoDifference) {
  BootReport host = FilledReport();
  BootReport image = host;
  GetParam().change(image);
  if (std::string(GetParam().field) == "fault") {
    // Both halted at a fault: the parts that name code are the targets' own.
    for (BootReport* report : {&host, &image}) {
      report->status.reset();
      report->halted = HaltReason::kFault;
      report->entry_returned_ps.reset();
    }
    host.halt_detail = "#PF at rip 0x7F001234 (Entry+0x34)";
    host.events.push_back(
        {40,
         "fault",
         "#PF at rip 0x7F001234 (Entry+0x34)",
         {{"vector", "14"}, {"rip", "0x7F001234"}, {"symbol", "Entry+0x34"}, {"bytes", "8B 00"}}});
    image.halt_detail = "#PF at rip 0x10001234 (_ModuleEntryPoint+0x21)";
    image.events.push_back({40,
                            "fault",
                            "#PF at rip 0x10001234 (_ModuleEntryPoint+0x21)",
                            {{"vector", "14"},
                             {"rip", "0x10001234"},
                             {"symbol", "_ModuleEntryPoint+0x21"},
                             {"bytes", "48 8B 00"}}});
  }
  EXPECT_EQ(TargetDifferences(host, image), std::vector<ReportDifference>{})
      << DescribeDifferences(TargetDifferences(host, image));
}

INSTANTIATE_TEST_SUITE_P(
    ReportAgreement, TargetOwnField,
    ::testing::Values(
        Change{"Target", [](BootReport& r) { r.target = Target::kImage; }, "", ""},
        Change{"ImagePlacement",
               [](BootReport& r) {
                 r.image = LoadedImageState{"NameBuffer.efi", 0x10000000, 0x4000};
               },
               "", ""},
        Change{"DirectIo", [](BootReport& r) { r.direct_io = true; }, "", ""},
        Change{"FunctionPlacedElsewhere",
               [](BootReport& r) { r.service_calls[1].function_address = 0x10001000; }, "", ""},
        Change{"SerialTiming",
               [](BootReport& r) {
                 r.com1->timing.sent.push_back({'h', 1, 2, true});
               },
               "", ""},
        Change{"FaultNamingCode", [](BootReport&) {}, "fault", ""}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST(ReportAgreement, NamesEveryFieldThatDiffersInTheReportsOrder) {
  const BootReport host = FilledReport();
  BootReport image = host;
  image.com1->lcr = 0x1B;
  image.status = 0;
  image.trace.clear();
  std::vector<std::string> fields;
  for (const ReportDifference& difference : TargetDifferences(host, image)) {
    fields.push_back(difference.field);
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"status", "trace", "com1"}));
  EXPECT_THAT(DescribeDifferences(TargetDifferences(host, image)),
              HasSubstr("com1: host {base 0x3F8"));
}

// Two faults that name their code differently but took another vector: the vector is the
// module's, and is compared.
TEST(ReportAgreement, FaultEventsStillAgreeOnWhatIsNotCode) {
  BootReport host = FilledReport();
  host.status.reset();
  host.halted = HaltReason::kFault;
  BootReport image = host;
  host.events.push_back(
      {40, "fault", "#PF at rip 0x7F001234", {{"vector", "14"}, {"rip", "0x7F001234"}}});
  image.events.push_back(
      {40, "fault", "#GP at rip 0x10001234", {{"vector", "13"}, {"rip", "0x10001234"}}});
  const std::vector<ReportDifference> differences = TargetDifferences(host, image);
  ASSERT_EQ(differences.size(), 1u) << DescribeDifferences(differences);
  EXPECT_EQ(differences[0].field, "events");
  EXPECT_THAT(differences[0].detail, HasSubstr("vector=13"));
  EXPECT_THAT(differences[0].detail, ::testing::Not(HasSubstr("0x10001234")));
}

// A fault on one side and a dead loop on the other: the halt detail is compared too, as neither
// names the same code on both.
TEST(ReportAgreement, HaltDetailCountsWhenTheTargetsHaltedDifferently) {
  BootReport host = FilledReport();
  host.status.reset();
  host.halted = HaltReason::kFault;
  host.halt_detail = "#GP at rip 0x7F000010";
  BootReport image = host;
  image.halted = HaltReason::kDeadLoop;
  image.halt_detail = "assertion failed";
  std::vector<std::string> fields;
  for (const ReportDifference& difference : TargetDifferences(host, image)) {
    fields.push_back(difference.field);
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"halted", "halt_detail"}));
}

}  // namespace
}  // namespace emu
