// Page-directory edits over the identity map that the entry code built: 2 MiB pages, four page
// directories for the first 4 GiB, and 4 KiB page tables where a single page must go (Intel SDM
// volume 3, section 4.5).
#include "GuestPaging.h"

#include "GuestSupport.h"

extern "C" UINT64 mPageDirectories[];

#define PAGE_PRESENT_WRITABLE 0x3
#define LARGE_PAGE_SIZE       (1ULL << 21)
#define SMALL_PAGE_SIZE       4096ULL
#define LARGE_PAGES           2048
#define GUEST_PAGE_TABLES     2
#define GUEST_FENCE_TABLES    4
#define LARGE_PAGE_ENTRY      0x83 // present, writable, 2 MiB

static UINT64 mPageTables[GUEST_PAGE_TABLES][512] __attribute__ ((aligned (4096)));
static UINTN  mPageTablesUsed;
static UINT64 mFenceTables[GUEST_FENCE_TABLES][512] __attribute__ ((aligned (4096)));

static VOID GuestFlushTlb (VOID);

// Splits the 2 MiB page that holds Page into 4 KiB pages, once, and unmaps Page.
static VOID
GuestUnmapSmallPage (UINT64 Page)
{
  UINT64  Region = Page & ~(LARGE_PAGE_SIZE - 1);
  UINT64 *Entry  = &mPageDirectories[Region / LARGE_PAGE_SIZE];
  UINT64 *Table;
  UINTN   Index;

  if ((*Entry & 0x80) != 0) {
    if (mPageTablesUsed == GUEST_PAGE_TABLES) {
      GuestFail ("no page table left to unmap a page");
    }

    Table = mPageTables[mPageTablesUsed++];
    for (Index = 0; Index < 512; Index++) {
      // The flags of the large page, less its page-size bit, hold for each small page.
      Table[Index] = (Region + Index * SMALL_PAGE_SIZE) | (*Entry & 0x1F);
    }

    *Entry = (UINT64)Table | PAGE_PRESENT_WRITABLE;
  }

  Table                                    = (UINT64 *)(*Entry & ~0xFFFULL);
  Table[(Page - Region) / SMALL_PAGE_SIZE] = 0;
}

VOID
GuestRestrictMemory (CONST GUEST_MAPPED_RANGE *Ranges, UINTN Count, UINT64 GuardPage)
{
  UINTN Page;
  UINTN Index;

  for (Page = 1; Page < LARGE_PAGES; Page++) {
    UINT64  Begin = Page * LARGE_PAGE_SIZE;
    BOOLEAN Keep  = FALSE;

    for (Index = 0; Index < Count; Index++) {
      if ((Ranges[Index].Base < Begin + LARGE_PAGE_SIZE) && (Begin < Ranges[Index].Base + Ranges[Index].Size)) {
        Keep = TRUE;
      }
    }

    if (!Keep) {
      mPageDirectories[Page] = 0;
    }
  }

  GuestUnmapSmallPage (0);
  GuestUnmapSmallPage (GuardPage);
  GuestFlushTlb ();
}

static VOID
GuestFlushTlb (VOID)
{
  __asm__ __volatile__("mov %%cr3, %%rax\n\tmov %%rax, %%cr3" : : : "rax", "memory");
}

VOID
GuestFence (UINT64 Base, UINT64 Size, CONST CORE_POOL_RANGE *Open, UINTN OpenCount)
{
  UINT64 Region;
  UINTN  TablesUsed = 0;
  UINTN  Index;
  UINTN  Page;

  for (Region = Base; Region < Base + Size; Region += LARGE_PAGE_SIZE) {
    UINT64 *Table = NULL;

    for (Index = 0; Index < OpenCount; Index++) {
      for (Page = 0; Page < 512; Page++) {
        UINT64 Address = Region + Page * SMALL_PAGE_SIZE;

        if ((Address + SMALL_PAGE_SIZE <= Open[Index].Address) ||
            (Address >= Open[Index].Address + Open[Index].Length)) {
          continue;
        }

        if (Table == NULL) {
          if (TablesUsed == GUEST_FENCE_TABLES) {
            GuestFail ("runtime pool spread over more 2 MiB pages than the fence holds");
          }

          Table = mFenceTables[TablesUsed++];
          GuestFill (Table, 0, SMALL_PAGE_SIZE);
        }

        Table[Page] = Address | PAGE_PRESENT_WRITABLE;
      }
    }

    mPageDirectories[Region / LARGE_PAGE_SIZE] = Table == NULL ? 0 : (UINT64)Table | PAGE_PRESENT_WRITABLE;
  }

  GuestFlushTlb ();
}

VOID
GuestUnfence (UINT64 Base, UINT64 Size)
{
  UINT64 Region;

  for (Region = Base; Region < Base + Size; Region += LARGE_PAGE_SIZE) {
    mPageDirectories[Region / LARGE_PAGE_SIZE] = Region | LARGE_PAGE_ENTRY;
  }

  GuestFlushTlb ();
}
