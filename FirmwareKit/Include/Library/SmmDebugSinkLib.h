// SmmDebugSinkLib: the bridge to the platform's SMM debug sink protocol.
#ifndef FIRMWARE_KIT_LIBRARY_SMM_DEBUG_SINK_LIB_H_
#define FIRMWARE_KIT_LIBRARY_SMM_DEBUG_SINK_LIB_H_

#include <Base.h>

extern "C" {

// The sink's mask of wanted error levels; 0 when no sink can be located.
UINT32
EFIAPI
DebugSinkGetErrorLevelMask (IN UINT8 Argument);

VOID EFIAPI DebugSinkWrite (IN CHAR8 *Message, IN UINTN Length);
}

#endif
