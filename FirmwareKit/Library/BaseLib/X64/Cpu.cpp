// Processor instructions of BaseLib for the image.
#include <Library/BaseLib.h>

extern "C" VOID EFIAPI
CpuBreakpoint (VOID)
{
  __asm__ __volatile__("int $3" ::: "memory");
}

extern "C" UINT64 EFIAPI
AsmReadTsc (VOID)
{
  UINT32 Low;
  UINT32 High;

  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}
