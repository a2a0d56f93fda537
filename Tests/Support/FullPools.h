// The emulated platform's pools filled to the last byte, for the tests of what a service answers,
// and what the module does, when the pool it reserves from has no room left.
#pragma once

#include <gtest/gtest.h>

#include "Emulator/Services/Services.h"

namespace emu::testing {

inline EFI_STATUS EFIAPI FillerNotify(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }
inline constexpr EFI_GUID kFillerGuid = {0xF111F111, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Fills SMRAM: its whole pages as an image's, what is left below them with registrations, until
// one answers EFI_OUT_OF_RESOURCES (a test failure when none does within far more than fit).
// Nothing here throws: it runs inside a service call, on the image's stack.
inline void FillSmram(Services& services) {
  while (services.TryReserveSmramPages(0) != nullptr) {
  }
  VOID* registration = nullptr;
  for (int i = 0; i < 4096; ++i) {
    if (services.smst()->SmmRegisterProtocolNotify(&kFillerGuid, &FillerNotify, &registration) ==
        EFI_OUT_OF_RESOURCES) {
      return;
    }
  }
  FAIL() << "SMRAM did not fill";
}

// Fills the boot-services pool with ever smaller blocks.
inline void FillBootPool(Services& services) {
  EFI_BOOT_SERVICES* bs = services.system_table()->BootServices;
  for (UINTN size = UINTN{1} << 26; size != 0; size /= 2) {
    VOID* block = nullptr;
    while (bs->AllocatePool(EfiBootServicesData, size, &block) == EFI_SUCCESS) {
    }
  }
}

}  // namespace emu::testing
