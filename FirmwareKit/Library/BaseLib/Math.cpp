// BaseLib 64-bit arithmetic helpers.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

// Provides 64-bit multiplication and division by a 32-bit operand; products wrap modulo 2^64 and
// quotients round down.
extern "C" UINT64 EFIAPI
MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier)
{
  return Multiplicand * Multiplier;
}

extern "C" UINT64 EFIAPI
DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor)
{
  ASSERT (Divisor != 0);
  return Dividend / Divisor;
}
