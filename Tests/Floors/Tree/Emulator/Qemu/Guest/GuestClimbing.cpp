// The guest naming a host-side header of the QEMU floor, which it cannot compile.
#include "Emulator/Qemu/QemuBoot.h"
