// Under AddressSanitizer the emulated pools poison what they do not hand out, so that an overrun of
// a pool block or a use of it after FreePool is reported where it happens. Every tree builds these
// tests; only a build under ASan has a checker to run them with, and any other skips them.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"
#include "Emulator/Services/AsanPoisoning.h"
#include "Emulator/Services/Pool.h"
#include "Emulator/Services/Services.h"
#include "Emulator/Services/ServicesReuse.h"

namespace emu {
namespace {

// What the module allocates for the name buffer: 64 KiB of runtime-services data.
constexpr UINTN kNameBufferSize = 0x10000;
constexpr const char* kPoisonReport = "AddressSanitizer: use-after-poison";

// ASan's view of pool memory; nothing is poisoned in a build without it (where the tests skip).
bool Poisoned(const void* address) {
#if NAMEBUFFER_ADDRESS_SANITIZER
  return __asan_address_is_poisoned(address) != 0;
#else
  (void)address;
  return false;
#endif
}

bool AnyPoisoned(const void* begin, size_t size) {
#if NAMEBUFFER_ADDRESS_SANITIZER
  return __asan_region_is_poisoned(const_cast<void*>(begin), size) != nullptr;
#else
  (void)begin;
  (void)size;
  return false;
#endif
}

void Store(void* buffer, size_t offset) { static_cast<volatile uint8_t*>(buffer)[offset] = 0x5A; }
uint8_t Load(const void* buffer, size_t offset) {
  return static_cast<const volatile uint8_t*>(buffer)[offset];
}

class PoolPoisoning : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kAddressSanitizer) GTEST_SKIP() << "only a build under AddressSanitizer checks pools";
  }

  EFI_BOOT_SERVICES* boot_services() { return services_.system_table()->BootServices; }

  void* Allocate(EFI_MEMORY_TYPE type, UINTN size) {
    void* buffer = nullptr;
    EXPECT_EQ(boot_services()->AllocatePool(type, size, &buffer), EFI_SUCCESS);
    return buffer;
  }

  Services services_;
};

TEST_F(PoolPoisoning, AnOverrunOfTheNameBufferIsReported) {
  auto* buffer = static_cast<uint8_t*>(Allocate(EfiRuntimeServicesData, kNameBufferSize));
  ASSERT_NE(buffer, nullptr);
  EXPECT_FALSE(AnyPoisoned(buffer, kNameBufferSize)) << "every byte of the buffer may be used";
  Store(buffer, 0);
  Store(buffer, kNameBufferSize - 1);
  EXPECT_TRUE(Poisoned(buffer + kNameBufferSize));
  EXPECT_DEATH(Store(buffer, kNameBufferSize), kPoisonReport);
}

TEST_F(PoolPoisoning, AnOverrunOfTheNameBufferIsReportedWithBlocksAllocatedAfterIt) {
  // What the boot allocates after the buffer takes the lowest free range first, below it.
  auto* buffer = static_cast<uint8_t*>(Allocate(EfiRuntimeServicesData, kNameBufferSize));
  ASSERT_NE(buffer, nullptr);
  for (int i = 0; i < 16; ++i) ASSERT_NE(Allocate(EfiBootServicesData, 24), nullptr);
  EXPECT_DEATH(Store(buffer, kNameBufferSize), kPoisonReport);
  EXPECT_DEATH((void)Load(buffer, kNameBufferSize + 0x7FF), kPoisonReport);
}

TEST_F(PoolPoisoning, TheSlackAfterABlockIsARedZone) {
  constexpr UINTN kSize = 13;  // three bytes short of two alignment units
  auto* buffer = static_cast<uint8_t*>(Allocate(EfiBootServicesData, kSize));
  ASSERT_NE(buffer, nullptr);
  EXPECT_FALSE(AnyPoisoned(buffer, kSize));
  for (UINTN offset = kSize; offset < 16; ++offset)
    EXPECT_TRUE(Poisoned(buffer + offset)) << offset;
  EXPECT_DEATH(Store(buffer, kSize), kPoisonReport);
}

// On a platform whose runtime pool is 8-byte aligned only, the bytes of its first page before a
// runtime block are the block's red zone as its slack is: an underrun is reported.
TEST(PoolPoisoningOfRuntimeLeads, TheLeadBeforeARuntimeBlockIsARedZone) {
  if (!kAddressSanitizer) GTEST_SKIP() << "only a build under AddressSanitizer checks pools";
  ServicesSettings settings;
  settings.runtime_pool_lead = BOARD_RUNTIME_POOL_LEAD;
  Services eight_bytes(settings);
  void* block = nullptr;
  ASSERT_EQ(
      eight_bytes.system_table()->BootServices->AllocatePool(EfiRuntimeServicesData, 100, &block),
      EFI_SUCCESS);
  auto* buffer = static_cast<uint8_t*>(block);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer) % BOARD_PAGE_SIZE, BOARD_RUNTIME_POOL_LEAD);
  EXPECT_FALSE(AnyPoisoned(buffer, 100));
  for (size_t before = 1; before <= BOARD_RUNTIME_POOL_LEAD; ++before) {
    EXPECT_TRUE(Poisoned(buffer - before)) << before;
  }
  EXPECT_DEATH(Store(buffer - 1, 0), kPoisonReport);
}

TEST_F(PoolPoisoning, AUseAfterFreePoolIsReported) {
  void* buffer = Allocate(EfiBootServicesData, 64);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(boot_services()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_TRUE(AnyPoisoned(buffer, 64));
  EXPECT_DEATH((void)Load(buffer, 0), kPoisonReport);
  EXPECT_DEATH(Store(buffer, 63), kPoisonReport);
}

TEST_F(PoolPoisoning, AnOverrunOfAnSmramBlockIsReported) {
  void* buffer = nullptr;
  ASSERT_EQ(services_.smst()->SmmAllocatePool(EfiRuntimeServicesData, 100, &buffer), EFI_SUCCESS);
  EXPECT_FALSE(AnyPoisoned(buffer, 100));
  EXPECT_DEATH(Store(buffer, 100), kPoisonReport);
}

TEST_F(PoolPoisoning, ABlockHandedOutAgainIsWholeAndFilled) {
  void* first = Allocate(EfiBootServicesData, 40);
  ASSERT_EQ(boot_services()->FreePool(first), EFI_SUCCESS);
  auto* again = static_cast<uint8_t*>(Allocate(EfiBootServicesData, 40));
  ASSERT_EQ(static_cast<void*>(again), first) << "first fit takes the freed range";
  EXPECT_FALSE(AnyPoisoned(again, 40));
  for (UINTN offset = 0; offset < 40; ++offset) {
    EXPECT_EQ(Load(again, offset), ServicesSettings{}.pool_fill) << offset;
  }
}

// A mapping is unpoisoned when it goes, so that what is mapped at its addresses next is clean.
TEST(PoolPoisoningLifetime, TheNextMappingAtTheSameAddressesStartsUnpoisoned) {
  if (!kAddressSanitizer) GTEST_SKIP() << "only a build under AddressSanitizer checks pools";
  constexpr uint64_t kAddress = 0x5B000000;
  constexpr size_t kSize = 1 << 20;
  uint64_t address = 0;
  {
    MappedMemory memory(kAddress, kSize);
    Pool pool(memory.address(), memory.size(), 0xAF);
    address = memory.address();
    EXPECT_TRUE(Poisoned(reinterpret_cast<const void*>(address)));
  }
  MappedMemory again(address, kSize);
  ASSERT_EQ(again.address(), address);
  EXPECT_FALSE(AnyPoisoned(reinterpret_cast<const void*>(again.address()), kSize));
}

// ASan's view of both arenas, where the services of the one reuse alive are mapped.
struct ArenaPictures {
  std::vector<PoisonPicture::Run> boot;
  std::vector<PoisonPicture::Run> smram;
};

ArenaPictures TakeArenaPictures() {
  return {TakePoisonPicture(BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE).addressable,
          TakePoisonPicture(BOARD_SMRAM_ADDRESS, BOARD_SMRAM_DEFAULT_SIZE).addressable};
}

// Services taken over from a session's spare come poisoned as a fresh build does, whatever the
// platform before them allocated, freed and left outstanding in either pool: a block of the last
// boot is no more addressable than free space, and the built structures are as addressable as
// they were built.
TEST(PoolPoisoningReuse, ServicesTakenOverArePoisonedAsAFreshBuild) {
  if (!kAddressSanitizer) GTEST_SKIP() << "only a build under AddressSanitizer checks pools";
  ArenaPictures fresh;
  {
    ServicesReuse reuse;
    Services built({}, reuse);
    fresh = TakeArenaPictures();
  }
  ASSERT_FALSE(fresh.boot.empty()) << "a build leaves its own structures addressable";
  ASSERT_FALSE(fresh.smram.empty());

  ServicesReuse reuse;
  void* kept = nullptr;
  void* freed = nullptr;
  void* smm = nullptr;
  {
    Services first({}, reuse);
    EFI_BOOT_SERVICES* boot = first.system_table()->BootServices;
    ASSERT_EQ(boot->AllocatePool(EfiRuntimeServicesData, kNameBufferSize, &kept), EFI_SUCCESS);
    ASSERT_EQ(boot->AllocatePool(EfiBootServicesData, 40, &freed), EFI_SUCCESS);
    ASSERT_EQ(boot->FreePool(freed), EFI_SUCCESS);
    ASSERT_EQ(first.smst()->SmmAllocatePool(EfiRuntimeServicesData, 100, &smm), EFI_SUCCESS);
    ASSERT_FALSE(Poisoned(kept));
    ASSERT_FALSE(Poisoned(smm));
  }
  ASSERT_NE(reuse.spare(), nullptr) << "the services are kept for the next platform";
  Services second({}, reuse);
  EXPECT_TRUE(Poisoned(kept)) << "the last boot's block is free space again";
  EXPECT_TRUE(Poisoned(smm));
  EXPECT_TRUE(Poisoned(freed));
  const ArenaPictures reused = TakeArenaPictures();
  EXPECT_TRUE(reused.boot == fresh.boot) << "the boot arena is poisoned otherwise than built";
  EXPECT_TRUE(reused.smram == fresh.smram) << "SMRAM is poisoned otherwise than built";
}

}  // namespace
}  // namespace emu
