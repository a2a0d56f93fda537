// Page-directory edits over an identity map of the first 4 GiB: 2 MiB pages, four page
// directories, and 4 KiB page tables where a single page must go (Intel SDM volume 3, section 4.5).
#include "GuestPaging.h"

#include "GuestSupport.h"

extern "C" UINT64 mPageDirectories[];

#define PAGE_PRESENT_WRITABLE 0x3
#define LARGE_PAGE_SIZE       (1ULL << 21)
#define SMALL_PAGE_SIZE       4096ULL
#define LARGE_PAGES           2048
#define LARGE_PAGE_ENTRY      0x83 // present, writable, 2 MiB
// Above 3 GiB lie the device windows: uncached (PCD and PWT).
#define LARGE_PAGE_UNCACHED 0x18
#define UNCACHED_FIRST_PAGE 1536

static GUEST_PAGE_TABLE mSmallTables[GUEST_SMALL_TABLES] __attribute__ ((aligned (4096)));
static GUEST_PAGE_TABLE mFenceTables[GUEST_FENCE_TABLES] __attribute__ ((aligned (4096)));

GUEST_PAGE_MAP gGuestPageMap = {mPageDirectories, mSmallTables, 0, mFenceTables};

static VOID GuestFlushTlb (VOID);

// Splits the 2 MiB page that holds Page into 4 KiB pages, once, and unmaps Page.
static VOID
GuestUnmapSmallPage (GUEST_PAGE_MAP *Map, UINT64 Page)
{
  UINT64  Region = Page & ~(LARGE_PAGE_SIZE - 1);
  UINT64 *Entry  = &Map->Directories[Region / LARGE_PAGE_SIZE];
  UINT64 *Table;
  UINTN   Index;

  if ((*Entry & 0x80) != 0) {
    if (Map->SmallTablesUsed == GUEST_SMALL_TABLES) {
      GuestFail ("no page table left to unmap a page");
    }

    Table = Map->SmallTables[Map->SmallTablesUsed++];
    for (Index = 0; Index < 512; Index++) {
      // The flags of the large page, less its page-size bit, hold for each small page.
      Table[Index] = (Region + Index * SMALL_PAGE_SIZE) | (*Entry & 0x1F);
    }

    *Entry = (UINT64)Table | PAGE_PRESENT_WRITABLE;
  }

  Table                                    = (UINT64 *)(*Entry & ~0xFFFULL);
  Table[(Page - Region) / SMALL_PAGE_SIZE] = 0;
}

UINT64
GuestBuildPageMap (GUEST_PAGE_MAP *Map, UINT64 Pages)
{
  UINT64 *Top      = (UINT64 *)Pages;
  UINT64 *Pointers = (UINT64 *)(Pages + SMALL_PAGE_SIZE);
  UINTN   Index;

  GuestFill (Top, 0, GUEST_PAGE_MAP_PAGES * SMALL_PAGE_SIZE);
  Map->Directories     = (UINT64 *)(Pages + 2 * SMALL_PAGE_SIZE);
  Map->SmallTables     = (GUEST_PAGE_TABLE *)(Pages + (2 + GUEST_PAGE_DIRECTORIES) * SMALL_PAGE_SIZE);
  Map->SmallTablesUsed = 0;
  Map->FenceTables     = Map->SmallTables + GUEST_SMALL_TABLES;
  Top[0]               = (UINT64)Pointers | PAGE_PRESENT_WRITABLE;
  for (Index = 0; Index < GUEST_PAGE_DIRECTORIES; Index++) {
    Pointers[Index] = ((UINT64)Map->Directories + Index * SMALL_PAGE_SIZE) | PAGE_PRESENT_WRITABLE;
  }

  for (Index = 0; Index < LARGE_PAGES; Index++) {
    Map->Directories[Index] =
        (Index * LARGE_PAGE_SIZE) | LARGE_PAGE_ENTRY | (Index >= UNCACHED_FIRST_PAGE ? LARGE_PAGE_UNCACHED : 0);
  }

  return (UINT64)Top;
}

VOID
GuestRestrictMemory (GUEST_PAGE_MAP *Map, CONST GUEST_MAPPED_RANGE *Ranges, UINTN Count, UINT64 GuardPage)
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
      Map->Directories[Page] = 0;
    }
  }

  GuestUnmapSmallPage (Map, 0);
  GuestUnmapSmallPage (Map, GuardPage);
  GuestFlushTlb ();
}

static VOID
GuestFlushTlb (VOID)
{
  __asm__ __volatile__("mov %%cr3, %%rax\n\tmov %%rax, %%cr3" : : : "rax", "memory");
}

VOID
GuestFence (GUEST_PAGE_MAP *Map, UINT64 Base, UINT64 Size, CONST CORE_POOL_RANGE *Open, UINTN OpenCount)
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

          Table = Map->FenceTables[TablesUsed++];
          GuestFill (Table, 0, SMALL_PAGE_SIZE);
        }

        Table[Page] = Address | PAGE_PRESENT_WRITABLE;
      }
    }

    Map->Directories[Region / LARGE_PAGE_SIZE] = Table == NULL ? 0 : (UINT64)Table | PAGE_PRESENT_WRITABLE;
  }

  GuestFlushTlb ();
}

VOID
GuestUnfence (GUEST_PAGE_MAP *Map, UINT64 Base, UINT64 Size)
{
  UINT64 Region;

  for (Region = Base; Region < Base + Size; Region += LARGE_PAGE_SIZE) {
    Map->Directories[Region / LARGE_PAGE_SIZE] = Region | LARGE_PAGE_ENTRY;
  }

  GuestFlushTlb ();
}
