// DebugPrintErrorLevelLib: the print level, read once from CMOS bytes 0x7A to 0x7D at the first
// message and cached; a non-zero override in the module's data replaces it.
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>

#define CMOS_INDEX_PORT              0x70
#define CMOS_DATA_PORT               0x71
#define CMOS_PRINT_LEVEL_FIRST_INDEX 0x7A // least significant byte first, four bytes

extern "C" {

// Writable module data rather than a constant, so that a built image can be patched; nothing in
// the module writes it.
PATCHABLE_MODULE_DATA UINT32 mDebugPrintErrorLevelOverride = 0;
}

static UINT32  mDebugPrintErrorLevel         = 0;
static BOOLEAN mDebugPrintErrorLevelCmosRead = FALSE;

extern "C" {

/**
  Assembles the print level from CMOS bytes 0x7A (bits 7:0) to 0x7D (bits 31:24). The index is
  written with bit 7 clear, without reading port 0x70 first.
**/
UINT32
EFIAPI
ReadCmosDebugPrintErrorLevel (VOID)
{
  UINT32 Level;
  UINTN  Index;

  Level = 0;
  for (Index = 0; Index < 4; Index++) {
    IoWrite8 (CMOS_INDEX_PORT, (UINT8)(CMOS_PRINT_LEVEL_FIRST_INDEX + Index));
    Level |= (UINT32)IoRead8 (CMOS_DATA_PORT) << (8 * Index);
  }

  return Level;
}

UINT32
EFIAPI
GetDebugPrintErrorLevel (VOID)
{
  if (!mDebugPrintErrorLevelCmosRead) {
    mDebugPrintErrorLevel = mDebugPrintErrorLevelOverride;
  }

  // CMOS is read at most once per module lifetime, also when the value it holds is 0.
  if ((mDebugPrintErrorLevel == 0) && !mDebugPrintErrorLevelCmosRead) {
    mDebugPrintErrorLevel         = ReadCmosDebugPrintErrorLevel ();
    mDebugPrintErrorLevelCmosRead = TRUE;
  }

  return mDebugPrintErrorLevel;
}
}
