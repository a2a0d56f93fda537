// The guest naming the core and the protocol it shares with the QEMU floor, and nothing else.
#include "Emulator/Core/CoreCrc32.h"
#include "Emulator/Qemu/GuestProtocol.h"
