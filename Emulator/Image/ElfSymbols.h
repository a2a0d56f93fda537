// The symbol table of an ELF64 shared object (System V ABI, "Symbol Table"), enough to find where
// a module's own variables lie once the dynamic loader has placed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

// The value (offset from the load base) of the first symbol named `name` in the .symtab of the
// file at `path`, local symbols included (a C++ file-scope variable under its internal mangling);
// nullopt when the file has no such symbol or cannot be read as ELF64.
std::optional<uint64_t> ElfSymbolValue(const std::string& path, const std::string& name);

}  // namespace emu
