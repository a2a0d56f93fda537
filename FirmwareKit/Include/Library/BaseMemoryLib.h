// BaseMemoryLib: memory fill and GUID comparison.
#ifndef FIRMWARE_KIT_LIBRARY_BASE_MEMORY_LIB_H_
#define FIRMWARE_KIT_LIBRARY_BASE_MEMORY_LIB_H_

#include <Base.h>

extern "C" {

// Fills Length bytes at Buffer with 0 and returns Buffer.
VOID *EFIAPI ZeroMem (OUT VOID *Buffer, IN UINTN Length);

// TRUE when all 128 bits are equal; neither GUID needs any alignment.
BOOLEAN
EFIAPI
CompareGuid (IN CONST GUID *Guid1, IN CONST GUID *Guid2);
}

#endif
