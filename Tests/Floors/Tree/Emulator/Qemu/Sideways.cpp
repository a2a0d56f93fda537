// The QEMU floor's host side using the emulated platform beside it.
#include "Emulator/Boot/Scenario.h"
#include "Emulator/Platform/Platform.h"
