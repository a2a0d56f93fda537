// How the platform core reaches the memory of the environment it runs in: the two pools of the
// board (boot-time memory outside SMRAM, and SMRAM), behind hooks that each environment binds to
// its own allocator, so that the services' rules and the tables they build are written once.
#ifndef EMULATOR_CORE_CORE_PLATFORM_MEMORY_H_
#define EMULATOR_CORE_CORE_PLATFORM_MEMORY_H_

#include <Uefi.h>

typedef enum {
  CorePoolBoot  = 0, // boot-services pool and the platform's boot-time structures
  CorePoolSmram = 1, // SMM pool and the platform's SMM structures
  CorePoolCount = 2
} CORE_POOL_ID;

typedef struct {
  VOID *Context; // handed to every hook
  // An allocation of Size bytes of memory type Type for the image, made through a pool service:
  // its address, or 0 when no free range holds it.
  UINT64 (*Allocate) (VOID *Context, CORE_POOL_ID Pool, UINT32 Type, UINT64 Size);
  // Gives back an outstanding allocation; FALSE, and nothing changes, for any other address.
  BOOLEAN (*Free) (VOID *Context, CORE_POOL_ID Pool, UINT64 Address);
  // Zeroed memory for the platform's own structures (tables, handles, registrations); NULL when
  // the pool is full, which a service answers as EFI_OUT_OF_RESOURCES.
  VOID *(*Reserve) (VOID *Context, CORE_POOL_ID Pool, UINT64 Size);
  // Gives back a reservation; FALSE for any other address.
  BOOLEAN (*Release) (VOID *Context, CORE_POOL_ID Pool, CONST VOID *Reservation);
} CORE_PLATFORM_MEMORY;

#endif
