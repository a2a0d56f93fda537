// A device that reaches up into the platform that puts it on a board.
#pragma once

#include "Emulator/Machine/Bus.h"
#include "Emulator/Platform/LegacyConsoles.h"
