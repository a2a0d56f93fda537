// The loader's checks, the copy of an image into its pages, its base relocations and its page
// protections (Microsoft PE/COFF specification, sections 3 and 6.6; UEFI 2.x, section 2.1.1).
#include "Emulator/Image/ImageLoader.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace emu {
namespace {

// Checks a PE image, copies it into pages the caller owns, rebases it and switches its page
// protections. CheckLoadable has to accept the image before a PlacedImage is built, because the
// copying and relocating there do not repeat its bounds checks. Construction turns the headers and
// sections into a list of regions, which Arm, InCode and the writable snapshot functions all work
// from.
constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionDiscardable = 0x02000000;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// 0x1234 becomes 0x2000, while 0x1000 and 0 stay as they are. The mask is widened before it is
// inverted; a 32-bit one would clear the upper half of the size.
uint64_t RoundUpToPage(uint64_t size) { return (size + kPageSize - 1) & ~uint64_t{kPageSize - 1}; }

// Write or execute access brings read access with it, so a section flagged only as writable
// becomes PROT_READ | PROT_WRITE.
int ProtectionOf(uint32_t characteristics) {
  int protection = PROT_NONE;
  if (characteristics & kSectionRead) protection |= PROT_READ;
  if (characteristics & pe::kSectionWrite) protection |= PROT_READ | PROT_WRITE;
  if (characteristics & pe::kSectionExecute) protection |= PROT_READ | PROT_EXEC;
  // A section without access bits is still loaded: readable, as firmware loaders treat it.
  return protection == PROT_NONE ? PROT_READ : protection;
}

}  // namespace

void CheckLoadable(const pe::PeImage& image) {
  const pe::FileHeader& file = image.file_header();
  const pe::OptionalHeader& optional = image.optional_header();
  if (file.machine != pe::kMachineAmd64) {
    throw ImageRefused("machine " + Hex(file.machine) + " is not x86-64 (0x8664)");
  }
  if (optional.magic != pe::kMagicPe32Plus) {
    throw ImageRefused("optional header magic " + Hex(optional.magic) + " is not PE32+ (0x20B)");
  }
  if (optional.subsystem != pe::kSubsystemEfiBootServiceDriver) {
    throw ImageRefused("subsystem " + std::to_string(optional.subsystem) +
                       " is not a boot service driver (11)");
  }
  // Protections apply to whole 4 KiB pages, so sections must start on page boundaries to be
  // protected separately.
  if (optional.section_alignment != kPageSize) {
    throw ImageRefused("section alignment " + Hex(optional.section_alignment) + " is not 4 KiB");
  }
  if (image.directory(pe::Directory::kImport).size != 0) {
    throw ImageRefused("the image imports functions; a driver image must not");
  }
  if (optional.size_of_image == 0 || optional.size_of_headers > optional.size_of_image) {
    throw ImageRefused("SizeOfImage " + Hex(optional.size_of_image) + " does not hold the headers");
  }
  for (const pe::Section& section : image.sections()) {
    // Summed in 64 bits: 0xFFFFF000 + 0x2000 gives 0x100001000, which is refused, where a 32-bit
    // sum would wrap to 0x1000 and pass.
    const uint64_t end = uint64_t{section.virtual_address} + section.virtual_size;
    // Starting at or above size_of_headers keeps a section's copy from overwriting the headers.
    if (section.virtual_address < optional.size_of_headers || end > optional.size_of_image ||
        section.virtual_address % kPageSize != 0) {
      throw ImageRefused("section " + section.name + " at RVA " + Hex(section.virtual_address) +
                         " (+" + Hex(section.virtual_size) + ") lies outside the image");
    }
  }
  if (optional.address_of_entry_point >= optional.size_of_image) {
    throw ImageRefused("entry point RVA " + Hex(optional.address_of_entry_point) +
                       " lies outside the image");
  }
  const pe::DataDirectory relocations = image.directory(pe::Directory::kBaseRelocation);
  // The copying PlacedImage constructor rejects the preferred base, so the image always has to be
  // rebased.
  if (relocations.size == 0) {
    throw ImageRefused("the image has no base relocations and cannot be placed");
  }
  std::vector<pe::BaseRelocationBlock> blocks;
  try {
    blocks = pe::ParseBaseRelocations(image.BytesAt(relocations.rva, relocations.size));
  } catch (const pe::FormatError& error) {
    // Rethrown as ImageRefused so that callers handle one exception type for a rejected image.
    throw ImageRefused(std::string("base relocations: ") + error.what());
  }
  for (const pe::BaseRelocationBlock& block : blocks) {
    for (const pe::BaseRelocation& entry : block.entries) {
      if (entry.type == pe::kRelocationAbsolute) continue;
      if (entry.type != pe::kRelocationDir64) {
        throw ImageRefused("base relocation of type " + std::to_string(entry.type) + " at RVA " +
                           Hex(entry.rva) + "; only DIR64 is allowed");
      }
      // A DIR64 entry patches eight bytes. With SizeOfImage 0x3000, RVA 0x2FF8 is the last one
      // accepted, since it ends exactly at 0x3000.
      if (uint64_t{entry.rva} + 8 > optional.size_of_image) {
        throw ImageRefused("base relocation at RVA " + Hex(entry.rva) + " lies outside the image");
      }
    }
  }
}

pe::PeImage ReadImageFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ImageRefused("cannot read image " + path + ": " + std::strerror(errno));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  try {
    return pe::PeImage::Parse(std::move(bytes));
  } catch (const pe::FormatError& error) {
    throw ImageRefused(path + " is not a PE image: " + error.what());
  }
}

// Records the layout without touching the pages; the copying constructor delegates here for the
// same region list.
PlacedImage::PlacedImage(const pe::PeImage& image, std::span<uint8_t> memory, AlreadyPlaced)
    : memory_(memory),
      size_(image.optional_header().size_of_image),
      preferred_base_(image.optional_header().image_base),
      entry_rva_(image.optional_header().address_of_entry_point) {
  // mprotect needs a page-aligned start, and the region addresses are all offsets from this base.
  if (memory.size() < size_ || base() % kPageSize != 0) {
    throw std::invalid_argument("the pages given for the image are too small or not aligned");
  }
  regions_.push_back({0, RoundUpToPage(image.optional_header().size_of_headers), PROT_READ});
  for (const pe::Section& section : image.sections()) {
    if (section.virtual_size == 0) continue;
    // A discardable section is mapped read-only whatever its other flags say, so InCode reports
    // false for it and snapshots leave it out.
    const int protection = (section.characteristics & kSectionDiscardable)
                               ? PROT_READ
                               : ProtectionOf(section.characteristics);
    // 0x1234 bytes at RVA 0x3000 give a region covering 0x3000 up to 0x5000.
    regions_.push_back({section.virtual_address, RoundUpToPage(section.virtual_size), protection});
  }
  // The pages already carry their protections, so a later Disarm, or the destructor, has to undo
  // them.
  armed_ = true;
}

PlacedImage::PlacedImage(const pe::PeImage& image, std::span<uint8_t> memory)
    : PlacedImage(image, memory, AlreadyPlaced{}) {
  // The delegated constructor set this to true, but these pages are still plain read-write. It
  // also matters on failure: once delegation has finished, a throw from this body runs the
  // destructor, and Disarm then does nothing.
  armed_ = false;
  if (base() == preferred_base_) {
    throw std::invalid_argument("the image must be placed away from its preferred base");
  }
  const pe::OptionalHeader& optional = image.optional_header();
  // Bytes that the file does not supply, such as the gaps between sections and uninitialised data,
  // must read as zero whatever the memory held before.
  std::memset(memory_.data(), 0, size_);
  const std::span<const uint8_t> file = image.bytes();
  // The minimum covers a file shorter than its declared header size.
  std::memcpy(memory_.data(), file.data(),
              std::min<uint64_t>(optional.size_of_headers, file.size()));
  for (const pe::Section& section : image.sections()) {
    const std::span<const uint8_t> bytes = image.SectionBytes(section);
    std::memcpy(memory_.data() + section.virtual_address, bytes.data(), bytes.size());
  }
  // Unsigned wraparound makes this work in both directions. With preferred base 0x180000000 and
  // actual base 0x10000000, delta is 0xFFFFFFFE90000000, and a stored 0x180001000 becomes
  // 0x10001000.
  const uint64_t delta = base() - preferred_base_;
  const pe::DataDirectory directory = image.directory(pe::Directory::kBaseRelocation);
  for (const pe::BaseRelocationBlock& block :
       pe::ParseBaseRelocations(image.BytesAt(directory.rva, directory.size))) {
    for (const pe::BaseRelocation& entry : block.entries) {
      if (entry.type != pe::kRelocationDir64) continue;
      uint64_t value;
      // Copied out and back because a relocated field need not be 8-byte aligned.
      std::memcpy(&value, memory_.data() + entry.rva, sizeof value);
      value += delta;
      std::memcpy(memory_.data() + entry.rva, &value, sizeof value);
    }
  }
}

// Unless Keep was called, the caller gets its memory back readable and writable.
PlacedImage::~PlacedImage() {
  if (!kept_) Disarm();
}

// Regions are joined whole, at their page-rounded sizes and without any markers, so
// RestoreWritable depends on walking the same region list in the same order.
std::vector<uint8_t> PlacedImage::WritableBytes() const {
  std::vector<uint8_t> bytes;
  for (const Region& region : regions_) {
    if ((region.protection & PROT_WRITE) == 0) continue;
    bytes.insert(bytes.end(), memory_.data() + region.rva,
                 memory_.data() + region.rva + region.size);
  }
  return bytes;
}

void PlacedImage::RestoreWritable(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  for (const Region& region : regions_) {
    if ((region.protection & PROT_WRITE) == 0) continue;
    // `at` never exceeds bytes.size(), because each step was checked here first, so the
    // subtraction cannot wrap.
    if (bytes.size() - at < region.size) {
      throw std::invalid_argument("a snapshot of another image's writable regions");
    }
    std::memcpy(memory_.data() + region.rva, bytes.data() + at, region.size);
    at += region.size;
  }
}

// Decided by region, not by section flags: an address inside the image but in a gap between
// regions is not code.
bool PlacedImage::InCode(uint64_t address) const {
  if (!Contains(address)) return false;
  const uint64_t rva = address - base();
  for (const Region& region : regions_) {
    // Testing the lower bound first keeps the subtraction from wrapping. RVA 0x1800 lies in a
    // region at 0x1000 of size 0x1000, as 0x800 is below 0x1000.
    if (rva >= region.rva && rva - region.rva < region.size) {
      return (region.protection & PROT_EXEC) != 0;
    }
  }
  return false;
}

// Works region by region, so pages in gaps between regions keep the protection they had.
void PlacedImage::Arm() {
  for (const Region& region : regions_) {
    if (mprotect(memory_.data() + region.rva, region.size, region.protection) != 0) {
      throw std::system_error(errno, std::generic_category(), "mprotect of the image");
    }
  }
  armed_ = true;
}

void PlacedImage::Disarm() {
  // Makes repeated calls harmless and leaves the pages alone when Arm never completed.
  if (!armed_) return;
  // One call spans the whole image, gaps included; the size is rounded up so that the last partial
  // page is covered.
  mprotect(memory_.data(), RoundUpToPage(size_), PROT_READ | PROT_WRITE);
  armed_ = false;
}

}  // namespace emu
