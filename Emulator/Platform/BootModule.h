// The module a platform boots, on either target: the host build (a shared object) or the
// shipped PE32+ image, each with its way of calling the entry and of reading its faults.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Image/ImageLoader.h"
#include "Emulator/Image/LinkMap.h"
#include "Emulator/Machine/Machine.h"
#include "Emulator/Platform/BootExit.h"
#include "Emulator/Platform/DirectIo.h"
#include "Emulator/Platform/InstructionTrap.h"
#include "Emulator/Platform/ModuleImage.h"
#include "Emulator/Platform/StackSwitch.h"
#include "Emulator/Platform/WallClockLimit.h"
#include "Emulator/Services/Services.h"

namespace emu {

class BootSession;
class DeviceWindows;

// A place in the module's code as its symbols name it: the symbol at or below the address and the
// offset from it. It is the same on every run and, for a function's own address, on either target.
struct CodePlace {
  std::string symbol;
  uint64_t offset;
};

class BootModule {
 public:
  virtual ~BootModule() = default;
  // Calls _ModuleEntryPoint through the EFIAPI convention; may leave by a jump (see BootExit).
  virtual uint64_t CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) = 0;
  // Around the call: what must hold only while the module runs, undone whichever way it ended.
  virtual void BeginBoot() {}
  virtual void EndBoot() {}
  virtual SignalInterpreter& interpreter() = 0;
  // "Symbol+0x2A" for an address in the module's code, when its symbols are known.
  virtual std::optional<std::string> SymbolAt(uint64_t address) const = 0;
  // Where `address` lies in the module's code, when it lies there and the module's symbols say.
  virtual std::optional<CodePlace> CodePlaceOf(uint64_t address) const = 0;
  // Where the module's variable `name` (a module-private one too) of `size` bytes lies in this
  // process, when its symbols say and the whole of it lies in the module.
  virtual std::optional<uint64_t> VariableAddress(const std::string& name, size_t size) const = 0;
  // Where the module's function `name` lies in this process, when its symbols say.
  std::optional<uint64_t> FunctionAddress(const std::string& name) const {
    return VariableAddress(name, 1);
  }
  // Where the module's code lies in this process.
  virtual std::vector<AddressRange> CodeRanges() const = 0;
  // Runs `work`, which calls into the module after its entry has returned (an SMM notification),
  // as the processor would run SMM code: for the image, on its own stack.
  virtual void RunInSmm(const std::function<void()>& work) { work(); }
};

// The host build, linked against the machine through its link.
class HostModule : public BootModule, private SignalInterpreter {
 public:
  // `modules` (a session's) outlives this object.
  HostModule(const std::string& path, const Machine& machine, LoadedModules& modules);
  uint64_t CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) override;
  SignalInterpreter& interpreter() override { return *this; }
  std::optional<std::string> SymbolAt(uint64_t address) const override;
  std::optional<CodePlace> CodePlaceOf(uint64_t address) const override;
  std::optional<uint64_t> VariableAddress(const std::string& name, size_t size) const override;
  std::vector<AddressRange> CodeRanges() const override;

 private:
  bool Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                 FaultReport& fault) override;
  ModuleImage module_;
};

struct ImageSettings {
  std::string path;
  uint64_t cr4 = 0;  // what the image reads from CR4
  // Send the image's lowest access routines straight to the machine (see DirectIo) instead of
  // trapping their instructions; needs the map beside the image.
  bool direct_io = false;
  // With direct_io: an image without its map is refused (std::invalid_argument) instead of having
  // its accesses trapped.
  bool direct_io_needs_map = false;
  uint64_t wall_limit_ms = kDefaultWallLimitMilliseconds;  // of real time, for each boot
};

// The PE32+ image, placed in SMRAM pages of the platform and run natively in this process with
// its privileged instructions and device-window accesses trapped (see InstructionTrap), on a
// stack of BOARD_IMAGE_STACK_SIZE, as large as SMM stacks are on real platforms (the platform's
// services run on it too when the image calls them).
class ImageModule : public BootModule {
 public:
  // Throws ImageRefused for a file a loader must not run. The file, its map, the device windows
  // and the image left placed by the session's last boot are `session`'s, which outlives this
  // object.
  ImageModule(const ImageSettings& settings, Services& services, Machine& machine,
              BootSession& session);
  ~ImageModule() override;

  uint64_t CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) override;
  void BeginBoot() override;
  void EndBoot() override;
  SignalInterpreter& interpreter() override { return *trap_; }
  std::optional<std::string> SymbolAt(uint64_t address) const override;
  std::optional<CodePlace> CodePlaceOf(uint64_t address) const override;
  std::optional<uint64_t> VariableAddress(const std::string& name, size_t size) const override;
  std::vector<AddressRange> CodeRanges() const override;
  void RunInSmm(const std::function<void()>& work) override;

  const std::string& path() const { return path_; }
  uint64_t base() const { return placed_->base(); }
  uint64_t size() const { return placed_->size(); }
  const PatchableValues& patchable() const { return patchable_; }
  // The image's lowest access routines go to the machine directly (else every access is trapped).
  bool direct_io() const { return direct_io_enabled_; }
  // The SMM firmware file the image came in; empty for a bare image.
  const std::optional<SmmFileInfo>& firmware_file() const { return firmware_file_; }

 private:
  std::string path_;
  Services& services_;
  BootSession& session_;
  // One reservation of SMRAM pages: the stub page (direct access only), the stack's guard page,
  // the stack, then the image's pages at the top.
  void* block_ = nullptr;
  size_t block_size_ = 0;
  void* image_pages_ = nullptr;
  void* stack_pages_ = nullptr;
  uint64_t generation_ = 0;  // of the image file as read
  bool direct_io_enabled_ = false;
  std::vector<uint8_t> writable_;  // the image's writable regions before its boot
  std::unique_ptr<PlacedImage> placed_;
  const pe::LinkMap* map_ = nullptr;  // empty: no map beside the image
  PatchableValues patchable_;
  std::optional<SmmFileInfo> firmware_file_;
  std::unique_ptr<DeviceWindows> windows_;
  std::unique_ptr<InstructionTrap> trap_;
  std::unique_ptr<DirectIo> direct_io_;
  bool tsc_routed_ = false;  // the image's RDTSC reader goes to the machine: no trap needed
  bool armed_ = false;       // the image's and the stack guard's protections are in place
  uint64_t stack_top_ = 0;
  uint64_t wall_limit_ms_ = 0;
};

}  // namespace emu
