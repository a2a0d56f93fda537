// Reading an ELF64 file's section headers and its static symbol table.
#include "Emulator/Image/ElfSymbols.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace emu {
namespace {

// Finds a symbol's value by loading the whole file into memory and walking from the ELF header to
// the section headers, then to a SHT_SYMTAB section and the string table its sh_link names. Each
// header and symbol is copied out through ReadAt, which gives nullopt instead of reading past the
// end, so a truncated file leads to a skipped entry or an empty result.
template <typename T>
std::optional<T> ReadAt(const std::vector<char>& bytes, uint64_t offset) {
  // Comparing the offset first keeps the subtraction from wrapping; adding sizeof(T) to an offset
  // near 2^64 would wrap and pass.
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) return std::nullopt;
  T value;
  // Copied because file offsets need not be aligned for T.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Calls `visit` with each symbol of the .symtab of the file at `path` and its name (at most the
// room left in the file) until it returns true; false when the file cannot be read as ELF64.
bool VisitSymbols(const std::string& path,
                  const std::function<bool(const Elf64_Sym&, std::string_view)>& visit) {
  // Read whole in one call: a module's file is read at each load, and a stream iterator would
  // take it byte by byte.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const std::streamoff length = file ? static_cast<std::streamoff>(file.tellg()) : 0;
  std::vector<char> bytes(length > 0 ? static_cast<size_t>(length) : 0);
  file.seekg(0);
  if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) bytes.clear();
  const std::optional<Elf64_Ehdr> header = ReadAt<Elf64_Ehdr>(bytes, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr)) {
    return false;
  }
  auto section = [&](unsigned index) {
    return ReadAt<Elf64_Shdr>(bytes, header->e_shoff + uint64_t{index} * sizeof(Elf64_Shdr));
  };
  for (unsigned index = 0; index < header->e_shnum; ++index) {
    const std::optional<Elf64_Shdr> symbols = section(index);
    if (!symbols || symbols->sh_type != SHT_SYMTAB) continue;
    const std::optional<Elf64_Shdr> strings = section(symbols->sh_link);
    if (!strings) return false;
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols->sh_size; at += sizeof(Elf64_Sym)) {
      const std::optional<Elf64_Sym> symbol = ReadAt<Elf64_Sym>(bytes, symbols->sh_offset + at);
      if (!symbol || symbol->st_name >= strings->sh_size) continue;
      const uint64_t text = strings->sh_offset + symbol->st_name;
      if (text >= bytes.size()) continue;
      const char* name = bytes.data() + text;
      if (visit(*symbol, std::string_view(name, strnlen(name, bytes.size() - text)))) return true;
    }
  }
  return true;
}

// "Name" of "_Z4NamePv" or "ns::Name" of a namespaced one: a report names a function as its
// source does, and the image's map names it without its parameters too. A name that is not
// mangled, or does not demangle, stays as it is.
std::string SourceName(std::string_view symbol) {
  if (!symbol.starts_with("_Z")) return std::string(symbol);
  int status = -1;
  char* demangled = abi::__cxa_demangle(std::string(symbol).c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return std::string(symbol);
  }
  std::string name(demangled);
  std::free(demangled);
  if (const size_t parameters = name.find('('); parameters != std::string::npos) {
    name.resize(parameters);
  }
  return name;
}

}  // namespace

std::optional<uint64_t> ElfSymbolValue(const std::string& path, const std::string& name) {
  // A file-scope variable of C++ code carries its internal-linkage mangling (_ZL<length><name>).
  const std::string internal = "_ZL" + std::to_string(name.size()) + name;
  std::optional<uint64_t> value;
  VisitSymbols(path, [&](const Elf64_Sym& symbol, std::string_view text) {
    if (text != name && text != internal) return false;
    value = symbol.st_value;
    return true;
  });
  return value;
}

std::vector<ElfObject> ElfObjectsNamed(const std::string& path, std::string_view prefix) {
  std::vector<ElfObject> objects;
  VisitSymbols(path, [&](const Elf64_Sym& symbol, std::string_view text) {
    if (ELF64_ST_TYPE(symbol.st_info) == STT_OBJECT && symbol.st_size != 0 &&
        text.starts_with(prefix)) {
      objects.push_back({symbol.st_value, symbol.st_size});
    }
    return false;
  });
  return objects;
}

std::vector<ElfFunction> ElfFunctions(const std::string& path) {
  std::vector<ElfFunction> functions;
  VisitSymbols(path, [&](const Elf64_Sym& symbol, std::string_view text) {
    if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_shndx != SHN_UNDEF &&
        !text.empty()) {
      functions.push_back({symbol.st_value, symbol.st_size, SourceName(text)});
    }
    return false;
  });
  std::stable_sort(functions.begin(), functions.end(),
                   [](const ElfFunction& a, const ElfFunction& b) { return a.value < b.value; });
  return functions;
}

const ElfFunction* ElfFunctionAt(const std::vector<ElfFunction>& functions, uint64_t offset) {
  const auto above = std::upper_bound(
      functions.begin(), functions.end(), offset,
      [](uint64_t value, const ElfFunction& function) { return value < function.value; });
  if (above == functions.begin()) return nullptr;
  // Of the functions at the nearest value, the first listed (an alias shares its address).
  const uint64_t nearest = std::prev(above)->value;
  const auto first = std::lower_bound(
      functions.begin(), above, nearest,
      [](const ElfFunction& function, uint64_t value) { return function.value < value; });
  if (first->size != 0) return offset - first->value < first->size ? &*first : nullptr;
  // Without a size it ends where the next function begins; the last one cannot be bounded.
  return above == functions.end() ? nullptr : &*first;
}

}  // namespace emu
