// Every platform service the module and its kit call, failed with each error the UEFI or PI
// rules allow it and with a warning, on each call a boot makes of it and on every call: after a
// driver entry that succeeds or fails at each of its steps, with and without an SMM debug sink, and
// on a console left idle or still sending its last byte. Each cell's outcome comes from a model of
// the start-up, publication and reporting rules below; the boot must leave exactly that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Services/FaultInjector.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HexText.h"
#include "Emulator/Services/Services.h"
#include "Tests/Module/ModuleFixture.h"
#include "Tests/Reporting/ReportingText.h"
#include "Tests/Support/BootTargets.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing {
namespace {

constexpr uint64_t kWarning = kWarnBufferTooSmall;

constexpr char kSinkGuid[] = "FF40BF78-E502-40F7-86FF-81CA10D9FEED";
constexpr char kEndOfDxeGuid[] = "24E70042-D5C5-4260-8C39-0AD3AA32E93D";
constexpr char kAutoGenSource[] = "Ras/Driver/NameBuffer/AutoGen.cpp";
constexpr char kHobLibSource[] = "Library/SmmHobLib/SmmHobLib.cpp";
constexpr char kEfiCheck[] = "ASSERT_EFI_ERROR (Status);";
constexpr char kReportStart[] = "ASSERT [NameBuffer] ";
constexpr size_t kDescriptorSize = 32;  // one EFI_SMRAM_DESCRIPTOR

// A console that earlier firmware left at 9600 baud, its last byte still shifting out; CMOS
// selects 115200, so the console must reprogram it, after waiting for the transmitter.
constexpr uint32_t kSendingBaud = 9600;
constexpr uint8_t kSendingLcr = 0x03;
constexpr char kSendingByte = '\n';

bool IsError(uint64_t status) { return (status >> 63) != 0; }

// "%r" as the print library spells the statuses the matrix uses.
std::string StatusName(uint64_t status) {
  static const std::map<uint64_t, std::string> kNames = {
      {kInvalidParameter, "Invalid Parameter"},
      {kUnsupported, "Unsupported"},
      {kBufferTooSmall, "Buffer Too Small"},
      {kOutOfResources, "Out of Resources"},
      {kNotFound, "Not Found"},
      {kAlreadyStarted, "Already started"},
      {kWarning, "Warning Buffer Too Small"},
  };
  const auto found = kNames.find(status);
  return found != kNames.end() ? found->second : ShortHexText(status);
}

// --- The matrix's axes -------------------------------------------------------------------------

// The error statuses UEFI 2.x and PI 1.x list for each service.
struct ServiceErrors {
  const char* service;
  std::vector<uint64_t> errors;
};

const std::vector<ServiceErrors>& MatrixServices() {
  static const std::vector<ServiceErrors> kServices = {
      {"AllocatePool", {kOutOfResources, kInvalidParameter}},
      {"FreePool", {kInvalidParameter}},
      {"LocateProtocol", {kNotFound, kInvalidParameter}},
      {"InstallMultipleProtocolInterfaces", {kAlreadyStarted, kOutOfResources, kInvalidParameter}},
      {"SmmAllocatePool", {kOutOfResources, kInvalidParameter}},
      {"SmmFreePool", {kInvalidParameter}},
      {"SmmInstallProtocolInterface", {kOutOfResources, kInvalidParameter}},
      {"SmmLocateProtocol", {kNotFound, kInvalidParameter}},
      {"SmmRegisterProtocolNotify", {kOutOfResources, kInvalidParameter, kNotFound}},
      {"GetSmstLocation", {kInvalidParameter, kUnsupported}},
      {"GetCapabilities", {kBufferTooSmall}},
  };
  return kServices;
}

// What the boot is like apart from the cell's own fault.
struct Context {
  std::optional<ServiceFault> entry_failure;  // a driver entry step that fails, so teardown runs
  bool sink = false;                          // an SMM debug sink asking for DEBUG_ERROR
  bool sending = false;                       // COM1 still shifting earlier firmware's last byte
};

std::string ContextName(const Context& context) {
  std::string name =
      context.entry_failure
          ? "entry fails at " + std::string(ServiceName(context.entry_failure->service))
          : "entry ok";
  name += context.sink ? ", sink" : ", no sink";
  name += context.sending ? ", COM1 sending" : ", COM1 idle";
  return name;
}

std::vector<Context> Contexts() {
  const std::vector<std::optional<ServiceFault>> entry_failures = {
      std::nullopt,
      ServiceFault{Service::kAllocatePool, kOutOfResources, 1},
      ServiceFault{Service::kInstallMultipleProtocolInterfaces, kOutOfResources, 1},
      ServiceFault{Service::kSmmInstallProtocolInterface, kOutOfResources, 1},
  };
  std::vector<Context> contexts;
  for (const std::optional<ServiceFault>& entry_failure : entry_failures) {
    for (const bool sink : {false, true}) {
      for (const bool sending : {false, true}) contexts.push_back({entry_failure, sink, sending});
    }
  }
  return contexts;
}

struct Cell {
  Context context;
  std::string service;
  uint64_t status;
  std::optional<unsigned> call;  // empty: every call
};

std::string CellName(const Cell& cell) {
  return cell.service + " " + StatusName(cell.status) + " " +
         (cell.call ? "#" + std::to_string(*cell.call) : "every call") + " [" +
         ContextName(cell.context) + "]";
}

std::vector<ServiceFault> FaultsOf(const Context& context) {
  std::vector<ServiceFault> faults;
  if (context.entry_failure) faults.push_back(*context.entry_failure);
  return faults;
}

std::vector<ServiceFault> FaultsOf(const Cell& cell) {
  std::vector<ServiceFault> faults = FaultsOf(cell.context);
  faults.push_back({ServiceNamed(cell.service).value(), cell.status, cell.call});
  return faults;
}

Scenario ScenarioOf(const Cell& cell) {
  Scenario scenario;
  scenario.cmos = {{0x7D, 0x80}};  // print level DEBUG_ERROR: bytes 0x7A to 0x7D, 0x80000000
  scenario.machine.leap_polls = true;
  if (cell.context.sink) scenario.sink_mask = kDebugError;
  if (cell.context.sending) {
    scenario.com1.kind = UartPreset::Kind::kSending;
    scenario.com1.baud = kSendingBaud;
    scenario.com1.lcr = kSendingLcr;
    scenario.com1.last_byte = kSendingByte;
  }
  scenario.faults = FaultsOf(cell);
  return scenario;
}

// --- What the rules say a boot leaves ---------------------------------------------------------

// One stretch of what both UARTs receive. A message also goes to the sink when `to_sink`. Where
// the rules leave a check to the kit or to the module's own choice (a kit library's assertions,
// what runs without an SMM services table), the stretch is open: any status lines and report lines,
// at least `min_reports` reports, its messages to the sink when `to_sink`.
struct Piece {
  enum class Kind { kMessage, kReport, kOpen };
  Kind kind;
  std::string text;
  bool to_sink = false;
  unsigned min_reports = 0;
};

// What stays in SMM pool: nothing, the SMRAM range array, or (when the platform never answered
// its size) either nothing or an empty array.
enum class RangeArray { kNone, kHeld, kEmptyOrNone };

struct Expected {
  uint64_t status = kLoadError;
  std::vector<Piece> output;
  bool buffer = false;         // the name buffer allocated, its header written
  bool boot_protocol = false;  // gRasGlobalDataNameProtocolGuid installed
  bool smm_protocol = false;   // gMmRasGlobalDataNameProtocolGuid installed
  bool notification = false;   // the HOB library's End-of-DXE notification registered
  RangeArray range_array = RangeArray::kNone;
  std::optional<std::vector<std::string>> calls;  // empty where an open stretch makes calls
};

std::string HobLibReport(unsigned check) {
  return ReportLine("NameBuffer", kHobLibSource, LineOf(kHobLibSource, kEfiCheck, check),
                    kStatusCheckText);
}

// The start-up code's ASSERT_EFI_ERROR checks: constructors 2 to 7, then the two destructors.
std::string AutoGenReport(unsigned check) {
  return ReportLine("NameBuffer", kAutoGenSource, LineOf(kAutoGenSource, kEfiCheck, check),
                    kStatusCheckText);
}
constexpr unsigned kHobConstructorCheck = 4;

// The boot as the module's rules describe it, step by step: each service call answered by the
// platform's own rule and the injected faults; each failed check reported through the debug
// library; the image status and the teardown of the start-up sequence.
class BootModel {
 public:
  BootModel(const Context& context, std::vector<ServiceFault> faults) : context_(context) {
    for (const ServiceFault& fault : faults)
      faults_.Fail(std::string(ServiceName(fault.service)), fault.status, fault.nth);
  }

  Expected Run() {
    // The serial console, boot services and runtime services constructors call no service, and
    // the timer library finds its frequency HOB in the cached list.
    SmmServicesTable();
    SmramRanges();
    HobLibrary();
    expected_.status = DriverEntry();
    if (IsError(expected_.status)) {
      HobLibraryTeardown();
      SmramRangesTeardown();
    }
    expected_.notification = registered_;
    expected_.range_array = array_;
    if (certain_) expected_.calls = calls_;
    return expected_;
  }

  unsigned CallsOf(const std::string& service) const {
    return static_cast<unsigned>(std::count(calls_.begin(), calls_.end(), service));
  }

 private:
  struct Answer {
    uint64_t status;
    bool ran;  // the service did its work (no injected error)
  };

  // The platform's fault rule, the core's own (Tests/Core holds it against a table): an injected
  // error is answered without doing anything; else the service does its work and answers its own
  // error, or the injected status, or its own.
  Answer Call(const std::string& service, uint64_t own = kSuccess) {
    calls_.push_back(service);
    const std::optional<EFI_STATUS> fault = faults_.OnCall(service);
    const CORE_FAULT_DECISION decision = {fault.has_value(), FALSE, fault.value_or(EFI_SUCCESS), 0};
    BOOLEAN injected = FALSE;
    const bool ran = !CoreFaultAnswersAlone(&decision);
    return {CoreFaultOutcome(&decision, own, &injected), ran};
  }

  // A DEBUG_ERROR message: the sink is asked for its mask (through gSmst, so not before it is
  // set), looked up again for the write when the mask holds the level; the print level lets the
  // message through to both UARTs.
  void Message(const std::string& text) {
    bool to_sink = false;
    if (smst_) {
      const Answer mask = Call("SmmLocateProtocol", context_.sink ? kSuccess : kNotFound);
      if (!IsError(mask.status)) {
        const Answer write = Call("SmmLocateProtocol", kSuccess);
        to_sink = !IsError(write.status);
      }
    }
    expected_.output.push_back({Piece::Kind::kMessage, text, to_sink});
  }

  void StatusCheck(uint64_t status, const std::string& report) {
    Message(StatusLine(StatusName(status)));
    expected_.output.push_back({Piece::Kind::kReport, report});
  }

  void Open(unsigned min_reports) {
    expected_.output.push_back({Piece::Kind::kOpen, "", context_.sink && smst_, min_reports});
    certain_ = false;  // the sink lookups of its messages are calls too
  }

  // Constructor 3: gSmst from EFI_SMM_BASE2_PROTOCOL. A failed lookup is checked inside the
  // constructor, before gSmst is set.
  void SmmServicesTable() {
    if (IsError(Call("LocateProtocol").status)) return Open(1);
    if (IsError(Call("GetSmstLocation").status)) return Open(1);
    smst_ = true;
  }

  // Constructor 4: the SMRAM range array. GetCapabilities, asked with a size of 0, must answer
  // EFI_BUFFER_TOO_SMALL with the array's size; the array comes from SMM pool (through gSmst)
  // and a second call fills it. How the kit checks each step is its own.
  void SmramRanges() {
    if (IsError(Call("LocateProtocol").status)) return Open(0);
    if (!smst_) return Open(0);
    const Answer size = Call("GetCapabilities", kBufferTooSmall);
    if (size.status != kBufferTooSmall) return Open(1);
    if (!size.ran) {
      // An injected error writes no size, and no rule says what an array of no size is.
      array_ = RangeArray::kEmptyOrNone;
      return Open(0);
    }
    if (IsError(Call("SmmAllocatePool").status)) return Open(0);
    array_ = RangeArray::kHeld;
    if (IsError(Call("GetCapabilities").status)) Open(0);
  }

  // Constructor 6: the End-of-DXE notification, checked in the constructor and again by the
  // start-up sequence. Without gSmst no rule says what the constructor answers.
  void HobLibrary() {
    if (!smst_) return Open(0);
    const Answer registration = Call("SmmRegisterProtocolNotify");
    registered_ = registration.ran;
    if (IsError(registration.status)) {
      StatusCheck(registration.status, HobLibReport(1));
      StatusCheck(registration.status, AutoGenReport(kHobConstructorCheck));
    }
  }

  uint64_t DriverEntry() {
    const Answer allocation = Call("AllocatePool");
    if (IsError(allocation.status)) {
      StatusCheck(allocation.status, NameBufferReport(0));
      Message(kAllocationMessage);
      return allocation.status;
    }
    expected_.buffer = true;
    const Answer boot = Call("InstallMultipleProtocolInterfaces");
    if (IsError(boot.status)) {
      StatusCheck(boot.status, NameBufferReport(1));
      Message(kBootInstallMessage);
      return boot.status;
    }
    expected_.boot_protocol = true;
    uint64_t status = kUnsupported;  // the project's answer when there is no SMM services table
    if (smst_) {
      const Answer smm = Call("SmmInstallProtocolInterface");
      expected_.smm_protocol = smm.ran;
      status = smm.status;
    }
    if (IsError(status)) {
      StatusCheck(status, NameBufferReport(2));
      Message(kSmmInstallMessage);
    }
    return status;
  }

  // The HOB library's destructor cancels the notification (a NULL function); a registration that
  // was never made is not found. Its check reports; it returns EFI_SUCCESS regardless.
  void HobLibraryTeardown() {
    if (!smst_) return Open(0);
    const Answer cancel = Call("SmmRegisterProtocolNotify", registered_ ? kSuccess : kNotFound);
    if (cancel.ran && !IsError(cancel.status)) registered_ = false;
    if (IsError(cancel.status)) StatusCheck(cancel.status, HobLibReport(2));
  }

  // The SMM memory allocation library's destructor frees the array; nothing checks the free.
  void SmramRangesTeardown() {
    if (array_ == RangeArray::kEmptyOrNone) {
      array_ = RangeArray::kNone;
      certain_ = false;
    } else if (array_ == RangeArray::kHeld && Call("SmmFreePool").ran) {
      array_ = RangeArray::kNone;
    }
  }

  Context context_;
  FaultInjector faults_;
  std::vector<std::string> calls_;
  Expected expected_;
  bool smst_ = false;
  bool registered_ = false;
  RangeArray array_ = RangeArray::kNone;
  bool certain_ = true;
};

std::vector<Cell> CellsOf(const std::string& service) {
  const auto row = std::find_if(MatrixServices().begin(), MatrixServices().end(),
                                [&](const ServiceErrors& s) { return s.service == service; });
  std::vector<uint64_t> statuses = row->errors;
  statuses.push_back(kWarning);
  std::vector<Cell> cells;
  for (const Context& context : Contexts()) {
    // A second fault on the context's own service would only replace the first.
    if (context.entry_failure && ServiceName(context.entry_failure->service) == service) continue;
    BootModel baseline(context, FaultsOf(context));
    baseline.Run();
    const unsigned calls = baseline.CallsOf(service);
    for (const uint64_t status : statuses) {
      for (unsigned call = 1; call <= calls; ++call)
        cells.push_back({context, service, status, call});
      cells.push_back({context, service, status, std::nullopt});
    }
  }
  return cells;
}

// --- Reading a boot against the model ----------------------------------------------------------

bool TakeStatusLine(const std::string& text, size_t& at, std::string* line) {
  for (const char* form :
       {"\r\nASSERT_EFI_ERROR (Status = ", "\r\nASSERT_RETURN_ERROR (Status = "}) {
    const std::string start(form);
    if (text.compare(at, start.size(), start) != 0) continue;
    const size_t close = text.find(")\r\n", at + start.size());
    if (close == std::string::npos) return false;
    const std::string name = text.substr(at + start.size(), close - at - start.size());
    if (name.empty() || name.find_first_of("\r\n)") != std::string::npos) return false;
    *line = text.substr(at, close + 3 - at);
    at = close + 3;
    return true;
  }
  return false;
}

bool TakeReportLine(const std::string& text, size_t& at) {
  const std::string start(kReportStart);
  if (text.compare(at, start.size(), start) != 0) return false;
  const size_t end = text.find("\r\n", at);
  if (end == std::string::npos) return false;
  const std::string line = text.substr(at + start.size(), end - at - start.size());
  const size_t open = line.find('(');
  const size_t close = line.find("): ", open == std::string::npos ? 0 : open);
  if (open == std::string::npos || open == 0 || close == std::string::npos || close == open + 1) {
    return false;
  }
  if (line.find_first_not_of("0123456789", open + 1) != close) return false;
  at = end + 2;
  return true;
}

// One way of reading a UART transcript as the model's pieces: the messages that must have gone
// to the sink, in order, and the number of assertion reports.
struct Reading {
  std::vector<std::string> sink;
  size_t reports = 0;
};

void ReadPieces(const std::string& text, size_t at, const std::vector<Piece>& pieces, size_t next,
                Reading reading, std::vector<Reading>& readings) {
  if (next == pieces.size()) {
    if (at == text.size()) readings.push_back(std::move(reading));
    return;
  }
  const Piece& piece = pieces[next];
  if (piece.kind != Piece::Kind::kOpen) {
    if (text.compare(at, piece.text.size(), piece.text) != 0) return;
    if (piece.kind == Piece::Kind::kReport) ++reading.reports;
    if (piece.kind == Piece::Kind::kMessage && piece.to_sink) reading.sink.push_back(piece.text);
    ReadPieces(text, at + piece.text.size(), pieces, next + 1, std::move(reading), readings);
    return;
  }
  unsigned reports = 0;
  for (;;) {
    if (reports >= piece.min_reports) ReadPieces(text, at, pieces, next + 1, reading, readings);
    std::string line;
    if (TakeStatusLine(text, at, &line)) {
      if (piece.to_sink) reading.sink.push_back(line);
    } else if (TakeReportLine(text, at)) {
      ++reports;
      ++reading.reports;
    } else {
      return;
    }
  }
}

size_t CountEvents(const BootReport& report, const std::string& kind) {
  return static_cast<size_t>(std::count_if(report.events.begin(), report.events.end(),
                                           [&](const Event& event) { return event.kind == kind; }));
}

std::string Quoted(const std::string& text) { return ::testing::PrintToString(text); }

std::vector<std::string> GuidsOf(const std::vector<InstalledProtocol>& protocols) {
  std::vector<std::string> guids;
  for (const InstalledProtocol& protocol : protocols) guids.push_back(protocol.guid);
  return guids;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? ", " : "") + item;
  return text + "]";
}

// Earlier firmware's byte still shifting: the divisor test's DLAB toggles leave bits 6:0 of LCR as
// they were, and nothing else is written to the console before LSR reads THRE and TEMT both set;
// then the divisor and the line format are programmed.
std::optional<std::string> ConsoleWaitDiffers(const BootReport& report) {
  const uint64_t base = kCom1;
  std::vector<const Access*> accesses;
  for (const Access& access : report.trace) {
    if (access.space == Space::kIo && access.address >= base && access.address < base + 8) {
      accesses.push_back(&access);
    }
  }
  bool shifting_seen = false;
  std::vector<std::string> before;
  size_t idle = accesses.size();
  for (size_t i = 0; i < accesses.size(); ++i) {
    const Access& access = *accesses[i];
    const uint64_t reg = access.address - base;
    if (!access.write && reg == 5) {
      if ((access.value & 0x60) == 0x60) {
        idle = i;
        break;
      }
      if ((access.value & 0x60) == 0x20) shifting_seen = true;
    }
    if (access.write)
      before.push_back(std::to_string(reg) + "=" + HexText(access.value).substr(16));
  }
  if (idle == accesses.size()) return "LSR never read 0x60";
  if (!shifting_seen) return "no LSR read showed THRE set and TEMT clear";
  const std::vector<std::string> toggles = {"3=" + HexText(kSendingLcr | 0x80).substr(16),
                                            "3=" + HexText(kSendingLcr).substr(16)};
  if (before != toggles) return "written before LSR read 0x60: " + Joined(before);
  std::vector<std::string> after;
  for (size_t i = idle + 1; i < accesses.size() && after.size() < 4; ++i) {
    if (accesses[i]->write) {
      after.push_back(std::to_string(accesses[i]->address - base) + "=" +
                      HexText(accesses[i]->value).substr(16));
    }
  }
  const std::vector<std::string> programming = {"3=80", "1=00", "0=01", "3=03"};
  if (after != programming) return "programmed after the wait as " + Joined(after);
  return std::nullopt;
}

// One check a boot failed: what it is about, and what the boot left there.
struct Difference {
  std::string what;
  std::string detail;
};

std::string SinkText(const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  for (const std::string& text : texts) quoted.push_back(Quoted(text));
  return Joined(quoted);
}

std::string PiecesText(const std::vector<Piece>& pieces) {
  std::string text;
  for (const Piece& piece : pieces) {
    text += piece.kind == Piece::Kind::kOpen ? "<status and report lines, at least " +
                                                   std::to_string(piece.min_reports) + " reports>"
                                             : piece.text;
  }
  return Quoted(text);
}

// The first call that differs, rather than two lists of a dozen names.
std::string CallsText(const std::vector<std::string>& actual,
                      const std::vector<std::string>& expected) {
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto name = [](const std::vector<std::string>& calls, size_t i) {
    return i < calls.size() ? calls[i] : std::string("nothing");
  };
  return "call " + std::to_string(at + 1) + " is " + name(actual, at) + ", expected " +
         name(expected, at) + " (" + std::to_string(actual.size()) + " calls, expected " +
         std::to_string(expected.size()) + ")";
}

std::vector<Difference> Differences(const Cell& cell, const Expected& expected,
                                    const BootReport& report) {
  std::vector<Difference> differs;
  if (report.status != expected.status) {
    differs.push_back({"status", report.status ? HexText(*report.status) : "none"});
  }
  const size_t stops = CountEvents(report, "fault") + CountEvents(report, "callout") +
                       CountEvents(report, "watchdog") + CountEvents(report, "dead_loop");
  if (report.halted || stops != 0) {
    const std::string halted = report.halted ? std::string(HaltName(*report.halted)) : "";
    differs.push_back({"halt", halted + " " + report.halt_detail});
  }

  // Both UARTs carry the same text (COM1 after the byte it was still sending), read as the
  // pieces; the sink takes the messages the reading sends it, the reports a progress code and a
  // breakpoint each.
  if (!report.com1 || !report.com2) {
    differs.push_back({"consoles", "a console is missing"});
    return differs;
  }
  const std::string prefix = cell.context.sending ? std::string(1, kSendingByte) : "";
  if (report.com1->text != prefix + report.com2->text) {
    differs.push_back({"COM1 text", Quoted(report.com1->text) + " is not COM2's"});
  }
  std::vector<std::string> sink_texts;
  if (report.sink) {
    for (const SinkMessage& message : *report.sink) {
      sink_texts.push_back(message.text);
      if (message.length != message.text.size()) {
        differs.push_back(
            {"sink length", std::to_string(message.length) + " for " + Quoted(message.text)});
      }
    }
  }
  if (cell.context.sink != report.sink.has_value()) {
    differs.push_back({"sink", report.sink ? "installed" : "not installed"});
  }
  std::vector<Reading> readings;
  ReadPieces(report.com2->text, 0, expected.output, 0, {}, readings);
  const size_t breakpoints = CountEvents(report, "breakpoint");
  auto reports_agree = [&](const Reading& reading) {
    return report.post_codes == std::vector<uint8_t>(reading.reports, kAssertPostCode) &&
           breakpoints == reading.reports;
  };
  if (readings.empty()) {
    differs.push_back(
        {"UART text", Quoted(report.com2->text) + ", expected " + PiecesText(expected.output)});
  } else if (std::none_of(readings.begin(), readings.end(), [&](const Reading& reading) {
               return (!cell.context.sink || reading.sink == sink_texts) && reports_agree(reading);
             })) {
    const Reading& first = readings.front();
    if (cell.context.sink && first.sink != sink_texts) {
      differs.push_back({"sink", SinkText(sink_texts) + ", expected " + SinkText(first.sink)});
    }
    if (!reports_agree(first)) {
      differs.push_back({"progress codes", std::to_string(report.post_codes.size()) +
                                               " progress codes and " +
                                               std::to_string(breakpoints) + " breakpoints for " +
                                               std::to_string(first.reports) + " reports"});
    }
  }
  for (const std::optional<SerialPortState>& port : {report.com1, report.com2}) {
    if (port->divisor != 1 || port->lcr != 0x03) {
      differs.push_back(
          {"console " + HexText(port->base).substr(15),
           "divisor " + std::to_string(port->divisor) + ", LCR " + HexText(port->lcr)});
    }
  }
  if (cell.context.sending) {
    if (const std::optional<std::string> wait = ConsoleWaitDiffers(report)) {
      differs.push_back({"COM1 wait", *wait});
    }
  }

  // The name buffer, and the two protocols carrying its address, next to the platform's own.
  if (report.name_buffer.has_value() != expected.buffer) {
    differs.push_back({"name buffer", report.name_buffer ? "allocated" : "not allocated"});
  }
  const uint64_t buffer = report.name_buffer ? report.name_buffer->address : 0;
  if (report.name_buffer &&
      (report.name_buffer->end_address != buffer + 0x10000 ||
       report.name_buffer->free_address != buffer + 16 || !report.name_buffer->data_zero)) {
    differs.push_back({"name buffer", "header or data not as published"});
  }
  std::vector<PoolBlock> boot_pool;
  if (expected.buffer) boot_pool.push_back({EfiRuntimeServicesData, 0x10000, buffer});
  if (report.boot_pool != boot_pool) {
    std::vector<std::string> sizes;
    for (const PoolBlock& block : report.boot_pool) sizes.push_back(std::to_string(block.size));
    differs.push_back({"boot pool", Joined(sizes)});
  }
  std::vector<std::string> boot_guids = {GuidToString(kSmmBase2ProtocolGuid),
                                         GuidToString(kSmmAccess2ProtocolGuid)};
  if (expected.boot_protocol) boot_guids.push_back(kRasGuid);
  if (GuidsOf(report.boot_protocols) != boot_guids) {
    differs.push_back({"boot protocols", Joined(GuidsOf(report.boot_protocols))});
  }
  std::vector<std::string> smm_guids;
  if (cell.context.sink) smm_guids.push_back(kSinkGuid);
  if (expected.smm_protocol) smm_guids.push_back(kMmRasGuid);
  if (GuidsOf(report.smm_protocols) != smm_guids) {
    differs.push_back({"SMM protocols", Joined(GuidsOf(report.smm_protocols))});
  }
  for (const auto* protocols : {&report.boot_protocols, &report.smm_protocols}) {
    for (const InstalledProtocol& protocol : *protocols) {
      if ((protocol.guid == kRasGuid || protocol.guid == kMmRasGuid) &&
          protocol.interface != buffer) {
        differs.push_back({"interface", protocol.guid + " at " + HexText(protocol.interface)});
      }
    }
  }
  const std::vector<std::string> notifications =
      expected.notification ? std::vector<std::string>{kEndOfDxeGuid} : std::vector<std::string>{};
  if (report.smm_notifications != notifications) {
    differs.push_back({"notifications", Joined(report.smm_notifications)});
  }

  // SMM pool: the SMRAM range array, sized by the platform's ranges, or nothing.
  const size_t array_size = ServicesSettings{}.smram_ranges * kDescriptorSize;
  bool pool_agrees = false;
  switch (expected.range_array) {
    case RangeArray::kNone:
      pool_agrees = report.smm_pool.empty();
      break;
    case RangeArray::kHeld:
      pool_agrees = report.smm_pool.size() == 1 && report.smm_pool[0].size == array_size;
      break;
    case RangeArray::kEmptyOrNone:
      pool_agrees =
          report.smm_pool.empty() || (report.smm_pool.size() == 1 && report.smm_pool[0].size == 0);
      break;
  }
  if (!pool_agrees) {
    std::vector<std::string> sizes;
    for (const PoolBlock& block : report.smm_pool) sizes.push_back(std::to_string(block.size));
    differs.push_back({"SMM pool", Joined(sizes)});
  }
  if (expected.calls && CallNames(report) != *expected.calls) {
    differs.push_back({"calls", CallsText(CallNames(report), *expected.calls)});
  }
  return differs;
}

struct ServiceRow {
  std::string name;
};

void PrintTo(const ServiceRow& row, std::ostream* out) { *out << row.name; }

std::vector<ServiceRow> ServiceRows() {
  std::vector<ServiceRow> rows;
  for (const ServiceErrors& service : MatrixServices()) rows.push_back({service.service});
  return rows;
}

class FaultMatrix : public RowsOnBothTargets<ServiceRow> {};

// Each cell of the row's service: its boot against the model. A failure lists every cell that
// disagrees, one line each, then what the first few of them left.
TEST_P(FaultMatrix, EveryCellLeavesWhatTheRulesSay) {
  constexpr size_t kDetailedCells = 5;
  const std::vector<Cell> cells = CellsOf(row().name);
  ASSERT_FALSE(cells.empty());
  std::string table;
  std::string details;
  size_t failing = 0;
  for (const Cell& cell : cells) {
    SCOPED_TRACE(CellName(cell));
    const BootReport report = Boot(ScenarioOf(cell));
    const Expected expected = BootModel(cell.context, FaultsOf(cell)).Run();
    const std::vector<Difference> differs = Differences(cell, expected, report);
    if (differs.empty()) continue;
    std::string what;
    for (const Difference& difference : differs) {
      what += (what.empty() ? "" : ", ") + difference.what;
    }
    table += "\n  " + CellName(cell) + ": status expected " + HexText(expected.status) + ", got " +
             (report.status ? HexText(*report.status) : std::string("none")) + "; differs: " + what;
    if (++failing <= kDetailedCells) {
      details += "\n  " + CellName(cell);
      for (const Difference& difference : differs) {
        details += "\n    " + difference.what + ": " + difference.detail;
      }
    }
  }
  RecordProperty("cells", static_cast<int>(cells.size()));
  EXPECT_EQ(failing, 0u) << failing << " of " << cells.size() << " cells of " << row().name
                         << " differ from the model:" << table << "\nThe first of them:" << details;
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(, FaultMatrix, ::testing::ValuesIn(ServiceRows()),
                                 RowName<ServiceRow>);

// A service that takes faults but has no row would leave its failures untried.
TEST(FaultMatrixRows, CoverEveryServiceThatTakesFaults) {
  std::set<std::string> rows;
  for (const ServiceErrors& service : MatrixServices()) rows.insert(service.service);
  EXPECT_EQ(rows,
            std::set<std::string>(std::begin(gBoardServiceNames), std::end(gBoardServiceNames)));
}

}  // namespace
}  // namespace emu::testing
