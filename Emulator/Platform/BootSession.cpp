// A boot session's parts, released in their order when it goes.
#include "Emulator/Platform/BootSession.h"

namespace emu {

BootSession::BootSession() = default;

BootSession::~BootSession() = default;

}  // namespace emu
