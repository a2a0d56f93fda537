// Each line kind has a rank in the agreed order; a line may not come before one of a higher rank,
// and the kinds that describe one fact may come once.
#include "Emulator/Qemu/GuestReport.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Emulator/Image/FirmwareFile.h"
#include "Emulator/Services/HexText.h"

namespace emu::qemu {
namespace {

// Must stay equal to NAMEBUFFER_QEMU_REPORT_HEADER, which the guest and host agree on. ParseLine
// compares the whole line with it, so a trailing space or a carriage return keeps the report from
// starting.
constexpr std::string_view kHeader = "namebuffer-qemu 1";

// Where each kind of line stands in the report; lines of one rank may interleave.
enum class Rank {
  // Enter compares these with <, so the order of the enumerators is itself the rule: a new kind of
  // line has to be inserted where the guest writes it. No line enters kHeader; it is just the
  // starting value of rank_.
  kHeader,
  kImage,
  kDispatch,
  kRun,      // call and event lines, in the order they happened
  kOutcome,  // status or halted
  kSmram,
  kNameBuffer,
  kProtocol,
  kPool,
  kUart,
  kSink,
  kEnd,
};

// Splits at single spaces and keeps empty words, so two spaces in a row add a word and Expect
// refuses the line. The <= lets a trailing space yield a last empty word: "event sink " gives
// "event", "sink" and "". An empty line gives one empty word, so words[0] exists for whatever is
// passed in.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at <= line.size()) {
    const size_t space = line.find(' ', at);
    const size_t end = space == std::string_view::npos ? line.size() : space;
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// Accepts both cases, as numbers and byte strings may use either; Guid narrows it to upper case
// itself.
bool IsHexDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

// Turns the text of the debug console into a GuestReport in one pass, for one use: Parse cuts the
// text into lines, ParseLine skips what precedes the header and then picks a branch by the first
// word. The branches check order (Enter), repetition (Once) and word count (Expect) before storing
// values in report_. Broken rules throw GuestReportError, while a report that merely stops early
// is returned with ended still false. RequireComplete runs last, because sink messages can be
// attached only when the sink line is known.
class Parser {
 public:
  GuestReport Parse(std::string_view text) {
    report_.report.target = Target::kQemu;
    size_t at = 0;
    while (at < text.size()) {
      const size_t feed = text.find('\n', at);
      if (feed == std::string_view::npos) {
        // Cut off while it was written: the guest was stopped, which only a boot without its end
        // may show.
        if (report_.ended) {
          // Fail quotes line_ and number_, so both are moved on to the fragment first; otherwise
          // the message would show the end line.
          line_ = text.substr(at);
          ++number_;
          Fail("text after the end line without a line feed");
        }
        // The fragment is dropped rather than parsed: a number cut short could still look valid,
        // "0x12" for "0x1234".
        break;
      }
      ++number_;
      line_ = text.substr(at, feed - at);
      ParseLine();
      at = feed + 1;
    }
    // Since nothing may follow a failure line, a report with a failure never has ended set and is
    // not held to completeness.
    if (report_.ended) RequireComplete();
    // report_ is a member, so without the move the return would copy it. The parser is spent
    // afterwards.
    return std::move(report_);
  }

 private:
  // Quotes at most 80 characters and shows bytes outside printable ASCII as "?", since the board's
  // output may hold anything. The line number counts from the start of the text, firmware log
  // included. Being noreturn lets Flag end in a call to Fail without a return value.
  [[noreturn]] void Fail(const std::string& why) const {
    std::string shown(line_.substr(0, 80));
    for (char& ch : shown) {
      if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7F) {
        ch = '?';
      }
    }
    throw GuestReportError("the guest's report line " + std::to_string(number_) + " \"" + shown +
                           "\": " + why);
  }

  // An equal rank passes, which lets call and event lines interleave and protocol or pool lines
  // repeat. A "call" after "status" fails, as kRun is below kOutcome.
  void Enter(Rank rank) {
    if (rank < rank_) Fail("out of the agreed order");
    rank_ = rank;
  }

  // The names collected here are those RequireComplete looks up later, so a renamed fact must be
  // changed in both places.
  void Once(const std::string& fact) {
    if (!seen_.insert(fact).second) Fail("a second " + fact + " line");
  }

  // count includes the leading word, hence the minus one in the message: Expect(words, 3) for an
  // image line asks for 2 values. Callers index words freely after this, so it has to come before
  // they do.
  void Expect(const std::vector<std::string_view>& words, size_t count) const {
    if (words.size() != count) {
      Fail("expected " + std::to_string(count - 1) + " value(s) after \"" + std::string(words[0]) +
           "\"");
    }
  }

  // The longest word is 18 characters, "0x" plus 16 digits, which fills 64 bits exactly, so the
  // conversion cannot overflow. The digits are checked beforehand because from_chars would stop
  // quietly at a bad one and return the part before it.
  uint64_t Hex(std::string_view word, const char* what) const {
    if (word.size() < 3 || word.size() > 18 || word.substr(0, 2) != "0x") {
      Fail(std::string(what) + " is not 0x and 1 to 16 hex digits");
    }
    uint64_t value = 0;
    const std::string_view digits = word.substr(2);
    for (const char ch : digits) {
      if (!IsHexDigit(ch)) Fail(std::string(what) + " is not 0x and 1 to 16 hex digits");
    }
    std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return value;
  }

  uint64_t Decimal(std::string_view word, const char* what, uint64_t max) const {
    uint64_t value = 0;
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value, 10);
    // stop != end refuses trailing characters such as "12a", and error covers values beyond 64
    // bits, which matters where max is the largest uint64_t and the last test cannot fail.
    if (word.empty() || error != std::errc() || stop != end || value > max) {
      Fail(std::string(what) + " is not a decimal number up to " + std::to_string(max));
    }
    return value;
  }

  bool Flag(std::string_view word, const char* what) const {
    if (word == "0") return false;
    if (word == "1") return true;
    Fail(std::string(what) + " is neither 0 nor 1");
  }

  // Registry form, upper case: 8-4-4-4-12 hex digits.
  std::string Guid(std::string_view word) const {
    // The dashes follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23, leaving 12 digits
    // up to length 36.
    constexpr std::array<size_t, 4> kDashes = {8, 13, 18, 23};
    bool good = word.size() == 36;
    for (size_t i = 0; good && i < word.size(); ++i) {
      const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
      good = dash ? word[i] == '-' : (IsHexDigit(word[i]) && !(word[i] >= 'a' && word[i] <= 'f'));
    }
    if (!good) Fail("the GUID is not in upper-case registry form");
    return std::string(word);
  }

  // Two digits make one byte, "4E" becoming "N". An empty word is valid and gives an empty string,
  // which a sink message without bytes relies on.
  std::string Bytes(std::string_view word) const {
    if (word.size() % 2 != 0) Fail("the bytes are not whole bytes of hex");
    std::string bytes;
    for (size_t i = 0; i < word.size(); i += 2) {
      if (!IsHexDigit(word[i]) || !IsHexDigit(word[i + 1])) Fail("the bytes are not hex");
      unsigned value = 0;
      std::from_chars(word.data() + i, word.data() + i + 2, value, 16);
      bytes.push_back(static_cast<char>(value));
    }
    return bytes;
  }

  void ParseLine() {
    BootReport& report = report_.report;
    if (!started_) {
      // The board's own firmware logs on the same debug port before the guest starts (SeaBIOS
      // does); the report begins at its header.
      if (line_ == kHeader) {
        // The header carries no data, so it leaves through the same return as the skipped log
        // lines. If it never comes, the result stays empty and not ended.
        started_ = true;
      } else if (line_.starts_with("namebuffer-qemu ")) {
        Fail("a report of another version than \"" + std::string(kHeader) + "\"");
      }
      return;
    }
    if (report_.ended) Fail("a line after the end line");
    if (!report_.failure.empty()) Fail("a line after the failure line");
    const std::vector<std::string_view> words = Words(line_);
    const std::string_view kind = words[0];
    if (kind == "failure") {
      // The guest's last words, after whatever it had reported.
      if (words.size() < 2 || line_.size() <= kind.size() + 1) Fail("a failure without its reason");
      // Taken from the line rather than from words, so the spaces in the reason survive. It must
      // not be empty, because a non-empty failure is also the mark that the line was seen.
      report_.failure = std::string(line_.substr(kind.size() + 1));
    } else if (kind == "image") {
      Enter(Rank::kImage);
      Once("image");
      Expect(words, 3);
      report.image = LoadedImageState{"", Hex(words[1], "the base"), Hex(words[2], "the size")};
    } else if (kind == "dispatch") {
      Enter(Rank::kDispatch);
      Once("dispatch");
      ParseDispatch(words);
    } else if (kind == "call") {
      Enter(Rank::kRun);
      ParseCall(words);
    } else if (kind == "event") {
      Enter(Rank::kRun);
      ParseEvent(words);
    } else if (kind == "status") {
      Enter(Rank::kOutcome);
      // status and halted share one fact, so a boot has one or the other, never both.
      Once("outcome");
      Expect(words, 2);
      report.status = Hex(words[1], "the status");
    } else if (kind == "halted") {
      Enter(Rank::kOutcome);
      Once("outcome");
      Expect(words, 2);
      // A callout is the host's reading of a fault; the guest does not say it.
      const std::optional<HaltReason> halted = HaltNamed(words[1]);
      if (!halted || *halted == HaltReason::kCallout) {
        Fail("not breakpoint, dead_loop, fault or watchdog");
      }
      report.halted = halted;
    } else if (kind == "smram") {
      Enter(Rank::kSmram);
      Once("smram");
      Expect(words, 6);
      report.smram = SmramState{Flag(words[1], "CLOSED"), Flag(words[2], "LOCKED"),
                                Hex(words[3], "the outside read"), Flag(words[4], "BLOCKED"),
                                Flag(words[5], "SMMONLY")};
    } else if (kind == "name_buffer") {
      Enter(Rank::kNameBuffer);
      Once("name_buffer");
      ParseNameBuffer(words);
    } else if (kind == "protocol") {
      Enter(Rank::kProtocol);
      ParseProtocol(words);
    } else if (kind == "pool") {
      Enter(Rank::kPool);
      ParsePool(words);
    } else if (kind == "uart") {
      Enter(Rank::kUart);
      ParseUart(words);
    } else if (kind == "sink") {
      Enter(Rank::kSink);
      Once("sink");
      Expect(words, 2);
      // Once has already recorded the line, so "sink null" satisfies RequireComplete while
      // report.sink stays unset.
      if (words[1] == "null") return;
      // The mask is checked for form and then discarded.
      Hex(words[1], "the sink's mask");
      report.sink.emplace();
    } else if (kind == "end") {
      Enter(Rank::kEnd);
      Expect(words, 1);
      report_.ended = true;
    } else {
      Fail("not a line of the report");
    }
  }

  // The facts as the emulated dispatcher words them (Platform::Dispatches): a file left unstarted
  // is the boot's outcome, and no status or halted line may follow.
  void ParseDispatch(const std::vector<std::string_view>& words) {
    Expect(words, 6);
    DispatchState dispatch;
    dispatch.file = Guid(words[1]);
    dispatch.dispatched = Flag(words[2], "DISPATCHED");
    const auto bytes = [&](std::string_view word) {
      const std::string text = word == "-" ? "" : Bytes(word);
      return std::vector<uint8_t>(text.begin(), text.end());
    };
    const std::vector<uint8_t> depex = bytes(words[4]);
    // A file without a dependency expression counts as one that is always true.
    dispatch.expression = depex.empty() ? "TRUE" : DepexText(depex);
    dispatch.name = UserInterfaceText(bytes(words[5]));
    if (dispatch.dispatched) {
      if (words[3] != "-") Fail("a dispatched file with a missing protocol");
    } else {
      // Claims the outcome for a file that was not started: a later status or halted line then
      // fails as a second one, and RequireComplete finds the outcome given.
      Once("outcome");
      dispatch.reason = words[3] == "-"
                            ? "the dependency expression is false with what it names installed"
                            : Guid(words[3]) + " is not installed";
    }
    report_.report.dispatch = std::move(dispatch);
  }

  void ParseCall(const std::vector<std::string_view>& words) {
    Expect(words, 4);
    const std::string_view service = words[1];
    for (const char ch : service) {
      const bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
      if (!letter && !(ch >= '0' && ch <= '9')) Fail("the service is not a member name");
    }
    if (service.empty()) Fail("no service");
    ServiceCallRecord call{std::string(service), Hex(words[2], "the status")};
    call.injected = Flag(words[3], "INJECTED");
    report_.report.service_calls.push_back(std::move(call));
  }

  void ParseEvent(const std::vector<std::string_view>& words) {
    if (words.size() < 2) Fail("an event without its kind");
    const std::string_view kind = words[1];
    BootReport& report = report_.report;
    if (kind == "breakpoint" || kind == "dead_loop") {
      Expect(words, 2);
      report.events.push_back({0, std::string(kind), ""});
    } else if (kind == "sink") {
      // A message of no bytes leaves the hex word empty.
      Expect(words, 3);
      const std::string text = Bytes(words[2]);
      report.events.push_back({0, "sink_write", text});
      // Kept apart from the events as well, because the line that tells whether a sink exists
      // comes long after the messages.
      sink_messages_.push_back({text, text.size()});
    } else if (kind == "fault") {
      Expect(words, 6);
      const uint64_t vector = Decimal(words[2], "the vector", 255);
      const uint64_t rip = Hex(words[3], "the rip");
      const uint64_t address = Hex(words[4], "the address");
      const uint64_t error = Hex(words[5], "the error code");
      Event event{0, "fault", ""};
      event.fields = {{"vector", std::to_string(vector)},
                      {"rip", HexText(rip)},
                      {"address", HexText(address)},
                      {"error", HexText(error)}};
      event.detail = "vector " + std::to_string(vector) + " at " + HexText(address) + ", rip " +
                     HexText(rip) + ", error code " + HexText(error);
      // Copied before the event is moved into the list on the next statement; the other way round
      // it would read a moved-from string. The halt reason itself comes from the halted line.
      report.halt_detail = event.detail;
      report.events.push_back(std::move(event));
    } else {
      Fail("not breakpoint, dead_loop, sink or fault");
    }
  }

  void ParseNameBuffer(const std::vector<std::string_view>& words) {
    // Leaves name_buffer unset, which is how a null buffer differs from one with zero addresses.
    if (words.size() == 2 && words[1] == "null") return;
    Expect(words, 5);
    report_.report.name_buffer =
        NameBufferState{Hex(words[1], "the address"), Hex(words[2], "the end address"),
                        Hex(words[3], "the free address"), Flag(words[4], "DATAZERO")};
  }

  void ParseProtocol(const std::vector<std::string_view>& words) {
    Expect(words, 5);
    InstalledProtocol protocol{Guid(words[2]), Hex(words[3], "the handle"),
                               Hex(words[4], "the interface")};
    if (words[1] == "boot") {
      report_.report.boot_protocols.push_back(std::move(protocol));
    } else if (words[1] == "smm") {
      report_.report.smm_protocols.push_back(std::move(protocol));
    } else {
      Fail("the database is neither boot nor smm");
    }
  }

  void ParsePool(const std::vector<std::string_view>& words) {
    // The size is tested before words[1] is read, so a bare "pool" reaches the failure below
    // instead of reading past the end.
    if (words.size() >= 2 && words[1] == "boot") {
      Expect(words, 5);
      report_.report.boot_pool.push_back(
          {static_cast<uint32_t>(Decimal(words[2], "the memory type", 0xFFFFFFFF)),
           Decimal(words[3], "the size", ~uint64_t{0}), Hex(words[4], "the address")});
    } else if (words.size() >= 2 && words[1] == "smm") {
      // SMRAM pool has no memory type a caller chooses.
      Expect(words, 4);
      report_.report.smm_pool.push_back(
          {0, Decimal(words[2], "the size", ~uint64_t{0}), Hex(words[3], "the address")});
    } else {
      Fail("the pool is neither boot nor smm");
    }
  }

  uint8_t Register(std::string_view word, const char* what) const {
    const uint64_t value = Hex(word, what);
    // Hex lets through up to 64 bits, so "0x1FF" has to be stopped here before the cast would cut
    // it to 0xFF.
    if (value > 0xFF) Fail(std::string(what) + " is not a byte");
    return static_cast<uint8_t>(value);
  }

  void ParseUart(const std::vector<std::string_view>& words) {
    Expect(words, 6);
    std::optional<SerialPortState>* port = nullptr;
    uint64_t base = 0;
    if (words[1] == "com1") {
      port = &report_.report.com1;
      // The line names the port but not its address, so the base comes from the board's own table.
      base = gBoardLegacyConsoles[BOARD_COM1].Base;
    } else if (words[1] == "com2") {
      port = &report_.report.com2;
      base = gBoardLegacyConsoles[BOARD_COM2].Base;
    } else {
      Fail("the port is neither com1 nor com2");
    }
    Once(std::string(words[1]));
    const uint64_t divisor = Hex(words[2], "the divisor");
    if (divisor > 0xFFFF) Fail("the divisor is not 16 bits");
    SerialPortState state{};
    state.base = base;
    state.divisor = static_cast<uint16_t>(divisor);
    state.lcr = Register(words[3], "LCR");
    state.ier = Register(words[4], "IER");
    state.mcr = Register(words[5], "MCR");
    *port = std::move(state);
  }

  // A report with its end line must have said everything once.
  void RequireComplete() {
    // dispatch and smram are not demanded: the first appears only for firmware files or volumes.
    // The errors here are thrown directly, since Fail would blame whichever line came last.
    for (const char* fact : {"image", "outcome", "name_buffer", "com1", "com2", "sink"}) {
      if (seen_.count(fact) == 0) {
        throw GuestReportError(std::string("the guest's report ended without its ") + fact +
                               " line");
      }
    }
    BootReport& report = report_.report;
    if (report.sink.has_value()) {
      *report.sink = std::move(sink_messages_);
    } else if (!sink_messages_.empty()) {
      // Messages can only have gone to an installed sink, so a null sink after them means the
      // report contradicts itself.
      throw GuestReportError("the guest's report has sink messages but no sink");
    }
  }

  GuestReport report_;
  std::vector<SinkMessage> sink_messages_;
  std::set<std::string> seen_;
  Rank rank_ = Rank::kHeader;
  bool started_ = false;
  // A view into the text given to Parse, which must outlive the parsing.
  std::string_view line_;
  unsigned number_ = 0;
};

}  // namespace

GuestReport ParseGuestReport(std::string_view text) { return Parser().Parse(text); }

}  // namespace emu::qemu
