// The host build's and the image's reports of one scenario, compared field by field.
#include "Emulator/Boot/ReportAgreement.h"

#include <algorithm>
#include <cstdio>
#include <ios>
#include <optional>
#include <sstream>
#include <string_view>

namespace emu {
namespace {

// Addresses and register values read best in hex, counts and lengths in decimal.
struct Hex {
  // Wrapping a value picks the hexadecimal form for that one insertion, so hex and decimal values
  // can share a single stream expression.
  uint64_t value;
};

std::ostream& operator<<(std::ostream& out, Hex hex) {
  // std::hex and std::uppercase stay set on a stream, so the old flags are saved and put back;
  // otherwise a count streamed after an address would come out in hex too. The prefix is literal
  // text and keeps its small x: 255 prints as 0xFF.
  const std::ios_base::fmtflags flags = out.flags();
  out << "0x" << std::hex << std::uppercase << hex.value;
  out.flags(flags);
  return out;
}

// Console text and details in quotes, with what does not print escaped, as C writes it.
struct Quoted {
  std::string_view text;
};

std::ostream& operator<<(std::ostream& out, Quoted quoted) {
  out << '"';
  for (const char c : quoted.text) {
    switch (c) {
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\t':
        out << "\\t";
        break;
      case '"':
      case '\\':
        out << '\\' << c;
        break;
      default:
        // The cast matters where char is signed: a byte such as 0xE9 would be negative there and
        // pass the first test for the wrong reason. With it, control bytes, 0x7F and everything
        // above take the escape, so the output is plain ASCII.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
          // An escape needs five bytes with its terminator: a backslash, an x, two digits and the
          // NUL, as in \x1B.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
          out << escaped;
        } else {
          out << c;
        }
    }
  }
  return out << '"';
}

// A value of any field, for a difference's detail.
void Show(std::ostream& out, uint64_t value) { out << Hex{value}; }
// Widening to the 64-bit Hex makes a byte print as a number; streamed directly, a uint8_t would
// come out as a character.
void Show(std::ostream& out, uint8_t value) { out << Hex{value}; }
void Show(std::ostream& out, double value) { out << value; }
void Show(std::ostream& out, const std::string& text) { out << Quoted{text}; }
void Show(std::ostream& out, HaltReason reason) { out << reason; }
// The optional and vector forms are declared ahead of the bodies that call Show, because a nested
// type such as a vector inside an optional is resolved from the overloads visible at that point.
// Argument-dependent lookup does not reach into this unnamed namespace.
template <typename T>
void Show(std::ostream& out, const std::optional<T>& value);
template <typename T>
void Show(std::ostream& out, const std::vector<T>& values);

// The constraint admits just those types for which a PrintTo call compiles, so report structs
// reach their own printers below while numbers, strings and containers keep the overloads above.
template <typename T>
requires requires(const T& value, std::ostream* out) { PrintTo(value, out); }
void Show(std::ostream& out, const T& value) { PrintTo(value, &out); }

template <typename T>
void Show(std::ostream& out, const std::optional<T>& value) {
  // An empty optional shows as null, which keeps it apart from one that holds zero, shown as 0x0.
  if (value) {
    Show(out, *value);
  } else {
    out << "null";
  }
}

template <typename T>
void Show(std::ostream& out, const std::vector<T>& values) {
  out << "[";
  // The separator starts empty and becomes a comma after the first element, so two values give [a,
  // b] and an empty vector gives [].
  const char* separator = "";
  for (const T& value : values) {
    out << separator;
    Show(out, value);
    separator = ", ";
  }
  out << "]";
}

// Show chooses the form by static type, and the text is built in a stream of its own, so no
// formatting state carries over from one value to the next.
template <typename T>
std::string Shown(const T& value) {
  std::ostringstream out;
  Show(out, value);
  return out.str();
}

bool IsFault(const Event& event) { return event.kind == "fault"; }

// A fault event without what names code, and a callout's without its readable detail (which
// names the symbol it was made from).
Event WithoutCode(Event event) {
  // The event is a by-value copy, so the report itself keeps its detail. A callout loses its
  // detail alone; its time, kind and fields still take part in the comparison.
  if (event.kind == "callout") event.detail.clear();
  if (!IsFault(event)) return event;
  event.detail.clear();
  // The remaining fields of a fault event stay, so two faults that differ in one of those are
  // still reported as different.
  std::erase_if(event.fields, [](const auto& field) {
    return field.first == "rip" || field.first == "symbol" || field.first == "bytes";
  });
  return event;
}

// A call without where its target placed the code it passes: the function itself, named by its
// place in the module's code, must agree.
ServiceCallRecord WithoutCode(ServiceCallRecord call) {
  // Emptying the address on both sides makes this member equal whatever the targets stored, while
  // the other members still decide equality.
  call.function_address.reset();
  return call;
}

// One output entry is kept for each input entry, in order, so an index that Sequence reports is
// also the index in the original report. This template has to follow the two single-entry
// overloads, since it finds them by ordinary lookup.
template <typename T>
std::vector<T> WithoutCode(const std::vector<T>& entries) {
  std::vector<T> kept;
  kept.reserve(entries.size());
  for (const T& entry : entries) kept.push_back(WithoutCode(entry));
  return kept;
}

// Collects the differences in the order the comparisons are made; a comparison that finds equality
// adds nothing, and one that fails adds exactly one entry.
class Differences {
 public:
  template <typename T>
  void Field(const char* name, const T& host, const T& image) {
    // Equality is decided by the type's own operator, and text is built just for values that
    // differ, so agreeing reports cost no formatting.
    if (host == image) return;
    found_.push_back({name, "host " + Shown(host) + ", image " + Shown(image)});
  }

  // The first place two sequences part, for a message a person can act on: a whole trace printed
  // would bury it.
  template <typename T>
  void Sequence(const char* name, const std::vector<T>& host, const std::vector<T>& image) {
    if (host == image) return;
    const size_t common = std::min(host.size(), image.size());
    // The loop looks for a mismatch within the shared length. If it ends without returning, the
    // shorter sequence is a prefix of the longer one.
    for (size_t i = 0; i < common; ++i) {
      if (host[i] == image[i]) continue;
      // The index is zero-based. Only this entry is shown from each side, as later ones often
      // differ merely because this one did.
      found_.push_back({name, "first at entry " + std::to_string(i) + " of " +
                                  std::to_string(host.size()) + " (host) and " +
                                  std::to_string(image.size()) + " (image): host " +
                                  Shown(host[i]) + ", image " + Shown(image[i])});
      return;
    }
    // The sequences are unequal yet agree over the shared length, so their sizes must differ and
    // the longer one has an entry at index common. With 3 host entries and 5 image entries, common
    // is 3 and image[3] is shown as the first extra one.
    const bool host_longer = host.size() > image.size();
    found_.push_back({name, "the host has " + std::to_string(host.size()) + " entries, the image " +
                                std::to_string(image.size()) + "; the first extra one, on the " +
                                (host_longer ? "host" : "image") + ": " +
                                Shown(host_longer ? host[common] : image[common])});
  }

  // Moves the list out, so it is meant as the last call on the object.
  std::vector<ReportDifference> Take() { return std::move(found_); }

 private:
  std::vector<ReportDifference> found_;
};

}  // namespace

std::vector<ReportDifference> TargetDifferences(const BootReport& host, const BootReport& image) {
  // The order of the calls below is the order of the result and so of the lines
  // DescribeDifferences writes; a field added to the report is compared only once it has a line
  // here.
  Differences differences;
  differences.Field("status", host.status, image.status);
  differences.Field("halted", host.halted, image.halted);
  // A fault's or callout's detail names the instruction pointer and the symbol it lies in.
  const bool both = host.halted == image.halted;
  // The detail is skipped only when both targets halted for the same reason and that reason is a
  // fault or a callout. If one faulted and the other did not, the details are compared as well,
  // which helps to explain the differing halt.
  if (!both || (host.halted != HaltReason::kFault && host.halted != HaltReason::kCallout)) {
    differences.Field("halt_detail", host.halt_detail, image.halt_detail);
  }
  differences.Field("name_buffer", host.name_buffer, image.name_buffer);
  differences.Field("boot_protocols", host.boot_protocols, image.boot_protocols);
  differences.Field("smm_protocols", host.smm_protocols, image.smm_protocols);
  differences.Field("boot_pool", host.boot_pool, image.boot_pool);
  differences.Field("smm_pool", host.smm_pool, image.smm_pool);
  // The stripped copies are temporaries that live until the call ends; Sequence turns what it
  // needs into strings before then. Call times remain in them, so a call made at another virtual
  // time counts as a difference.
  differences.Sequence("service_calls", WithoutCode(host.service_calls),
                       WithoutCode(image.service_calls));
  differences.Field("faults", host.faults, image.faults);
  differences.Field("smm_notifications", host.smm_notifications, image.smm_notifications);
  differences.Field("time_us", host.time_us, image.time_us);
  // Accesses are compared as recorded, with no stripping step, unlike the service calls and the
  // events.
  differences.Sequence("trace", host.trace, image.trace);
  differences.Sequence("events", WithoutCode(host.events), WithoutCode(image.events));
  differences.Field("post_codes", host.post_codes, image.post_codes);
  differences.Field("pci", host.pci, image.pci);
  differences.Field("com1", host.com1, image.com1);
  differences.Field("com2", host.com2, image.com2);
  differences.Field("superio_ld2", host.superio_ld2, image.superio_ld2);
  differences.Field("superio_ld3", host.superio_ld3, image.superio_ld3);
  differences.Field("sink", host.sink, image.sink);
  differences.Field("hob_list", host.hob_list, image.hob_list);
  differences.Field("end_of_dxe", host.end_of_dxe, image.end_of_dxe);
  differences.Field("entry_phases", host.entry_phases, image.entry_phases);
  differences.Field("entry_returned_ps", host.entry_returned_ps, image.entry_returned_ps);
  return differences.Take();
}

std::string DescribeDifferences(const std::vector<ReportDifference>& differences) {
  std::string text;
  for (const ReportDifference& difference : differences) {
    // Each entry ends with its own newline, so no differences give an empty string.
    text += difference.field + ": " + difference.detail + "\n";
  }
  return text;
}

void PrintTo(Target target, std::ostream* out) {
  *out << (target == Target::kImage ? "image" : "host");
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
  // Arguments print in decimal or as their own text and the status in hex, for example t=40ps
  // FreePool(a 1, b 2) -> 0x0.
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
       << ", text " << Quoted{port.text} << "}";
}

void PrintTo(const SuperIoDeviceState& device, std::ostream* out) {
  *out << "{activate " << Hex{device.activate} << ", base " << Hex{device.base} << ", irq "
       << static_cast<unsigned>(device.irq) << "}";
}

void PrintTo(const SinkMessage& message, std::ostream* out) {
  *out << Quoted{message.text} << " (length " << message.length << ")";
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
  // The detail is left out when empty, as it is for events that WithoutCode has stripped, so no
  // bare pair of quotes appears.
  if (!event.detail.empty()) *out << " " << Quoted{event.detail};
  for (const auto& [name, value] : event.fields) *out << " " << name << "=" << value;
}

void PrintTo(const HobListCacheState& hob_list, std::ostream* out) {
  *out << "{cache " << hob_list.cache.value_or("NULL") << ", address ";
  // A missing address prints as NULL and a present one in hex, so an address of 0 reads 0x0 and
  // stays distinct.
  if (hob_list.address) {
    *out << Hex{*hob_list.address} << "}";
  } else {
    *out << "NULL}";
  }
}

void PrintTo(const EntryPhase& phase, std::ostream* out) {
  // A phase boundary that was not observed prints as unseen, so it cannot be taken for one passed
  // at 0 ps.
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
  // Bars print in stored order, each in hex, with zero ones included, so a position in the list
  // tells which entry differs.
  for (const uint32_t bar : function.bars) *out << " " << Hex{bar};
  *out << ", D" << static_cast<unsigned>(function.power_state) << ", fcr ";
  if (function.fcr) {
    *out << Hex{*function.fcr} << "}";
  } else {
    *out << "none}";
  }
}

}  // namespace emu
