// The services' part of a boot session, released with it.
#include "Emulator/Services/ServicesReuse.h"

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/ServicesState.h"

namespace emu {

ServicesReuse::ServicesReuse() = default;

ServicesReuse::~ServicesReuse() { spare_.reset(); }

}  // namespace emu
