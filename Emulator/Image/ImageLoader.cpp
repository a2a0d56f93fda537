// The host's side of loading an image: reading the file, the refusals as the runner words them,
// and the platform core's placement and protections applied to pages of this process.
#include "Emulator/Image/ImageLoader.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Emulator/Core/Board.h"
#include "Emulator/Image/InputFile.h"
#include "Emulator/Services/HexText.h"

namespace emu {
namespace {

std::string SectionName(const pe::PeImage& image, uint32_t index) {
  return index < image.sections().size() ? image.sections()[index].name : std::to_string(index);
}

// One line for each reason the core's loader gives, with the facts it found.
std::string RefusalText(const pe::PeImage& image, const CORE_IMAGE_PROBLEM& problem) {
  const std::string relocations = "base relocations: ";
  switch (problem.Reason) {
    case CoreImageMachineNotX64:
      return "machine " + ShortHexText(problem.Value) + " is not x86-64 (0x8664)";
    case CoreImageNotPe32Plus:
      return "optional header magic " + ShortHexText(problem.Value) + " is not PE32+ (0x20B)";
    case CoreImageNotBootServiceDriver:
      return "subsystem " + std::to_string(problem.Value) + " is not a boot service driver (11)";
    case CoreImageSectionAlignment:
      return "section alignment " + ShortHexText(problem.Value) + " is not 4 KiB";
    case CoreImageImports:
      return "the image imports functions; a driver image must not";
    case CoreImageSizeOfImage:
      return "SizeOfImage " + ShortHexText(problem.Value) + " does not hold the headers";
    case CoreImageSectionOutsideImage:
      return "section " + SectionName(image, problem.Section) + " at RVA " +
             ShortHexText(problem.At) + " (+" + ShortHexText(problem.Value) +
             ") lies outside the image";
    case CoreImageEntryOutsideImage:
      return "entry point RVA " + ShortHexText(problem.At) + " lies outside the image";
    case CoreImageNoRelocations:
      return "the image has no base relocations and cannot be placed";
    case CoreImageRelocationsInNoSection:
      return relocations + "RVA " + pe::ReaderHex(problem.At) + " is in no section";
    case CoreImageRelocationsPastSectionData:
      return relocations + "RVA " + pe::ReaderHex(problem.At) + " (+" +
             pe::ReaderHex(problem.Value) + ") runs past the file bytes of section " +
             SectionName(image, problem.Section);
    case CoreImageRelocationBlockTruncated: {
      // A block's header is its page RVA, then its size: the line names the first field cut.
      const bool page_cut = problem.Value - problem.At < sizeof(uint32_t);
      const uint64_t field = page_cut ? problem.At : problem.At + sizeof(uint32_t);
      return relocations + (page_cut ? "block page RVA" : "block size") + " at file offset " +
             pe::ReaderHex(field) + " (+0x4) lies past the end (" + pe::ReaderHex(problem.Value) +
             ")";
    }
    case CoreImageRelocationBlockSize:
      return relocations + "relocation block at " + pe::ReaderHex(problem.At) + " has size " +
             pe::ReaderHex(problem.Value);
    case CoreImageRelocationBlockPastDirectory:
      return relocations + "relocation block at file offset " + pe::ReaderHex(problem.At) + " (+" +
             pe::ReaderHex(problem.Value) + ") lies past the end (" +
             pe::ReaderHex(image.directory(pe::Directory::kBaseRelocation).size) + ")";
    case CoreImageRelocationType:
      return "base relocation of type " + std::to_string(problem.Value) + " at RVA " +
             ShortHexText(problem.At) + "; only DIR64 is allowed";
    case CoreImageRelocationOutsideImage:
      return "base relocation at RVA " + ShortHexText(problem.At) + " lies outside the image";
    default:
      // The file's structure, which the reader has checked before: the core's line says enough.
      return std::string("not a PE image: ") + CoreImageRefusalText(problem.Reason);
  }
}

int ProtectionOf(uint32_t access) {
  int protection = PROT_NONE;
  if (access & CORE_IMAGE_ACCESS_READ) protection |= PROT_READ;
  if (access & CORE_IMAGE_ACCESS_WRITE) protection |= PROT_WRITE;
  if (access & CORE_IMAGE_ACCESS_EXECUTE) protection |= PROT_EXEC;
  return protection;
}

}  // namespace

CORE_IMAGE CheckLoadable(const pe::PeImage& image) {
  CORE_IMAGE core;
  CORE_IMAGE_PROBLEM problem;
  const std::span<const uint8_t> file = image.bytes();
  if (CoreImageOpen(file.data(), file.size(), &core, &problem) != CoreImageLoadable) {
    throw ImageRefused(RefusalText(image, problem));
  }
  return core;
}

pe::PeImage ReadImageFile(const std::string& path) {
  std::string text;
  try {
    text = ReadInputFile(path, kMostImageFileBytes, "image");
  } catch (const InputFileError& error) {
    throw ImageRefused(error.what());
  }
  std::vector<uint8_t> bytes(text.begin(), text.end());
  try {
    return pe::PeImage::Parse(std::move(bytes));
  } catch (const pe::FormatError& error) {
    throw ImageRefused(path + " is not a PE image: " + error.what());
  }
}

LoadableFile ReadLoadableFile(const std::string& path) {
  std::string text;
  try {
    text = ReadInputFile(path, kMostImageFileBytes, "image");
  } catch (const InputFileError& error) {
    throw ImageRefused(error.what());
  }
  UnpackedImage unpacked = UnpackImageFile(path, std::vector<uint8_t>(text.begin(), text.end()));
  try {
    return {pe::PeImage::Parse(std::move(unpacked.pe32)), std::move(unpacked.file)};
  } catch (const pe::FormatError& error) {
    throw ImageRefused(path + (unpacked.file ? ": the SMM file's PE32 section" : "") +
                       " is not a PE image: " + error.what());
  }
}

PlacedImage::PlacedImage(const CORE_IMAGE& image, std::span<uint8_t> memory, bool place)
    : memory_(memory),
      size_(image.SizeOfImage),
      pages_(CoreImagePages(&image)),
      preferred_base_(image.ImageBase),
      entry_rva_(image.EntryPoint),
      armed_(!place) {
  if (memory.size() < size_ || base() % BOARD_PAGE_SIZE != 0) {
    throw std::invalid_argument("the pages given for the image are too small or not aligned");
  }
  UINTN count = 0;
  CoreImageRegions(&image, nullptr, &count);
  std::vector<CORE_IMAGE_REGION> regions(count);
  if (CoreImageRegions(&image, regions.data(), &count) != EFI_SUCCESS) {
    throw std::logic_error("the image's regions changed while they were counted");
  }
  for (const CORE_IMAGE_REGION& region : regions) {
    regions_.push_back({region.Rva, region.Size, ProtectionOf(region.Access)});
  }
  if (!place) return;
  if (base() == preferred_base_) {
    throw std::invalid_argument("the image must be placed away from its preferred base");
  }
  if (CoreImagePlace(&image, memory_.data(), memory_.size()) != EFI_SUCCESS) {
    throw std::invalid_argument("the pages given for the image cannot hold it");
  }
}

PlacedImage::PlacedImage(const pe::PeImage& image, std::span<uint8_t> memory, AlreadyPlaced)
    : PlacedImage(CheckLoadable(image), memory, false) {}

PlacedImage::PlacedImage(const pe::PeImage& image, std::span<uint8_t> memory)
    : PlacedImage(CheckLoadable(image), memory, true) {}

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

std::vector<std::pair<uint64_t, uint64_t>> PlacedImage::CodeSections() const {
  std::vector<std::pair<uint64_t, uint64_t>> sections;
  for (const Region& region : regions_) {
    if (region.protection & PROT_EXEC) sections.emplace_back(base() + region.rva, region.size);
  }
  return sections;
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
  if (!armed_) return;
  mprotect(memory_.data(), pages_ * BOARD_PAGE_SIZE, PROT_READ | PROT_WRITE);
  armed_ = false;
}

}  // namespace emu
