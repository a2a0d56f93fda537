// SMRAM pages for loaded images: aligned, zeroed, out of SMM pool's reach, reusable.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Emulator/Services/Services.h"

namespace emu {
namespace {

// The services of one test follow one another as a session's do, handing on what they keep.
ServicesReuse& Reuse() {
  static auto* reuse = new ServicesReuse;
  return *reuse;
}

constexpr size_t kPage = 4096;

// Reads every byte, so the pages must be readable at the time of the call. A size of zero gives
// true.
bool AllZero(const void* pages, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(pages);
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

uint64_t Address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

TEST(SmramPages, TheArenaIsWhatTheSmramMapCovers) {
  ServicesSettings settings;
  settings.smram_size = 1 << 20;
  Services services(settings, Reuse());
  EXPECT_EQ(services.smram_size(), settings.smram_size);
  EXPECT_EQ(services.smram_base(), services.smram_map().front().PhysicalStart);
  EXPECT_EQ(services.smram_base() % kPage, 0u);
  EXPECT_TRUE(services.InSmram(services.smram_base(), services.smram_size()));
  EXPECT_FALSE(services.InSmram(services.smram_base() + services.smram_size(), 1));
}

// A requested size in bytes and the number of whole pages the reservation must take for it.
struct RoundingRow {
  size_t size;
  size_t pages;
};

TEST(SmramPages, EachReservationIsWholeAlignedZeroedWritablePagesAtTheTopOfSmram) {
  const RoundingRow rows[] = {{0, 1},     {1, 1},         {kPage - 1, 1},
                              {kPage, 1}, {kPage + 1, 2}, {3 * kPage + 5, 4}};
  Services services({}, Reuse());
  const uint64_t top = services.smram_base() + services.smram_size();
  uint64_t below = top;
  for (const RoundingRow& row : rows) {
    SCOPED_TRACE(row.size);
    void* pages = services.ReserveSmramPages(row.size);
    const size_t bytes = row.pages * kPage;
    EXPECT_EQ(Address(pages) % kPage, 0u);
    EXPECT_TRUE(services.InSmram(Address(pages), bytes));
    EXPECT_EQ(Address(pages) + bytes, below) << "each one below the last, from the top down";
    EXPECT_TRUE(AllZero(pages, bytes));
    std::memset(pages, 0xC3, bytes);  // writable
    below = Address(pages);
  }
  EXPECT_TRUE(services.smm_pool().empty()) << "pages are not pool";
}

TEST(SmramPages, PoolAllocationsKeepTheAddressesTheyHaveWithoutPages) {
  std::vector<uint64_t> without;
  {
    Services services({}, Reuse());
    for (size_t size : {16u, 4000u, 64u}) {
      VOID* buffer = nullptr;
      ASSERT_EQ(services.smst()->SmmAllocatePool(EfiRuntimeServicesData, size, &buffer),
                EFI_SUCCESS);
      without.push_back(Address(buffer));
    }
  }
  Services services({}, Reuse());
  void* pages = services.ReserveSmramPages(5 * kPage);
  std::vector<uint64_t> with;
  for (size_t size : {16u, 4000u, 64u}) {
    VOID* buffer = nullptr;
    ASSERT_EQ(services.smst()->SmmAllocatePool(EfiRuntimeServicesData, size, &buffer), EFI_SUCCESS);
    with.push_back(Address(buffer));
    EXPECT_FALSE(Address(buffer) + size > Address(pages) &&
                 Address(buffer) < Address(pages) + 5 * kPage)
        << "a pool block inside the pages";
  }
  EXPECT_EQ(with, without);
}

TEST(SmramPages, SmmPoolNeverHandsOutReservedPages) {
  ServicesSettings settings;
  settings.smram_size = 64 << 10;
  Services services(settings, Reuse());
  void* pages = services.ReserveSmramPages(8 * kPage);
  // Take every block SMM pool still has, in 256-byte pieces.
  std::vector<uint64_t> blocks;
  for (;;) {
    VOID* buffer = nullptr;
    if (services.smst()->SmmAllocatePool(EfiRuntimeServicesData, 256, &buffer) != EFI_SUCCESS) {
      break;
    }
    blocks.push_back(Address(buffer));
  }
  ASSERT_FALSE(blocks.empty());
  for (uint64_t block : blocks) {
    EXPECT_TRUE(block + 256 <= Address(pages) || block >= Address(pages) + 8 * kPage) << block;
  }
  EXPECT_EQ(services.smm_pool().size(), blocks.size());
  EXPECT_TRUE(AllZero(pages, 8 * kPage)) << "the pool's fill never reached them";
}

TEST(SmramPages, ReservingMoreThanSmramHoldsThrowsAndTakesNothing) {
  ServicesSettings settings;
  settings.smram_size = 64 << 10;
  Services services(settings, Reuse());
  EXPECT_THROW(services.ReserveSmramPages(settings.smram_size), std::length_error)
      << "the SMST and its structures already take some of it";
  EXPECT_THROW(services.ReserveSmramPages(SIZE_MAX), std::length_error);
  EXPECT_THROW(services.ReserveSmramPages(SIZE_MAX - kPage + 2), std::length_error);
  void* pages = services.ReserveSmramPages(kPage);
  EXPECT_EQ(Address(pages) + kPage, services.smram_base() + services.smram_size())
      << "the refusals took no pages";
}

TEST(SmramPages, ReleaseRestoresWritabilityAndTheReusedPagesComeZeroed) {
  const int protections[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_EXEC};
  Services services({}, Reuse());
  for (int protection : protections) {
    SCOPED_TRACE(protection);
    void* pages = services.ReserveSmramPages(3 * kPage);
    std::memset(pages, 0x5A, 3 * kPage);
    ASSERT_EQ(::mprotect(static_cast<uint8_t*>(pages) + kPage, kPage, protection), 0);
    services.ReleaseSmramPages(pages);
    // Released pages are free pool space, which ASan holds poisoned: this look is meant.
    ASAN_UNPOISON_MEMORY_REGION(pages, 3 * kPage);
    EXPECT_EQ(static_cast<volatile uint8_t*>(pages)[kPage], 0x5A) << "readable";
    std::memset(pages, 0x11, 3 * kPage);  // writable
    void* again = services.ReserveSmramPages(3 * kPage);
    EXPECT_EQ(again, pages) << "the same top pages, reused";
    EXPECT_TRUE(AllZero(again, 3 * kPage));
    services.ReleaseSmramPages(again);
  }
}

TEST(SmramPages, ReleasedPagesJoinThePoolAgain) {
  ServicesSettings settings;
  settings.smram_size = 64 << 10;
  Services services(settings, Reuse());
  void* pages = services.ReserveSmramPages(12 * kPage);
  VOID* buffer = nullptr;
  EXPECT_EQ(services.smst()->SmmAllocatePool(EfiRuntimeServicesData, 8 * kPage, &buffer),
            EFI_OUT_OF_RESOURCES);
  services.ReleaseSmramPages(pages);
  ASSERT_EQ(services.smst()->SmmAllocatePool(EfiRuntimeServicesData, 8 * kPage, &buffer),
            EFI_SUCCESS);
  ASSERT_EQ(services.smst()->SmmFreePool(buffer), EFI_SUCCESS);
  pages = services.ReserveSmramPages(12 * kPage);
  EXPECT_TRUE(AllZero(pages, 12 * kPage)) << "pages over freed pool hold none of its fill";
}

TEST(SmramPages, ReleaseRefusesWhatReserveDidNotGive) {
  Services services({}, Reuse());
  void* pages = services.ReserveSmramPages(2 * kPage);
  VOID* pool = nullptr;
  ASSERT_EQ(services.smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &pool), EFI_SUCCESS);
  void* const strangers[] = {nullptr, static_cast<uint8_t*>(pages) + kPage, pool, services.smst()};
  for (void* stranger : strangers) {
    EXPECT_THROW(services.ReleaseSmramPages(stranger), std::invalid_argument) << stranger;
  }
  services.ReleaseSmramPages(pages);
  EXPECT_THROW(services.ReleaseSmramPages(pages), std::invalid_argument) << "released twice";
  EXPECT_EQ(services.smm_pool().size(), 1u);
}

TEST(SmramPages, PagesOutstandingWhenThePlatformEndsDoNotCarryOver) {
  uint64_t first = 0;
  {
    Services services({}, Reuse());
    void* pages = services.ReserveSmramPages(kPage);
    ASSERT_EQ(::mprotect(pages, kPage, PROT_NONE), 0);
    first = Address(pages);
  }
  Services services({}, Reuse());
  void* pages = services.ReserveSmramPages(kPage);
  EXPECT_EQ(Address(pages), first);
  EXPECT_TRUE(AllZero(pages, kPage));
}

// Pages kept for the next Services stay as they were left, contents and protection, out of the
// next pool's reach until taken; what is not taken goes back zeroed and writable.
TEST(KeptSmramPages, TheNextServicesHoldThemAsTheyWereUntilTaken) {
  uint64_t top_address = 0;
  uint64_t kept_address = 0;
  {
    Services services({}, Reuse());
    top_address = Address(services.ReserveSmramPages(kPage));
    void* pages = services.ReserveSmramPages(2 * kPage);
    kept_address = Address(pages);
    std::memset(pages, 0x5A, 2 * kPage);
    ASSERT_EQ(::mprotect(pages, kPage, PROT_READ), 0);
    services.KeepSmramPages(pages);
  }
  Services next({}, Reuse());
  // What the previous services reserved first lands where it did; the kept pages are not handed
  // out again meanwhile.
  EXPECT_EQ(Address(next.ReserveSmramPages(kPage)), top_address);
  EXPECT_EQ(next.TakeKeptSmramPages(3 * kPage), nullptr) << "only pages of the size kept";
  void* taken = next.TakeKeptSmramPages(2 * kPage);
  ASSERT_EQ(Address(taken), kept_address);
  EXPECT_EQ(static_cast<const uint8_t*>(taken)[0], 0x5A);
  EXPECT_EQ(static_cast<const uint8_t*>(taken)[2 * kPage - 1], 0x5A);
  EXPECT_EQ(next.TakeKeptSmramPages(2 * kPage), nullptr) << "taken once";
  next.ReleaseSmramPages(taken);
}

// A Services that keeps one page of SMRAM, filled with 0x5A and made read-only, as an image boot
// keeps its placed image; `address` receives the page's address.
void KeepReadOnlyPage(uint64_t* address) {
  Services services({}, Reuse());
  void* pages = services.ReserveSmramPages(kPage);
  *address = Address(pages);
  std::memset(pages, 0x5A, kPage);
  ASSERT_EQ(::mprotect(pages, kPage, PROT_READ), 0);
  services.KeepSmramPages(pages);
}

// A Services between the one that kept them and the one that takes them (a host build's boot
// between two of the image) holds them untouched and hands them on as they stand, contents and
// protection; dropped, they go back writable and zeroed.
TEST(KeptSmramPages, ServicesThatNeitherTakeNorDropThemHandThemOn) {
  uint64_t kept_address = 0;
  ASSERT_NO_FATAL_FAILURE(KeepReadOnlyPage(&kept_address));
  for (int passing = 0; passing < 2; ++passing) {
    Services ignores_them({}, Reuse());
    EXPECT_NE(Address(ignores_them.ReserveSmramPages(kPage)), kept_address);
  }
  {
    Services later({}, Reuse());
    void* taken = later.TakeKeptSmramPages(kPage);
    ASSERT_EQ(Address(taken), kept_address);
    EXPECT_EQ(static_cast<const uint8_t*>(taken)[kPage - 1], 0x5A);
    later.KeepSmramPages(taken);
  }
  Services dropping({}, Reuse());
  dropping.DropKeptSmramPages();
  EXPECT_EQ(dropping.TakeKeptSmramPages(kPage), nullptr);
  void* pages = dropping.ReserveSmramPages(kPage);
  EXPECT_EQ(Address(pages), kept_address) << "the top of SMRAM, free again";
  EXPECT_TRUE(AllZero(pages, kPage));
  static_cast<uint8_t*>(pages)[0] = 1;  // writable
}

// Services of other HOB lists take over the spare and build only their lists, SMM copies in
// SMRAM included: the pages kept before them still pass through them untouched, to a Services of
// the keeper's lists that takes them as they stood.
TEST(KeptSmramPages, PassThroughServicesOfOtherHobLists) {
  ServicesSettings smm_copies;
  smm_copies.hob_list_in_smm_config_table = true;
  smm_copies.smm_hob_list_entries = 2;
  smm_copies.guid_hobs = {
      {{0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}}, std::vector<uint8_t>(3 * kPage, 0xC3)}};
  ServicesSettings no_frequency;
  no_frequency.tsc_frequency_hob.reset();
  uint64_t kept_address = 0;
  ASSERT_NO_FATAL_FAILURE(KeepReadOnlyPage(&kept_address));
  for (const ServicesSettings* passing : {&smm_copies, &no_frequency, &smm_copies}) {
    Services ignores_them(*passing, Reuse());
    EXPECT_EQ(ignores_them.smm_hob_list_ranges().size(),
              passing->hob_list_in_smm_config_table ? 2u : 0u)
        << "the lists of its own settings";
    for (const Services::HobListRange& list : ignores_them.smm_hob_list_ranges()) {
      EXPECT_TRUE(list.address + list.size <= kept_address || list.address >= kept_address + kPage)
          << "an SMM copy of the lists over the kept pages";
    }
    EXPECT_NE(Address(ignores_them.ReserveSmramPages(kPage)), kept_address);
  }
  Services later({}, Reuse());
  void* taken = later.TakeKeptSmramPages(kPage);
  ASSERT_EQ(Address(taken), kept_address);
  EXPECT_EQ(static_cast<const uint8_t*>(taken)[0], 0x5A);
  EXPECT_EQ(static_cast<const uint8_t*>(taken)[kPage - 1], 0x5A);
  later.ReleaseSmramPages(taken);
}

TEST(KeptSmramPages, DroppedPagesLeaveReservationsWhereTheyWouldBe) {
  uint64_t fresh_address = 0;
  {
    Services services({}, Reuse());
    fresh_address = Address(services.ReserveSmramPages(8 * kPage));
    services.KeepSmramPages(reinterpret_cast<void*>(fresh_address));
  }
  Services next({}, Reuse());
  next.DropKeptSmramPages();
  void* pages = next.ReserveSmramPages(kPage);
  EXPECT_EQ(Address(pages) + kPage, fresh_address + 8 * kPage) << "carved from the very top";
  EXPECT_TRUE(AllZero(pages, kPage));
  EXPECT_THROW(next.KeepSmramPages(reinterpret_cast<void*>(fresh_address)), std::invalid_argument);
}

}  // namespace
}  // namespace emu
