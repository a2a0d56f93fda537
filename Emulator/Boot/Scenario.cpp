// The modules a scenario boots when it names none: the ones this tree builds, as the build says.
#include "Emulator/Boot/Scenario.h"

#ifndef NAMEBUFFER_DEFAULT_MODULE
#error "NAMEBUFFER_DEFAULT_MODULE must name the host build of the module"
#endif
#ifndef NAMEBUFFER_DEFAULT_IMAGE
#error "NAMEBUFFER_DEFAULT_IMAGE must name the image this tree builds"
#endif

namespace emu {

std::string DefaultModulePath() { return NAMEBUFFER_DEFAULT_MODULE; }
std::string DefaultImagePath() { return NAMEBUFFER_DEFAULT_IMAGE; }

}  // namespace emu
