// The guest's build of the platform lands where the emulated platform's does. Both lay their tables
// and HOB lists out through the platform core, so what this still catches is the guest's binding of
// it: its memory hooks over its own pools, the HOB settings it reads from the scenario blob, the
// revision it passes, and what it builds itself (the platform's protocols and handles, the image
// handle, the sink's page and the sink), with the blocks the module's first service calls get. The
// guest runs in a child process with both arenas mapped where the emulated platform puts them.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Pi/PiHob.h>

#include "Emulator/Boot/ChildExit.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HexText.h"
#include "Emulator/Services/Services.h"
#include "GuestPlatform.h"
#include "GuestServices.h"
#include "Library/SmmDebugSinkLib/SmmDebugSink.h"

namespace {

// Describes the guest's platform and the emulated one as lists of text lines and requires the
// lists to be equal. GuestFacts forks a child that maps both arenas, initialises the guest from a
// scenario and sends its lines back through a pipe; the test then builds emu::Services with
// matching settings and gathers the same facts in its own process. Facts holds the code both sides
// share for the tables and the first service calls. Order matters throughout: an allocation can
// move the addresses after it, and the lists are compared line by line.
constexpr EFI_GUID kSinkGuid = SMM_DEBUG_SINK_PROTOCOL_GUID;
// Two protocols as the module installs them, one in each world.
constexpr EFI_GUID kBootProtocol = {
    0x5f419531, 0x7dfb, 0x4fc3, {0xa6, 0xde, 0x38, 0x39, 0x1c, 0xb8, 0xea, 0x95}};
constexpr EFI_GUID kSmmProtocol = {
    0x34fb30a8, 0xaba6, 0x4654, {0x93, 0x9e, 0x35, 0xb0, 0xb2, 0x65, 0xa9, 0xd8}};

// Only something to register: it does nothing and reports success.
EFI_STATUS EFIAPI Notified(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }

// The cases below fill these fields by position, so a new field belongs at the end, with a
// default.
struct PlatformCase {
  std::string name;
  bool tsc_hob = true;
  bool hob_list = true;
  bool smm_hob_list = true;
  unsigned smm_entries = 1;
  bool sink = false;
};

void PrintTo(const PlatformCase& platform, std::ostream* out) { *out << platform.name; }

std::string Hex(uint64_t value) { return emu::ShortHexText(value); }

// Lets pointers be recorded as addresses; a null one reads 0x0.
template <typename T>
std::string Hex(T* pointer) {
  return Hex(reinterpret_cast<uint64_t>(pointer));
}

// The bytes of a HOB list up to and with its end HOB.
std::string HobBytes(const void* list) {
  const auto* at = static_cast<const uint8_t*>(list);
  std::string text;
  for (;;) {
    EFI_HOB_GENERIC_HEADER header;
    // Copied out, so the list is read without relying on its alignment.
    std::memcpy(&header, at, sizeof header);
    // HobLength counts the header too, so the header's bytes are part of the fact.
    for (unsigned i = 0; i < header.HobLength; ++i) text += Hex(at[i]) + " ";
    // The end HOB has been added by now. A length of zero also stops here, since it would never
    // move the pointer on.
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength == 0) return text;
    at += header.HobLength;
  }
}

// The CRC32 field is left out, so a difference there does not show.
std::string TableHeader(const EFI_TABLE_HEADER& header) {
  return Hex(header.Signature) + " " + Hex(header.Revision) + " " + Hex(header.HeaderSize);
}

// What both platforms must agree on, one fact a line, read through the tables the image gets.
struct Facts {
  // Lines stay in the order they were added, and that order is part of the comparison.
  std::vector<std::string> lines;
  void Add(const std::string& key, const std::string& value) { lines.push_back(key + " " + value); }

  // Reads every configuration table entry as a HOB list, so a table of another kind must not be
  // added to either platform without changing these loops.
  void AddTables(EFI_SYSTEM_TABLE* system, EFI_SMM_SYSTEM_TABLE2* smst) {
    Add("system_table", Hex(system) + " " + TableHeader(system->Hdr));
    Add("boot_services", Hex(system->BootServices) + " " + TableHeader(system->BootServices->Hdr));
    Add("runtime_services",
        Hex(system->RuntimeServices) + " " + TableHeader(system->RuntimeServices->Hdr));
    // Records where the vendor string lies, not its text.
    Add("firmware_vendor", Hex(system->FirmwareVendor) + " " + Hex(system->FirmwareRevision));
    for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
      const EFI_CONFIGURATION_TABLE& entry = system->ConfigurationTable[i];
      Add("configuration", Hex(system->ConfigurationTable) + " " +
                               emu::GuidToString(entry.VendorGuid) + " " + Hex(entry.VendorTable));
      Add("hob_list", HobBytes(entry.VendorTable));
    }
    Add("smst", Hex(smst) + " " + TableHeader(smst->Hdr));
    Add("smm_vendor", Hex(smst->SmmFirmwareVendor) + " " + Hex(smst->SmmFirmwareRevision));
    // Follows the save state arrays to their first element, so only the first CPU's area is
    // recorded.
    Add("save_state", Hex(smst->CpuSaveStateSize) + " " + Hex(smst->CpuSaveState) + " " +
                          Hex(smst->CpuSaveState[0]) + " " + Hex(smst->CpuSaveStateSize[0]));
    // One pair of lines for each entry, so a platform with three HOB list entries gives three
    // pairs.
    for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
      const EFI_CONFIGURATION_TABLE& entry = smst->SmmConfigurationTable[i];
      Add("smm_configuration", Hex(smst->SmmConfigurationTable) + " " +
                                   emu::GuidToString(entry.VendorGuid) + " " +
                                   Hex(entry.VendorTable));
      Add("smm_hob_list", HobBytes(entry.VendorTable));
    }
  }

  // The calls the module makes first, in its order, with what each one gets.
  void AddModuleCalls(EFI_SYSTEM_TABLE* system, EFI_SMM_SYSTEM_TABLE2* smst) {
    // Each call may take memory from the arenas, so moving or dropping one shifts what later calls
    // get. Both platforms go through this same function and so see the same requests.
    VOID* smm_block = nullptr;
    Add("smm_pool",
        Hex(smst->SmmAllocatePool(EfiRuntimeServicesData, 64, &smm_block)) + " " + Hex(smm_block));
    VOID* registration = nullptr;
    Add("notify", Hex(smst->SmmRegisterProtocolNotify(&kSmmProtocol, &Notified, &registration)) +
                      " " + Hex(registration));
    // Also serves below as the interface of both protocols, so it has to be allocated before they
    // are installed.
    VOID* buffer = nullptr;
    Add("pool", Hex(system->BootServices->AllocatePool(EfiRuntimeServicesData, 0x10000, &buffer)) +
                    " " + Hex(buffer));
    // A null handle asks the service to create a new one.
    EFI_HANDLE handle = nullptr;
    // A local copy, since the service takes its arguments without const and the constant cannot be
    // passed as it stands.
    EFI_GUID boot_protocol = kBootProtocol;
    Add("install", Hex(system->BootServices->InstallMultipleProtocolInterfaces(
                       &handle, &boot_protocol, buffer, nullptr)) +
                       " " + Hex(handle));
    EFI_HANDLE smm_handle = nullptr;
    EFI_GUID smm_protocol = kSmmProtocol;
    Add("smm_install", Hex(smst->SmmInstallProtocolInterface(&smm_handle, &smm_protocol,
                                                             EFI_NATIVE_INTERFACE, buffer)) +
                           " " + Hex(smm_handle));
    // Comes after the installs, so its address also depends on what they took from the pool.
    VOID* small = nullptr;
    Add("boot_pool", Hex(system->BootServices->AllocatePool(EfiBootServicesData, 24, &small)) +
                         " " + Hex(small));
  }
};

// The guest's facts, gathered in a child with the arenas mapped at the emulated platform's
// addresses, one line each through a pipe.
std::vector<std::string> GuestFacts(const PlatformCase& platform) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {"pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string text;
    try {
      for (const auto& [base, size] : {std::pair{BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE},
                                       std::pair{BOARD_SMRAM_ADDRESS, BOARD_SMRAM_DEFAULT_SIZE}}) {
        void* at = ::mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (at != reinterpret_cast<void*>(base)) throw std::runtime_error("cannot map an arena");
        // Earlier pools over these addresses may have left AddressSanitizer's poison behind.
        ASAN_UNPOISON_MEMORY_REGION(at, size);
      }
      static NAMEBUFFER_QEMU_SCENARIO scenario;
      std::memset(&scenario, 0, sizeof scenario);
      scenario.Magic = NAMEBUFFER_QEMU_SCENARIO_MAGIC;
      scenario.Version = NAMEBUFFER_QEMU_SCENARIO_VERSION;
      scenario.Size = sizeof scenario;
      scenario.TscFrequencyHobPresent = platform.tsc_hob;
      scenario.TscFrequency = 2'000'000'000;
      scenario.HobListPresent = platform.hob_list;
      scenario.SmmHobListPresent = platform.smm_hob_list;
      scenario.SmmHobListEntries = static_cast<UINT8>(platform.smm_entries);
      scenario.SinkPresent = platform.sink;
      scenario.SinkMask = 0x8000004F;
      GuestPlatformInitialize(&scenario);
      Facts facts;
      facts.Add("image_handle", Hex(gGuestPlatform.ImageHandle));
      facts.Add("sink_page", Hex(gGuestPlatform.SinkStorage));
      facts.AddTables(gGuestPlatform.Tables.SystemTable, gGuestPlatform.Tables.Smst);
      facts.AddModuleCalls(gGuestPlatform.Tables.SystemTable, gGuestPlatform.Tables.Smst);
      for (UINTN i = 0; i < gGuestPlatform.BootHandles.Count; ++i) {
        const CORE_PROTOCOL_ENTRY& entry = gGuestPlatform.BootHandles.Entries[i];
        facts.Add("boot_protocol", emu::GuidToString(entry.Guid) + " " + Hex(entry.Handle) + " " +
                                       Hex(entry.Interface));
      }
      for (UINTN i = 0; i < gGuestPlatform.SmmHandles.Count; ++i) {
        const CORE_PROTOCOL_ENTRY& entry = gGuestPlatform.SmmHandles.Entries[i];
        facts.Add("smm_protocol", emu::GuidToString(entry.Guid) + " " + Hex(entry.Handle) + " " +
                                      Hex(entry.Interface));
      }
      for (const std::string& line : facts.lines) text += line + "\n";
    } catch (const std::exception& error) {
      text = std::string("child: ") + error.what() + "\n";
    }
    const ssize_t written = ::write(pipe_ends[1], text.data(), text.size());
    emu::ExitChild(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class GuestPlatformLayout : public testing::TestWithParam<PlatformCase> {};

TEST_P(GuestPlatformLayout, AgreesWithTheEmulatedPlatform) {
  const PlatformCase& platform = GetParam();
  const std::vector<std::string> guest = GuestFacts(platform);

  emu::ServicesSettings settings;
  if (!platform.tsc_hob) settings.tsc_frequency_hob.reset();
  if (platform.tsc_hob) settings.tsc_frequency_hob = 2'000'000'000;
  settings.hob_list_in_uefi_config_table = platform.hob_list;
  settings.hob_list_in_smm_config_table = platform.smm_hob_list;
  settings.smm_hob_list_entries = platform.smm_entries;
  emu::Services services(settings);
  if (services.smram_base() != BOARD_SMRAM_ADDRESS ||
      reinterpret_cast<uint64_t>(services.system_table()) < BOARD_BOOT_ARENA_ADDRESS ||
      reinterpret_cast<uint64_t>(services.system_table()) >=
          BOARD_BOOT_ARENA_ADDRESS + BOARD_BOOT_ARENA_SIZE) {
    GTEST_SKIP() << "the emulated arenas are not at their fixed addresses in this process";
  }
  // The platform takes the sink's page before the image's, and installs the sink at once.
  void* sink_page = services.ReserveSmramPages(sizeof(SMM_DEBUG_SINK_PROTOCOL));
  if (platform.sink) services.InstallSmmProtocol(kSinkGuid, sink_page);
  Facts facts;
  facts.Add("image_handle", Hex(services.image_handle()));
  facts.Add("sink_page", Hex(sink_page));
  facts.AddTables(services.system_table(), services.smst());
  facts.AddModuleCalls(services.system_table(), services.smst());
  for (const emu::ProtocolEntry& entry : services.boot_handles().entries()) {
    facts.Add("boot_protocol",
              emu::GuidToString(entry.guid) + " " + Hex(entry.handle) + " " + Hex(entry.interface));
  }
  for (const emu::ProtocolEntry& entry : services.smm_handles().entries()) {
    facts.Add("smm_protocol",
              emu::GuidToString(entry.guid) + " " + Hex(entry.handle) + " " + Hex(entry.interface));
  }
  EXPECT_EQ(guest, facts.lines);
}

// Each case but the default changes what its name says. The values after the name are the
// frequency HOB, the two HOB lists, the number of SMM entries and the sink, so {true, true, true,
// 3} changes only the entry count.
INSTANTIATE_TEST_SUITE_P(
    Platforms, GuestPlatformLayout,
    testing::Values(PlatformCase{"Default"}, PlatformCase{"NoFrequencyHob", false},
                    PlatformCase{"NoHobLists", true, false, false},
                    PlatformCase{"NoSmmHobList", true, true, false},
                    PlatformCase{"ThreeSmmHobListEntries", true, true, true, 3},
                    PlatformCase{"SinkBeforeTheImage", true, true, true, 1, true}),
    [](const testing::TestParamInfo<PlatformCase>& info) { return info.param.name; });

}  // namespace
