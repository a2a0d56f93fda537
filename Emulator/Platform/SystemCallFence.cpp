// The seccomp-bpf program of a fenced range (Linux seccomp_data: nr, arch, instruction_pointer).
#include "Emulator/Platform/SystemCallFence.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Emulator/Services/ReachedOnlyGlobally.h"

namespace emu {
namespace {

constexpr uint32_t kIpLow = offsetof(seccomp_data, instruction_pointer);
constexpr uint32_t kIpHigh = kIpLow + 4;

bool Fenced(uint64_t base, uint64_t size) {
  for (size_t i = 0; i < g_fences.count; ++i) {
    const auto& fence = g_fences.ranges[i];
    if (base >= fence.first && base - fence.first + size <= fence.second) return true;
  }
  return false;
}

// Compares the instruction pointer's halves: BPF words are 32 bits. A range is split where it
// crosses a 4 GiB line, each piece trapping what lies in [low, end) under one high half.
std::vector<sock_filter> Program(uint64_t base, uint64_t size) {
  std::vector<sock_filter> program;
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const sock_filter trap = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
  uint64_t at = base;
  const uint64_t end = base + size;
  while (at < end) {
    const uint64_t line = (at | 0xFFFFFFFFull) + 1;
    const uint64_t piece_end = end < line ? end : line;
    const auto high = static_cast<uint32_t>(at >> 32);
    const auto low = static_cast<uint32_t>(at);
    const bool to_line = piece_end == line;
    const uint8_t past_piece = to_line ? 3 : 4;
    const uint8_t past_low = to_line ? 1 : 2;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIpHigh));
    // Not this high half: on to the next piece (past the four instructions that follow).
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, past_piece));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIpLow));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, past_low));
    if (!to_line) {
      program.push_back(
          BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<uint32_t>(piece_end), 1, 0));
    }
    program.push_back(trap);
    at = piece_end;
  }
  // A miss of the last piece skips to here.
  program.push_back(allow);
  return program;
}

}  // namespace

void FenceSystemCalls(uint64_t base, uint64_t size) {
  if (size == 0 || Fenced(base, size) || g_fences.count == g_fences.ranges.size()) return;
  std::vector<sock_filter> program = Program(base, size);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without CAP_SYS_ADMIN the kernel takes a filter only from a process that gave up gaining
  // privileges through exec.
  long installed =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
  if (installed != 0 && errno == EACCES) {
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    installed = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
  }
  // With TSYNC, a thread that could not take the filter is named by a positive answer.
  if (installed > 0) {
    throw std::runtime_error("fencing the image's system calls: thread " +
                             std::to_string(installed) + " cannot take the filter");
  }
  if (installed != 0) {
    throw std::system_error(errno, std::generic_category(), "fencing the image's system calls");
  }
  g_fences.ranges[g_fences.count++] = {base, size};
}

}  // namespace emu
