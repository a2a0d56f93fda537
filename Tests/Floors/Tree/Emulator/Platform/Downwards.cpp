// A platform source naming only its own floor and those below it.
#include "Emulator/Boot/Scenario.h"
#include "Emulator/Core/Board.h"
#include "Emulator/Machine/Machine.h"
#include "Emulator/Platform/Platform.h"
