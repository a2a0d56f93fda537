// Binding the platform core's services to the guest, and the platform-side actions that are neither
// fault-injected nor logged.
#ifndef GUEST_SERVICES_H_
#define GUEST_SERVICES_H_

#include "GuestPlatform.h"

// Binds the platform core's memory hooks to the guest's two pools, before anything is built in them.
VOID GuestMemoryInitialize (VOID);

// Binds the platform core's services to the guest: its records, the scenario's fault rules, its
// call log, and makes them what the tables' entry points serve (gCoreLiveServices). After the
// tables are built, before anything is installed.
VOID GuestServicesInitialize (VOID);

// Installs a protocol in the SMM database as another driver would (NULL Handle: a new handle),
// then runs every notification registered for it before this call, in registration order.
EFI_STATUS
GuestInstallSmmProtocol (CONST EFI_GUID *Guid, VOID *Interface, EFI_HANDLE *Handle);

#endif
