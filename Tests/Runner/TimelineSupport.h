// What the timeline tests share: boot reports made by hand, a strict reader of the SVG's XML, and
// the structure every trace-event file must have.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Core/Board.h"

namespace runner_test {

inline constexpr uint64_t kPicosecondsPerMicrosecond = 1'000'000;

// A boot report made by hand, its accesses one virtual microsecond apart as the machine spaces
// them. COM1's line is modelled as the UART sends: a character takes kCharacterUs, starts when
// both it is written and the character before it is done, and a FIFO reset discards every
// character not yet started.
class ReportBuilder {
 public:
  static constexpr uint64_t kCharacterUs = 10;
  static constexpr uint64_t kCom1 = BOARD_COM1_BASE;

  ReportBuilder();

  ReportBuilder& Access(emu::Space space, bool write, uint64_t address, uint64_t value,
                        unsigned width = 8, bool claimed = true);
  ReportBuilder& Read(uint64_t port, uint64_t value) {
    return Access(emu::Space::kIo, false, port, value);
  }
  ReportBuilder& Write(uint64_t port, uint64_t value) {
    return Access(emu::Space::kIo, true, port, value);
  }
  // Each byte written to COM1's THR, and sent as the line would send it.
  ReportBuilder& Transmit(std::string_view bytes);
  // A byte written to COM1's THR while its FIFO was full.
  ReportBuilder& Overrun(uint8_t byte);
  // An FCR write that resets COM1's transmit FIFO.
  ReportBuilder& ResetFifo();
  // COM1's line status, as the serial library polls it between bytes.
  ReportBuilder& PollLineStatus() { return Read(kCom1 + 5, 0x60); }
  ReportBuilder& Call(std::string service, uint64_t status, bool injected = false,
                      std::vector<std::pair<std::string, std::string>> arguments = {});
  ReportBuilder& Event(std::string kind);
  ReportBuilder& Halted(std::string how);
  ReportBuilder& WithoutCom2();
  // A report whose trace was not recorded.
  ReportBuilder& WithoutTrace();

  uint64_t now_ps() const { return now_ps_; }
  // The report, its time the builder's clock, COM1's text the bytes that went out on the line.
  emu::BootReport Build() const;

 private:
  void Advance() { now_ps_ += kPicosecondsPerMicrosecond; }

  emu::BootReport report_;
  uint64_t now_ps_ = 0;
  bool trace_ = true;
};

// An element of an XML document: its attributes, its own text (entities resolved) and children.
struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<XmlElement> children;

  std::string Attribute(const std::string& attribute) const {
    const auto found = attributes.find(attribute);
    return found == attributes.end() ? "" : found->second;
  }
};

// The one root element of `document`; throws std::runtime_error, saying where, at anything that
// is not well-formed XML 1.0: a tag left open or closed out of turn, an attribute unquoted or
// given twice, a '<' or a bare '&' in text or a value, an unknown entity, content after the root.
XmlElement ParseXml(std::string_view document);

// Every element below `root` (itself included) named `name`, in document order; with `css_class`,
// only those whose class attribute is it.
std::vector<const XmlElement*> FindAll(const XmlElement& root, const std::string& name,
                                       const std::string& css_class = "");

// Every event has a phase, a timestamp and a track; spans are closed ("X" with a duration) and
// nest within each track; every track that holds an event is named.
void ExpectWellFormedTraceEvents(const nlohmann::json& file);

// The events of `file` in the track named `track`, metadata left out.
std::vector<nlohmann::json> EventsOnTrack(const nlohmann::json& file, const std::string& track);

}  // namespace runner_test
