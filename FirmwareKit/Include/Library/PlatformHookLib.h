// PlatformHookLib: the platform step that runs before the serial console is programmed.
#ifndef FIRMWARE_KIT_LIBRARY_PLATFORM_HOOK_LIB_H_
#define FIRMWARE_KIT_LIBRARY_PLATFORM_HOOK_LIB_H_

#include <Base.h>

extern "C" {

RETURN_STATUS
EFIAPI
PlatformHookSerialPortInitialize (VOID);
}

#endif
