// Ending a forked child at once, without the clean-up it shares with its parent, and in a coverage
// build with the gcov counts of the program and its modules written first.
#pragma once

#include <unistd.h>

#if NAMEBUFFER_COVERAGE
extern "C" void __gcov_dump(void);
#endif

namespace emu {

// _exit (status), which runs no exit handler and so would drop the child's counts otherwise.
[[noreturn]] inline void ExitChild(int status) {
#if NAMEBUFFER_COVERAGE
  __gcov_dump();
#endif
  _exit(status);
}

}  // namespace emu
