// Keeping the image's own system calls from the host's kernel: a seccomp filter that traps every
// system call made from the image's pages, so that it ends the boot as a fault instead of acting
// in the runner's process.
#pragma once

#include <cstdint>

namespace emu {

// Installs, once for each range not yet fenced, a filter for every thread of the process that
// answers a system call whose instruction pointer lies in [base, base + size) with SIGSYS
// (SECCOMP_RET_TRAP) and lets every other through. The filter cannot be removed, and a child the
// process starts inherits it, so the range is the image's pages alone: nothing else of this
// process or of a program it runs has code there. Throws std::system_error when the kernel
// refuses; returns quietly once the process has as many fences as it may keep (a boot then runs
// with the ranges fenced so far).
void FenceSystemCalls(uint64_t base, uint64_t size);

}  // namespace emu
