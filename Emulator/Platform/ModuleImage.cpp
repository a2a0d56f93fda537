// Loading the host build of a module with the dynamic loader once per boot session, and putting
// its writable data back to its load state after every boot.
#include "Emulator/Platform/ModuleImage.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Emulator/Image/ElfSymbols.h"

namespace emu {

// The module's writable data as the loader left it: what a freshly loaded image holds.
struct Snapshot {
  uint8_t* address;
  std::vector<uint8_t> bytes;
};

struct LoadedModule {
  std::string path;
  void* handle = nullptr;
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
  void (*attach)(const HOST_MACHINE_LINK*) = nullptr;
  uint64_t base = 0;  // what the loader added to the object's addresses (its link map's)
  std::vector<Snapshot> writable;
  bool in_use = false;
  std::map<std::string, std::optional<uint64_t>, std::less<>> symbols;  // read so far
  std::optional<std::vector<ElfFunction>> functions;                    // once asked for
};

namespace {

// Copies a loaded segment outside the address sanitizer's checks: a segment holds the red zones
// an instrumented build puts between its variables, which are the module's memory all the same.
// Volatile keeps the compiler from making the loops a call it would check again; whole words
// between the unaligned ends, as every boot puts the module's data back.
// Nor does a fuzz build trace its comparisons: it is the platform's, not the code under test.
#if defined(__clang__)
#define NAMEBUFFER_NO_CHECKS_NOR_COVERAGE __attribute__((no_sanitize("address", "coverage")))
#else
#define NAMEBUFFER_NO_CHECKS_NOR_COVERAGE __attribute__((no_sanitize("address")))
#endif
NAMEBUFFER_NO_CHECKS_NOR_COVERAGE void CopySegment(uint8_t* to, const uint8_t* from, size_t size) {
  volatile uint8_t* out = to;
  const volatile uint8_t* in = from;
  size_t i = 0;
  if ((reinterpret_cast<uintptr_t>(to) ^ reinterpret_cast<uintptr_t>(from)) % sizeof(uint64_t) ==
      0) {
    for (; i < size && reinterpret_cast<uintptr_t>(to + i) % sizeof(uint64_t) != 0; ++i) {
      out[i] = in[i];
    }
    for (; size - i >= sizeof(uint64_t); i += sizeof(uint64_t)) {
      *reinterpret_cast<volatile uint64_t*>(to + i) =
          *reinterpret_cast<const volatile uint64_t*>(from + i);
    }
  }
  for (; i < size; ++i) out[i] = in[i];
}

// A range of the module's data that every boot leaves as it is: [begin, end).
struct Lasting {
  uintptr_t begin;
  uintptr_t end;
};

// What outlives each boot in the module at `path`, loaded at `base`, sorted: the sections of a
// fuzz build's coverage (its counters, which the fuzzer reads after the input and clears itself,
// and the table of their code addresses); and in a coverage build the data of its gcov runtime
// (counters, their registration, the runtime's own state; all named __gcov...), whose counts must
// add up over the session's boots and reach the files when the module is closed, instead of going
// back to zero with the module's data.
std::vector<Lasting> LastingData(const std::string& path, uintptr_t base) {
  std::vector<Lasting> lasting;
  for (const char* section : {"__sancov_cntrs", "__sancov_bools", "__sancov_pcs"}) {
    const std::optional<uint64_t> start = ElfSymbolValue(path, std::string("__start_") + section);
    const std::optional<uint64_t> stop = ElfSymbolValue(path, std::string("__stop_") + section);
    if (start && stop && *start < *stop) lasting.push_back({base + *start, base + *stop});
  }
#if NAMEBUFFER_COVERAGE
  for (const ElfObject& object : ElfObjectsNamed(path, "__gcov")) {
    lasting.push_back({base + object.value, base + object.value + object.size});
  }
#endif
  std::sort(lasting.begin(), lasting.end(),
            [](const Lasting& a, const Lasting& b) { return a.begin < b.begin; });
  return lasting;
}

// Every writable loaded segment of the object at `base`, less the part the loader makes read-only
// once it has relocated it (PT_GNU_RELRO), which nothing can change, and less `lasting` (sorted).
std::vector<Snapshot> WritableData(uintptr_t base, const std::vector<Lasting>& lasting) {
  struct Search {
    uintptr_t base;
    const std::vector<Lasting>& lasting;
    std::vector<Snapshot> found;
  } search{base, lasting, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& search = *static_cast<Search*>(data);
        if (info->dlpi_addr != search.base) return 0;
        uintptr_t relro_begin = 0, relro_end = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type == PT_GNU_RELRO) {
            relro_begin = info->dlpi_addr + header.p_vaddr;
            relro_end = relro_begin + header.p_memsz;
          }
        }
        auto take = [&](uintptr_t begin, uintptr_t end) {
          if (begin >= end) return;
          auto* at = reinterpret_cast<uint8_t*>(begin);
          Snapshot snapshot{at, std::vector<uint8_t>(end - begin)};
          CopySegment(snapshot.bytes.data(), at, snapshot.bytes.size());
          search.found.push_back(std::move(snapshot));
        };
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD || (header.p_flags & PF_W) == 0) continue;
          uintptr_t begin = info->dlpi_addr + header.p_vaddr;
          const uintptr_t end = begin + header.p_memsz;
          if (begin >= relro_begin && begin < relro_end) begin = std::min(end, relro_end);
          for (const Lasting& range : search.lasting) {
            if (range.end <= begin || range.begin >= end) continue;
            take(begin, range.begin);
            begin = std::max(begin, range.end);
          }
          take(begin, end);
        }
        return 1;
      },
      &search);
  return search.found;
}

std::unique_ptr<LoadedModule> Load(const std::string& path) {
  auto loaded = std::make_unique<LoadedModule>();
  LoadedModule& object = *loaded;
  object.path = path;
  object.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (object.handle == nullptr) {
    const char* error = dlerror();
    throw std::runtime_error("cannot load module " + path + ": " + (error ? error : "?"));
  }
  object.entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(object.handle, "_ModuleEntryPoint"));
  object.attach = reinterpret_cast<void (*)(const HOST_MACHINE_LINK*)>(
      dlsym(object.handle, "HostMachineAttach"));
  link_map* map = nullptr;
  if (object.entry == nullptr || object.attach == nullptr ||
      dlinfo(object.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    dlclose(object.handle);
    throw std::runtime_error("module " + path + " lacks _ModuleEntryPoint or HostMachineAttach");
  }
  object.writable = WritableData(map->l_addr, LastingData(path, map->l_addr));
  object.base = map->l_addr;
  return loaded;
}

}  // namespace

LoadedModules::LoadedModules() = default;

// Loaded once per session: the loader's work is the same for every boot, and the data it leaves
// is put back from the snapshot instead.
LoadedModule& LoadedModules::Get(const std::string& path) {
  auto found = loaded_.find(path);
  if (found == loaded_.end()) found = loaded_.emplace(path, Load(path)).first;
  return *found->second;
}

LoadedModules::~LoadedModules() {
  for (const auto& [path, module] : loaded_) dlclose(module->handle);
}

ModuleImage::ModuleImage(const std::string& path, LoadedModules& modules)
    : module_(modules.Get(path)) {
  if (module_.in_use) {
    throw std::runtime_error("module " + path +
                             " is in use by another platform; its data would not be fresh");
  }
  module_.in_use = true;
  entry_ = module_.entry;
  attach_ = module_.attach;
  base_ = module_.base;
}

ModuleImage::~ModuleImage() {
  attach_(nullptr);
  // Put back now rather than before the next boot: a session that loads the module while this one
  // holds it finds the loader's data, not this boot's.
  for (const Snapshot& snapshot : module_.writable) {
    CopySegment(snapshot.address, snapshot.bytes.data(), snapshot.bytes.size());
  }
  module_.in_use = false;
}

const std::string& ModuleImage::path() const { return module_.path; }

std::optional<uint64_t> ModuleImage::SymbolValue(const std::string& name) const {
  const auto found = module_.symbols.find(name);
  if (found != module_.symbols.end()) return found->second;
  return module_.symbols[name] = ElfSymbolValue(module_.path, name);
}

std::optional<std::pair<std::string, uint64_t>> ModuleImage::FunctionAt(uint64_t address) const {
  // Below the base the offset wraps past every function, so the table alone bounds the module.
  if (base_ == 0) return std::nullopt;
  if (!module_.functions) module_.functions = ElfFunctions(module_.path);
  const uint64_t offset = address - base_;
  const ElfFunction* function = ElfFunctionAt(*module_.functions, offset);
  if (function == nullptr) return std::nullopt;
  return std::pair{function->name, offset - function->value};
}

std::vector<std::pair<uint64_t, uint64_t>> ModuleImage::CodeSegments() const {
  struct Search {
    uint64_t base;
    std::vector<std::pair<uint64_t, uint64_t>> found;
  } search{base_, {}};
  if (base_ == 0) return {};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& search = *static_cast<Search*>(data);
        if (info->dlpi_addr != search.base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
          search.found.emplace_back(info->dlpi_addr + header.p_vaddr, header.p_memsz);
        }
        return 1;
      },
      &search);
  return search.found;
}

}  // namespace emu
