// The host build's lowest layer: IoLib and BaseLib reach the emulated machine through this link
// instead of processor instructions. Host-only; the image never contains it.
#ifndef FIRMWARE_KIT_HOST_MACHINE_LINK_H_
#define FIRMWARE_KIT_HOST_MACHINE_LINK_H_

#include <Base.h>

extern "C" {

typedef struct {
  VOID *Context;
  // Width is 8, 16, 32 or 64 bits.
  UINT64 (*IoRead) (VOID *Context, UINTN Port, UINT8 Width);
  VOID (*IoWrite) (VOID *Context, UINTN Port, UINT8 Width, UINT64 Value);
  UINT64 (*MmioRead) (VOID *Context, UINTN Address, UINT8 Width);
  VOID (*MmioWrite) (VOID *Context, UINTN Address, UINT8 Width, UINT64 Value);
  UINT64 (*ReadTsc) (VOID *Context);
  VOID (*Breakpoint) (VOID *Context);
} HOST_MACHINE_LINK;

// Connects this copy of the firmware code to a machine; called by the loader before the image entry.
// A NULL link disconnects: every access then reads all ones and writes are dropped.
VOID HostMachineAttach (IN CONST HOST_MACHINE_LINK *Link);

// The link in force, or NULL.
CONST HOST_MACHINE_LINK *HostMachineCurrent (VOID);
}

#endif
