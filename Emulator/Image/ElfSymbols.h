// The symbol table of an ELF64 shared object (System V ABI, "Symbol Table"), enough to find where
// a module's own variables lie once the dynamic loader has placed it, and which function holds a
// code address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// The value (offset from the load base) of the first symbol named `name` in the .symtab of the
// file at `path`, local symbols included (a C++ file-scope variable under its internal mangling);
// nullopt when the file has no such symbol or cannot be read as ELF64.
std::optional<uint64_t> ElfSymbolValue(const std::string& path, const std::string& name);

// A data object of the symbol table: its offset from the load base and its size in bytes.
struct ElfObject {
  uint64_t value;
  uint64_t size;
};

// Every data object of the .symtab of the file at `path` whose name begins with `prefix`, local
// symbols included, in the table's order; empty when there is none or the file is no ELF64.
std::vector<ElfObject> ElfObjectsNamed(const std::string& path, std::string_view prefix);

// A function of the symbol table: its offset from the load base, its size in bytes (0 when the
// table gives none) and its name as the source spells it (a C++ name demangled, without its
// parameters).
struct ElfFunction {
  uint64_t value;
  uint64_t size;
  std::string name;
};

// The functions of the .symtab of the file at `path`, local ones included, sorted by value (of
// functions at one value, the first in the table's order comes first); empty when there is none
// or the file is no ELF64.
std::vector<ElfFunction> ElfFunctions(const std::string& path);

// Of `functions` (as ElfFunctions sorts them), the one that holds `offset`: the nearest at or
// below it whose size reaches past it (a function without a size holds every offset up to the
// next function, and the last one, without a bound, none); nullptr when none does, so that an
// offset outside the object's code names nothing.
const ElfFunction* ElfFunctionAt(const std::vector<ElfFunction>& functions, uint64_t offset);

}  // namespace emu
