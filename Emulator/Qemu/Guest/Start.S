/* The guest's first instructions: the Multiboot (version 1) header in its a.out-kludge form, the
   32-bit entry that builds the identity map of the first 4 GiB and enters long mode (Intel SDM
   volume 3, section 10.8.5), the interrupt entry stubs, and the switch onto the image's stack. */

#define MULTIBOOT_HEADER_MAGIC 0x1BADB002
/* Bit 0: modules on page boundaries; bit 16: the load addresses come from this header. */
#define MULTIBOOT_HEADER_FLAGS 0x00010001

#define CODE64_SELECTOR 0x08
#define DATA_SELECTOR 0x10

#define CR0_PE 0x00000001
#define CR0_MP 0x00000002
#define CR0_EM 0x00000004
#define CR0_TS 0x00000008
#define CR0_PG 0x80000000
#define CR4_PAE 0x00000020
#define CR4_OSFXSR 0x00000200
#define CR4_OSXMMEXCPT 0x00000400
#define CR4_CET 0x00800000
#define MSR_EFER 0xC0000080
#define EFER_LME 0x00000100

/* Page-directory entry of a 2 MiB page: present, writable, page size. */
#define PDE_2M 0x83
/* Above 3 GiB lie the device windows: uncached (PCD and PWT). */
#define PDE_UNCACHED 0x18

  .section .multiboot, "a"
  .balign 4
MultibootHeader:
  .long MULTIBOOT_HEADER_MAGIC
  .long MULTIBOOT_HEADER_FLAGS
  .long -(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_HEADER_FLAGS)
  .long MultibootHeader   /* header_addr */
  .long __GuestLoadStart  /* load_addr */
  .long __GuestLoadEnd    /* load_end_addr */
  .long __GuestBssEnd     /* bss_end_addr */
  .long GuestStart32      /* entry_addr */

  .section .text.start32, "ax"
  .code32
  .globl GuestStart32
GuestStart32:
  cli
  cld
  mov %eax, mMultibootMagic
  mov %ebx, mMultibootInfo
  mov $GuestBootStackTop, %esp

  /* The loader zeroes the uninitialised data; clearing it again costs little and does not depend
     on that. */
  mov $__GuestBssStart, %edi
  mov $__GuestBssEnd, %ecx
  sub %edi, %ecx
  xor %eax, %eax
  rep stosb

  /* PML4[0] -> PDPT; PDPT[0..3] -> four page directories of 512 2 MiB pages each. */
  mov $mPageDirectoryPointers, %eax
  or $3, %eax
  mov %eax, mPageMapLevel4
  mov $mPageDirectories, %eax
  or $3, %eax
  mov $mPageDirectoryPointers, %edi
  mov $4, %ecx
1:
  mov %eax, (%edi)
  add $4096, %eax
  add $8, %edi
  loop 1b

  mov $mPageDirectories, %edi
  xor %ecx, %ecx
2:
  mov %ecx, %eax
  shl $21, %eax
  or $PDE_2M, %eax
  cmp $1536, %ecx
  jb 3f
  or $PDE_UNCACHED, %eax
3:
  mov %eax, (%edi, %ecx, 8)
  movl $0, 4(%edi, %ecx, 8)
  inc %ecx
  cmp $2048, %ecx
  jb 2b

  /* SSE on (the image may use it), x87 present, control-flow enforcement off. */
  mov %cr4, %eax
  and $~CR4_CET, %eax
  or $(CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
  mov %eax, %cr4
  mov $mPageMapLevel4, %eax
  mov %eax, %cr3
  mov $MSR_EFER, %ecx
  rdmsr
  or $EFER_LME, %eax
  wrmsr
  mov %cr0, %eax
  and $~(CR0_EM | CR0_TS), %eax
  or $(CR0_PG | CR0_PE | CR0_MP), %eax
  mov %eax, %cr0

  lgdt mGdtPointer
  ljmp $CODE64_SELECTOR, $GuestStart64

  .code64
GuestStart64:
  mov $DATA_SELECTOR, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  mov %ax, %fs
  mov %ax, %gs
  mov $GuestBootStackTop, %rsp
  fninit
  mov mMultibootMagic(%rip), %edi
  mov mMultibootInfo(%rip), %esi
  call GuestMain
4:
  cli
  hlt
  jmp 4b

/* One entry stub per vector, 16 bytes apart: a zero in place of the error code for the vectors
   whose exception pushes none (Intel SDM volume 3, table 6-1), then the vector number. */
  .balign 16
  .globl GuestInterruptStubs
GuestInterruptStubs:
  .set Vector, 0
  .rept 256
  .balign 16
  .if (Vector == 8) || (Vector == 10) || (Vector == 11) || (Vector == 12) || (Vector == 13) || (Vector == 14) || (Vector == 17) || (Vector == 21) || (Vector == 29) || (Vector == 30)
  .else
  pushq $0
  .endif
  pushq $Vector
  jmp GuestInterruptCommon
  .set Vector, Vector + 1
  .endr

/* Saves every general register as a GUEST_INTERRUPT_FRAME, calls the C handler with it on a
   16-byte aligned stack, and resumes what was interrupted unless the handler left for good. */
GuestInterruptCommon:
  push %rax
  push %rbx
  push %rcx
  push %rdx
  push %rsi
  push %rdi
  push %rbp
  push %r8
  push %r9
  push %r10
  push %r11
  push %r12
  push %r13
  push %r14
  push %r15
  cld
  mov %rsp, %rdi
  mov %rsp, %rbx
  and $-16, %rsp
  call GuestInterrupt
  mov %rbx, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %r11
  pop %r10
  pop %r9
  pop %r8
  pop %rbp
  pop %rdi
  pop %rsi
  pop %rdx
  pop %rcx
  pop %rbx
  pop %rax
  add $16, %rsp
  iretq

/* UINT64 GuestCallOnStack (UINT64 Function, UINT64 First, UINT64 Second, UINT64 StackTop):
   calls an EFIAPI function of two arguments with RSP at StackTop, aligned down to 16 bytes, less
   the 32 bytes of home space the Microsoft x64 convention gives the callee, with interrupts
   enabled for the callee only. The caller's callee-saved registers and stack are kept, so that
   GuestLeaveCall can come back here from anywhere below. Entered with interrupts masked, and left
   so: an interrupt that ended the call before mCallerStack held this call's stack, or after the
   pops below had begun, would leave on a stale stack or on registers its own frame overwrote. */
  .globl GuestCallOnStack
GuestCallOnStack:
  push %rbp
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  mov %rsp, mCallerStack(%rip)
  mov %rdi, %rax
  and $-16, %rcx
  mov %rcx, %rsp
  sub $32, %rsp
  mov %rsi, %rcx
  /* STI's one-instruction shadow covers the call: the first interrupt can come at the callee's
     first instruction, never here. */
  sti
  call *%rax
GuestCallReturn:
  cli
  mov mCallerStack(%rip), %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  pop %rbp
  ret

/* VOID GuestLeaveCall (VOID): ends the call that GuestCallOnStack made, from any depth of it (an
   interrupt handler included), as if it had returned 0. */
  .globl GuestLeaveCall
GuestLeaveCall:
  xor %eax, %eax
  jmp GuestCallReturn

  .section .data
  .balign 8
mGdt:
  .quad 0
  .quad 0x00AF9A000000FFFF /* 0x08: 64-bit code, ring 0 */
  .quad 0x00CF92000000FFFF /* 0x10: data, ring 0 */
  .globl mGdtTss
mGdtTss:
  .quad 0                  /* 0x18: the TSS, filled in by GuestInstallTss */
  .quad 0
mGdtEnd:
  .balign 8
  .globl mGdtPointer
mGdtPointer:
  .word mGdtEnd - mGdt - 1
  .quad mGdt
mMultibootMagic:
  .long 0
mMultibootInfo:
  .long 0
mCallerStack:
  .quad 0

  .section .bss
  .balign 4096
mPageMapLevel4:
  .space 4096
mPageDirectoryPointers:
  .space 4096
  .globl mPageDirectories
mPageDirectories:
  .space 4 * 4096
  .balign 16
GuestBootStack:
  .space 65536
GuestBootStackTop:
