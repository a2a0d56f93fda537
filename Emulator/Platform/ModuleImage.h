// The host build of a firmware module, loaded once per process and put back to its load state
// (its writable data as the loader left it) for every boot, as a newly loaded image starts.
#pragma once

#include <string>

extern "C" {
#include <HostMachineLink.h>
#include <Uefi.h>
}

namespace emu {

class ModuleImage {
 public:
  // Loads the shared object at `path` (once) and restores its load state; throws
  // std::runtime_error when it cannot be loaded, lacks the image entry, or another platform uses
  // it now (its data would not be fresh).
  explicit ModuleImage(const std::string& path);
  ~ModuleImage();
  ModuleImage(const ModuleImage&) = delete;
  ModuleImage& operator=(const ModuleImage&) = delete;

  EFI_IMAGE_ENTRY_POINT entry() const { return entry_; }
  void Attach(const HOST_MACHINE_LINK* link) const { attach_(link); }
  const std::string& path() const { return path_; }
  // What the loader added to the object's addresses (its symbols' values are offsets from it);
  // 0 if unknown.
  uint64_t base() const { return base_; }

 private:
  std::string path_;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  void (*attach_)(const HOST_MACHINE_LINK*) = nullptr;
  uint64_t base_ = 0;
};

}  // namespace emu
