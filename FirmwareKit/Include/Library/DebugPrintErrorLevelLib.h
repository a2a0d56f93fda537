// DebugPrintErrorLevelLib: the print level, the error levels that reach the serial console.
#ifndef FIRMWARE_KIT_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define FIRMWARE_KIT_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Base.h>

extern "C" {

UINT32
EFIAPI
GetDebugPrintErrorLevel (VOID);
}

#endif
