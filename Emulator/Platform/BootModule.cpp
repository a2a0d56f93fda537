// Calling either target's entry, and what each knows of its faults.
#include "Emulator/Platform/BootModule.h"

#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Emulator/Image/ElfSymbols.h"
#include "Emulator/Services/Arena.h"

namespace emu {
namespace {

constexpr uint64_t kPageSize = 0x1000;

std::string WithOffset(const std::string& name, uint64_t offset) {
  if (offset == 0) return name;
  char text[24];
  std::snprintf(text, sizeof text, "+0x%llX", static_cast<unsigned long long>(offset));
  return name + text;
}

// A file read once for as long as it stays the same: every boot places a fresh copy of the image,
// so neither it nor its map need be read again.
template <typename Contents>
class FileCache {
 public:
  using Reader = std::function<Contents(const std::string&)>;
  explicit FileCache(Reader reader) : reader_(std::move(reader)) {}

  // Throws what the reader throws; a file that cannot be stat'ed is read anyway, so that the
  // reader says why it cannot be had.
  // `generation`, when given, is set to a number that changes whenever the file is read again.
  const Contents& Get(const std::string& path, uint64_t* generation = nullptr) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    const uintmax_t size = error ? 0 : std::filesystem::file_size(path, error);
    auto found = entries_.find(path);
    if (error || found == entries_.end() || found->second.written != written ||
        found->second.size != size) {
      Contents contents = reader_(path);
      entries_.erase(path);
      found = entries_.emplace(path, Entry{written, size, ++reads_, std::move(contents)}).first;
    }
    if (generation != nullptr) *generation = found->second.generation;
    return found->second.contents;
  }

 private:
  struct Entry {
    std::filesystem::file_time_type written;
    uintmax_t size;
    uint64_t generation;
    Contents contents;
  };
  uint64_t reads_ = 0;
  Reader reader_;
  std::map<std::string, Entry> entries_;
};

const pe::PeImage& LoadableImage(const std::string& path, uint64_t& generation) {
  static FileCache<pe::PeImage> cache([](const std::string& file) {
    pe::PeImage image = ReadImageFile(file);
    CheckLoadable(image);
    return image;
  });
  return cache.Get(path, &generation);
}

// An image a platform left placed and armed in SMRAM pages it kept (Services::KeepSmramPages), for
// the next platform that places the same image at the same address: its read-only regions cannot
// have changed while armed, so putting back the writable ones (and clearing the stack) makes it
// what a fresh copy and relocation would, without copying or reprotecting anything.
struct KeptImage {
  std::string path;
  uint64_t generation;  // of the file as read (see FileCache)
  bool direct_io;
  void* block;
  size_t block_size;
  std::vector<uint8_t> writable;  // the writable regions as placed, before any boot ran
};

std::optional<KeptImage>& Kept() {
  static std::optional<KeptImage> kept;
  return kept;
}

// The map beside an image; empty when there is none.
const std::optional<pe::LinkMap>& MapOf(const std::string& image_path) {
  static FileCache<std::optional<pe::LinkMap>> cache(
      [](const std::string& file) -> std::optional<pe::LinkMap> {
        std::ifstream map_file(file);
        if (!map_file) return std::nullopt;
        std::stringstream text;
        text << map_file.rdbuf();
        return pe::LinkMap::Parse(text.str());
      });
  return cache.Get(std::filesystem::path(image_path).replace_extension(".map").string());
}

// A module-private variable's offset in a host build, from its symbol table. Read once per
// process, as the module itself is loaded once (ModuleImage): the symbols are those of the copy
// that runs, even if the file is rebuilt meanwhile.
std::optional<uint64_t> HostSymbolValue(const std::string& path, const std::string& name) {
  using Values = std::map<std::string, std::optional<uint64_t>, std::less<>>;
  static std::map<std::string, Values, std::less<>> symbols;
  auto module = symbols.find(path);
  if (module == symbols.end()) module = symbols.emplace(path, Values{}).first;
  const auto found = module->second.find(name);
  if (found != module->second.end()) return found->second;
  return module->second[name] = ElfSymbolValue(path, name);
}

}  // namespace

// Calls an EFIAPI function of two arguments with the stack pointer at `stack_top`: the Microsoft
// x64 convention wants 32 bytes of home space above the return address and RSP 16-byte aligned
// at the call. RBP keeps the caller's stack, so a jump out of the boot needs nothing from here.
extern "C" uint64_t CallEfiOnStack(uint64_t function, uint64_t first, uint64_t second,
                                   uint64_t stack_top);
asm(R"(
  .text
  .globl CallEfiOnStack
  .type CallEfiOnStack, @function
CallEfiOnStack:
  push %rbp
  mov %rsp, %rbp
  mov %rdi, %rax
  and $-16, %rcx
  mov %rcx, %rsp
  sub $32, %rsp
  mov %rsi, %rcx
  call *%rax
  mov %rbp, %rsp
  pop %rbp
  ret
  .size CallEfiOnStack, .-CallEfiOnStack
)");

HostModule::HostModule(const std::string& path, const Machine& machine) : module_(path) {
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

std::optional<std::string> HostModule::SymbolAt(uint64_t address) const {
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

#if NAMEBUFFER_ADDRESS_SANITIZER
namespace {

// AddressSanitizer (x86-64 Linux) keeps the shadow of the addresses below 0x7FFF8000 at
// 0x7FFF8000-0x8FFF6FFF, readable and writable, and maps the gap above it, up to the shadow of
// the upper addresses, without access. In any other process nothing is mapped there, and the
// default PCI Express window (0x80000000) lies across both. So that the image finds every
// address there trapping as it would elsewhere (a window access emulated, any other a fault),
// the low shadow is made inaccessible for as long as an image boot runs, all but the shadow of
// what is mapped below 0x7FFF8000 (the emulated memory), which ASan's checks of that memory
// read. Under ASan, the image's accesses to those few pages (with the default layout, buses
// 0x7F-0x87 and 0xFD-0xFE of segment 0 of the window) read the shadow instead of trapping.
struct ShadowLayout {
  size_t scale = 0;
  size_t offset = 0;
  uint64_t ShadowOf(uint64_t address) const { return (address >> scale) + offset; }
  // The low shadow, in whole pages: the shadow of [0, offset).
  AddressRange Low() const {
    const uint64_t end = (ShadowOf(offset - 1) + kPageSize) & ~(kPageSize - 1);
    return {offset, end - offset};
  }
  // The end of the gap: the shadow of the upper memory, which starts above the shadow of the
  // highest user address (47 bits on x86-64).
  uint64_t GapEnd() const { return ShadowOf(ShadowOf((uint64_t{1} << 47) - 1) + 1); }
};

ShadowLayout Shadow() {
  ShadowLayout layout;
  __asan_get_shadow_mapping(&layout.scale, &layout.offset);
  return layout;
}

struct ProcessMapping {
  uint64_t begin;
  uint64_t end;
  bool accessible;
};

std::vector<ProcessMapping> ProcessMappings() {
  std::vector<ProcessMapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long begin = 0;
    unsigned long long end = 0;
    char access[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, access) != 3) continue;
    mappings.push_back({begin, end, std::string_view(access, 3) != "---"});
  }
  return mappings;
}

// `from` without the `holes`.
std::vector<AddressRange> Without(const AddressRange& from, std::vector<AddressRange> holes) {
  std::sort(holes.begin(), holes.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.base < b.base; });
  std::vector<AddressRange> pieces;
  uint64_t at = from.base;
  const uint64_t end = from.base + from.size;
  for (const AddressRange& hole : holes) {
    const uint64_t hole_end = hole.base + hole.size;
    if (hole_end <= at || hole.base >= end) continue;
    if (hole.base > at) pieces.push_back({at, hole.base - at});
    at = std::max(at, hole_end);
  }
  if (at < end) pieces.push_back({at, end - at});
  return pieces;
}

}  // namespace
#endif

// The machine's memory windows, mapped without access so that each load and store traps. The
// mappings outlive the boot and serve every later one in this process: they hold nothing, and
// mapping half a gigabyte again for each boot would cost more than the boot. Under ASan, a window
// may lie where ASan keeps its shadow, and Arm and Disarm fence that off for the boot.
class ImageModule::Windows {
 public:
  explicit Windows(const std::vector<AddressRange>& ranges) {
    static std::vector<AddressRange> mapped;
    for (const AddressRange& range : ranges) {
      const uint64_t base = range.base & ~(kPageSize - 1);
      const uint64_t size = ((range.base + range.size + kPageSize - 1) & ~(kPageSize - 1)) - base;
      // No process maps its first page (vm.mmap_min_addr): every access there traps already.
      if (base + size <= kPageSize) continue;
      if (std::any_of(mapped.begin(), mapped.end(), [&](const AddressRange& window) {
            return window.base == base && window.size == size;
          })) {
        continue;
      }
      void* at = mmap(reinterpret_cast<void*>(base), size, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (at == MAP_FAILED && InSanitizerShadow({base, size})) at = reinterpret_cast<void*>(base);
      if (at == MAP_FAILED || reinterpret_cast<uint64_t>(at) != base) {
        if (at != MAP_FAILED) munmap(at, size);
        char text[96];
        std::snprintf(text, sizeof text, "the device window at 0x%llX is taken in this process",
                      static_cast<unsigned long long>(base));
        throw ImageRefused(text);
      }
      mapped.push_back({base, size});
    }
  }
  ~Windows() { Disarm(); }
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // Under ASan, makes its low shadow inaccessible but for the shadow of what is mapped below it;
  // nothing in other builds.
  void Arm() {
#if NAMEBUFFER_ADDRESS_SANITIZER
    if (!fenced_.empty()) return;
    const ShadowLayout shadow = Shadow();
    std::vector<AddressRange> needed;
    for (const ProcessMapping& mapping : ProcessMappings()) {
      if (mapping.begin >= shadow.offset) continue;
      const uint64_t first = shadow.ShadowOf(mapping.begin) & ~(kPageSize - 1);
      const uint64_t end =
          (shadow.ShadowOf(std::min<uint64_t>(mapping.end, shadow.offset) - 1) + kPageSize) &
          ~(kPageSize - 1);
      needed.push_back({first, end - first});
    }
    for (const AddressRange& piece : Without(shadow.Low(), needed)) {
      if (mprotect(reinterpret_cast<void*>(piece.base), piece.size, PROT_NONE) != 0) {
        const int error = errno;
        Disarm();
        throw std::system_error(error, std::generic_category(), "fencing ASan's low shadow off");
      }
      fenced_.push_back(piece);
    }
#endif
  }

  // Gives ASan its shadow back.
  void Disarm() {
    for (const AddressRange& piece : fenced_) {
      mprotect(reinterpret_cast<void*>(piece.base), piece.size, PROT_READ | PROT_WRITE);
    }
    fenced_.clear();
  }

 private:
  // Under ASan, whether `window` lies in its shadow memory and the gap above it with nothing
  // accessible mapped there but the low shadow, which Arm fences off. False in other builds.
  static bool InSanitizerShadow([[maybe_unused]] const AddressRange& window) {
#if NAMEBUFFER_ADDRESS_SANITIZER
    const ShadowLayout shadow = Shadow();
    const AddressRange low = shadow.Low();
    if (window.base < low.base || window.base + window.size > shadow.GapEnd()) return false;
    for (const ProcessMapping& mapping : ProcessMappings()) {
      const uint64_t from = std::max(mapping.begin, window.base);
      const uint64_t to = std::min(mapping.end, window.base + window.size);
      if (from >= to || (from >= low.base && to <= low.base + low.size)) continue;
      if (mapping.accessible) return false;
    }
    return true;
#else
    return false;
#endif
  }

  std::vector<AddressRange> fenced_;
};

ImageModule::ImageModule(const ImageSettings& settings, Services& services, Machine& machine)
    : path_(settings.path), services_(services) {
  uint64_t generation = 0;
  const pe::PeImage& image = LoadableImage(settings.path, generation);
  const size_t image_size = image.optional_header().size_of_image;
  const size_t image_pages = (image_size + kPageSize - 1) & ~(kPageSize - 1);
  const std::optional<pe::LinkMap>& map = MapOf(settings.path);
  if (map) map_ = &*map;
  const bool direct_io = settings.direct_io && map_ != nullptr;
  generation_ = generation;
  direct_io_enabled_ = direct_io;
  // One reservation from the top of SMRAM: the image's pages, the page below the stack (which
  // stays inaccessible to catch overflow; SMM stacks lie in SMRAM too), the stack, and, for
  // direct access, the page of stubs.
  block_size_ = image_pages + kPageSize + kStackSize + (direct_io ? kPageSize : 0);

  std::optional<KeptImage>& kept = Kept();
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
  stack_pages_ = block + block_size_ - image_pages - kStackSize - kPageSize;
  const auto stack_base = reinterpret_cast<uint64_t>(stack_pages_);
  stack_top_ = stack_base + kPageSize + kStackSize;
  const std::span<uint8_t> image_memory(static_cast<uint8_t*>(image_pages_), image_size);
  if (adopted) {
    placed_ = std::make_unique<PlacedImage>(image, image_memory, PlacedImage::AlreadyPlaced{});
    placed_->RestoreWritable(writable_);
    std::memset(static_cast<uint8_t*>(stack_pages_) + kPageSize, 0, kStackSize);
    armed_ = true;
  } else {
    placed_ = std::make_unique<PlacedImage>(image, image_memory);
  }

  std::vector<AddressRange> windows;
  for (const Bus::Range& range : machine.mmio().ranges())
    windows.push_back({range.base, range.size});
  windows_ = std::make_unique<Windows>(windows);
  InstructionTrap::Settings trap;
  trap.code = {placed_->base(), placed_->size()};
  trap.windows = std::move(windows);
  trap.stack_guard = {stack_base, kPageSize};
  trap.cr4 = settings.cr4;
  if (direct_io) {
    DirectIo::Settings direct;
    direct.windows = trap.windows;
    direct.memory = {{Services::kBootArenaAddress, Services::kBootArenaSize},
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
    Kept() = KeptImage{path_,  generation_, direct_io_enabled_,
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
    mprotect(stack_pages_, kPageSize, PROT_NONE);
    armed_ = true;
  }
  windows_->Arm();
  // The image's RDTSC must trap so that it reads the virtual clock, unless its reader is sent to
  // the machine. The C library's own clock reads the counter too, so nothing may ask it for the
  // time until EndBoot.
  if (!tsc_routed_ && prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "PR_SET_TSC");
  }
}

void ImageModule::EndBoot() {
  if (!tsc_routed_) prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  // A boot that ends by a jump leaves the frames of platform code that ran on the image's stack
  // poisoned in ASan's shadow, which would stand for whatever the stack's pages hold next.
  ASAN_UNPOISON_MEMORY_REGION(stack_pages_, kPageSize + kStackSize);
  windows_->Disarm();
  if (direct_io_) direct_io_->Deactivate();
}

uint64_t ImageModule::CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  return CallEfiOnStack(placed_->entry(), reinterpret_cast<uint64_t>(image_handle),
                        reinterpret_cast<uint64_t>(system_table), stack_top_);
}

std::optional<std::string> ImageModule::SymbolAt(uint64_t address) const {
  if (map_ == nullptr || !placed_->Contains(address)) return std::nullopt;
  return map_->SymbolAt(placed_->PreferredAddressOf(address));
}

}  // namespace emu

namespace emu {

std::optional<uint64_t> HostModule::VariableAddress(const std::string& name) const {
  if (module_.base() == 0) return std::nullopt;
  const std::optional<uint64_t> value = HostSymbolValue(module_.path(), name);
  if (!value) return std::nullopt;
  return module_.base() + *value;
}

std::optional<uint64_t> ImageModule::VariableAddress(const std::string& name) const {
  if (map_ == nullptr) return std::nullopt;
  const std::vector<pe::MapSymbol> found = map_->Find(name);
  if (found.size() != 1) return std::nullopt;
  return found.front().address - placed_->preferred_base() + placed_->base();
}

namespace {

// The EFIAPI function RunInSmm calls on the image's stack: its argument is the work.
EFI_STATUS EFIAPI RunWork(void* work, void*) {
  (*static_cast<const std::function<void()>*>(work))();
  return EFI_SUCCESS;
}

}  // namespace

void ImageModule::RunInSmm(const std::function<void()>& work) {
  CallEfiOnStack(reinterpret_cast<uint64_t>(&RunWork), reinterpret_cast<uint64_t>(&work), 0,
                 stack_top_);
}

}  // namespace emu
