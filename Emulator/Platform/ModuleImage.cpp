// Loading and unloading the host build of a module with the dynamic loader.
#include "Emulator/Platform/ModuleImage.h"

#include <dlfcn.h>

#include <stdexcept>

namespace emu {

ModuleImage::ModuleImage(const std::string& path) : path_(path) {
  if (void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(loaded);
    throw std::runtime_error("module " + path +
                             " is still loaded by another platform; its data would not be fresh");
  }
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* error = dlerror();
    throw std::runtime_error("cannot load module " + path + ": " + (error ? error : "?"));
  }
  entry_ = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(handle_, "_ModuleEntryPoint"));
  attach_ =
      reinterpret_cast<void (*)(const HOST_MACHINE_LINK*)>(dlsym(handle_, "HostMachineAttach"));
  if (entry_ == nullptr || attach_ == nullptr) {
    dlclose(handle_);
    throw std::runtime_error("module " + path + " lacks _ModuleEntryPoint or HostMachineAttach");
  }
}

ModuleImage::~ModuleImage() {
  attach_(nullptr);
  dlclose(handle_);
}

}  // namespace emu
