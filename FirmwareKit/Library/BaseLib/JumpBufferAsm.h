// The register part of SetJump and LongJump, shared by the image and the host: the registers the
// Microsoft x64 convention preserves, the return address, MXCSR and XMM6-XMM15, at the offsets of
// BASE_LIBRARY_JUMP_BUFFER. RCX holds the buffer; RDX the return address (save) or the value (restore).
#ifndef JUMP_BUFFER_ASM_H_
#define JUMP_BUFFER_ASM_H_

// clang-format off
#define JUMP_BUFFER_SAVE_REGISTERS \
    "mov    %rbx, 0x00(%rcx)\n\t" \
    "mov    %rsp, 0x08(%rcx)\n\t" \
    "mov    %rbp, 0x10(%rcx)\n\t" \
    "mov    %rdi, 0x18(%rcx)\n\t" \
    "mov    %rsi, 0x20(%rcx)\n\t" \
    "mov    %r12, 0x28(%rcx)\n\t" \
    "mov    %r13, 0x30(%rcx)\n\t" \
    "mov    %r14, 0x38(%rcx)\n\t" \
    "mov    %r15, 0x40(%rcx)\n\t" \
    "mov    %rdx, 0x48(%rcx)\n\t" \
    "stmxcsr 0x50(%rcx)\n\t" \
    "movdqu %xmm6,  0x58(%rcx)\n\t" \
    "movdqu %xmm7,  0x68(%rcx)\n\t" \
    "movdqu %xmm8,  0x78(%rcx)\n\t" \
    "movdqu %xmm9,  0x88(%rcx)\n\t" \
    "movdqu %xmm10, 0x98(%rcx)\n\t" \
    "movdqu %xmm11, 0xA8(%rcx)\n\t" \
    "movdqu %xmm12, 0xB8(%rcx)\n\t" \
    "movdqu %xmm13, 0xC8(%rcx)\n\t" \
    "movdqu %xmm14, 0xD8(%rcx)\n\t" \
    "movdqu %xmm15, 0xE8(%rcx)\n\t"

#define JUMP_BUFFER_RESTORE_REGISTERS \
    "mov    0x00(%rcx), %rbx\n\t" \
    "mov    0x08(%rcx), %rsp\n\t" \
    "mov    0x10(%rcx), %rbp\n\t" \
    "mov    0x18(%rcx), %rdi\n\t" \
    "mov    0x20(%rcx), %rsi\n\t" \
    "mov    0x28(%rcx), %r12\n\t" \
    "mov    0x30(%rcx), %r13\n\t" \
    "mov    0x38(%rcx), %r14\n\t" \
    "mov    0x40(%rcx), %r15\n\t" \
    "ldmxcsr 0x50(%rcx)\n\t" \
    "movdqu 0x58(%rcx), %xmm6\n\t" \
    "movdqu 0x68(%rcx), %xmm7\n\t" \
    "movdqu 0x78(%rcx), %xmm8\n\t" \
    "movdqu 0x88(%rcx), %xmm9\n\t" \
    "movdqu 0x98(%rcx), %xmm10\n\t" \
    "movdqu 0xA8(%rcx), %xmm11\n\t" \
    "movdqu 0xB8(%rcx), %xmm12\n\t" \
    "movdqu 0xC8(%rcx), %xmm13\n\t" \
    "movdqu 0xD8(%rcx), %xmm14\n\t" \
    "movdqu 0xE8(%rcx), %xmm15\n\t"
// clang-format on

#endif
