// The byte routines the platform core uses, the same on every environment it is built for: the
// compiler's builtins, which become the host C library's routines or the guest's own.
#ifndef EMULATOR_CORE_CORE_MEMORY_H_
#define EMULATOR_CORE_CORE_MEMORY_H_

#include <Base.h>

static inline VOID
CoreCopyMem (VOID *Destination, CONST VOID *Source, UINTN Length)
{
  if (Length != 0) {
    __builtin_memmove (Destination, Source, Length);
  }
}

static inline VOID
CoreSetMem (VOID *Destination, UINTN Length, UINT8 Value)
{
  if (Length != 0) {
    __builtin_memset (Destination, Value, Length);
  }
}

static inline INTN
CoreCompareMem (CONST VOID *First, CONST VOID *Second, UINTN Length)
{
  return Length == 0 ? 0 : __builtin_memcmp (First, Second, Length);
}

static inline BOOLEAN
CoreGuidEqual (CONST EFI_GUID *First, CONST EFI_GUID *Second)
{
  return (BOOLEAN)(CoreCompareMem (First, Second, sizeof (EFI_GUID)) == 0);
}

#endif
