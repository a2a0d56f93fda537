// Calling either target's entry, and what each knows of its faults and symbols; the image's
// place in SMRAM is taken over from the kept image where it can be (ImageCache.h).
#include "Emulator/Platform/BootModule.h"

#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Emulator/Platform/BootSession.h"
#include "Emulator/Platform/DeviceWindows.h"
#include "Emulator/Platform/ImageCache.h"
#include "Emulator/Platform/StackSwitch.h"
#include "Emulator/Platform/SystemCallFence.h"
#include "Emulator/Services/AsanPoisoning.h"
#include "Emulator/Services/HexText.h"

namespace emu {
namespace {

std::string WithOffset(const std::string& name, uint64_t offset) {
  if (offset == 0) return name;
  return name + "+" + ShortHexText(offset);
}

}  // namespace

HostModule::HostModule(const std::string& path, const Machine& machine, LoadedModules& modules)
    : module_(path, modules) {
  module_.Attach(machine.link());
}

uint64_t HostModule::CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  return module_.entry()(image_handle, system_table);
}

bool HostModule::Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                           FaultReport& fault) {
  fault = DescribeFault(signal, info, context);
  return false;
}

// The function of the module's symbol table first, as the image's map names one; the dynamic
// symbols and the object's name for a place the table does not cover.
std::optional<std::string> HostModule::SymbolAt(uint64_t address) const {
  if (const std::optional<CodePlace> place = CodePlaceOf(address)) {
    return WithOffset(place->symbol, place->offset);
  }
  Dl_info found{};
  if (dladdr(reinterpret_cast<void*>(address), &found) == 0 || found.dli_fname == nullptr) {
    return std::nullopt;
  }
  if (found.dli_sname != nullptr) {
    return WithOffset(found.dli_sname, address - reinterpret_cast<uint64_t>(found.dli_saddr));
  }
  return WithOffset(std::filesystem::path(found.dli_fname).filename().string(),
                    address - reinterpret_cast<uint64_t>(found.dli_fbase));
}

std::optional<CodePlace> HostModule::CodePlaceOf(uint64_t address) const {
  std::optional<std::pair<std::string, uint64_t>> function = module_.FunctionAt(address);
  if (!function) return std::nullopt;
  return CodePlace{std::move(function->first), function->second};
}

ImageModule::ImageModule(const ImageSettings& settings, Services& services, Machine& machine,
                         BootSession& session)
    : path_(settings.path),
      services_(services),
      session_(session),
      wall_limit_ms_(settings.wall_limit_ms) {
  uint64_t generation = 0;
  const LoadableFile& loadable = session.images().LoadableImage(settings.path, generation);
  const pe::PeImage& image = loadable.image;
  firmware_file_ = loadable.file;
  const size_t image_size = image.optional_header().size_of_image;
  const size_t image_pages = BoardPageRoundUp(image_size);
  map_ = session.images().MapOf(settings.path, image, generation);
  patchable_ = session.images().patchable();
  if (settings.direct_io && settings.direct_io_needs_map && map_ == nullptr) {
    throw std::invalid_argument(
        "direct image access needs the map beside the image, and " +
        std::filesystem::path(settings.path).replace_extension(".map").string() +
        " is not there (or cannot be read)");
  }
  const bool direct_io = settings.direct_io && map_ != nullptr;
  generation_ = generation;
  direct_io_enabled_ = direct_io;
  // One reservation from the top of SMRAM: the image's pages, the page below the stack (which
  // stays inaccessible to catch overflow; SMM stacks lie in SMRAM too), the stack, and, for
  // direct access, the page of stubs.
  block_size_ =
      image_pages + BOARD_PAGE_SIZE + BOARD_IMAGE_STACK_SIZE + (direct_io ? BOARD_PAGE_SIZE : 0);

  std::optional<KeptImage>& kept = session.images().kept();
  if (kept && kept->path == settings.path && kept->generation == generation &&
      kept->direct_io == direct_io && kept->block_size == block_size_) {
    block_ = services.TakeKeptSmramPages(block_size_);
    if (block_ != nullptr && block_ == kept->block) writable_ = std::move(kept->writable);
  }
  const bool adopted = block_ != nullptr && !writable_.empty();
  if (!adopted) {
    if (block_ != nullptr) services.ReleaseSmramPages(block_);
    services.DropKeptSmramPages();
    block_ = services.ReserveSmramPages(block_size_);
  }
  kept.reset();
  auto* block = static_cast<uint8_t*>(block_);
  image_pages_ = block + block_size_ - image_pages;
  stack_pages_ = block + block_size_ - image_pages - BOARD_IMAGE_STACK_SIZE - BOARD_PAGE_SIZE;
  const auto stack_base = reinterpret_cast<uint64_t>(stack_pages_);
  stack_top_ = stack_base + BOARD_PAGE_SIZE + BOARD_IMAGE_STACK_SIZE;
  const std::span<uint8_t> image_memory(static_cast<uint8_t*>(image_pages_), image_size);
  if (adopted) {
    placed_ = std::make_unique<PlacedImage>(image, image_memory, PlacedImage::AlreadyPlaced{});
    placed_->RestoreWritable(writable_);
    std::memset(static_cast<uint8_t*>(stack_pages_) + BOARD_PAGE_SIZE, 0, BOARD_IMAGE_STACK_SIZE);
    armed_ = true;
  } else {
    placed_ = std::make_unique<PlacedImage>(image, image_memory);
  }

  std::vector<AddressRange> windows;
  for (const Bus::Range& range : machine.mmio().ranges())
    windows.push_back({range.base, range.size});
  windows_ = std::make_unique<DeviceWindows>(windows, session.windows());
  InstructionTrap::Settings trap;
  trap.code = {placed_->base(), placed_->size()};
  trap.windows = std::move(windows);
  trap.stack_guard = {stack_base, BOARD_PAGE_SIZE};
  trap.cr4 = settings.cr4;
  if (direct_io) {
    DirectIo::Settings direct;
    direct.windows = trap.windows;
    direct.memory = {{BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE},
                     {services.smram_base(), services.smram_size()}};
    direct_io_ =
        std::make_unique<DirectIo>(machine, std::move(direct), *placed_, *map_, block_, adopted);
    tsc_routed_ = direct_io_->Routes("AsmReadTsc");
  }
  if (!adopted) writable_ = placed_->WritableBytes();
  trap_ = std::make_unique<InstructionTrap>(machine, std::move(trap));
}

ImageModule::~ImageModule() {
  EndBoot();
  direct_io_.reset();
  if (armed_ && !writable_.empty()) {
    placed_->Keep();
    placed_.reset();
    services_.KeepSmramPages(block_);
    session_.images().kept() = KeptImage{path_,  generation_, direct_io_enabled_,
                                         block_, block_size_, std::move(writable_)};
    return;
  }
  placed_.reset();
  services_.ReleaseSmramPages(block_);
}

void ImageModule::BeginBoot() {
  if (direct_io_) direct_io_->Activate();
  // Once a boot: the image's pages keep their protection until they are given back.
  if (!armed_) {
    placed_->Arm();
    mprotect(stack_pages_, BOARD_PAGE_SIZE, PROT_NONE);
    armed_ = true;
  }
  windows_->Arm();
  // Installed once for the image's place: every later boot there finds it fenced already.
  FenceSystemCalls(placed_->base(), placed_->size());
  ArmWallClockLimit(wall_limit_ms_, {placed_->base(), placed_->size()});
  // The image's RDTSC must trap so that it reads the virtual clock, unless its reader is sent to
  // the machine. The C library's own clock reads the counter too, so nothing may ask it for the
  // time until EndBoot.
  if (!tsc_routed_ && prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "PR_SET_TSC");
  }
}

void ImageModule::EndBoot() {
  DisarmWallClockLimit();
  if (!tsc_routed_) prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  // A boot that ends by a jump leaves the frames of platform code that ran on the image's stack
  // poisoned in ASan's shadow, which would stand for whatever the stack's pages hold next.
  Unpoison(reinterpret_cast<uint64_t>(stack_pages_), BOARD_PAGE_SIZE + BOARD_IMAGE_STACK_SIZE);
  if (direct_io_) direct_io_->Deactivate();
}

uint64_t ImageModule::CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  EfiCallFrame frame;
  const uint64_t status =
      CallEfiOnStack(placed_->entry(), reinterpret_cast<uint64_t>(image_handle),
                     reinterpret_cast<uint64_t>(system_table), 0, stack_top_, &frame);
  LeaveOnConventionBreach(frame, placed_->entry());
  return status;
}

std::optional<std::string> ImageModule::SymbolAt(uint64_t address) const {
  if (map_ == nullptr || !placed_->Contains(address)) return std::nullopt;
  return map_->SymbolAt(placed_->PreferredAddressOf(address));
}

std::optional<CodePlace> ImageModule::CodePlaceOf(uint64_t address) const {
  if (map_ == nullptr || !placed_->Contains(address)) return std::nullopt;
  const uint64_t preferred = placed_->PreferredAddressOf(address);
  const pe::MapSymbol* symbol = map_->NearestAtOrBelow(preferred);
  if (symbol == nullptr) return std::nullopt;
  return CodePlace{symbol->name, preferred - symbol->address};
}

std::optional<uint64_t> HostModule::VariableAddress(const std::string& name, size_t) const {
  if (module_.base() == 0) return std::nullopt;
  const std::optional<uint64_t> value = module_.SymbolValue(name);
  if (!value) return std::nullopt;
  return module_.base() + *value;
}

std::optional<uint64_t> ImageModule::VariableAddress(const std::string& name, size_t size) const {
  if (map_ == nullptr) return std::nullopt;
  const std::vector<pe::MapSymbol> found = map_->Find(name);
  if (found.size() != 1) return std::nullopt;
  // Read by the caller: the whole value must lie in the placed image, whatever the map says.
  const uint64_t preferred = placed_->preferred_base();
  const uint64_t address = found.front().address;
  if (address < preferred || address - preferred > placed_->size() ||
      size > placed_->size() - (address - preferred)) {
    return std::nullopt;
  }
  return placed_->base() + (address - preferred);
}

std::vector<AddressRange> HostModule::CodeRanges() const {
  std::vector<AddressRange> ranges;
  for (const auto& [address, size] : module_.CodeSegments()) ranges.push_back({address, size});
  return ranges;
}

std::vector<AddressRange> ImageModule::CodeRanges() const {
  std::vector<AddressRange> ranges;
  for (const auto& [address, size] : placed_->CodeSections()) ranges.push_back({address, size});
  return ranges;
}

namespace {

// The EFIAPI function RunInSmm calls on the image's stack: its argument is the work.
EFI_STATUS EFIAPI RunWork(void* work, void*) {
  (*static_cast<const std::function<void()>*>(work))();
  return EFI_SUCCESS;
}

}  // namespace

void ImageModule::RunInSmm(const std::function<void()>& work) {
  EfiCallFrame frame;
  CallEfiOnStack(reinterpret_cast<uint64_t>(&RunWork), reinterpret_cast<uint64_t>(&work), 0, 0,
                 stack_top_, &frame);
  LeaveOnConventionBreach(frame, reinterpret_cast<uint64_t>(&RunWork));
}

}  // namespace emu
