// The emulated UEFI boot services and PI SMM services, called through their tables as an image
// calls them, against UEFI 2.x and PI 1.x (volume 4).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Emulator/Services/AsanPoisoning.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/Services.h"
#include "Emulator/Services/TableHeader.h"

namespace emu {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Neither GUID belongs to a protocol of the platform, so both are absent from the two databases
// until a test installs them.
constexpr EFI_GUID kGuidA = {
    0x5F419531, 0x7DFB, 0x4FC3, {0xA6, 0xDE, 0x38, 0x39, 0x1C, 0xB8, 0xEA, 0x95}};
constexpr EFI_GUID kGuidB = {
    0x34FB30A8, 0xABA6, 0x4654, {0x93, 0x9E, 0x35, 0xB0, 0xB2, 0x65, 0xA9, 0xD8}};

// What one run of RecordingNotify was given. The GUID is kept by value because the callback
// receives only a pointer to it.
struct NotifyRecord {
  EFI_GUID protocol;
  void* interface;
  EFI_HANDLE handle;
};
// Global because the callback has no context argument; the fixture's SetUp empties it so that one
// test's records do not reach the next.
std::vector<NotifyRecord> g_notified;

EFI_STATUS EFIAPI RecordingNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  g_notified.push_back({*Protocol, Interface, Handle});
  return EFI_SUCCESS;
}

// Stops the build if the callback's signature no longer matches the type the SMM table takes.
static_assert(std::is_same_v<decltype(&RecordingNotify), EFI_SMM_NOTIFY_FN>);

// Holds one default platform per test. Only one Services may live at a time, so tests that need
// other settings or several instances use plain TEST and build their own. The GUIDs are non-const
// members because table services such as LocateProtocol take a non-const pointer, and the two ints
// serve only as distinct interface addresses.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { g_notified.clear(); }

  EFI_BOOT_SERVICES* bs() { return services_.system_table()->BootServices; }
  EFI_SMM_SYSTEM_TABLE2* smst() { return services_.smst(); }

  template <typename T>
  bool InSmram(const T* pointer, size_t size = sizeof(T)) const {
    // Asks about the whole range and not just its first byte; by default that is one whole T.
    return services_.InSmram(reinterpret_cast<uint64_t>(pointer), size);
  }

  Services services_;
  EFI_GUID guid_a_ = kGuidA;
  EFI_GUID guid_b_ = kGuidB;
  int interface_a_ = 0;
  int interface_b_ = 0;
};

// --- Tables ---

TEST(TableHeader, Crc32IsTheIeeeChecksum) {
  const char kCheck[] = "123456789";
  // The length 9 leaves out the terminating zero; this is the well-known check value of CRC-32.
  EXPECT_EQ(Crc32({reinterpret_cast<const uint8_t*>(kCheck), 9}), 0xCBF43926u);
  // With no input, the initial all-ones value and the final inversion cancel out to 0.
  EXPECT_EQ(Crc32({}), 0u);
  // Long enough for whole eight-byte steps and a tail.
  const char kFox[] = "The quick brown fox jumps over the lazy dog";
  // The sentence has 43 characters, which makes five steps of eight and a tail of three.
  EXPECT_EQ(Crc32({reinterpret_cast<const uint8_t*>(kFox), sizeof kFox - 1}), 0x414FA339u);
}

TEST_F(ServicesTest, TableHeadersCarrySignatureRevisionSizeAndAValidCrc) {
  struct Row {
    const char* table;
    EFI_TABLE_HEADER* header;
    uint64_t signature;
    uint32_t revision;
    uint32_t size;
  };
  // Each size is that of the whole table, because the CRC covers HeaderSize bytes and not just the
  // header.
  const Row rows[] = {
      {"system", &services_.system_table()->Hdr, EFI_SYSTEM_TABLE_SIGNATURE,
       EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE)},
      {"boot", &bs()->Hdr, EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
       sizeof(EFI_BOOT_SERVICES)},
      {"runtime", &services_.system_table()->RuntimeServices->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE,
       EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES)},
      {"smst", &smst()->Hdr, SMM_SMST_SIGNATURE, EFI_SMM_SYSTEM_TABLE_REVISION,
       sizeof(EFI_SMM_SYSTEM_TABLE2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.table);
    EXPECT_EQ(row.header->Signature, row.signature);
    EXPECT_EQ(row.header->Revision, row.revision);
    EXPECT_EQ(row.header->HeaderSize, row.size);
    EXPECT_EQ(row.header->Reserved, 0u);
    std::vector<uint8_t> copy(row.size);
    std::memcpy(copy.data(), row.header, row.size);
    // The checksum is defined with its own field taken as zero. That is done in a copy, so the
    // live table keeps its value for the comparison.
    std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
    EXPECT_EQ(row.header->CRC32, Crc32(copy));
  }
}

TEST(Services, SystemTableRevisionComesFromTheSettings) {
  ServicesSettings settings;
  // Zero differs from the default that the header test expects, so reading it back from both
  // tables shows that the setting reached them.
  settings.system_table_revision = 0;
  Services services(settings);
  EXPECT_EQ(services.system_table()->Hdr.Revision, 0u);
  EXPECT_EQ(services.system_table()->BootServices->Hdr.Revision, 0u);
}

TEST_F(ServicesTest, SystemTableFieldsPointAtThePlatformsTables) {
  EFI_SYSTEM_TABLE* table = services_.system_table();
  ASSERT_NE(table->FirmwareVendor, nullptr);
  // CHAR16 is a 16-bit unit, so the cast to char16_t lets the whole string be compared up to its
  // terminator.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(table->FirmwareVendor)),
            u"Emulated Platform");
  EXPECT_EQ(table->FirmwareRevision, BOARD_FIRMWARE_REVISION);
  EXPECT_NE(table->BootServices, nullptr);
  EXPECT_NE(table->RuntimeServices, nullptr);
  // The platform offers no console, so an image finds null here and has nothing to print through.
  EXPECT_EQ(table->ConIn, nullptr);
  EXPECT_EQ(table->ConOut, nullptr);
  EXPECT_EQ(table->StdErr, nullptr);
  EXPECT_FALSE(InSmram(table)) << "the system table belongs to boot time";
  EXPECT_FALSE(InSmram(table->BootServices));
  EXPECT_NE(services_.image_handle(), nullptr);
}

TEST_F(ServicesTest, SmstDescribesOneProcessorAndLivesInSmram) {
  EFI_SMM_SYSTEM_TABLE2* table = smst();
  EXPECT_TRUE(InSmram(table));
  // Checks two bytes, the first character of the vendor string: the string must live in SMRAM too,
  // not just the pointer to it.
  EXPECT_TRUE(InSmram(table->SmmFirmwareVendor, 2));
  EXPECT_EQ(table->SmmFirmwareRevision, BOARD_FIRMWARE_REVISION);
  EXPECT_EQ(table->CurrentlyExecutingCpu, 0u);
  EXPECT_EQ(table->NumberOfCpus, 1u);
  ASSERT_NE(table->CpuSaveStateSize, nullptr);
  ASSERT_NE(table->CpuSaveState, nullptr);
  EXPECT_GT(table->CpuSaveStateSize[0], 0u);
  // The length comes from the matching CpuSaveStateSize entry, so the whole save state of
  // processor 0 must lie in SMRAM.
  EXPECT_TRUE(InSmram(static_cast<uint8_t*>(table->CpuSaveState[0]), table->CpuSaveStateSize[0]));
}

// Every slot that the image is not expected to call answers EFI_UNSUPPORTED, whatever the slot.
TEST_F(ServicesTest, EveryUnusedSlotAnswersUnsupported) {
  struct Table {
    const char* name;
    void* table;
    size_t size;
    // Offsets that the walk must skip. When an unused slot turns into a working service, its
    // offset belongs here and the expected count below drops by one.
    std::set<size_t> other_offsets;  // used services and data fields
  };
  const Table tables[] = {
      {"boot",
       bs(),
       sizeof(EFI_BOOT_SERVICES),
       {offsetof(EFI_BOOT_SERVICES, AllocatePool), offsetof(EFI_BOOT_SERVICES, FreePool),
        offsetof(EFI_BOOT_SERVICES, Reserved), offsetof(EFI_BOOT_SERVICES, LocateProtocol),
        offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces)}},
      {"runtime", services_.system_table()->RuntimeServices, sizeof(EFI_RUNTIME_SERVICES), {}},
      {"smst",
       smst(),
       sizeof(EFI_SMM_SYSTEM_TABLE2),
       {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor),
        offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision),
        offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool),
        offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool),
        offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu),
        offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus),
        offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize),
        offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveState),
        offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries),
        offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable),
        offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface),
        offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify),
        offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol)}},
  };
  size_t unused_slots = 0;
  for (const Table& table : tables) {
    // Steps by eight because each field after the header takes one 8-byte slot; the 32-bit
    // SmmFirmwareRevision is padded to that size by the pointer that follows it.
    for (size_t offset = sizeof(EFI_TABLE_HEADER); offset < table.size; offset += 8) {
      if (table.other_offsets.count(offset)) continue;
      EFI_UNUSED_SERVICE slot;
      // Copies the pointer's bytes out, so the slot is read without naming its real type, which
      // differs from slot to slot.
      std::memcpy(&slot, static_cast<uint8_t*>(table.table) + offset, sizeof(slot));
      ASSERT_NE(slot, nullptr) << table.name << " +0x" << std::hex << offset;
      // The slots are called without arguments, whatever their declared parameters are, so the
      // answer cannot depend on any.
      EXPECT_EQ(slot(), EFI_UNSUPPORTED) << table.name << " +0x" << std::hex << offset;
      ++unused_slots;
    }
  }
  // 39 boot services, 14 runtime services, 14 SMST slots (the four SMM I/O ones among them).
  EXPECT_EQ(unused_slots, 39u + 14u + 14u);
  // The unused slots share one name in the fault counters and in the log, so neither tells which
  // slot was called.
  EXPECT_EQ(services_.faults().calls("UnusedService"), unused_slots);
  EXPECT_EQ(bs()->Reserved, nullptr);
  EXPECT_EQ(services_.calls().back().service, "UnusedService");
}

// --- The platform's boot-time protocols ---

TEST_F(ServicesTest, BootDatabaseStartsWithSmmBase2AndSmmAccess2OnHandlesOfTheirOwn) {
  const std::vector<ProtocolEntry> entries = services_.boot_handles().entries();
  // Other tests count from these two entries; installing two more protocols, for example, makes
  // four.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].guid, kSmmBase2ProtocolGuid);
  EXPECT_EQ(entries[0].interface, services_.smm_base2());
  EXPECT_EQ(entries[1].guid, kSmmAccess2ProtocolGuid);
  EXPECT_EQ(entries[1].interface, services_.smm_access2());
  // With separate handles, neither protocol can be found through the other's handle or through the
  // image's.
  EXPECT_NE(entries[0].handle, entries[1].handle);
  EXPECT_NE(entries[0].handle, services_.image_handle());
  EXPECT_TRUE(services_.smm_handles().entries().empty());
  EXPECT_TRUE(services_.boot_pool().empty()) << "platform structures are not pool";
  EXPECT_TRUE(services_.smm_pool().empty());
}

TEST_F(ServicesTest, SmmBase2GivesTheSmstAndSaysThatTheImageRunsOutsideSmm) {
  EFI_GUID guid = kSmmBase2ProtocolGuid;
  EFI_SMM_BASE2_PROTOCOL* base2 = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&base2)), EFI_SUCCESS);
  ASSERT_EQ(base2, services_.smm_base2());

  EFI_SMM_SYSTEM_TABLE2* table = nullptr;
  EXPECT_EQ(base2->GetSmstLocation(base2, &table), EFI_SUCCESS);
  EXPECT_EQ(table, smst());
  EXPECT_EQ(base2->GetSmstLocation(nullptr, &table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(base2->GetSmstLocation(base2, nullptr), EFI_INVALID_PARAMETER);

  // Starts as TRUE so that the FALSE below proves the call wrote it.
  BOOLEAN in_smram = TRUE;
  EXPECT_EQ(base2->InSmm(base2, &in_smram), EFI_SUCCESS);
  EXPECT_EQ(in_smram, FALSE);
  EXPECT_EQ(base2->InSmm(base2, nullptr), EFI_INVALID_PARAMETER);
}

TEST(Services, GetCapabilitiesReportsEveryRangeOnlyToABufferLargeEnough) {
  // Covers the smallest count, the default of two and a larger one, so no result can rest on a
  // fixed number of ranges.
  for (unsigned ranges : {1u, 2u, 5u}) {
    SCOPED_TRACE(ranges);
    ServicesSettings settings;
    settings.smram_ranges = ranges;
    Services services(settings);
    EFI_SMM_ACCESS2_PROTOCOL* access = services.smm_access2();
    const UINTN needed = ranges * sizeof(EFI_SMRAM_DESCRIPTOR);

    // The usual first call of a caller that does not know the count: no buffer and size 0,
    // answered with the size to allocate.
    UINTN size = 0;
    EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, needed);

    // One descriptor more than needed, filled with a known value, so a write past the reported
    // ranges would show in the last element.
    std::vector<EFI_SMRAM_DESCRIPTOR> map(ranges + 1);
    const EFI_SMRAM_DESCRIPTOR untouched{1, 2, 3, 4};
    std::fill(map.begin(), map.end(), untouched);
    // One byte short. For two ranges of 32 bytes each that is 63 where 64 are needed, so whole
    // descriptors that would fit are not handed out either.
    size = needed - 1;
    EXPECT_EQ(access->GetCapabilities(access, &size, map.data()), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(map[0].PhysicalStart, untouched.PhysicalStart) << "too small: nothing written";

    // A buffer larger than needed is accepted, and the size comes back lowered to what was
    // written.
    size = needed + sizeof(EFI_SMRAM_DESCRIPTOR);
    ASSERT_EQ(access->GetCapabilities(access, &size, map.data()), EFI_SUCCESS);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(map[ranges].PhysicalStart, untouched.PhysicalStart) << "nothing past the ranges";

    // The ranges cover the SMRAM arena end to end.
    uint64_t covered = 0;
    for (unsigned i = 0; i < ranges; ++i) {
      const EFI_SMRAM_DESCRIPTOR& range = map[i];
      EXPECT_TRUE(services.InSmram(range.PhysicalStart, range.PhysicalSize)) << i;
      EXPECT_EQ(range.CpuStart, range.PhysicalStart);
      // Each range must start where the one before ends, with neither gap nor overlap; together
      // with the sum checked below, this ties the ranges to the arena's full size.
      if (i > 0) {
        EXPECT_EQ(range.PhysicalStart, map[i - 1].PhysicalStart + map[i - 1].PhysicalSize);
      }
      // Only the first range is marked allocated; all of them start closed and cacheable.
      EXPECT_EQ(range.RegionState, EFI_SMRAM_CLOSED | EFI_CACHEABLE | (i == 0 ? EFI_ALLOCATED : 0))
          << i;
      covered += range.PhysicalSize;
    }
    EXPECT_EQ(covered, settings.smram_size);
    // One byte past the last range and one byte before the first are outside, which pins both ends
    // of SMRAM.
    EXPECT_FALSE(services.InSmram(map[ranges - 1].PhysicalStart + map[ranges - 1].PhysicalSize, 1));
    EXPECT_FALSE(services.InSmram(map[0].PhysicalStart - 1, 1));
  }
}

TEST_F(ServicesTest, SmramOpenCloseAndLockShowInTheProtocolAndTheRegionState) {
  EFI_SMM_ACCESS2_PROTOCOL* access = services_.smm_access2();
  // Looks at the second range because the first also carries EFI_ALLOCATED, which would have to
  // appear in each expected value. The map is read anew on each call, so the state is the current
  // one.
  auto state = [&] { return services_.smram_map().at(1).RegionState; };
  EXPECT_EQ(access->Open(access), EFI_SUCCESS);
  EXPECT_EQ(access->OpenState, TRUE);
  EXPECT_EQ(state(), EFI_SMRAM_OPEN | EFI_CACHEABLE);
  EXPECT_EQ(access->Close(access), EFI_SUCCESS);
  EXPECT_EQ(access->OpenState, FALSE);
  // Locking comes last, since the platform cannot be opened again afterwards, as the refused Open
  // below shows.
  EXPECT_EQ(access->Lock(access), EFI_SUCCESS);
  EXPECT_EQ(access->LockState, TRUE);
  EXPECT_EQ(state(), EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE);
  EXPECT_EQ(access->Open(access), EFI_DEVICE_ERROR) << "locked SMRAM stays closed";
  EXPECT_EQ(access->OpenState, FALSE);
}

// --- Boot-time handle database through the table ---

TEST_F(ServicesTest, InstallMultipleProtocolInterfacesTakesTheVariadicPairsOntoANewHandle) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &guid_a_, &interface_a_, &guid_b_,
                                                    &interface_b_, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  const std::vector<ProtocolEntry> entries = services_.boot_handles().entries();
  // The platform's two entries come first, then the two pairs in the order they were passed.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2], (ProtocolEntry{kGuidA, handle, &interface_a_}));
  EXPECT_EQ(entries[3], (ProtocolEntry{kGuidB, handle, &interface_b_}));

  VOID* found = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&guid_b_, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface_b_);
}

TEST_F(ServicesTest, InstallMultipleProtocolInterfacesInstallsNothingWhenOneGuidIsAlreadyThere) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &guid_a_, &interface_a_, nullptr),
            EFI_SUCCESS);
  const EFI_HANDLE original = handle;
  // The new GUID comes first and the one already on the handle second, so the refusal falls on the
  // second pair and the first must not stay installed.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &guid_b_, &interface_b_, &guid_a_,
                                                    &interface_b_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, original);
  // The platform's two entries and the one from the first install; nothing from the refused call.
  EXPECT_EQ(services_.boot_handles().entries().size(), 3u);
  // Starts non-null so that the check below shows that a failed lookup clears the output.
  VOID* found = &interface_a_;
  EXPECT_EQ(bs()->LocateProtocol(&guid_b_, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  // The same GUID on a second, new handle is allowed; LocateProtocol keeps finding the first.
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&second, &guid_a_, &interface_b_, nullptr),
            EFI_SUCCESS);
  EXPECT_NE(second, original);
  EXPECT_EQ(bs()->LocateProtocol(&guid_a_, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface_a_);
}

// One device path to install after the first, and the status expected for it.
struct DevicePathRow {
  const char* label;
  std::vector<uint8_t> path;
  EFI_STATUS status;
};

// UEFI 2.x, InstallMultipleProtocolInterfaces: EFI_ALREADY_STARTED for a device path that a handle
// already carries, compared node by node up to its end, wherever in pool memory the caller keeps
// it.
TEST_F(ServicesTest, InstallMultipleProtocolInterfacesRefusesOnlyADevicePathAlreadyInstalled) {
  // The first row installs these same bytes from another pool block, so its refusal can only come
  // from comparing contents, not addresses.
  const std::vector<uint8_t> installed = {0x01, 0x01, 6, 0, 0x00, 0x1F, 0x7F, 0xFF, 4, 0};
  // The last two rows begin with the same six bytes as the installed path and differ only later,
  // so a comparison that stopped there would refuse them wrongly.
  DevicePathRow rows[] = {
      {"the same path", installed, EFI_ALREADY_STARTED},
      {"another function", {0x01, 0x01, 6, 0, 0x01, 0x1F, 0x7F, 0xFF, 4, 0}, EFI_SUCCESS},
      {"a longer path",
       {0x01, 0x01, 6, 0, 0x00, 0x1F, 0x01, 0x01, 6, 0, 0x00, 0x00, 0x7F, 0xFF, 4, 0},
       EFI_SUCCESS},
      {"two instances, the first of them the same",
       {0x01, 0x01, 6, 0, 0x00, 0x1F, 0x7F, 0x01, 4, 0, 0x7F, 0xFF, 4, 0},
       EFI_SUCCESS},
  };
  // Pool copies, kept for the whole test: the database holds the interfaces it installed.
  auto in_pool = [this](const std::vector<uint8_t>& bytes) {
    void* block = nullptr;
    // EXPECT and not ASSERT, since a lambda that returns a value cannot use the latter; the null
    // check below keeps a failed allocation from being written to.
    EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, bytes.size(), &block), EFI_SUCCESS);
    if (block != nullptr) std::memcpy(block, bytes.data(), bytes.size());
    return block;
  };
  EFI_GUID device_path = kDevicePathProtocolGuid;
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(
      bs()->InstallMultipleProtocolInterfaces(&first, &device_path, in_pool(installed), nullptr),
      EFI_SUCCESS);
  for (DevicePathRow& row : rows) {
    SCOPED_TRACE(row.label);
    // A new handle for each row. On the handle used before, the GUID itself would already be there
    // and the install would be refused for another reason.
    EFI_HANDLE handle = nullptr;
    const size_t entries = services_.boot_handles().entries().size();
    EXPECT_EQ(
        bs()->InstallMultipleProtocolInterfaces(&handle, &device_path, in_pool(row.path), nullptr),
        row.status);
    // The comparison adds 1 for an accepted path and 0 for a refused one.
    EXPECT_EQ(services_.boot_handles().entries().size(), entries + (row.status == EFI_SUCCESS));
  }
}

TEST_F(ServicesTest, BootProtocolServicesRefuseNullPointers) {
  VOID* found = nullptr;
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(nullptr, &guid_a_, &interface_a_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->LocateProtocol(&guid_a_, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->LocateProtocol(nullptr, nullptr, &found), EFI_INVALID_PARAMETER);
  // Still the platform's own two entries, so the refused install left nothing behind.
  EXPECT_EQ(services_.boot_handles().entries().size(), 2u);
}

// --- Pool ---

TEST_F(ServicesTest, BootPoolLiesOutsideSmramAndSmmPoolInsideAndEachIsAccounted) {
  VOID* boot = nullptr;
  VOID* smm = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 0x10000, &boot), EFI_SUCCESS);
  ASSERT_EQ(smst()->SmmAllocatePool(EfiRuntimeServicesData, 64, &smm), EFI_SUCCESS);
  // UEFI pool memory is aligned to 8 bytes, and both pools keep to it.
  EXPECT_EQ(reinterpret_cast<uint64_t>(boot) % 8, 0u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(smm) % 8, 0u);
  EXPECT_FALSE(InSmram(static_cast<uint8_t*>(boot), 0x10000));
  EXPECT_TRUE(InSmram(static_cast<uint8_t*>(smm), 64));
  EXPECT_THAT(services_.boot_pool(), ElementsAre(PoolAllocation{EfiRuntimeServicesData, 0x10000,
                                                                reinterpret_cast<uint64_t>(boot)}));
  EXPECT_THAT(services_.smm_pool(), ElementsAre(PoolAllocation{EfiRuntimeServicesData, 64,
                                                               reinterpret_cast<uint64_t>(smm)}));

  // Each world frees only its own pool.
  EXPECT_EQ(smst()->SmmFreePool(boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePool(smm), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePool(boot), EFI_SUCCESS);
  EXPECT_EQ(smst()->SmmFreePool(smm), EFI_SUCCESS);
  EXPECT_TRUE(services_.boot_pool().empty());
  EXPECT_TRUE(services_.smm_pool().empty());
  // After the first free the address is no longer recorded, so a second free is answered like one
  // of an unknown pointer.
  EXPECT_EQ(bs()->FreePool(boot), EFI_INVALID_PARAMETER) << "double free";
  EXPECT_EQ(smst()->SmmFreePool(smm), EFI_INVALID_PARAMETER) << "double free";
  EXPECT_EQ(bs()->FreePool(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ServicesTest, PoolContentsAreNotZeroedForTheImage) {
  VOID* buffer = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 32, &buffer), EFI_SUCCESS);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // The bytes hold a fixed nonzero fill, so an image that reads a block before writing it sees
  // something other than zeros.
  EXPECT_TRUE(std::all_of(bytes, bytes + 32, [](uint8_t b) { return b == 0xAF; }));
}

TEST_F(ServicesTest, PoolServicesRefuseANullBufferPointerAndAnArenaOverrun) {
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  // Points at a known object, so the check after both failed allocations shows that neither wrote
  // to the output.
  VOID* buffer = &interface_a_;
  // Asks for as many bytes as the whole arena has; the SMM request below asks for 8 << 20 bytes,
  // which is 8 MiB.
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, BOARD_BOOT_ARENA_SIZE, &buffer),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst()->SmmAllocatePool(EfiRuntimeServicesData, 8 << 20, &buffer),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, &interface_a_);
  EXPECT_TRUE(services_.boot_pool().empty());
  EXPECT_TRUE(services_.smm_pool().empty());
}

// One memory type and the answer each world gives for it. The type is a plain integer because some
// rows use values that the enumeration does not name.
struct PoolTypeRow {
  uint32_t type;
  EFI_STATUS boot;
  EFI_STATUS smm;
};

TEST_F(ServicesTest, PoolTypesFollowUefiForBootPoolAndPiForSmramPool) {
  // The rows sit at the edges of the ranges: 0x6FFFFFFF is the last value below the OEM range and
  // is refused by both, while 0x70000000 is the first inside it and is accepted for boot pool
  // only.
  const PoolTypeRow rows[] = {
      {EfiLoaderData, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {EfiBootServicesData, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {EfiRuntimeServicesCode, EFI_SUCCESS, EFI_SUCCESS},
      {EfiRuntimeServicesData, EFI_SUCCESS, EFI_SUCCESS},
      {EfiACPIMemoryNVS, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {EfiPersistentMemory, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {EfiUnacceptedMemoryType, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {EfiMaxMemoryType, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {0x6FFFFFFF, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {0x70000000, EFI_SUCCESS, EFI_INVALID_PARAMETER},  // OEM range
      {0x80000000, EFI_SUCCESS, EFI_INVALID_PARAMETER},  // operating system range
  };
  size_t boot_allocations = 0;
  size_t smm_allocations = 0;
  for (const PoolTypeRow& row : rows) {
    SCOPED_TRACE(row.type);
    EFI_MEMORY_TYPE type;
    // Copies the bits instead of casting, because converting a value outside the enumeration's
    // range is not defined in C++.
    std::memcpy(&type, &row.type, sizeof(type));
    VOID* buffer = nullptr;
    EXPECT_EQ(bs()->AllocatePool(type, 16, &buffer), row.boot);
    EXPECT_EQ(smst()->SmmAllocatePool(type, 16, &buffer), row.smm);
    // Counts the rows that should have left a block: seven in the boot pool and two in the SMM
    // pool. Nothing is freed in the loop, so the pool sizes must match these totals.
    boot_allocations += row.boot == EFI_SUCCESS;
    smm_allocations += row.smm == EFI_SUCCESS;
  }
  EXPECT_EQ(services_.boot_pool().size(), boot_allocations);
  EXPECT_EQ(services_.smm_pool().size(), smm_allocations);
}

// --- SMM handle database and notifications ---

TEST_F(ServicesTest, SmmInstallProtocolInterfaceTakesNativeInterfacesOnly) {
  EFI_HANDLE handle = nullptr;
  EFI_INTERFACE_TYPE other;
  const uint32_t one = 1;
  // Builds an interface type other than the native one, whose value is 0, by copying the bits of
  // 1.
  std::memcpy(&other, &one, sizeof(other));
  EXPECT_EQ(smst()->SmmInstallProtocolInterface(&handle, &guid_a_, other, &interface_a_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      smst()->SmmInstallProtocolInterface(nullptr, &guid_a_, EFI_NATIVE_INTERFACE, &interface_a_),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      smst()->SmmInstallProtocolInterface(&handle, nullptr, EFI_NATIVE_INTERFACE, &interface_a_),
      EFI_INVALID_PARAMETER);
  EXPECT_TRUE(services_.smm_handles().entries().empty());
  // None of the three refused installs may have created a handle.
  EXPECT_EQ(handle, nullptr);

  ASSERT_EQ(
      smst()->SmmInstallProtocolInterface(&handle, &guid_a_, EFI_NATIVE_INTERFACE, &interface_a_),
      EFI_SUCCESS);
  EXPECT_TRUE(InSmram(static_cast<uint8_t*>(handle), 1)) << "SMM handles live in SMRAM";
  // The same GUID on the same handle is refused even with another interface, and the entry keeps
  // the first one.
  EXPECT_EQ(
      smst()->SmmInstallProtocolInterface(&handle, &guid_a_, EFI_NATIVE_INTERFACE, &interface_b_),
      EFI_INVALID_PARAMETER);
  EXPECT_THAT(services_.smm_handles().entries(),
              ElementsAre(ProtocolEntry{kGuidA, handle, &interface_a_}));
}

TEST_F(ServicesTest, EachWorldLocatesOnlyItsOwnProtocols) {
  EFI_HANDLE boot_handle = nullptr;
  EFI_HANDLE smm_handle = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&boot_handle, &guid_a_, &interface_a_, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(smst()->SmmInstallProtocolInterface(&smm_handle, &guid_b_, EFI_NATIVE_INTERFACE,
                                                &interface_b_),
            EFI_SUCCESS);
  EXPECT_NE(boot_handle, smm_handle);
  VOID* found = nullptr;
  EXPECT_EQ(smst()->SmmLocateProtocol(&guid_b_, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface_b_);
  EXPECT_EQ(smst()->SmmLocateProtocol(&guid_a_, nullptr, &found), EFI_NOT_FOUND);
  // The lookup before left a pointer here, so null shows that a miss clears the output.
  EXPECT_EQ(found, nullptr);
  // The lookup fails in the other direction too: what was installed through the SMM table is not
  // in the boot database.
  EXPECT_EQ(bs()->LocateProtocol(&guid_b_, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(smst()->SmmLocateProtocol(&guid_a_, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ServicesTest, AnInstallRunsTheNotificationsOfItsProtocolInRegistrationOrder) {
  VOID* first = nullptr;
  VOID* second = nullptr;
  VOID* other = nullptr;
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, RecordingNotify, &first), EFI_SUCCESS);
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&guid_b_, RecordingNotify, &other), EFI_SUCCESS);
  // The same function for the same protocol a second time makes a second registration with its own
  // value.
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, RecordingNotify, &second), EFI_SUCCESS);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_TRUE(g_notified.empty()) << "registering runs nothing";
  // The list keeps all three in the order they were made, with the one for the other protocol in
  // the middle.
  EXPECT_THAT(services_.smm_notifications(),
              ElementsAre(Field(&Notification::registration, reinterpret_cast<uint64_t>(first)),
                          Field(&Notification::registration, reinterpret_cast<uint64_t>(other)),
                          Field(&Notification::registration, reinterpret_cast<uint64_t>(second))));
  EXPECT_EQ(services_.smm_notifications()[0].protocol, kGuidA);
  EXPECT_EQ(services_.smm_notifications()[0].function,
            reinterpret_cast<uint64_t>(&RecordingNotify));

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(
      smst()->SmmInstallProtocolInterface(&handle, &guid_a_, EFI_NATIVE_INTERFACE, &interface_a_),
      EFI_SUCCESS);
  // Two of the three ran; the one registered for guid_b_ stays silent.
  ASSERT_EQ(g_notified.size(), 2u);
  for (const NotifyRecord& record : g_notified) {
    EXPECT_EQ(record.protocol, kGuidA);
    EXPECT_EQ(record.interface, &interface_a_);
    // Each notification is given the handle that the install also returned to its caller, which
    // began as null.
    EXPECT_EQ(record.handle, handle);
  }

  // A refused install runs nothing.
  EXPECT_EQ(smst()->SmmInstallProtocolInterface(&handle, &guid_a_, EFI_NATIVE_INTERFACE, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(g_notified.size(), 2u);
}

// UEFI 2.x LocateProtocol, which SmmLocateProtocol follows: with a registration key, each
// installation of the protocol made after the registration, once, in installation order.
TEST_F(ServicesTest, SmmLocateProtocolWithARegistrationGivesEachLaterInstallationOnce) {
  // An installation that exists before the registration, so that the first lookup with the key has
  // something it must leave out.
  ASSERT_EQ(services_.InstallSmmProtocol(kGuidA, &interface_b_), EFI_SUCCESS);
  VOID* registration = nullptr;
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, RecordingNotify, &registration),
            EFI_SUCCESS);
  VOID* found = nullptr;
  EXPECT_EQ(smst()->SmmLocateProtocol(&guid_a_, registration, &found), EFI_NOT_FOUND)
      << "installed before the registration";

  int third = 0;
  // Three later installations, with one of another protocol in the middle. The key must give
  // interface_a_, then third, and skip the other.
  ASSERT_EQ(services_.InstallSmmProtocol(kGuidA, &interface_a_), EFI_SUCCESS);
  ASSERT_EQ(services_.InstallSmmProtocol(kGuidB, &interface_b_), EFI_SUCCESS);
  ASSERT_EQ(services_.InstallSmmProtocol(kGuidA, &third), EFI_SUCCESS);
  ASSERT_EQ(smst()->SmmLocateProtocol(&guid_a_, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface_a_);
  ASSERT_EQ(smst()->SmmLocateProtocol(&guid_a_, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &third);
  // Each successful lookup moved the registration past one installation, so the third finds
  // nothing left and clears the output.
  EXPECT_EQ(smst()->SmmLocateProtocol(&guid_a_, registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  // A lookup without a key keeps no position, so it still gives the installation from before the
  // registration.
  EXPECT_EQ(smst()->SmmLocateProtocol(&guid_a_, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface_b_) << "without a key: the first installation, every time";

  // The key is passed by address, and its old value is used again below after the cancellation.
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, nullptr, &registration), EFI_SUCCESS);
  // A new installation, so that the failed lookup below is due to the cancelled key and not to a
  // lack of anything new to give.
  ASSERT_EQ(services_.InstallSmmProtocol(kGuidA, &interface_a_), EFI_SUCCESS);
  EXPECT_EQ(smst()->SmmLocateProtocol(&guid_a_, registration, &found), EFI_NOT_FOUND)
      << "a cancelled registration is no key";
}

TEST_F(ServicesTest, ThePlatformsInstallRunsNotificationsWithoutBeingLogged) {
  VOID* registration = nullptr;
  ASSERT_EQ(
      smst()->SmmRegisterProtocolNotify(&kSmmEndOfDxeProtocolGuid, RecordingNotify, &registration),
      EFI_SUCCESS);
  // Taken after the registration, which is a logged service call, so any growth would come from
  // the install alone.
  const size_t logged = services_.calls().size();
  EFI_HANDLE handle = nullptr;
  // The interface may be null; the notification then receives null as well, along with the new
  // handle.
  ASSERT_EQ(services_.InstallSmmProtocol(kSmmEndOfDxeProtocolGuid, nullptr, &handle), EFI_SUCCESS);
  ASSERT_EQ(g_notified.size(), 1u);
  EXPECT_EQ(g_notified[0].protocol, kSmmEndOfDxeProtocolGuid);
  EXPECT_EQ(g_notified[0].interface, nullptr);
  EXPECT_EQ(g_notified[0].handle, handle);
  EXPECT_EQ(services_.calls().size(), logged);
  // The platform's install does not count as a call of the service either, so a fault armed for a
  // certain call number is not used up by it.
  EXPECT_EQ(services_.faults().calls("SmmInstallProtocolInterface"), 0u);
}

TEST_F(ServicesTest, ACancelledNotificationRunsNoMore) {
  VOID* registration = nullptr;
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, RecordingNotify, &registration),
            EFI_SUCCESS);
  // The argument is passed by address, so the wrong attempts use variables of their own and leave
  // the real registration value alone.
  VOID* wrong_protocol = registration;
  // A cancellation must match both the protocol and the registration value; here the value is
  // right and the protocol is wrong.
  EXPECT_EQ(smst()->SmmRegisterProtocolNotify(&guid_b_, nullptr, &wrong_protocol), EFI_NOT_FOUND);
  // The reverse case: the right protocol with a value that was never handed out.
  VOID* stranger = &interface_a_;
  EXPECT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, nullptr, &stranger), EFI_NOT_FOUND);
  ASSERT_EQ(services_.smm_notifications().size(), 1u);

  EXPECT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, nullptr, &registration), EFI_SUCCESS);
  EXPECT_TRUE(services_.smm_notifications().empty());
  // The value is gone after the first cancellation, so cancelling again is answered as not found.
  EXPECT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, nullptr, &registration), EFI_NOT_FOUND);

  // An install after the cancellation, which would add a record if the function were still
  // registered.
  ASSERT_EQ(services_.InstallSmmProtocol(kGuidA, &interface_a_), EFI_SUCCESS);
  EXPECT_TRUE(g_notified.empty());

  // A new registration never reuses a cancelled one's value.
  VOID* again = nullptr;
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, RecordingNotify, &again), EFI_SUCCESS);
  EXPECT_NE(again, registration);
}

TEST_F(ServicesTest, RegisterProtocolNotifyRefusesNullProtocolOrRegistration) {
  VOID* registration = nullptr;
  EXPECT_EQ(smst()->SmmRegisterProtocolNotify(nullptr, RecordingNotify, &registration),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, RecordingNotify, nullptr),
            EFI_INVALID_PARAMETER);
  // Neither refused call wrote a registration value, and none was recorded.
  EXPECT_EQ(registration, nullptr);
  EXPECT_TRUE(services_.smm_notifications().empty());
}

// --- Configuration tables and the HOB list ---

const void* FindTable(const EFI_CONFIGURATION_TABLE* entries, UINTN count, const EFI_GUID& guid) {
  for (UINTN i = 0; i < count; ++i) {
    if (entries[i].VendorGuid == guid) return entries[i].VendorTable;
  }
  return nullptr;
}

// The GUID HOBs of a list, in order, by walking HobLength to the end-of-list HOB.
std::vector<const EFI_HOB_GUID_TYPE*> GuidHobs(const void* list) {
  std::vector<const EFI_HOB_GUID_TYPE*> hobs;
  const auto* hob = static_cast<const uint8_t*>(list);
  // The type is tested before the length is used, so the walk stops at the end-of-list HOB without
  // stepping over it. The list must contain that HOB and hold no HOB of length 0, on which the
  // walk would never advance; the tests use it only on lists the platform builds itself.
  for (;;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      hobs.push_back(reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob));
    }
    hob += header->HobLength;
  }
  return hobs;
}

TEST(Services, TheUefiConfigurationTableHoldsTheHobListWithTheFrequencyHob) {
  ServicesSettings settings;
  // An arbitrary value, so finding it in the HOB shows that it came from the settings.
  settings.tsc_frequency_hob = 1'234'567'890;
  Services services(settings);
  const EFI_SYSTEM_TABLE* table = services.system_table();
  ASSERT_EQ(table->NumberOfTableEntries, 1u);
  const void* list =
      FindTable(table->ConfigurationTable, table->NumberOfTableEntries, kHobListGuid);
  // The table entry must point at the very list the platform reports, not at a copy of it.
  ASSERT_EQ(list, services.hob_list());
  EXPECT_EQ(static_cast<const EFI_HOB_GENERIC_HEADER*>(list)->HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_FALSE(services.InSmram(reinterpret_cast<uint64_t>(list), 8));

  const std::vector<const EFI_HOB_GUID_TYPE*> hobs = GuidHobs(list);
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0]->Name, kTscFrequencyGuid);
  uint64_t hertz;
  // The HOB's data follows its header directly, so adding 1 to the pointer steps over the header.
  // The bytes are copied because the data has no type of its own.
  std::memcpy(&hertz, hobs[0] + 1, sizeof(hertz));
  EXPECT_EQ(hertz, 1'234'567'890u);
  // By default only the UEFI table carries the list; the SMM table stays empty and no SMM copy
  // exists.
  EXPECT_EQ(services.smst()->NumberOfTableEntries, 0u);
  EXPECT_EQ(services.smm_hob_list(), nullptr);
}

TEST(Services, HobListPlacementFollowsTheSettings) {
  ServicesSettings settings;
  settings.hob_list_in_uefi_config_table = false;
  settings.hob_list_in_smm_config_table = true;
  Services services(settings);
  // The setting only removes the table entry: the boot-time list is still built, and the next
  // check walks it.
  EXPECT_EQ(services.system_table()->NumberOfTableEntries, 0u);
  EXPECT_TRUE(GuidHobs(services.hob_list()).empty()) << "no frequency HOB unless asked";
  const EFI_SMM_SYSTEM_TABLE2* smst = services.smst();
  const void* list =
      FindTable(smst->SmmConfigurationTable, smst->NumberOfTableEntries, kHobListGuid);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list, services.smm_hob_list());
  // The list announced to SMM code is a copy of its own inside SMRAM, not the boot-time list.
  EXPECT_TRUE(services.InSmram(reinterpret_cast<uint64_t>(list), 8));
}

TEST_F(ServicesTest, AddedConfigurationTablesAreAppendedInOrderWithTheCrcKeptValid) {
  int first = 0;
  int second = 0;
  services_.AddSmmConfigurationTable(kHobListGuid, &first);
  // The same GUID a second time is appended and does not replace the first entry.
  services_.AddSmmConfigurationTable(kHobListGuid, &second);
  services_.AddConfigurationTable(kGuidA, &second);
  const EFI_SMM_SYSTEM_TABLE2* table = smst();
  ASSERT_EQ(table->NumberOfTableEntries, 2u);
  EXPECT_EQ(table->SmmConfigurationTable[0].VendorGuid, kHobListGuid);
  EXPECT_EQ(table->SmmConfigurationTable[0].VendorTable, &first);
  EXPECT_EQ(table->SmmConfigurationTable[1].VendorTable, &second);
  // The array of entries must lie in SMRAM as well, not just the table that points to it.
  EXPECT_TRUE(InSmram(table->SmmConfigurationTable, 2 * sizeof(EFI_CONFIGURATION_TABLE)));

  const EFI_SYSTEM_TABLE* system = services_.system_table();
  // The platform's own HOB list entry comes first, then the added one.
  ASSERT_EQ(system->NumberOfTableEntries, 2u);
  EXPECT_EQ(system->ConfigurationTable[0].VendorGuid, kHobListGuid);
  EXPECT_EQ(system->ConfigurationTable[1].VendorGuid, kGuidA);
  EXPECT_EQ(system->ConfigurationTable[1].VendorTable, &second);

  // Adding an entry changes the table's entry count, which the checksum covers, so a header left
  // as it was would fail here.
  for (const EFI_TABLE_HEADER* header : {&table->Hdr, &system->Hdr}) {
    std::vector<uint8_t> copy(header->HeaderSize);
    std::memcpy(copy.data(), header, copy.size());
    std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
    EXPECT_EQ(header->CRC32, Crc32(copy));
  }
}

// --- The call log ---

EFI_SMM_SYSTEM_TABLE2* g_smst = nullptr;

// Calls a service while the install that triggered it is still running, which gives the log a
// nested call.
EFI_STATUS EFIAPI NotifyThatAllocates(const EFI_GUID*, VOID*, EFI_HANDLE) {
  VOID* buffer = nullptr;
  return g_smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &buffer);
}

TEST_F(ServicesTest, TheLogHasEveryCallInTheOrderMadeWithItsAnsweredStatus) {
  VOID* buffer = nullptr;
  VOID* registration = nullptr;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 16, &buffer), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(nullptr), EFI_INVALID_PARAMETER);
  g_smst = smst();
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&guid_a_, NotifyThatAllocates, &registration),
            EFI_SUCCESS);
  ASSERT_EQ(smst()->SmmInstallProtocolInterface(&handle, &guid_a_, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  UINTN size = 0;
  EXPECT_EQ(services_.smm_access2()->GetCapabilities(services_.smm_access2(), &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // The nested allocation comes after the install, although it finishes first: an entry takes its
  // place when the call begins, not when it returns.
  EXPECT_THAT(services_.calls(),
              ElementsAre(Field(&Services::Call::service, "AllocatePool"),
                          Field(&Services::Call::service, "FreePool"),
                          Field(&Services::Call::service, "SmmRegisterProtocolNotify"),
                          Field(&Services::Call::service, "SmmInstallProtocolInterface"),
                          // made by the notification that the install ran
                          Field(&Services::Call::service, "SmmAllocatePool"),
                          Field(&Services::Call::service, "GetCapabilities")));
  const std::vector<Services::Call>& calls = services_.calls();
  EXPECT_EQ(calls[0].status, EFI_SUCCESS);
  EXPECT_EQ(calls[1].status, EFI_INVALID_PARAMETER);
  // Index 5 is the last call; the refused and too-small answers are logged just as successes are.
  EXPECT_EQ(calls[5].status, EFI_BUFFER_TOO_SMALL);
  // Because an entry exists before its call ends, this flag tells finished calls from running
  // ones; by now all of them have finished.
  for (const Services::Call& call : calls) EXPECT_TRUE(call.returned) << call.service;
}

// --- One platform at a time ---

TEST(Services, ASecondLiveInstanceIsRefused) {
  Services first;
  // The constructor itself refuses, so no second object ever exists and the first keeps answering.
  EXPECT_THROW(Services second, std::logic_error);
  // The refused one took nothing over: the first still answers.
  VOID* buffer = nullptr;
  EXPECT_EQ(first.system_table()->BootServices->AllocatePool(EfiBootServicesData, 8, &buffer),
            EFI_SUCCESS);
  EXPECT_EQ(first.boot_pool().size(), 1u);
}

// An image can keep function pointers from a table longer than the platform lives. They are copied
// out here while the tables exist, and called once with no platform alive and once with a new one.
TEST(Services, ServicesKeptPastTheirPlatformAnswerNotReady) {
  EFI_ALLOCATE_POOL allocate = nullptr;
  EFI_SMM_FREE_POOL smm_free = nullptr;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES install = nullptr;
  EFI_UNUSED_SERVICE unused = nullptr;
  {
    Services services;
    allocate = services.system_table()->BootServices->AllocatePool;
    smm_free = services.smst()->SmmFreePool;
    install = services.system_table()->BootServices->InstallMultipleProtocolInterfaces;
    unused = services.system_table()->BootServices->RaiseTPL;
  }
  VOID* buffer = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = kGuidA;
  int interface = 0;
  // With no live platform the call answers without touching its arguments, so buffer stays null.
  EXPECT_EQ(allocate(EfiBootServicesData, 8, &buffer), EFI_NOT_READY);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(smm_free(&interface), EFI_NOT_READY);
  EXPECT_EQ(install(&handle, &guid, &interface, nullptr), EFI_NOT_READY);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(unused(), EFI_NOT_READY);

  Services next;
  // The old pointer now serves the new platform: service functions are not bound to an instance
  // but find the one that is live.
  EXPECT_EQ(allocate(EfiBootServicesData, 8, &buffer), EFI_SUCCESS) << "the next platform's";
  EXPECT_EQ(next.boot_pool().size(), 1u);
}

TEST(Services, AFreshInstanceAfterTheLastOneStartsCleanAtTheSameAddresses) {
  // Declared outside the inner block, so it outlives the first instance and can hand its memory to
  // the second.
  ServicesReuse reuse;
  uint64_t first_address = 0;
  uint64_t first_table = 0;
  {
    Services services({}, reuse);
    VOID* buffer = nullptr;
    ASSERT_EQ(services.system_table()->BootServices->AllocatePool(EfiBootServicesData, 64, &buffer),
              EFI_SUCCESS);
    first_address = reinterpret_cast<uint64_t>(buffer);
    first_table = reinterpret_cast<uint64_t>(services.system_table());
    // Armed last and left armed, so the allocation in the second instance would fail if faults
    // were carried over.
    services.faults().Fail("AllocatePool", EFI_OUT_OF_RESOURCES);
  }
  Services services({}, reuse);
  EXPECT_TRUE(services.boot_pool().empty());
  EXPECT_TRUE(services.calls().empty());
  EXPECT_EQ(reinterpret_cast<uint64_t>(services.system_table()), first_table);
  VOID* buffer = nullptr;
  ASSERT_EQ(services.system_table()->BootServices->AllocatePool(EfiBootServicesData, 64, &buffer),
            EFI_SUCCESS)
      << "faults do not carry over";
  // The same request as the first one of a new platform gives the same address, so runs can be
  // compared address by address.
  EXPECT_EQ(reinterpret_cast<uint64_t>(buffer), first_address);
}

TEST(Services, RefusesSettingsOutOfRangeAndStaysAvailable) {
  ServicesSettings small;
  // 32 KiB, refused as too small.
  small.smram_size = 32 << 10;
  EXPECT_THROW(Services{small}, std::invalid_argument);
  ServicesSettings unaligned;
  // Eight bytes more than 1 MiB: large enough, but not a whole number of pages.
  unaligned.smram_size = (1 << 20) + 8;
  EXPECT_THROW(Services{unaligned}, std::invalid_argument);
  ServicesSettings crowded;
  crowded.smram_size = 64 << 10;
  // 64 KiB is sixteen pages of 4 KiB, one fewer than the 17 ranges asked for.
  crowded.smram_ranges = 17;
  EXPECT_THROW(Services{crowded}, std::invalid_argument);
  // A refused constructor must not keep the place of the one live instance, or this build would be
  // refused too.
  EXPECT_NO_THROW(Services{});
}

// --- One instance after another ---

// Memory of both arenas where a build puts its structures, and the top of SMRAM where pages are
// carved; read past AddressSanitizer, which sees the pools' free space as out of bounds.
__attribute__((no_sanitize("address"))) std::vector<uint8_t> ArenaBytes() {
  // 128 KiB from each of three places, 393,216 bytes in all. PictureOf and FirstDifference repeat
  // this span and the order of the starts, so a change here must be made there too.
  constexpr size_t kSpan = 0x20000;
  std::vector<uint8_t> bytes;
  // Uses the default SMRAM size, so the last span is the top of SMRAM only for instances that keep
  // that setting.
  const uint64_t smram_top = BOARD_SMRAM_ADDRESS + ServicesSettings{}.smram_size;
  for (const uint64_t start : std::initializer_list<uint64_t>{
           BOARD_BOOT_ARENA_ADDRESS, BOARD_SMRAM_ADDRESS, smram_top - kSpan}) {
    // Volatile keeps the loop as single reads. Turned into a memcpy call, it would go through
    // AddressSanitizer's own check, which the attribute on this function does not switch off.
    const volatile uint8_t* at = reinterpret_cast<const uint8_t*>(start);
    for (size_t i = 0; i < kSpan; ++i) bytes.push_back(uint8_t{at[i]});
  }
  return bytes;
}

// An instance of the same settings as the one before starts from what its build gave, whatever
// the one before did: its tables written over, SMRAM locked, pool blocks taken and written,
// protocols installed in both worlds, a notification registered, pages reserved and written,
// faults injected, an observer set.
TEST(ServicesAfterServices, StartFromWhatTheirBuildGave) {
  std::vector<uint8_t> built;
  std::vector<ProtocolEntry> built_boot_entries;
  std::vector<ProtocolEntry> built_smm_entries;
  uint64_t first_block = 0;
  ServicesReuse reuse;
  {
    Services first({}, reuse);
    // Taken before anything uses the platform, so it holds just what the build wrote.
    built = ArenaBytes();
    built_boot_entries = first.boot_handles().entries();
    built_smm_entries = first.smm_handles().entries();
    EFI_BOOT_SERVICES* bs = first.system_table()->BootServices;
    EFI_SMM_SYSTEM_TABLE2* smst = first.smst();
    void* block = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 0x3000, &block), EFI_SUCCESS);
    first_block = reinterpret_cast<uint64_t>(block);
    std::memset(block, 0x5A, 0x3000);
    void* smm_block = nullptr;
    ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 0x200, &smm_block), EFI_SUCCESS);
    std::memset(smm_block, 0x5A, 0x200);
    EFI_GUID guid = kGuidA;
    int interface = 0;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &guid, &interface, nullptr),
              EFI_SUCCESS);
    EFI_HANDLE smm_handle = nullptr;
    ASSERT_EQ(
        smst->SmmInstallProtocolInterface(&smm_handle, &guid, EFI_NATIVE_INTERFACE, &interface),
        EFI_SUCCESS);
    void* registration = nullptr;
    // Registered for kGuidB, which is never installed here, so the function itself does not run.
    ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kGuidB, RecordingNotify, &registration),
              EFI_SUCCESS);
    ASSERT_EQ(first.smm_access2()->Lock(first.smm_access2()), EFI_SUCCESS);
    // Written straight into the table, as an image could do, without any service that could keep
    // track of the change.
    first.system_table()->FirmwareRevision = 0xDEAD;
    std::memset(first.ReserveSmramPages(0x2000), 0x5A, 0x2000);
    first.faults().Fail("AllocatePool", EFI_DEVICE_ERROR);
    // Set after the last service call of this instance, because any call after it would run it and
    // fail the test. It therefore stays silent unless the next instance inherits it.
    first.SetCallObserver([](const Services::Call&) { ADD_FAILURE() << "an old observer ran"; });
  }

  Services next({}, reuse);
  // EXPECT_TRUE on the comparison keeps a failure from printing hundreds of thousands of bytes.
  EXPECT_TRUE(ArenaBytes() == built) << "memory differs from what the build left";
  EXPECT_EQ(next.boot_handles().entries(), built_boot_entries);
  EXPECT_EQ(next.smm_handles().entries(), built_smm_entries);
  EXPECT_TRUE(next.boot_pool().empty());
  EXPECT_TRUE(next.smm_pool().empty());
  EXPECT_TRUE(next.smm_notifications().empty());
  EXPECT_TRUE(next.calls().empty());
  EXPECT_EQ(next.smm_access2()->LockState, FALSE);
  void* block = nullptr;
  EXPECT_EQ(next.system_table()->BootServices->AllocatePool(EfiRuntimeServicesData, 0x3000, &block),
            EFI_SUCCESS)
      << "no fault of the one before";
  // The pool starts from the beginning again, so the same first request gives the same block.
  EXPECT_EQ(reinterpret_cast<uint64_t>(block), first_block);
  // Only this instance's single call is counted; the one before also made one.
  EXPECT_EQ(next.faults().calls("AllocatePool"), 1u);
}

// What a build left where ArenaBytes reads: the bytes, ASan's view of them, and the HOB lists.
struct BuildPicture {
  std::vector<uint8_t> bytes;
  // The runs that AddressSanitizer lets code touch, for the same three spans and in the same order
  // as the bytes. Memory can match while these differ, so both are compared.
  std::vector<PoisonPicture::Run> addressable;
  Services::HobListRange boot_list;
  std::vector<Services::HobListRange> smm_lists;
};

BuildPicture PictureOf(Services& services) {
  // The bytes come first, read without AddressSanitizer's checks; the loop below then adds its
  // view of the same spans.
  BuildPicture picture{
      ArenaBytes(), {}, services.boot_hob_list_range(), services.smm_hob_list_ranges()};
  constexpr size_t kSpan = 0x20000;
  const uint64_t smram_top = BOARD_SMRAM_ADDRESS + ServicesSettings{}.smram_size;
  for (const uint64_t start :
       {uint64_t{BOARD_BOOT_ARENA_ADDRESS}, uint64_t{BOARD_SMRAM_ADDRESS}, smram_top - kSpan}) {
    const PoisonPicture part = TakePoisonPicture(start, kSpan);
    picture.addressable.insert(picture.addressable.end(), part.addressable.begin(),
                               part.addressable.end());
  }
  return picture;
}

// The largest size_t, which cannot be an index into the bytes, so it is distinct from a difference
// at byte 0.
constexpr size_t kNoDifference = ~size_t{0};

// Where `reused` holds other bytes than `fresh`, as ArenaBytes reads them. Free space a pool knows
// holds its fill (RefillCheckingZero) is as good as zero, since the pool writes the fill over what
// it gives out; but not in a HOB list, nor as far past it as a damaged list's walk may reach.
size_t FirstDifference(const BuildPicture& reused, const BuildPicture& fresh,
                       const ServicesSettings& settings) {
  constexpr size_t kSpan = 0x20000;
  const uint64_t smram_top = BOARD_SMRAM_ADDRESS + ServicesSettings{}.smram_size;
  // In the order ArenaBytes reads them, so that a position in the bytes can be turned back into an
  // address.
  const uint64_t starts[] = {BOARD_BOOT_ARENA_ADDRESS, BOARD_SMRAM_ADDRESS, smram_top - kSpan};
  // A described list is followed by zeroed memory as far as one HOB can reach (CorePlaceHobList).
  std::vector<Services::HobListRange> lists = reused.smm_lists;
  for (Services::HobListRange& list : lists) {
    // Adds 64 KiB to each SMM list, so that the zeroed memory behind it is held to an exact match
    // as well.
    if (settings.described_smm_hob_list) list.size += 0x10000;
  }
  lists.push_back(reused.boot_list);
  // The boot list was just appended, so back() widens that one alone; the SMM lists have their own
  // condition above.
  if (settings.described_hob_list) lists.back().size += 0x10000;
  for (size_t i = 0; i < reused.bytes.size(); ++i) {
    if (reused.bytes[i] == fresh.bytes[i]) continue;
    // Position 0x20010, for example, gives start 1 and offset 0x10, which is BOARD_SMRAM_ADDRESS +
    // 0x10.
    const uint64_t address = starts[i / kSpan] + i % kSpan;
    const bool in_a_list = std::ranges::any_of(lists, [&](const Services::HobListRange& list) {
      return address >= list.address && address < list.address + list.size;
    });
    // The allowance goes one way only: the fill in the reused memory where the fresh one has zero.
    // Any other pair of values counts, and inside a widened list even this pair does.
    if (in_a_list || reused.bytes[i] != ServicesSettings{}.pool_fill || fresh.bytes[i] != 0) {
      return i;
    }
  }
  return kNoDifference;
}

// Leaves what a boot leaves over the build: a block allocated and written, another given back to
// the fill as the final report does, an SMM block, pages reserved.
void UseAsABootDoes(Services& services) {
  EFI_BOOT_SERVICES* bs = services.system_table()->BootServices;
  void* block = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 0x800, &block), EFI_SUCCESS);
  std::memset(block, 0x5A, 0x800);
  void* refilled = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 0x10000, &refilled), EFI_SUCCESS);
  // Zeroed first and then handed to RefillCheckingZero. This leaves the pool's fill where a fresh
  // build has zeros, which is the difference that FirstDifference lets through.
  std::memset(refilled, 0, 0x10000);
  ASSERT_TRUE(services.RefillCheckingZero(reinterpret_cast<uint64_t>(refilled), 0x10));
  void* smm_block = nullptr;
  ASSERT_EQ(services.smst()->SmmAllocatePool(EfiRuntimeServicesData, 0x200, &smm_block),
            EFI_SUCCESS);
  std::memset(smm_block, 0x5A, 0x200);
  std::memset(services.ReserveSmramPages(0x2000), 0x5A, 0x2000);
}

// An instance whose settings differ from the one before in the HOB lists alone starts where a
// fresh build of its settings does: the lists at the same addresses, memory and poisoning alike,
// whatever lists and boot came before (longer ones, over memory a boot gave back to the fill).
TEST(ServicesAfterServices, OfOtherHobListsStartFromWhatAFreshBuildGives) {
  ServicesSettings described;
  described.described_hob_list =
      std::vector<HobSpec>{GuidExtensionHobHolding(kTscFrequencyGuid, 1'000'000'000),
                           HobOfLength(EFI_HOB_TYPE_CPU, 13), EndOfHobList()};
  described.hob_list_in_smm_config_table = true;
  described.smm_hob_list_entries = 2;
  // This list has one HOB of length 0 and no end-of-list HOB, so GuidHobs would never finish on
  // it; the test compares bytes and ranges instead of walking the lists.
  described.described_smm_hob_list = std::vector<HobSpec>{HobOfLength(EFI_HOB_TYPE_FV, 0)};
  ServicesSettings smm_copy;
  smm_copy.tsc_frequency_hob.reset();
  smm_copy.hob_list_in_uefi_config_table = false;
  smm_copy.hob_list_in_smm_config_table = true;
  smm_copy.guid_hobs = {{kGuidA, {1, 2, 3}}};
  // The default lists, the described ones and a copy for SMM only; the numbers in the loop below
  // index this array.
  const ServicesSettings shapes[] = {{}, described, smm_copy};
  std::vector<BuildPicture> fresh;
  for (const ServicesSettings& shape : shapes) {
    // Built without a reuse, so it takes nothing from an earlier instance. It ends with each pass,
    // because the next one could not be built while it lives.
    Services alone(shape);
    fresh.push_back(PictureOf(alone));
  }

  ServicesReuse reuse;
  // Each shape after each other, the same one twice in a row too.
  for (const size_t shape : {0, 1, 1, 2, 0, 2, 1, 0, 0}) {
    SCOPED_TRACE(shape);
    Services next(shapes[shape], reuse);
    // Taken before UseAsABootDoes runs, so it shows only what the build made of the memory it was
    // handed.
    const BuildPicture picture = PictureOf(next);
    EXPECT_EQ(FirstDifference(picture, fresh[shape], shapes[shape]), kNoDifference)
        << "memory differs from a fresh build at that byte of ArenaBytes";
    EXPECT_TRUE(picture.addressable == fresh[shape].addressable)
        << "poisoning differs from a fresh build";
    EXPECT_EQ(picture.boot_list.address, fresh[shape].boot_list.address);
    EXPECT_EQ(picture.boot_list.size, fresh[shape].boot_list.size);
    // Must hold before the loop below indexes both vectors by the same number.
    ASSERT_EQ(picture.smm_lists.size(), fresh[shape].smm_lists.size());
    for (size_t i = 0; i < picture.smm_lists.size(); ++i) {
      EXPECT_EQ(picture.smm_lists[i].address, fresh[shape].smm_lists[i].address);
    }
    // Comes last in the pass: it dirties the memory that the next shape is then built over.
    UseAsABootDoes(next);
  }
}

// Lists a reused instance cannot build are refused as a fresh build refuses them, and what the
// refusal left is not handed on: the next instance starts from a build of its own settings.
TEST(ServicesAfterServices, RefusedHobListsLeaveNothingBehind) {
  ServicesSettings too_long;
  // The data alone is 65,536 bytes, one more than the 65,535 that the 16-bit HobLength can
  // express, so no list can hold this HOB.
  too_long.described_hob_list =
      std::vector<HobSpec>{GuidExtensionHob(kGuidA, std::vector<uint8_t>(0x10000))};
  BuildPicture fresh;
  {
    Services alone;
    fresh = PictureOf(alone);
  }
  ServicesReuse reuse;
  {
    Services first({}, reuse);
    // Leaves a used spare behind, so the refused build below starts from a reused instance and not
    // from nothing.
    UseAsABootDoes(first);
  }
  // The extra parentheses keep the preprocessor from taking the comma inside the braces for one
  // between macro arguments.
  EXPECT_THROW((Services{too_long, reuse}), std::length_error);
  EXPECT_EQ(reuse.spare(), nullptr) << "the half-built instance is gone";
  Services next({}, reuse);
  // Compares the bytes exactly, without the allowance of FirstDifference, since the spare is gone
  // and nothing reused remains.
  EXPECT_TRUE(PictureOf(next).bytes == fresh.bytes) << "memory differs from a fresh build";
}

// Whether anything of this process is mapped at `address`.
bool Mapped(uint64_t address) {
  // msync fails for an address range that is not mapped, and with MS_ASYNC it does not wait for
  // anything to be written. The address must be page-aligned, and only one page is asked about.
  return msync(reinterpret_cast<void*>(address), BOARD_PAGE_SIZE, MS_ASYNC) == 0;
}

// Two reuses hand nothing to each other: one's spare and mappings stay its own while it lives (so
// the other maps and builds afresh, elsewhere), and go with it, so that the next maps afresh at
// the board's addresses.
TEST(ServicesAfterServices, OfAnotherReuseStartFromABuildOfTheirOwn) {
  // Held by pointer so that the test can end it in the middle, while the instances that come later
  // have their own reuse.
  auto first_reuse = std::make_unique<ServicesReuse>();
  { Services first({}, *first_reuse); }
  const bool spare = first_reuse->spare() != nullptr;
  EXPECT_TRUE(spare) << "the first reuse keeps what its services left";
  // The reuse itself lists no mappings now, because they went with the instance it keeps.
  EXPECT_EQ(first_reuse->mappings().size(), 0u) << "the mappings are the spare's";
  {
    ServicesReuse other_reuse;
    ServicesSettings other;
    // This is 0x2001F, major 2 and minor 31, unlike the default revision, so reading it back shows
    // that the second instance was built from its own settings.
    other.system_table_revision = (2 << 16) | 31;
    Services second(other, other_reuse);
    EXPECT_EQ(first_reuse->spare() != nullptr, spare) << "the first reuse's spare stays its own";
    // A reuse receives its spare when an instance ends, and this one's instance is still alive.
    EXPECT_EQ(other_reuse.spare(), nullptr);
    EXPECT_EQ(second.system_table()->Hdr.Revision, other.system_table_revision);
    EXPECT_NE(second.boot_hob_list_range().address, 0u);
    EXPECT_FALSE(second.InSmram(BOARD_SMRAM_ADDRESS, 1))
        << "the first reuse's SMRAM is still mapped there, and none of it is the second's";
  }
  // Frees the board's addresses, which the third instance needs in order to map there.
  first_reuse.reset();
  EXPECT_FALSE(Mapped(BOARD_BOOT_ARENA_ADDRESS)) << "a reuse unmaps what it held when it goes";
  EXPECT_FALSE(Mapped(BOARD_SMRAM_ADDRESS));

  ServicesReuse fresh;
  Services third({}, fresh);
  // The counterpart of the check on the second instance: with the first reuse gone, SMRAM is at
  // the board's address again.
  EXPECT_TRUE(third.InSmram(BOARD_SMRAM_ADDRESS, 1)) << "mapped afresh at the board's address";
  EXPECT_EQ(fresh.spare(), nullptr);
}

// An instance made without a reuse keeps nothing past its end.
TEST(ServicesAfterServices, OfTheirOwnLeaveNothingMapped) {
  { Services alone; }
  // With no reuse to take them over, the arenas are unmapped when the instance ends.
  EXPECT_FALSE(Mapped(BOARD_BOOT_ARENA_ADDRESS));
  EXPECT_FALSE(Mapped(BOARD_SMRAM_ADDRESS));
}

}  // namespace
}  // namespace emu
