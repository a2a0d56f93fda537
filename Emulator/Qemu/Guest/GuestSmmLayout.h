/* Where the guest's SMM entry lives in SMRAM, for its C and its assembly alike: plain defines. */
#ifndef GUEST_SMM_LAYOUT_H_
#define GUEST_SMM_LAYOUT_H_

/* The processor's SMBASE once relocated: amid SMRAM (Board.h's arena, 0x7F000000, 8 MiB), where
   neither the pool's allocations from the bottom nor its pages carved from the top reach, so that
   the addresses the platform hands out stay those of the emulated targets. The region is carved
   out of the pool all the same. */
#define GUEST_SMM_BASE        0x7F400000
#define GUEST_SMM_REGION_SIZE 0x30000
/* Intel SDM volume 3, section 32.4 (AMD64 APM volume 2, 10.2): the processor enters SMM at
   SMBASE + 0x8000 and keeps its save state map in the top of the 64 KiB above SMBASE. */
#define GUEST_SMM_ENTRY_OFFSET      0x8000
#define GUEST_SMM_SAVE_STATE_OFFSET 0xFC00
/* The SMM page map's tables, and the stack the SMI handler runs the guest's code on. */
#define GUEST_SMM_PAGE_MAP  (GUEST_SMM_BASE + 0x10000)
#define GUEST_SMM_STACK_TOP (GUEST_SMM_BASE + 0x30000)

/* The save state fields the relocation reads and writes, as offsets from SMBASE: the revision
   identifier and SMBASE itself, where the 64-bit map (revision 0x64, bit 17 set: SMBASE
   relocation supported) keeps them, and where the 32-bit one keeps SMBASE. */
#define GUEST_SMM_REVISION_FIELD 0xFEFC
#define GUEST_SMM_SMBASE_FIELD64 0xFF00
#define GUEST_SMM_SMBASE_FIELD32 0xFEF8
#define GUEST_SMM_REVISION_64BIT 0x64

/* Where an SMI finds the processor's SMBASE before the guest moves it: the reset default, and
   where the board's BIOS may have moved it (the legacy SMRAM segment). */
#define GUEST_SMM_DEFAULT_SMBASE 0x30000
#define GUEST_SMM_LEGACY_SMBASE  0xA0000

/* APM_CNT values the guest writes: the one that moves SMBASE, and the one that runs a step. */
#define GUEST_SMM_COMMAND_RELOCATE 0x5A
#define GUEST_SMM_COMMAND_STEP     0x5B

#endif
