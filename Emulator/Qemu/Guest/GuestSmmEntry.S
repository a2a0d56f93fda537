/* The guest's code that runs as the processor enters SMM: the relocation handler that moves
   SMBASE into SMRAM, and the SMI handler that goes from SMM's real-mode-like start through
   protected mode into long mode on SMRAM's own GDT and page map, runs the pending step in C and
   resumes with RSM (Intel SDM volume 3, sections 32.5 and 10.8.5). Both are copied to where the
   processor enters them; the SMI handler is assembled for its place at GUEST_SMM_BASE + 0x8000. */

#include "GuestSmmLayout.h"

#define CODE64_SELECTOR 0x08
#define DATA_SELECTOR 0x10
#define CODE32_SELECTOR 0x28

#define CR0_PE 0x00000001
#define CR0_MP 0x00000002
#define CR0_EM 0x00000004
#define CR0_TS 0x00000008
#define CR0_PG 0x80000000
#define CR4_PAE 0x00000020
#define CR4_OSFXSR 0x00000200
#define CR4_OSXMMEXCPT 0x00000400
#define MSR_EFER 0xC0000080
#define EFER_LME 0x00000100

/* Where a label of the SMI handler lies once copied. */
#define SMM_PLACED(Label) (GUEST_SMM_BASE + GUEST_SMM_ENTRY_OFFSET + ((Label) - GuestSmiHandlerStart))

  .section .rodata, "a"

/* Entered with CS based at the old SMBASE and every data segment at 0: writes the new SMBASE
   where the save state map of this processor's revision keeps it, tells the guest, resumes. */
  .code16
  .globl GuestSmmRelocationStart
GuestSmmRelocationStart:
  cmpb $GUEST_SMM_REVISION_64BIT, %cs:GUEST_SMM_REVISION_FIELD
  jne 1f
  movl $GUEST_SMM_BASE, %cs:GUEST_SMM_SMBASE_FIELD64
  jmp 2f
1:
  movl $GUEST_SMM_BASE, %cs:GUEST_SMM_SMBASE_FIELD32
2:
  movl $gGuestSmmRelocated, %ebx
  movl $1, (%ebx)
  rsm
  .globl GuestSmmRelocationEnd
GuestSmmRelocationEnd:

  .balign 16
  .globl GuestSmiHandlerStart
GuestSmiHandlerStart:
  .code16
  lgdtl %cs:(GUEST_SMM_ENTRY_OFFSET + (SmmGdtPointer - GuestSmiHandlerStart))
  mov %cr0, %eax
  or $CR0_PE, %eax
  mov %eax, %cr0
  ljmpl $CODE32_SELECTOR, $SMM_PLACED(SmmProtected)

  .code32
SmmProtected:
  mov $DATA_SELECTOR, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  /* SSE on, as outside SMM: the image's code may use it. */
  mov $(CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
  mov %eax, %cr4
  mov $GUEST_SMM_PAGE_MAP, %eax
  mov %eax, %cr3
  mov $MSR_EFER, %ecx
  rdmsr
  or $EFER_LME, %eax
  wrmsr
  mov %cr0, %eax
  and $~(CR0_EM | CR0_TS), %eax
  or $(CR0_PG | CR0_MP), %eax
  mov %eax, %cr0
  ljmp $CODE64_SELECTOR, $SMM_PLACED(SmmLong)

  .code64
SmmLong:
  mov $DATA_SELECTOR, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  mov %ax, %fs
  mov %ax, %gs
  mov $GUEST_SMM_STACK_TOP, %rsp
  cld
  movabs $GuestSmmDispatch, %rax
  call *%rax
  rsm

  .balign 8
/* The guest's selectors, so that its interrupt gates (code at 0x08) hold in SMM too; 0x18 is
   the guest's TSS slot, which the processor's task register keeps from outside SMM. */
SmmGdt:
  .quad 0
  .quad 0x00AF9A000000FFFF /* 0x08: 64-bit code, ring 0 */
  .quad 0x00CF92000000FFFF /* 0x10: data, ring 0 */
  .quad 0
  .quad 0
  .quad 0x00CF9A000000FFFF /* 0x28: 32-bit code, ring 0 */
SmmGdtEnd:
SmmGdtPointer:
  .word SmmGdtEnd - SmmGdt - 1
  .long SMM_PLACED(SmmGdt)
  .globl GuestSmiHandlerEnd
GuestSmiHandlerEnd:
