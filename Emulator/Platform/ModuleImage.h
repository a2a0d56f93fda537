// The host build of a firmware module, loaded afresh so that every boot starts from the module's
// load state, as a newly loaded image does.
#pragma once

#include <string>

extern "C" {
#include <HostMachineLink.h>
#include <Uefi.h>
}

namespace emu {

class ModuleImage {
 public:
  // Loads the shared object at `path`; throws std::runtime_error when it cannot be loaded, lacks
  // the image entry, or is still loaded from an earlier boot (its data would not be fresh).
  explicit ModuleImage(const std::string& path);
  ~ModuleImage();
  ModuleImage(const ModuleImage&) = delete;
  ModuleImage& operator=(const ModuleImage&) = delete;

  EFI_IMAGE_ENTRY_POINT entry() const { return entry_; }
  void Attach(const HOST_MACHINE_LINK* link) const { attach_(link); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  void (*attach_)(const HOST_MACHINE_LINK*) = nullptr;
};

}  // namespace emu
