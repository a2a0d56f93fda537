// The EFIAPI functions in the platform's tables, and the platform-side actions that are neither
// fault-injected nor logged, over the platform core's services.
#ifndef GUEST_SERVICES_H_
#define GUEST_SERVICES_H_

#include "GuestPlatform.h"

EFI_STATUS EFIAPI GuestUnusedService (VOID);

EFI_STATUS EFIAPI GuestAllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);

EFI_STATUS EFIAPI GuestFreePool (IN VOID *Buffer);

EFI_STATUS EFIAPI GuestLocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface);

EFI_STATUS EFIAPI GuestInstallMultipleProtocolInterfaces (IN OUT EFI_HANDLE *Handle, ...);

EFI_STATUS EFIAPI GuestSmmAllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);

EFI_STATUS EFIAPI GuestSmmFreePool (IN VOID *Buffer);

EFI_STATUS EFIAPI GuestSmmInstallProtocolInterface (IN OUT EFI_HANDLE    *UserHandle,
                                                    IN EFI_GUID          *Protocol,
                                                    IN EFI_INTERFACE_TYPE InterfaceType,
                                                    IN VOID              *Interface);

EFI_STATUS EFIAPI
GuestSmmRegisterProtocolNotify (IN CONST EFI_GUID *Protocol, IN EFI_SMM_NOTIFY_FN Function, OUT VOID **Registration);

EFI_STATUS EFIAPI GuestSmmLocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface);

EFI_STATUS EFIAPI GuestInSmm (IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram);

EFI_STATUS EFIAPI GuestGetSmstLocation (IN CONST EFI_SMM_BASE2_PROTOCOL *This, IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst);

EFI_STATUS EFIAPI GuestOpenSmram (IN EFI_SMM_ACCESS2_PROTOCOL *This);

EFI_STATUS EFIAPI GuestCloseSmram (IN EFI_SMM_ACCESS2_PROTOCOL *This);

EFI_STATUS EFIAPI GuestLockSmram (IN EFI_SMM_ACCESS2_PROTOCOL *This);

EFI_STATUS EFIAPI GuestGetCapabilities (IN CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                                        IN OUT UINTN                      *SmramMapSize,
                                        IN OUT EFI_SMRAM_DESCRIPTOR       *SmramMap);

// Binds the platform core's memory hooks to the guest's two pools, before anything is built in them.
VOID GuestMemoryInitialize (VOID);

// Binds the platform core's services to the guest: its records, the scenario's fault rules, its
// call log. After the tables are built, before anything is installed.
VOID GuestServicesInitialize (VOID);

// Installs a protocol in the SMM database as another driver would (NULL Handle: a new handle),
// then runs every notification registered for it before this call, in registration order.
EFI_STATUS
GuestInstallSmmProtocol (CONST EFI_GUID *Guid, VOID *Interface, EFI_HANDLE *Handle);

#endif
