// Writes the module as a PI firmware file of type SMM and a firmware volume holding it, and
// compiles the dependency expression's text to its opcodes.
#include "Tools/namebuffer-ffs/FirmwareFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>

namespace fwfile {
namespace {

constexpr uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

void PutSize24(uint8_t* size, uint32_t value) {
  size[0] = static_cast<uint8_t>(value);
  size[1] = static_cast<uint8_t>(value >> 8);
  size[2] = static_cast<uint8_t>(value >> 16);
}

void AppendUcs2(std::vector<uint8_t>& out, std::string_view text) {
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
}

// Appends one section, after zero padding to its 4-byte boundary in the file's data.
void AppendSection(std::vector<uint8_t>& data, uint8_t type, std::span<const uint8_t> body) {
  data.resize(AlignUp(static_cast<uint32_t>(data.size()), CORE_SECTION_ALIGNMENT), 0);
  CORE_SECTION_HEADER header{};
  PutSize24(header.Size, static_cast<uint32_t>(sizeof(header) + body.size()));
  header.Type = type;
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  data.insert(data.end(), raw, raw + sizeof(header));
  data.insert(data.end(), body.begin(), body.end());
}

uint8_t Sum8(std::span<const uint8_t> bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), uint8_t{0}, [](uint8_t sum, uint8_t byte) {
    return static_cast<uint8_t>(sum + byte);
  });
}

// --- The dependency expression's text ---

enum class TokenKind { kGuid, kWord, kOpen, kClose, kEnd };

struct Token {
  TokenKind kind;
  std::string text;
  size_t column;  // 1-based, for the refusal's message
  EFI_GUID guid{};
};

class DepexParser {
 public:
  explicit DepexParser(std::string_view text) : text_(text) {}

  DepexResult Compile() {
    if (!Tokenize()) return Fail();
    if (tokens_.front().kind == TokenKind::kEnd) {
      error_ = "empty expression";
      return Fail();
    }
    if (IsWord("BEFORE") || IsWord("AFTER")) {
      const uint8_t opcode = IsWord("BEFORE") ? CORE_DEPEX_BEFORE : CORE_DEPEX_AFTER;
      const std::string word = Peek().text;
      Next();
      if (Peek().kind != TokenKind::kGuid) {
        return FailAt(word + " takes one GUID");
      }
      Emit(opcode, &Peek().guid);
      Next();
      if (Peek().kind != TokenKind::kEnd) {
        return FailAt(word + " stands alone as the whole expression");
      }
    } else {
      if (IsWord("SOR")) {
        bytes_.push_back(CORE_DEPEX_SOR);
        Next();
        if (Peek().kind == TokenKind::kEnd) return FailAt("SOR needs an expression after it");
      }
      if (!ParseOr()) return Fail();
      if (Peek().kind != TokenKind::kEnd) {
        return FailAt(Peek().kind == TokenKind::kClose ? "')' without '('"
                                                       : "expected AND, OR or the end");
      }
    }
    bytes_.push_back(CORE_DEPEX_END);
    if (max_depth_ > CORE_DEPEX_STACK_DEPTH) {
      error_ = "expression nests deeper than " + std::to_string(CORE_DEPEX_STACK_DEPTH) + " values";
      return Fail();
    }
    return {std::move(bytes_), {}};
  }

 private:
  bool Tokenize() {
    size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
        continue;
      }
      if (c == '(' || c == ')') {
        tokens_.push_back(
            {c == '(' ? TokenKind::kOpen : TokenKind::kClose, std::string(1, c), i + 1});
        ++i;
        continue;
      }
      size_t end = i;
      while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) ||
                                    text_[end] == '-' || text_[end] == '_')) {
        ++end;
      }
      if (end == i) {
        error_ = "unexpected '" + std::string(1, c) + "' at column " + std::to_string(i + 1);
        return false;
      }
      std::string word(text_.substr(i, end - i));
      if (auto guid = ParseGuid(word)) {
        tokens_.push_back({TokenKind::kGuid, word, i + 1, *guid});
      } else {
        std::string upper = word;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        static constexpr std::string_view kWords[] = {"TRUE", "FALSE",  "AND",   "OR",
                                                      "NOT",  "BEFORE", "AFTER", "SOR"};
        if (std::find(std::begin(kWords), std::end(kWords), upper) == std::end(kWords)) {
          error_ = "'" + word + "' at column " + std::to_string(i + 1) +
                   " is neither a GUID nor an operator";
          return false;
        }
        tokens_.push_back({TokenKind::kWord, upper, i + 1});
      }
      i = end;
    }
    tokens_.push_back({TokenKind::kEnd, "the end", text_.size() + 1});
    return true;
  }

  bool ParseOr() {
    if (!ParseAnd()) return false;
    while (IsWord("OR")) {
      Next();
      if (!ParseAnd()) return false;
      Pop(CORE_DEPEX_OR);
    }
    return true;
  }

  bool ParseAnd() {
    if (!ParseUnary()) return false;
    while (IsWord("AND")) {
      Next();
      if (!ParseUnary()) return false;
      Pop(CORE_DEPEX_AND);
    }
    return true;
  }

  bool ParseUnary() {
    const Token& token = Peek();
    switch (token.kind) {
      case TokenKind::kGuid:
        Emit(CORE_DEPEX_PUSH, &token.guid);
        Next();
        return true;
      case TokenKind::kOpen: {
        Next();
        if (!ParseOr()) return false;
        if (Peek().kind != TokenKind::kClose) {
          SetErrorAt("expected ')'");
          return false;
        }
        Next();
        return true;
      }
      case TokenKind::kWord:
        if (token.text == "NOT") {
          Next();
          if (!ParseUnary()) return false;
          bytes_.push_back(CORE_DEPEX_NOT);
          return true;
        }
        if (token.text == "TRUE" || token.text == "FALSE") {
          Emit(token.text == "TRUE" ? CORE_DEPEX_TRUE : CORE_DEPEX_FALSE, nullptr);
          Next();
          return true;
        }
        if (token.text == "BEFORE" || token.text == "AFTER") {
          SetErrorAt(token.text + " stands alone as the whole expression");
        } else if (token.text == "SOR") {
          SetErrorAt("SOR comes first or not at all");
        } else {
          SetErrorAt("expected a GUID, TRUE, FALSE, NOT or '('");
        }
        return false;
      default:
        SetErrorAt("expected a GUID, TRUE, FALSE, NOT or '('");
        return false;
    }
  }

  // Pushes one value: PUSH with its GUID, TRUE or FALSE; BEFORE and AFTER with theirs.
  void Emit(uint8_t opcode, const EFI_GUID* guid) {
    bytes_.push_back(opcode);
    if (guid != nullptr) {
      const auto* raw = reinterpret_cast<const uint8_t*>(guid);
      bytes_.insert(bytes_.end(), raw, raw + sizeof(EFI_GUID));
    }
    if (opcode != CORE_DEPEX_BEFORE && opcode != CORE_DEPEX_AFTER) {
      max_depth_ = std::max(max_depth_, ++depth_);
    }
  }

  void Pop(uint8_t opcode) {
    bytes_.push_back(opcode);
    --depth_;
  }

  const Token& Peek() const { return tokens_[position_]; }
  void Next() {
    if (position_ + 1 < tokens_.size()) ++position_;
  }
  bool IsWord(std::string_view word) const {
    return Peek().kind == TokenKind::kWord && Peek().text == word;
  }

  void SetErrorAt(const std::string& what) {
    error_ = what + " at " +
             (Peek().kind == TokenKind::kEnd ? std::string("the end")
                                             : "column " + std::to_string(Peek().column));
  }
  DepexResult FailAt(const std::string& what) {
    SetErrorAt(what);
    return Fail();
  }
  DepexResult Fail() { return {{}, error_}; }

  std::string_view text_;
  std::vector<Token> tokens_;
  size_t position_ = 0;
  std::vector<uint8_t> bytes_;
  size_t depth_ = 0;
  size_t max_depth_ = 0;
  std::string error_;
};

}  // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  if (text.size() != 36) return std::nullopt;
  uint8_t digits[16];
  size_t position = 0;
  size_t out = 0;
  for (size_t group = 0; group < 5; ++group) {
    if (group > 0) {
      if (text[position] != '-') return std::nullopt;
      ++position;
    }
    for (size_t i = 0; i < kGroups[group]; i += 2) {
      unsigned value = 0;
      for (size_t k = 0; k < 2; ++k) {
        const char c = text[position++];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::toupper(c) - 'A' + 10);
      }
      digits[out++] = static_cast<uint8_t>(value);
    }
  }
  EFI_GUID guid{};
  guid.Data1 = (uint32_t{digits[0]} << 24) | (uint32_t{digits[1]} << 16) |
               (uint32_t{digits[2]} << 8) | digits[3];
  guid.Data2 = static_cast<uint16_t>((digits[4] << 8) | digits[5]);
  guid.Data3 = static_cast<uint16_t>((digits[6] << 8) | digits[7]);
  std::memcpy(guid.Data4, digits + 8, 8);
  return guid;
}

std::string FormatGuid(const EFI_GUID& guid) {
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

DepexResult CompileDepex(std::string_view text) { return DepexParser(text).Compile(); }

void SealFile(std::span<uint8_t> file) {
  auto* header = reinterpret_cast<CORE_FFS_FILE_HEADER*>(file.data());
  if (header->Attributes & CORE_FFS_ATTRIB_CHECKSUM) {
    header->DataChecksum = static_cast<uint8_t>(-Sum8(file.subspan(sizeof(CORE_FFS_FILE_HEADER))));
  } else {
    header->DataChecksum = CORE_FFS_FIXED_CHECKSUM;
  }
  const uint8_t state = header->State;
  const uint8_t data_checksum = header->DataChecksum;
  header->HeaderChecksum = 0;
  header->State = 0;
  header->DataChecksum = 0;
  header->HeaderChecksum =
      static_cast<uint8_t>(-Sum8(file.subspan(0, sizeof(CORE_FFS_FILE_HEADER))));
  header->State = state;
  header->DataChecksum = data_checksum;
}

void SealVolume(std::span<uint8_t> volume) {
  auto* header = reinterpret_cast<CORE_FV_HEADER*>(volume.data());
  header->Checksum = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header->HeaderLength; i += 2) {
    sum = static_cast<uint16_t>(sum + (volume[i] | (volume[i + 1] << 8)));
  }
  header->Checksum = static_cast<uint16_t>(-sum);
}

std::vector<uint8_t> BuildSmmFile(const SmmFileSettings& settings) {
  std::vector<uint8_t> data;
  if (!settings.depex.empty()) AppendSection(data, CORE_SECTION_SMM_DEPEX, settings.depex);
  AppendSection(data, CORE_SECTION_PE32, settings.pe32);
  std::vector<uint8_t> ui;
  AppendUcs2(ui, settings.user_interface);
  AppendSection(data, CORE_SECTION_USER_INTERFACE, ui);
  std::vector<uint8_t> version = {static_cast<uint8_t>(settings.build_number),
                                  static_cast<uint8_t>(settings.build_number >> 8)};
  AppendUcs2(version, settings.version);
  AppendSection(data, CORE_SECTION_VERSION, version);

  std::vector<uint8_t> file(sizeof(CORE_FFS_FILE_HEADER) + data.size(), 0);
  std::copy(data.begin(), data.end(), file.begin() + sizeof(CORE_FFS_FILE_HEADER));
  auto* header = reinterpret_cast<CORE_FFS_FILE_HEADER*>(file.data());
  header->Name = settings.name;
  header->Type = CORE_FV_FILETYPE_SMM;
  header->Attributes = CORE_FFS_ATTRIB_CHECKSUM;
  PutSize24(header->Size, static_cast<uint32_t>(file.size()));
  header->State = settings.erase_polarity ? static_cast<uint8_t>(~CORE_FFS_STATE_COMPLETE)
                                          : CORE_FFS_STATE_COMPLETE;
  SealFile(file);
  return file;
}

std::vector<uint8_t> BuildVolume(std::span<const std::vector<uint8_t>> files,
                                 uint8_t erase_polarity, uint32_t block_size) {
  const uint8_t erased = erase_polarity ? 0xFF : 0x00;
  constexpr uint32_t kHeaderLength = sizeof(CORE_FV_HEADER) + 2 * sizeof(CORE_FV_BLOCK_MAP_ENTRY);
  std::vector<uint8_t> volume(kHeaderLength, 0);
  for (const auto& file : files) {
    volume.resize(AlignUp(static_cast<uint32_t>(volume.size()), CORE_FFS_ALIGNMENT), erased);
    volume.insert(volume.end(), file.begin(), file.end());
  }
  volume.resize(AlignUp(static_cast<uint32_t>(volume.size()), block_size), erased);

  CORE_FV_HEADER header{};
  header.FileSystemGuid = CORE_FV_FILE_SYSTEM2_GUID;
  header.FvLength = volume.size();
  header.Signature = CORE_FV_SIGNATURE;
  header.Attributes = CORE_FVB2_READ_ENABLED_CAP | CORE_FVB2_READ_STATUS |
                      CORE_FVB2_WRITE_ENABLED_CAP | CORE_FVB2_WRITE_STATUS |
                      CORE_FVB2_STICKY_WRITE | CORE_FVB2_MEMORY_MAPPED | CORE_FVB2_ALIGNMENT_8 |
                      (erase_polarity ? CORE_FVB2_ERASE_POLARITY : 0U);
  header.HeaderLength = kHeaderLength;
  header.Revision = CORE_FV_REVISION;
  const CORE_FV_BLOCK_MAP_ENTRY map[2] = {
      {static_cast<uint32_t>(volume.size() / block_size), block_size}, {0, 0}};
  std::memcpy(volume.data(), &header, sizeof(header));
  std::memcpy(volume.data() + sizeof(header), map, sizeof(map));
  SealVolume(volume);
  return volume;
}

}  // namespace fwfile
