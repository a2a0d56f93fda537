// The lowest layer of BaseMemoryLib: a fill of exactly the given bytes, no checks. The image
// build implements it with the processor's string instruction, the host build with the C
// library's memset, which the address sanitizer of a host build checks like any other store.
#ifndef FIRMWARE_KIT_MEM_LIB_INTERNAL_H_
#define FIRMWARE_KIT_MEM_LIB_INTERNAL_H_

#include <Base.h>

extern "C" {

VOID EFIAPI InternalMemZeroMem (OUT VOID *Buffer, IN UINTN Length);
}

#endif
