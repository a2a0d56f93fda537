// The core reaching into a tool, above every floor.
#pragma once

#include "Tools/namebuffer-run/Hex.h"
