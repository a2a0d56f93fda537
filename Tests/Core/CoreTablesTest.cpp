// The platform core's service tables: the order their pieces are reserved in (which gives every
// target the same addresses), their headers and CRCs, the slots the caller's functions fill, and
// the configuration tables of both worlds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreCrc32.h"
#include "Emulator/Core/CoreHandleDatabase.h"
#include "Emulator/Core/CoreTables.h"
#include "Tests/Core/CoreTablesMemory.h"

namespace {

using core_test::BitwiseCrc32;
using core_test::TestMemory;

// One function per slot the platform serves, so that which one a slot holds shows.
EFI_STATUS EFIAPI Unused() { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**) { return 1; }
EFI_STATUS EFIAPI FreePool(VOID*) { return 2; }
EFI_STATUS EFIAPI LocateProtocol(EFI_GUID*, VOID*, VOID**) { return 3; }
EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE*, ...) { return 4; }
EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**) { return 5; }
EFI_STATUS EFIAPI SmmFreePool(VOID*) { return 6; }
EFI_STATUS EFIAPI SmmInstall(EFI_HANDLE*, EFI_GUID*, EFI_INTERFACE_TYPE, VOID*) { return 7; }
EFI_STATUS EFIAPI SmmNotify(const EFI_GUID*, EFI_SMM_NOTIFY_FN, VOID**) { return 8; }
EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID*, VOID*, VOID**) { return 9; }
EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN*) { return 10; }
EFI_STATUS EFIAPI GetSmst(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2**) { return 11; }
EFI_STATUS EFIAPI Open(EFI_SMM_ACCESS2_PROTOCOL*) { return 12; }
EFI_STATUS EFIAPI Close(EFI_SMM_ACCESS2_PROTOCOL*) { return 13; }
EFI_STATUS EFIAPI Lock(EFI_SMM_ACCESS2_PROTOCOL*) { return 14; }
EFI_STATUS EFIAPI Capabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN*, EFI_SMRAM_DESCRIPTOR*) {
  return 15;
}

constexpr CORE_SERVICE_FUNCTIONS kFunctions = {
    &Unused,      &AllocatePool, &FreePool,  &LocateProtocol,    &InstallMultiple, &SmmAllocatePool,
    &SmmFreePool, &SmmInstall,   &SmmNotify, &SmmLocateProtocol, &InSmm,           &GetSmst,
    &Open,        &Close,        &Lock,      &Capabilities};

constexpr uint32_t kRevision = (2U << 16) | 80U;

template <typename T>
uint64_t Address(T* pointer) {
  return reinterpret_cast<uint64_t>(pointer);
}

// The 8-byte slot at `offset` of `table`, as a number.
uint64_t SlotAt(const void* table, size_t offset) {
  uint64_t slot;
  std::memcpy(&slot, static_cast<const uint8_t*>(table) + offset, sizeof slot);
  return slot;
}

// The CRC a header should carry: the table's HeaderSize bytes with the CRC32 field zero.
uint32_t ExpectedCrc(const EFI_TABLE_HEADER* header) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(header);
  std::vector<uint8_t> copy(bytes, bytes + header->HeaderSize);
  if (copy.size() < sizeof(EFI_TABLE_HEADER)) return 0;
  std::fill_n(copy.begin() + offsetof(EFI_TABLE_HEADER, CRC32), sizeof(UINT32), 0);
  return BitwiseCrc32(copy.data(), copy.size());
}

TEST(CoreCrc32, IsTheIeeeChecksumAtEveryLengthAndAlignment) {
  static constexpr char kCheck[] = "123456789";
  EXPECT_EQ(CoreCrc32(kCheck, 9), 0xCBF43926u);
  EXPECT_EQ(CoreCrc32(kCheck, 0), 0u);
  // Eight bytes a step, then one at a time: every split of a length over those and every start.
  std::vector<uint8_t> bytes(80);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; start + length <= bytes.size(); ++length) {
      ASSERT_EQ(CoreCrc32(bytes.data() + start, length), BitwiseCrc32(bytes.data() + start, length))
          << "start " << start << ", length " << length;
    }
  }
}

class CoreTablesTest : public testing::Test {
 protected:
  EFI_STATUS Build() { return CoreBuildTables(memory_.memory(), &kFunctions, kRevision, &tables_); }

  TestMemory memory_;
  CORE_TABLES tables_{};
};

TEST_F(CoreTablesTest, ReservesEachPieceInTheBoardsOrder) {
  ASSERT_EQ(Build(), EFI_SUCCESS);
  struct Piece {
    CORE_POOL_ID pool;
    uint64_t size;
    uint64_t address;
  };
  const Piece expected[] = {
      {CorePoolBoot, sizeof(EFI_RUNTIME_SERVICES), Address(tables_.RuntimeServices)},
      {CorePoolBoot, sizeof(EFI_BOOT_SERVICES), Address(tables_.BootServices)},
      {CorePoolBoot, sizeof(EFI_SYSTEM_TABLE), Address(tables_.SystemTable)},
      {CorePoolBoot, 2 * CORE_FIRMWARE_VENDOR_LENGTH, Address(tables_.SystemTable->FirmwareVendor)},
      {CorePoolBoot, sizeof(EFI_SMM_BASE2_PROTOCOL), Address(tables_.SmmBase2)},
      {CorePoolBoot, sizeof(EFI_SMM_ACCESS2_PROTOCOL), Address(tables_.SmmAccess2)},
      {CorePoolSmram, sizeof(EFI_SMM_SYSTEM_TABLE2), Address(tables_.Smst)},
      {CorePoolSmram, 2 * CORE_FIRMWARE_VENDOR_LENGTH, Address(tables_.Smst->SmmFirmwareVendor)},
      {CorePoolSmram, sizeof(UINTN), Address(tables_.Smst->CpuSaveStateSize)},
      {CorePoolSmram, sizeof(VOID*), Address(tables_.Smst->CpuSaveState)},
      {CorePoolSmram, CORE_CPU_SAVE_STATE_SIZE, Address(tables_.Smst->CpuSaveState[0])},
  };
  ASSERT_EQ(memory_.reserved.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(memory_.reserved[i].pool, expected[i].pool) << "piece " << i;
    EXPECT_EQ(memory_.reserved[i].size, expected[i].size) << "piece " << i;
    EXPECT_EQ(memory_.reserved[i].address, expected[i].address) << "piece " << i;
  }
  EXPECT_TRUE(memory_.released.empty());
}

TEST_F(CoreTablesTest, EachHeaderCarriesItsSignatureRevisionSizeAndCrc) {
  ASSERT_EQ(Build(), EFI_SUCCESS);
  struct Row {
    const char* name;
    const EFI_TABLE_HEADER* header;
    uint64_t signature;
    uint32_t revision;
    uint32_t size;
  };
  const Row rows[] = {
      {"system table", &tables_.SystemTable->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, kRevision,
       sizeof(EFI_SYSTEM_TABLE)},
      {"boot services", &tables_.BootServices->Hdr, EFI_BOOT_SERVICES_SIGNATURE, kRevision,
       sizeof(EFI_BOOT_SERVICES)},
      {"runtime services", &tables_.RuntimeServices->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, kRevision,
       sizeof(EFI_RUNTIME_SERVICES)},
      {"SMST", &tables_.Smst->Hdr, SMM_SMST_SIGNATURE, EFI_SMM_SYSTEM_TABLE_REVISION,
       sizeof(EFI_SMM_SYSTEM_TABLE2)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.header->Signature, row.signature) << row.name;
    EXPECT_EQ(row.header->Revision, row.revision) << row.name;
    EXPECT_EQ(row.header->HeaderSize, row.size) << row.name;
    EXPECT_EQ(row.header->Reserved, 0u) << row.name;
    EXPECT_EQ(row.header->CRC32, ExpectedCrc(row.header)) << row.name;
  }
}

// Every 8-byte slot after the header of a table: the served ones hold the caller's functions,
// the fields listed as data are skipped (and checked by the next test), all others the unused one.
void ExpectSlots(const char* name, const void* table, size_t size,
                 const std::vector<std::pair<size_t, uint64_t>>& served,
                 const std::vector<size_t>& data = {}) {
  size_t found = 0;
  for (size_t offset = sizeof(EFI_TABLE_HEADER); offset + 8 <= size; offset += 8) {
    if (std::find(data.begin(), data.end(), offset) != data.end()) continue;
    uint64_t expected = Address(&Unused);
    for (const auto& [at, function] : served) {
      if (at == offset) {
        expected = function;
        ++found;
      }
    }
    EXPECT_EQ(SlotAt(table, offset), expected) << name << " slot at " << offset;
  }
  EXPECT_EQ(found, served.size()) << name;
}

TEST_F(CoreTablesTest, ServedSlotsHoldTheCallersFunctionsAndEveryOtherOneAnswersUnsupported) {
  ASSERT_EQ(Build(), EFI_SUCCESS);
  ExpectSlots("runtime services", tables_.RuntimeServices, sizeof(EFI_RUNTIME_SERVICES), {});
  ExpectSlots("boot services", tables_.BootServices, sizeof(EFI_BOOT_SERVICES),
              {{offsetof(EFI_BOOT_SERVICES, Reserved), 0},
               {offsetof(EFI_BOOT_SERVICES, AllocatePool), Address(&AllocatePool)},
               {offsetof(EFI_BOOT_SERVICES, FreePool), Address(&FreePool)},
               {offsetof(EFI_BOOT_SERVICES, LocateProtocol), Address(&LocateProtocol)},
               {offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces),
                Address(&InstallMultiple)}});
  ExpectSlots("SMST", tables_.Smst, sizeof(EFI_SMM_SYSTEM_TABLE2),
              {{offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool), Address(&SmmAllocatePool)},
               {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool), Address(&SmmFreePool)},
               {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface), Address(&SmmInstall)},
               {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify), Address(&SmmNotify)},
               {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol), Address(&SmmLocateProtocol)}},
              {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor),
               offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision),
               offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu),
               offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus),
               offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize),
               offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveState),
               offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries),
               offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable)});
  EXPECT_EQ(tables_.SmmBase2->InSmm, &InSmm);
  EXPECT_EQ(tables_.SmmBase2->GetSmstLocation, &GetSmst);
  EXPECT_EQ(tables_.SmmAccess2->Open, &Open);
  EXPECT_EQ(tables_.SmmAccess2->Close, &Close);
  EXPECT_EQ(tables_.SmmAccess2->Lock, &Lock);
  EXPECT_EQ(tables_.SmmAccess2->GetCapabilities, &Capabilities);
}

TEST_F(CoreTablesTest, DataFieldsDescribeOneProcessorAndEmptyConfigurationTables) {
  ASSERT_EQ(Build(), EFI_SUCCESS);
  const EFI_SYSTEM_TABLE* system = tables_.SystemTable;
  const std::u16string vendor = u"Emulated Platform";
  EXPECT_EQ(std::memcmp(system->FirmwareVendor, vendor.c_str(), 2 * (vendor.size() + 1)), 0);
  EXPECT_EQ(system->FirmwareRevision, BOARD_FIRMWARE_REVISION);
  EXPECT_EQ(system->BootServices, tables_.BootServices);
  EXPECT_EQ(system->RuntimeServices, tables_.RuntimeServices);
  EXPECT_EQ(system->NumberOfTableEntries, 0u);
  EXPECT_EQ(system->ConfigurationTable, nullptr);

  const EFI_SMM_SYSTEM_TABLE2* smst = tables_.Smst;
  EXPECT_EQ(std::memcmp(smst->SmmFirmwareVendor, vendor.c_str(), 2 * (vendor.size() + 1)), 0);
  EXPECT_NE(smst->SmmFirmwareVendor, system->FirmwareVendor) << "each world has its own copy";
  // The revision's slot is 8 bytes wide: the half past the UINT32 is padding, written zero.
  EXPECT_EQ(SlotAt(smst, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision)),
            uint64_t{BOARD_FIRMWARE_REVISION});
  EXPECT_EQ(smst->CurrentlyExecutingCpu, 0u);
  EXPECT_EQ(smst->NumberOfCpus, 1u);
  EXPECT_EQ(smst->CpuSaveStateSize[0], CORE_CPU_SAVE_STATE_SIZE);
  EXPECT_NE(smst->CpuSaveState[0], nullptr);
  EXPECT_EQ(smst->NumberOfTableEntries, 0u);
  EXPECT_EQ(smst->SmmConfigurationTable, nullptr);
  EXPECT_FALSE(tables_.SmmAccess2->OpenState);
  EXPECT_FALSE(tables_.SmmAccess2->LockState);
}

TEST_F(CoreTablesTest, APoolThatRunsOutAtAnyPieceIsOutOfResources) {
  constexpr size_t kPieces = 11;
  for (size_t granted = 0; granted < kPieces; ++granted) {
    TestMemory memory;
    memory.RunOutAfter(granted);
    CORE_TABLES tables;
    EXPECT_EQ(CoreBuildTables(memory.memory(), &kFunctions, kRevision, &tables),
              EFI_OUT_OF_RESOURCES)
        << granted << " pieces granted";
    EXPECT_EQ(memory.reserved.size(), granted);
  }
  memory_.RunOutAfter(kPieces);
  EXPECT_EQ(Build(), EFI_SUCCESS);
  EXPECT_EQ(CoreBuildTables(nullptr, &kFunctions, kRevision, &tables_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreBuildTables(memory_.memory(), nullptr, kRevision, &tables_), EFI_INVALID_PARAMETER);
}

// One world's configuration table as the tests below reach it.
struct World {
  const char* name;
  CORE_POOL_ID pool;
  std::function<EFI_STATUS(const CORE_TABLES&, const CORE_PLATFORM_MEMORY*, const EFI_GUID&, void*)>
      add;
  std::function<const EFI_CONFIGURATION_TABLE*(const CORE_TABLES&)> entries;
  std::function<UINTN(const CORE_TABLES&)> count;
  std::function<const EFI_TABLE_HEADER*(const CORE_TABLES&)> header;
};

const World kWorlds[] = {
    {"UEFI", CorePoolBoot,
     [](const CORE_TABLES& tables, const CORE_PLATFORM_MEMORY* memory, const EFI_GUID& guid,
        void* table) {
       return CoreAddConfigurationTable(memory, tables.SystemTable, &guid, table);
     },
     [](const CORE_TABLES& tables) -> const EFI_CONFIGURATION_TABLE* {
       return tables.SystemTable->ConfigurationTable;
     },
     [](const CORE_TABLES& tables) { return tables.SystemTable->NumberOfTableEntries; },
     [](const CORE_TABLES& tables) -> const EFI_TABLE_HEADER* { return &tables.SystemTable->Hdr; }},
    {"SMM", CorePoolSmram,
     [](const CORE_TABLES& tables, const CORE_PLATFORM_MEMORY* memory, const EFI_GUID& guid,
        void* table) { return CoreAddSmmConfigurationTable(memory, tables.Smst, &guid, table); },
     [](const CORE_TABLES& tables) -> const EFI_CONFIGURATION_TABLE* {
       return tables.Smst->SmmConfigurationTable;
     },
     [](const CORE_TABLES& tables) { return tables.Smst->NumberOfTableEntries; },
     [](const CORE_TABLES& tables) -> const EFI_TABLE_HEADER* { return &tables.Smst->Hdr; }},
};

constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST_F(CoreTablesTest, ConfigurationEntriesKeepTheirOrderAndDuplicatesAndResealTheTable) {
  ASSERT_EQ(Build(), EFI_SUCCESS);
  int values[3] = {};
  const EFI_GUID* const guids[3] = {&kGuidA, &kGuidB, &kGuidA};
  for (const World& world : kWorlds) {
    const size_t reserved_before = memory_.reserved.size();
    const size_t released_before = memory_.released.size();
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(world.add(tables_, memory_.memory(), *guids[i], &values[i]), EFI_SUCCESS)
          << world.name << " entry " << i;
      EXPECT_EQ(world.count(tables_), i + 1) << world.name;
      EXPECT_EQ(world.header(tables_)->CRC32, ExpectedCrc(world.header(tables_)))
          << world.name << " after entry " << i;
      // A new array one entry longer, in the world's pool; the one before it given back.
      const TestMemory::Reservation& grown = memory_.reserved[reserved_before + i];
      EXPECT_EQ(grown.pool, world.pool) << world.name;
      EXPECT_EQ(grown.size, (i + 1) * sizeof(EFI_CONFIGURATION_TABLE)) << world.name;
      EXPECT_EQ(grown.address, Address(world.entries(tables_))) << world.name;
      if (i > 0) {
        ASSERT_EQ(memory_.released.size(), released_before + i) << world.name;
        EXPECT_EQ(memory_.released.back().address,
                  memory_.reserved[reserved_before + i - 1].address)
            << world.name;
        EXPECT_EQ(memory_.released.back().pool, world.pool) << world.name;
      }
    }
    const EFI_CONFIGURATION_TABLE* entries = world.entries(tables_);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::memcmp(&entries[i].VendorGuid, guids[i], sizeof(EFI_GUID)), 0)
          << world.name << " entry " << i;
      EXPECT_EQ(entries[i].VendorTable, &values[i]) << world.name << " entry " << i;
    }
  }
}

TEST_F(CoreTablesTest, AnEntryThatFindsThePoolFullLeavesTheTableAsItWas) {
  ASSERT_EQ(Build(), EFI_SUCCESS);
  int value = 0;
  for (const World& world : kWorlds) {
    ASSERT_EQ(world.add(tables_, memory_.memory(), kGuidA, &value), EFI_SUCCESS) << world.name;
    const EFI_CONFIGURATION_TABLE* entries = world.entries(tables_);
    const uint32_t crc = world.header(tables_)->CRC32;
    const size_t released = memory_.released.size();
    memory_.RunOutAfter(0);
    EXPECT_EQ(world.add(tables_, memory_.memory(), kGuidB, &value), EFI_OUT_OF_RESOURCES)
        << world.name;
    EXPECT_EQ(world.count(tables_), 1u) << world.name;
    EXPECT_EQ(world.entries(tables_), entries) << world.name;
    EXPECT_EQ(world.header(tables_)->CRC32, crc) << world.name;
    EXPECT_EQ(memory_.released.size(), released) << world.name;
    memory_.RunOutAfter(SIZE_MAX);
  }
}

TEST_F(CoreTablesTest, ThePlatformsProtocolsGetAHandleEachThenTheImageItsOwn) {
  ASSERT_EQ(Build(), EFI_SUCCESS);
  CORE_PROTOCOL_ENTRY storage[4];
  CORE_HANDLE_DATABASE handles;
  CoreHandleDatabaseInitialize(&handles, storage, std::size(storage), memory_.memory(),
                               CorePoolBoot);
  const size_t built = memory_.reserved.size();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(CoreInstallPlatformProtocols(memory_.memory(), &handles, &tables_, &image),
            EFI_SUCCESS);

  ASSERT_EQ(memory_.reserved.size(), built + 3);
  for (size_t i = built; i < built + 3; ++i) {
    EXPECT_EQ(memory_.reserved[i].pool, CorePoolBoot);
    EXPECT_EQ(memory_.reserved[i].size, uint64_t{CORE_HANDLE_SIZE});
  }
  const EFI_GUID base2 = EFI_SMM_BASE2_PROTOCOL_GUID;
  const EFI_GUID access2 = EFI_SMM_ACCESS2_PROTOCOL_GUID;
  ASSERT_EQ(handles.Count, 2u);
  EXPECT_EQ(std::memcmp(&handles.Entries[0].Guid, &base2, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(handles.Entries[0].Interface, tables_.SmmBase2);
  EXPECT_EQ(Address(handles.Entries[0].Handle), memory_.reserved[built].address);
  EXPECT_EQ(std::memcmp(&handles.Entries[1].Guid, &access2, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(handles.Entries[1].Interface, tables_.SmmAccess2);
  EXPECT_EQ(Address(handles.Entries[1].Handle), memory_.reserved[built + 1].address);
  EXPECT_EQ(Address(image), memory_.reserved[built + 2].address);

  // Each reservation that finds the pool full is answered as such.
  for (size_t granted = 0; granted < 3; ++granted) {
    TestMemory memory;
    CORE_TABLES tables;
    ASSERT_EQ(CoreBuildTables(memory.memory(), &kFunctions, kRevision, &tables), EFI_SUCCESS);
    CORE_HANDLE_DATABASE more;
    CoreHandleDatabaseInitialize(&more, storage, std::size(storage), memory.memory(), CorePoolBoot);
    memory.RunOutAfter(granted);
    EXPECT_EQ(CoreInstallPlatformProtocols(memory.memory(), &more, &tables, &image),
              EFI_OUT_OF_RESOURCES)
        << granted << " handles granted";
  }
}

}  // namespace
