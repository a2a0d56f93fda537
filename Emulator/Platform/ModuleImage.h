// The host build of a firmware module, loaded once per boot session and put back to its load
// state (its writable data as the loader left it) after every boot, so that the next starts as a
// newly loaded image does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <HostMachineLink.h>
#include <Uefi.h>
}

namespace emu {

struct LoadedModule;

// The host modules a boot session has loaded, each with its load state and the symbols read from
// its file. Destroying it closes them: each goes from the process unless another session holds it
// too, in which case it stays loaded and its data stays as the loader left it, since every boot
// puts that back when it ends. Closing is safe: the modules are firmware code that registers
// nothing with the process (no constructors, destructors or thread-local data of their own), and
// nothing of the platform calls into one once its session is gone.
class LoadedModules {
 public:
  LoadedModules();
  ~LoadedModules();
  LoadedModules(const LoadedModules&) = delete;
  LoadedModules& operator=(const LoadedModules&) = delete;

 private:
  friend class ModuleImage;
  // The module at `path`, loaded now unless it is loaded already.
  LoadedModule& Get(const std::string& path);

  std::map<std::string, std::unique_ptr<LoadedModule>> loaded_;
};

class ModuleImage {
 public:
  // Loads the shared object at `path` into `modules` unless it is there already, in its load state
  // either way; throws std::runtime_error when it cannot be loaded, lacks the image entry, or
  // another platform uses it now. `modules` outlives this object.
  ModuleImage(const std::string& path, LoadedModules& modules);
  ~ModuleImage();
  ModuleImage(const ModuleImage&) = delete;
  ModuleImage& operator=(const ModuleImage&) = delete;

  EFI_IMAGE_ENTRY_POINT entry() const { return entry_; }
  void Attach(const HOST_MACHINE_LINK* link) const { attach_(link); }
  const std::string& path() const;
  // What the loader added to the object's addresses (its symbols' values are offsets from it);
  // 0 if unknown.
  uint64_t base() const { return base_; }
  // A module-private variable's offset from base(), from the symbol table of the file as it was
  // when loaded (read once per session, as the module is loaded once, even if the file is rebuilt
  // meanwhile).
  std::optional<uint64_t> SymbolValue(const std::string& name) const;
  // The function of the module's symbol table that holds `address` (in this process) and the
  // offset into it; empty for an address outside the module's code or a file without symbols.
  // The table is read once per session, on first use.
  std::optional<std::pair<std::string, uint64_t>> FunctionAt(uint64_t address) const;
  // The loaded segments that hold code, as (address in this process, size).
  std::vector<std::pair<uint64_t, uint64_t>> CodeSegments() const;

 private:
  LoadedModule& module_;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  void (*attach_)(const HOST_MACHINE_LINK*) = nullptr;
  uint64_t base_ = 0;
};

}  // namespace emu
